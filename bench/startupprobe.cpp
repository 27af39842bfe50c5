// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into a Qt program by bench_startup: at the first expose of a
// top-level window it lets that expose be handled (the window painted), then
// prints the monotonic clock in nanoseconds ("shown N") and ends the process
// at once. Nothing in the measured program knows of it.
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

[[noreturn]] void reportAndExit(const char *what, int status)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%s %lld\n", what, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
    ::_exit(status);
}

class FirstExpose : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_seen && event->type() == QEvent::Expose) {
            const auto *window = qobject_cast<QWindow *>(watched);
            if (window && window->isTopLevel() && window->isExposed()) {
                m_seen = true;
                // Runs once the expose (and the paint it brings) is done.
                QTimer::singleShot(0, [] { reportAndExit("shown", 0); });
            }
        }
        return false;
    }

private:
    bool m_seen = false;
};

void watchForTheFirstWindow()
{
    QCoreApplication::instance()->installEventFilter(new FirstExpose);
    QTimer::singleShot(30000, [] { reportAndExit("timeout", 3); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watchForTheFirstWindow)
