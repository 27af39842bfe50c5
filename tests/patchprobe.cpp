// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the real program by test_faults: once the main window is
// on screen it clicks "Change FourCC" as a user would, prints every message
// box the run shows ("box:" title, text and details, UTF-8 in hex; the text
// as a person reads it, without the invisible places to break a line that
// the box puts into long paths) and closes it
// with OK, and ends the program after the closing box. The program's own
// main(), with its signal settings, runs unchanged.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace {

void clickAndReport()
{
    QTimer::singleShot(0, qApp, [] {
        auto *poll = new QTimer(qApp);
        auto clock = std::make_shared<QElapsedTimer>(); // freed with the connection
        clock->start();
        static bool clicked = false;
        static bool done = false;
        QObject::connect(poll, &QTimer::timeout, qApp, [poll, clock] {
            if (done) {
                poll->stop();
                QCoreApplication::exit(0);
                return;
            }
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                if (box && box->isVisible()) {
                    const QString text = box->text().remove(QChar(0x200B));
                    std::printf("box:%s:%s:%s\n", box->windowTitle().toUtf8().toHex().constData(),
                                text.toUtf8().toHex().constData(), box->detailedText().toUtf8().toHex().constData());
                    std::fflush(stdout);
                    // The closing box: "Done", or an error box once something failed.
                    done = box->windowTitle() == QStringLiteral("Velmora - Done")
                           || (box->windowTitle() == QStringLiteral("Velmora - Error") && text.startsWith("Patched "));
                    box->accept();
                    return;
                }
                if (!clicked && w->isVisible() && w->inherits("TVelmoraForm")) {
                    if (auto *button = w->findChild<QAbstractButton *>(QStringLiteral("btnChangeFourCC"))) {
                        clicked = true;
                        // From the event loop, so that this tick ends first.
                        QTimer::singleShot(0, button, &QAbstractButton::click);
                        return;
                    }
                }
            }
            if (clock->elapsed() > 60000) {
                poll->stop();
                std::printf("timed out\n");
                std::fflush(stdout);
                QCoreApplication::exit(3);
            }
        });
        poll->start(20);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(clickAndReport)
