// SPDX-License-Identifier: GPL-3.0-or-later
// Closing the window of the real program during a conversion run, at
// chosen moments, with a slow stand-in ffmpeg beside a copy of the program:
// the ffmpeg in hand is waited for, no further ffmpeg starts and no further
// box opens, and the process ends with the window.
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <optional>

using namespace testsupport;

namespace {

// Waits (up to a generous bound, only to fail instead of hanging) for a
// condition that the program under test brings about.
template <typename Condition> bool eventually(Condition &&condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 60000)
            return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace

class TestClosing : public QObject {
    Q_OBJECT
private slots:
    void closingEndsTheRunAndTheProgram_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::newRow("just after the click") << "click";
        QTest::newRow("during an ffmpeg") << "during";
        QTest::newRow("between two files") << "between";
        QTest::newRow("while a message box is open") << "box";
        QTest::newRow("while the backup run's closing box is open") << "backup box";
    }
    void closingEndsTheRunAndTheProgram()
    {
        QFETCH(QString, moment);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString program = tmp.filePath("velmora");
        QVERIFY(QFile::copy(QStringLiteral(VELMORA_TEST_PROGRAM), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString log = tmp.filePath("run.log");
        const QString converted = tmp.filePath("converted.avi");
        QVERIFY(writeAll(converted, wholeAvi("q264", 3, 'C')));
        // Slow enough for a close to land while it runs.
        QVERIFY(writeAll(tmp.filePath("ffmpeg"), "#!/bin/sh\n"
                                                 "for a in \"$@\"; do [ \"$prev\" = -i ] && in=${a#file:}; prev=$a; done\n"
                                                 "echo \"start $$ $in\" >> '" + QFile::encodeName(log) + "'\n"
                                                 "sleep 1\n"
                                                 "cat '" + QFile::encodeName(converted) + "' > /dev/fd/3\n"
                                                 "echo end >> '" + QFile::encodeName(log) + "'\n"));
        QVERIFY(QFile::setPermissions(tmp.filePath("ffmpeg"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QDir().mkpath(tmp.filePath("rec")));
        QStringList files;
        for (const char *name : {"a.avi", "b.avi", "c.avi"}) {
            files << tmp.filePath(QStringLiteral("rec/") + name);
            QVERIFY(writeAll(files.last(), wholeAvi("q264", 3)));
        }
        // Another program holds the first recording: its patch opens a box.
        std::optional<ForeignLock> lock;
        if (moment == "box") {
            lock.emplace(files[0], ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }

        QProcess velmora;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", QStringLiteral(VELMORA_TEST_CLOSE_PROBE));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VELMORA_TEST_LOG", log);
        velmora.setProcessEnvironment(env);
        velmora.start(program, files);
        QVERIFY(velmora.waitForStarted());
        QByteArray said;
        const auto saw = [&](const QByteArray &what) {
            said += velmora.readAllStandardOutput();
            return said.contains(what);
        };
        const auto logged = [&](const QByteArray &what) { return readAll(log).contains(what); };
        QVERIFY(eventually([&] { return saw("ready 3\n"); }));

        velmora.write(moment == "backup box" ? "click btnBackupFiles\n" : "click btnFixQNAPMP4wAudio\n");
        if (moment == "during")
            QVERIFY(eventually([&] { return logged("start"); }));
        else if (moment == "between")
            QVERIFY(eventually([&] { return logged("end"); }));
        else if (moment.endsWith("box"))
            QVERIFY(eventually([&] { return saw("box\n"); }));
        velmora.write("close\n");

        QVERIFY2(velmora.waitForFinished(60000), "the program kept running after its window closed");
        QCOMPARE(velmora.exitStatus(), QProcess::NormalExit);
        QCOMPARE(velmora.exitCode(), 0);

        const QList<QByteArray> lines = readAll(log).trimmed().split('\n');
        qsizetype closedAt = -1;
        QList<QByteArray> inHand; // children of the program when the close came
        for (qsizetype i = 0; i < lines.size() && closedAt < 0; ++i) {
            if (lines[i].startsWith("closed")) {
                closedAt = i;
                inHand = lines[i].mid(6).trimmed().split(' ');
            }
        }
        QVERIFY2(closedAt >= 0, readAll(log).constData());
        QList<pid_t> started;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith("start ")) {
                // One that logs its start late may still have been started before the close.
                const QByteArray pid = lines[i].split(' ').value(1);
                QVERIFY2(i < closedAt || inHand.contains(pid), "an ffmpeg started after the window closed");
                started << pid_t(pid.toInt());
            } else if (lines[i].startsWith("box ")) {
                QVERIFY2(i < closedAt, "a box opened after the window closed");
            }
        }
        // The ffmpeg in hand is ended with the program, never left running;
        // every recording is as it was or wholly converted, nothing is left
        // beside it but a set-aside original.
        for (const pid_t pid : std::as_const(started))
            QVERIFY(eventually([pid] { return ::kill(pid, 0) != 0; }));
        const QByteArray original = wholeAvi("q264", 3);
        for (const QString &file : files) {
            const QByteArray now = readAll(file);
            QVERIFY2(now == original || (readAll(file + ".bak") == original && now.startsWith("RIFF")),
                     qPrintable(file));
            QVERIFY(!QFile::exists(QString(file).replace(".avi", "_conv.avi")));
        }
        if (moment == "backup box")
            QVERIFY(lines.contains("box Velmora - Done!"));
        if (moment == "box")
            for (const QByteArray &line : lines)
                QVERIFY(!line.endsWith(" " + QFile::encodeName(files[0])));
    }
};

QTEST_GUILESS_MAIN(TestClosing)
#include "test_closing.moc"
