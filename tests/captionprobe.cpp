// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the real program by test_programcaption: once the main
// window is on screen it prints the window's caption (UTF-8, in hex, after
// "caption:") and ends the event loop, so the test sees what the window shows
// without any hook in the program itself.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

void reportCaptionOnceShown()
{
    // Started from the event loop, after the program has built its window.
    QTimer::singleShot(0, qApp, [] {
        auto *poll = new QTimer(qApp);
        auto *clock = new QElapsedTimer;
        clock->start();
        QObject::connect(poll, &QTimer::timeout, qApp, [poll, clock] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && w->inherits("TVelmoraForm")) {
                    poll->stop();
                    std::printf("caption:%s\n", w->windowTitle().toUtf8().toHex().constData());
                    std::fflush(stdout);
                    QCoreApplication::exit(0);
                    return;
                }
            }
            if (clock->elapsed() > 30000) {
                poll->stop();
                std::printf("no window\n");
                std::fflush(stdout);
                QCoreApplication::exit(3);
            }
        });
        poll->start(20);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(reportCaptionOnceShown)
