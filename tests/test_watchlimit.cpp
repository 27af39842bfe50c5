// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli --watch when inotify's watch limit is reached: run in a user
// namespace of its own whose limit (user.max_inotify_watches, counted like
// fs.inotify.max_user_watches) is set low. Skipped (77) where user
// namespaces are refused.
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <cstdio>

using namespace testsupport;

namespace {

// The watch in a new user namespace allowed `watches` inotify watches.
QStringList inNamespace(int watches, const QStringList &args)
{
    QString command = QString("echo %1 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"").arg(watches);
    return QStringList{"-Ur", "sh", "-c", command, QStringLiteral(VELMORA_CLI_PATH)} + args;
}

QString readLine(QProcess &process, QProcess::ProcessChannel channel)
{
    process.setReadChannel(channel);
    for (int waited = 0; !process.canReadLine() && waited < 1200; ++waited) {
        if (process.state() == QProcess::NotRunning)
            break;
        process.waitForReadyRead(100);
        process.setReadChannel(channel);
    }
    const QString line = QString::fromUtf8(process.readLine());
    return line.endsWith('\n') ? line.chopped(1) : line;
}

} // namespace

class TestWatchLimit : public QObject {
    Q_OBJECT
private slots:
    // Six folders and room for three watches: the folders not watched are
    // named with the limit, their files are still found (at once, and by a
    // rescan later), a folder is watched once room is made, and the summary
    // and the exit status say that part of the tree was not watched.
    void foldersBeyondTheLimit()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        const QStringList names{"a", "b", "c", "d", "e"};
        QSet<QString> expected;
        for (const QString &name : names) {
            QVERIFY(QDir().mkpath(w + "/" + name));
            QVERIFY(writeAll(w + "/" + name + "/clip.avi", syntheticAvi("qIVG", "qIVG")));
            expected.insert(patchLineFor(w + "/" + name + "/clip.avi", syntheticAvi("qIVG", "qIVG"), "qIVG", "MJPG"));
        }
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELMORA_WATCH_RESCAN_SECONDS", "1");
        process.setProcessEnvironment(environment);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start("unshare", inNamespace(3, {"--watch", "--no-timestamps", "--preset", "mjpeg", w}));

        // The top folder and two of the five are watched.
        const QRegularExpression notWatched("^velmora-cli: cannot watch folder " + QRegularExpression::escape(w) +
                                            "/([a-e]): the inotify watch limit \\(fs\\.inotify\\.max_user_watches\\) "
                                            "is reached; looking at it every 1 s instead$");
        const QString start = readLine(process, QProcess::StandardError);
        QVERIFY2(start.startsWith("velmora-cli: watching " + w + " ("), qPrintable(start));
        QStringList unwatched;
        for (int i = 0; i < 3; ++i) {
            const QString line = readLine(process, QProcess::StandardError);
            const QRegularExpressionMatch m = notWatched.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            unwatched << m.captured(1);
        }
        QSet<QString> seen;
        for (int i = 0; i < names.size(); ++i)
            seen.insert(readLine(process, QProcess::StandardOutput));
        QCOMPARE(seen, expected);

        // A file arriving in a folder that is not watched: found by the rescan.
        const QString late = w + "/" + unwatched.first() + "/late.avi";
        QVERIFY(writeAll(late, syntheticAvi("qIVG", "qIVG")));
        QCOMPARE(readLine(process, QProcess::StandardOutput), patchLineFor(late, syntheticAvi("qIVG", "qIVG"), "qIVG", "MJPG"));

        // A watched folder removed gives its watch back; a folder that was
        // not watched takes it.
        QString watched;
        for (const QString &name : names)
            if (!unwatched.contains(name))
                watched = name;
        QVERIFY(QDir(w + "/" + watched).removeRecursively());
        const QRegularExpression nowWatched("^velmora-cli: watching folder " + QRegularExpression::escape(w) +
                                            "/([a-e]) now$");
        const QRegularExpressionMatch m = nowWatched.match(readLine(process, QProcess::StandardError));
        QVERIFY(m.hasMatch());
        QVERIFY(unwatched.contains(m.captured(1)));
        const QString arrived = w + "/" + m.captured(1) + "/arrived.avi";
        QVERIFY(writeAll(arrived, syntheticAvi("qIVG", "qIVG")));
        QCOMPARE(readLine(process, QProcess::StandardOutput), patchLineFor(arrived, syntheticAvi("qIVG", "qIVG"), "qIVG", "MJPG"));

        QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        process.setReadChannel(QProcess::StandardOutput);
        QCOMPARE(QString::fromUtf8(process.readAll()).split('\n', Qt::SkipEmptyParts),
                 QStringList({"Patched 7 out of 7 video file(s).",
                              "3 folder(s) could not be watched (the inotify watch limit "
                              "fs.inotify.max_user_watches was reached); they were looked at every 1 s instead."}));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (QProcess::execute("unshare", {"-Ur", "sh", "-c", "echo 3 > /proc/sys/user/max_inotify_watches"}) != 0) {
        std::fprintf(stderr, "no user namespace with a lower inotify watch limit here: skipped\n");
        return 77;
    }
    TestWatchLimit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_watchlimit.moc"
