// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the program by bench_patch_x11; nothing in the program
// knows of it. It prints, one line each on standard output:
//
//   ready COUNT WINDOW CX CY NX NY BX BY
//       once the main window is shown with its list filled: the number of
//       entries, the X window id, and the screen positions of the middle of
//       "Current:", "New:" and "Change FourCC";
//   run NANOSECONDS LONGEST LONGEST_AT LONGEST_CPU TEXT
//       from the mouse button's release reaching "Change FourCC" to the
//       closing box on screen (exposed and painted); the longest stretch in
//       between in which the program did not look at pending input (from
//       one wake of its event dispatcher to the next, nanoseconds) and when
//       it began, counted from the click; the longest such stretch in the
//       program's own processor time (what it spent working, without the
//       time it waited for the disk or for a processor); and the box's text
//       (UTF-8 in hex);
//   closed
//       when the closing box has gone.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace {

long long clockNs(clockid_t clock)
{
    timespec now {};
    ::clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long monotonicNs() { return clockNs(CLOCK_MONOTONIC); }
long long cpuNs() { return clockNs(CLOCK_THREAD_CPUTIME_ID); }

void say(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class PatchRunWatch : public QObject {
public:
    // Each time the event loop runs during a run.
    void awake()
    {
        if (!m_clickNs)
            return;
        const long long now = monotonicNs();
        const long long cpu = cpuNs();
        if (m_lastAwakeNs && now - m_lastAwakeNs > m_longestNs) {
            m_longestNs = now - m_lastAwakeNs;
            m_longestAtNs = m_lastAwakeNs - m_clickNs;
        }
        m_longestCpuNs = std::max(m_longestCpuNs, cpu - m_lastAwakeCpuNs);
        m_lastAwakeNs = now;
        m_lastAwakeCpuNs = cpu;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonRelease:
            if (watched->objectName() == QLatin1String("btnChangeFourCC")) {
                m_clickNs = m_lastAwakeNs = monotonicNs();
                m_lastAwakeCpuNs = cpuNs();
                m_longestNs = m_longestAtNs = m_longestCpuNs = 0;
            }
            break;
        case QEvent::Show:
            if (auto *box = qobject_cast<QMessageBox *>(watched); box && m_clickNs)
                m_box = box;
            break;
        case QEvent::Expose:
            if (m_box && m_box->windowHandle() == watched && m_box->windowHandle()->isExposed()) {
                const QByteArray text = m_box->text().toUtf8().toHex();
                m_box = nullptr;
                // Once the expose, and the paint it brings, is done.
                QTimer::singleShot(0, [this, text] {
                    say("run " + QByteArray::number(monotonicNs() - m_clickNs) + ' ' +
                        QByteArray::number(m_longestNs) + ' ' + QByteArray::number(m_longestAtNs) + ' ' +
                        QByteArray::number(m_longestCpuNs) + ' ' + text);
                    m_clickNs = 0;
                    m_closing = true;
                });
            }
            break;
        case QEvent::Hide:
            if (m_closing && qobject_cast<QMessageBox *>(watched)) {
                m_closing = false;
                say("closed");
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    long long m_clickNs = 0;
    long long m_lastAwakeNs = 0;
    long long m_longestNs = 0;
    long long m_longestAtNs = 0;
    long long m_lastAwakeCpuNs = 0;
    long long m_longestCpuNs = 0;
    QMessageBox *m_box = nullptr;
    bool m_closing = false;
};

QByteArray middle(QWidget *w)
{
    const QPoint at = w->mapToGlobal(w->rect().center());
    return QByteArray::number(at.x()) + ' ' + QByteArray::number(at.y());
}

void watch()
{
    auto *runWatch = new PatchRunWatch;
    qApp->installEventFilter(runWatch);
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, qApp,
                     [runWatch] { runWatch->awake(); });
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll] {
        for (QWidget *form : QApplication::topLevelWidgets()) {
            if (!form->isVisible() || !form->inherits("TVelmoraForm"))
                continue;
            const auto *list = form->findChild<QListWidget *>(QStringLiteral("FileList"));
            auto *current = form->findChild<QComboBox *>(QStringLiteral("cbCurrentFourCC"));
            auto *replacement = form->findChild<QComboBox *>(QStringLiteral("cbNewFourCC"));
            auto *button = form->findChild<QPushButton *>(QStringLiteral("btnChangeFourCC"));
            // The intake of the command line's folder fills the list in one go.
            if (!list || !current || !replacement || !button || list->count() == 0)
                return;
            poll->stop();
            say("ready " + QByteArray::number(list->count()) + ' ' + QByteArray::number(form->winId()) + ' ' +
                middle(current) + ' ' + middle(replacement) + ' ' + middle(button));
            return;
        }
    });
    poll->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watch)
