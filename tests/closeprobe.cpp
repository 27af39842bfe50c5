// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into the real program by test_closing: stands in for the person
// at the window. It reads commands from standard input ("click NAME",
// "close"), says "ready N" once the window lists N files, and writes each
// message box that opens and the moment it closes the window into the log
// named by VELMORA_TEST_LOG, which the stand-in ffmpeg writes to as well.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QListWidget>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

QWidget *mainForm()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->inherits("TVelmoraForm"))
            return w;
    return nullptr;
}

void logLine(const QByteArray &line)
{
    if (FILE *f = std::fopen(qgetenv("VELMORA_TEST_LOG").constData(), "a")) {
        std::fprintf(f, "%s\n", line.constData());
        std::fclose(f);
    }
}

// The program's child processes at this moment, by process id.
QByteArray children()
{
    QByteArray pids;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the fields after the last ')'.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self)
            pids += ' ' + entry.toUtf8();
    }
    return pids;
}

void command(const QByteArray &line)
{
    QWidget *form = mainForm();
    if (!form)
        return;
    if (line.startsWith("click ")) {
        auto *button = form->findChild<QAbstractButton *>(QString::fromUtf8(line.mid(6)));
        // From the event loop, as a real click comes.
        if (button)
            QTimer::singleShot(0, button, [button] { button->click(); });
    } else if (line == "close") {
        logLine("closed" + children());
        form->close();
    }
}

void startProbe()
{
    QTimer::singleShot(0, qApp, [] {
        auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
        // State of the lambdas, freed with their connections when the
        // application ends (the sanitizer build looks for leaks).
        auto pending = std::make_shared<QByteArray>();
        QObject::connect(input, &QSocketNotifier::activated, qApp, [input, pending] {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                input->setEnabled(false);
                return;
            }
            pending->append(buffer, n);
            qsizetype end;
            while ((end = pending->indexOf('\n')) >= 0) {
                const QByteArray line = pending->left(end);
                pending->remove(0, end + 1);
                command(line);
            }
        });
        auto *poll = new QTimer(qApp);
        auto ready = std::make_shared<bool>(false);
        auto lastBox = std::make_shared<QWidget *>(nullptr);
        QObject::connect(poll, &QTimer::timeout, qApp, [ready, lastBox] {
            QWidget *form = mainForm();
            if (!*ready && form && form->isVisible()) {
                auto *list = form->findChild<QListWidget *>(QStringLiteral("FileList"));
                if (list && list->count() > 0) {
                    *ready = true;
                    std::printf("ready %d\n", int(list->count()));
                    std::fflush(stdout);
                }
            }
            QWidget *box = QApplication::activeModalWidget();
            if (box && box != *lastBox) {
                logLine("box " + box->windowTitle().toUtf8());
                std::printf("box\n");
                std::fflush(stdout);
            }
            *lastBox = box;
        });
        poll->start(10);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
