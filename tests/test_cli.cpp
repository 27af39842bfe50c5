// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli end to end: the real executable on files made by ffmpeg.
#include "folderscan.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace testsupport;

namespace {

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

Result cli(const QStringList &args, const QStringList &environment = {})
{
    QProcess process;
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &assignment : environment)
            env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
        process.setProcessEnvironment(env);
    }
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral(VELMORA_CLI_PATH), args);
    Result r;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

QStringList lines(const QString &text) { return text.split('\n', Qt::SkipEmptyParts); }

} // namespace

class TestCli : public QObject {
    Q_OBJECT
private slots:
    void presetsReTagRealRecordings()
    {
        QTemporaryDir tmp;
        const QString mjpeg = tmp.filePath("old.avi"), h264 = tmp.filePath("new.avi");
        QVERIFY(makeMjpegAvi(mjpeg, "qIVG"));
        QVERIFY(makeH264Avi(h264, "q264"));
        const QByteArray h264Before = readAll(h264);

        Result r = cli({"--preset", "mjpeg", mjpeg, h264});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({"patched: " + mjpeg,
                                           "not patched: " + h264 + " (no \"qIVG\" after the first \"strf\")",
                                           "Patched 1 out of 2 video file(s)."}));
        QCOMPARE(r.err, QString()); // not a terminal: no progress line
        QCOMPARE(probeVideoTag(mjpeg), QByteArray("MJPG"));
        QCOMPARE(readAll(h264), h264Before);

        r = cli({"--preset", "mp4", h264});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).last(), QString("Patched 1 out of 1 video file(s)."));
        QCOMPARE(probeVideoTag(h264), QByteArray("H264"));

        // Codes of any kind, padded with zero bytes.
        r = cli({"--from", "H264", "--to", "X2", h264});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(readAll(h264).contains(QByteArray("X2\0\0", 4)));
    }

    void convertingPreset()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("Cam 1 it's.avi");
        QVERIFY(makeH264Avi(path, "q264"));
        const QByteArray original = readAll(path);

        // The default ffmpeg is the one beside the program: the build links it there.
        Result r = cli({"--preset", "mp4-audio", path});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({"converted: " + path, "patched: " + path,
                                           "Patched 1 out of 1 video file(s)."}));
        QCOMPARE(readAll(path + ".bak"), original);
        QVERIFY(!QFile::exists(tmp.filePath("Cam 1 it's_conv.avi")));
        QCOMPARE(probeVideoTag(path), QByteArray("H264"));

        // Converting again would overwrite the kept original: skipped, patched as it stands.
        r = cli({"--preset", "mp4-audio", path});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out).first(),
                 "not converted: " + path + " (a \".bak\" file of the same name already exists)");
        QCOMPARE(readAll(path + ".bak"), original);

        // An ffmpeg that fails leaves the recording where it was.
        const QString failing = tmp.filePath("failing-ffmpeg");
        QVERIFY(writeAll(failing, "#!/bin/sh\necho partial > \"$5\"\nexit 1\n"));
        QVERIFY(QFile::setPermissions(failing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString other = tmp.filePath("other.avi");
        QVERIFY(makeH264Avi(other, "q264"));
        const QByteArray otherBefore = readAll(other);
        r = cli({"--preset", "mp4-audio", "--ffmpeg", failing, other});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out).first(), "not converted: " + other + " (ffmpeg failed)");
        QCOMPARE(lines(r.out).last(), QString("Patched 1 out of 1 video file(s)."));
        QVERIFY(!QFile::exists(other + ".bak"));
        QCOMPARE(readAll(other).size(), otherBefore.size());

        r = cli({"--preset", "mp4-audio", "--ffmpeg", tmp.filePath("nothing"), other});
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.err.contains("Cannot find ffmpeg"));
        QCOMPARE(r.out, QString());
    }

    void listShowsHeaderAndFormatCodes()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(path, "qIVG"));
        QCOMPARE(cli({"--preset", "mjpeg", path}).exitCode, 0);
        const QByteArray before = readAll(path);

        // After the patch the stream header still says qIVG, the format MJPG.
        Result r = cli({"--list", "--from", "MJPG", path});
        QCOMPARE(r.exitCode, 0);
        const QStringList out = lines(r.out);
        QCOMPARE(out.value(0), path);
        QCOMPARE(out.value(1), QString("  stream 0: video, handler \"qIVG\", format \"MJPG\""));
        QCOMPARE(out.value(2), QString("  stream 1: audio"));
        QVERIFY2(out.value(3).startsWith("  patch rule: finds \"MJPG\" at byte "), qPrintable(out.value(3)));
        QCOMPARE(out.value(3).section(' ', -1).toInt(), int(before.indexOf("MJPG", before.indexOf("strf"))));

        r = cli({"--list", "--preset", "mjpeg", path});
        QCOMPARE(lines(r.out).value(3), QString("  patch rule: no \"qIVG\" after the first \"strf\""));
        QCOMPARE(readAll(path), before); // listing changes nothing

        const QString notAvi = tmp.filePath("text.avi");
        QVERIFY(writeAll(notAvi, "hello"));
        r = cli({"--list", notAvi});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out), QStringList({notAvi, "  not an AVI file"}));
    }

    void failuresAreReportedPerFile()
    {
        QTemporaryDir tmp;
        const QString ok = tmp.filePath("ok.avi"), locked = tmp.filePath("locked.avi"),
                      missing = tmp.filePath("missing.avi");
        QVERIFY(writeAll(ok, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(locked, syntheticAvi("qIVG", "qIVG")));
        ForeignLock lock(locked, ForeignLock::Mode::Exclusive);
        QVERIFY(lock.held());
        const Result r = cli({"--preset", "mjpeg", missing, locked, ok});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out), QStringList({"could not open: " + missing, "could not open: " + locked,
                                           "patched: " + ok, "Patched 1 out of 3 video file(s)."}));
        QVERIFY(!QFile::exists(missing));
    }

    void foldersAreGatheredLikeADrop()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("2026-12-01");
        QVERIFY(QDir().mkpath(f + "/cam1"));
        QVERIFY(QDir().mkpath(f + "/.thumbs"));
        for (const char *name : {"a.avi", "b.AVI", "cam1/c.avi", ".thumbs/t.avi", "x.mp4"})
            QVERIFY(writeAll(f + "/" + name, syntheticAvi("qIVG", "qIVG", 600)));
        QVERIFY(QFile::link(f, f + "/cam1/loop"));
        const QString weird = tmp.filePath("new\nline.avi");
        QVERIFY(writeAll(weird, syntheticAvi("qIVG", "qIVG", 600)));

        QStringList expected;
        velmora::scanFolder(QFile::encodeName(f).toStdString(),
                            [&](std::string &&p) { expected << "patched: " + QFile::decodeName(p.c_str()); });
        QCOMPARE(expected.size(), 3);
        expected << "patched: \"" + tmp.path() + "/new\\nline.avi\"";
        expected << "Patched 4 out of 4 video file(s).";

        const Result r = cli({"--preset", "mjpeg", f, weird, tmp.filePath("skip.mp4")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), expected);
        QCOMPARE(r.err, QString("velmora-cli: skipping " + tmp.filePath("skip.mp4") + ": not an AVI file name\n"));
        QCOMPARE(readAll(f + "/.thumbs/t.avi"), syntheticAvi("qIVG", "qIVG", 600)); // hidden: left alone
    }

    void backupFirst()
    {
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), b = tmp.filePath("b.avi");
        QVERIFY(makeMjpegAvi(a, "qIVG"));
        QVERIFY(writeAll(b, syntheticAvi("qIVG", "qIVG")));
        const QByteArray aBefore = readAll(a), bBefore = readAll(b);
        // A folder standing at b's backup name: that backup cannot be made,
        // so b is left unpatched.
        QVERIFY(QDir().mkpath(tmp.filePath("b_bak.avi")));

        const Result r = cli({"--backup", "--preset", "mjpeg", a, b});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out), QStringList({"backed up: " + a + " -> " + tmp.filePath("a_bak.avi"),
                                           "could not back up: " + b + " (cannot create the backup file)",
                                           "patched: " + a, "not patched: " + b + " (no backup could be made)",
                                           "Patched 1 out of 2 video file(s)."}));
        QCOMPARE(readAll(tmp.filePath("a_bak.avi")), aBefore);
        QCOMPARE(probeVideoTag(a), QByteArray("MJPG"));
        QCOMPARE(readAll(b), bBefore);

        // --backup alone copies and changes nothing else.
        const Result only = cli({"--backup", a});
        QCOMPARE(only.exitCode, 0);
        QCOMPARE(lines(only.out).size(), 1);
        QCOMPARE(readAll(tmp.filePath("a_bak.avi")), readAll(a));
    }

    // Many files at once print, change and end exactly as one after the
    // other: every line in list order, the same summary and exit status, the
    // same bytes in every file. Among the files: ones to patch and ones
    // already patched, a locked one, a missing one, a named pipe, an empty
    // one, and one file under two paths (a hard link and the path given
    // again, side by side in the list), which must be worked on one path
    // after the other.
    void sameOutputWithOneOrManyJobs_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("patch") << QStringList{"--preset", "mjpeg"};
        QTest::newRow("list") << QStringList{"--list", "--from", "qIVG"};
        QTest::newRow("backup and patch") << QStringList{"--backup", "--preset", "mjpeg"};
    }
    void sameOutputWithOneOrManyJobs()
    {
        QFETCH(QStringList, args);
        QTemporaryDir tmp;
        const QString model = tmp.filePath("model.avi"), patchedModel = tmp.filePath("model-mjpg.avi");
        QVERIFY(makeMjpegAvi(model, "qIVG"));
        QVERIFY(makeMjpegAvi(patchedModel, "MJPG"));
        const QString rec = tmp.filePath("rec");

        struct Run {
            Result result;
            QMap<QString, QByteArray> files;
        };
        const auto runWith = [&](const QString &jobs) {
            QDir(rec).removeRecursively();
            for (int i = 0; i < 48; ++i) {
                const QString folder = rec + QString("/d%1").arg(i / 12);
                QDir().mkpath(folder);
                QFile::copy(i % 3 ? model : patchedModel, folder + QString("/c%1.avi").arg(i, 3, 10, QChar('0')));
            }
            QFile::link(rec + "/d0/c001.avi", rec + "/d3/zz-same-as-c001.avi"); // a symbolic link, same file
            ::link(QFile::encodeName(rec + "/d0/c002.avi").constData(), QFile::encodeName(rec + "/d1/again.avi").constData());
            writeAll(rec + "/d2/empty.avi", {});
            ::mkfifo(QFile::encodeName(rec + "/pipe.avi").constData(), 0644);
            const ForeignLock lock(rec + "/d1/c013.avi", ForeignLock::Mode::Exclusive);
            Run run;
            if (!lock.held())
                return run;
            QStringList paths{rec, rec + "/missing.avi", rec + "/pipe.avi", rec + "/d1/again.avi", rec + "/d0/c002.avi"};
            // Pairs side by side: the chance that two workers would meet on
            // one file if they could.
            for (int i = 24; i < 48; ++i)
                paths << rec + QString("/d%1/c%2.avi").arg(i / 12).arg(i, 3, 10, QChar('0'))
                      << rec + QString("/d%1/./c%2.avi").arg(i / 12).arg(i, 3, 10, QChar('0'));
            // Locks held longer, so that two workers on one file would meet.
            run.result = cli(QStringList(args) << "--jobs" << jobs << paths,
                             {"LD_PRELOAD=" + QStringLiteral(VELMORA_TEST_SLOW_LOCK)});
            for (const QString &name : QDir(rec).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
                run.files[name] = readAll(rec + "/" + name);
            for (int d = 0; d < 4; ++d)
                for (const QString &name : QDir(rec + QString("/d%1").arg(d)).entryList(QDir::Files, QDir::Name))
                    run.files[QString("d%1/").arg(d) + name] = readAll(rec + QString("/d%1/").arg(d) + name);
            return run;
        };
        const Run one = runWith("1");
        const Run many = runWith("8");

        QCOMPARE(one.result.exitCode, 1);
        const QStringList oneLines = lines(one.result.out);
        QVERIFY(oneLines.size() >= 100);
        if (!args.contains("--list")) {
            QCOMPARE(oneLines.filter(QRegularExpression("^patched: ")).size(), 31); // 32 to patch, one locked
            QVERIFY(oneLines.contains("could not open: " + rec + "/d1/c013.avi")
                    || oneLines.contains("could not back up: " + rec
                                         + "/d1/c013.avi (cannot read it, or another program has it locked)"));
            QVERIFY(oneLines.contains("patched: " + rec + "/d2/c025.avi"));
            QVERIFY(oneLines.contains("not patched: " + rec + "/d2/./c025.avi (no \"qIVG\" after the first \"strf\")"));
            QVERIFY(oneLines.contains("patched: " + rec + "/d0/c002.avi"));
            QVERIFY(oneLines.contains("not patched: " + rec + "/d1/again.avi (no \"qIVG\" after the first \"strf\")"));
        }
        QCOMPARE(lines(many.result.out), oneLines);
        QCOMPARE(many.result.out, one.result.out);
        QCOMPARE(many.result.err, one.result.err);
        QCOMPARE(many.result.exitCode, one.result.exitCode);
        QCOMPARE(many.files.keys(), one.files.keys());
        for (const QString &name : one.files.keys())
            QVERIFY2(many.files[name] == one.files[name], qPrintable(name));
    }

    // Conversions over many files: no more ffmpeg processes at once than
    // processors, and the same lines as one file after the other. The real
    // ffmpeg runs behind a script that counts how many run at once.
    void conversionsAtMostOnePerProcessor()
    {
        QTemporaryDir tmp;
        const QString model = tmp.filePath("model.avi"), counts = tmp.filePath("counts");
        QVERIFY(makeH264Avi(model, "q264"));
        QVERIFY(QDir().mkpath(counts));
        const QString wrapper = tmp.filePath("counting-ffmpeg");
        QVERIFY(writeAll(wrapper, QString("#!/bin/sh\n"
                                          "c='%1'\n"
                                          "( flock 9; n=$(( $(cat \"$c/now\") + 1 )); echo $n > \"$c/now\"\n"
                                          "  [ $n -gt $(cat \"$c/most\") ] && echo $n > \"$c/most\" ) 9> \"$c/lock\"\n"
                                          "'%2' \"$@\"; rc=$?\n"
                                          "( flock 9; echo $(( $(cat \"$c/now\") - 1 )) > \"$c/now\" ) 9> \"$c/lock\"\n"
                                          "exit $rc\n")
                                      .arg(counts, QStringLiteral(VELMORA_TEST_FFMPEG))
                                      .toUtf8()));
        QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const QString rec = tmp.filePath("rec");
        const auto runWith = [&](const QString &jobs) {
            QDir(rec).removeRecursively();
            QDir().mkpath(rec);
            for (int i = 0; i < 6; ++i)
                QFile::copy(model, rec + QString("/cam%1.avi").arg(i));
            writeAll(rec + "/cam3.avi.bak", "kept"); // that one is not converted
            writeAll(counts + "/now", "0\n");
            writeAll(counts + "/most", "0\n");
            return cli({"--preset", "mp4-audio", "--ffmpeg", wrapper, "--jobs", jobs, rec});
        };
        const Result one = runWith("1");
        QCOMPARE(readAll(counts + "/most").trimmed(), QByteArray("1"));
        const Result many = runWith("8");
        const int most = readAll(counts + "/most").trimmed().toInt();
        QVERIFY2(most >= 1 && most <= static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
                 qPrintable(QString::number(most)));

        QCOMPARE(one.exitCode, 1);
        QCOMPARE(lines(one.out).filter(QRegularExpression("^converted: ")).size(), 5);
        QCOMPARE(lines(one.out).last(), QString("Patched 6 out of 6 video file(s)."));
        QCOMPARE(many.out, one.out);
        QCOMPARE(many.exitCode, one.exitCode);
        QCOMPARE(probeVideoTag(rec + "/cam0.avi"), QByteArray("H264"));
    }

    void wrongUsage_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("no arguments") << QStringList{} << "no files or folders given";
        QTest::newRow("nothing to do") << QStringList{"x.avi"} << "nothing to do";
        QTest::newRow("unknown option") << QStringList{"--frobnicate", "x.avi"} << "unknown option '--frobnicate'";
        QTest::newRow("missing value") << QStringList{"x.avi", "--from"} << "needs a value";
        QTest::newRow("from without to") << QStringList{"--from", "qIVG", "x.avi"} << "--from and --to go together";
        QTest::newRow("unknown preset") << QStringList{"--preset", "vhs", "x.avi"} << "unknown preset 'vhs'";
        QTest::newRow("preset and codes") << QStringList{"--preset", "mp4", "--from", "a", "--to", "b", "x.avi"}
                                          << "cannot be combined";
        for (const char *jobs : {"0", "257", "-4", "+8", "8x", " 8", "1000", ""})
            QTest::newRow(qPrintable(QString("jobs '%1'").arg(jobs)))
                << QStringList{"--preset", "mjpeg", "--jobs", jobs, "x.avi"} << "--jobs takes a number from 1 to 256";
        QTest::newRow("new code too long")
            << QStringList{"--from", "qIVG", "--to", "MJPG ", "x.avi"}
            << "The NEW FourCC code cannot be longer than the CURRENT FourCC. Please correct.";
    }
    void wrongUsage()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Result r = cli(args);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QVERIFY(r.err.contains("Try 'velmora-cli --help'"));
        QCOMPARE(r.out, QString());
    }

    void helpAndNothingFound()
    {
        Result r = cli({"--help"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.startsWith("Usage: velmora-cli [OPTIONS] PATH..."));
        QVERIFY(r.out.contains("--preset NAME"));
        QTemporaryDir tmp;
        r = cli({"--preset", "mjpeg", tmp.path()});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, QString("velmora-cli: no AVI files to work on\n"));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
