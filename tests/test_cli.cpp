// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli end to end: the real executable on files made by ffmpeg.
#include "folderscan.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace testsupport;

namespace {

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

Result cli(const QStringList &args, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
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

// Several chunks of the backup copy.
constexpr int kLarge = 24 * 1024 * 1024;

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
                                           "Backup(s) have been created of 1 out of 2 file(s).",
                                           "1 file(s) could not be backed up: cannot create the backup file.",
                                           "patched: " + a, "not patched: " + b + " (no backup could be made)",
                                           "Patched 1 out of 2 video file(s)."}));
        QCOMPARE(readAll(tmp.filePath("a_bak.avi")), aBefore);
        QCOMPARE(probeVideoTag(a), QByteArray("MJPG"));
        QCOMPARE(readAll(b), bBefore);

        // --backup alone changes nothing else; the earlier backup of a, made
        // before its patch, stays.
        const Result only = cli({"--backup", a});
        QCOMPARE(only.exitCode, 0);
        QCOMPARE(lines(only.out),
                 QStringList({"already backed up: " + a + " -> " + tmp.filePath("a_bak.avi") +
                                  " (an earlier backup was kept)",
                              "Backup(s) have been created of 0 out of 1 file(s).",
                              "1 file(s) already had a backup: an earlier backup was kept."}));
        QCOMPARE(readAll(tmp.filePath("a_bak.avi")), aBefore);
    }

    // The nightly job run three times over one folder: the first backup stays
    // the recording as it was first found, no backup of a backup appears, and
    // the later runs go on to the patch.
    void rerunsKeepTheFirstBackup()
    {
        QTemporaryDir tmp;
        const QString cam = tmp.filePath("cam");
        QVERIFY(QDir().mkpath(cam));
        const QString clip = cam + "/clip.avi", other = cam + "/other.avi";
        QVERIFY(makeMjpegAvi(clip, "qIVG"));
        QVERIFY(writeAll(other, syntheticAvi("XVID", "XVID")));
        const QByteArray clipFirst = readAll(clip), otherFirst = readAll(other);
        for (int run = 0; run < 3; ++run) {
            const Result r = cli({"--backup", "--preset", "mjpeg", cam});
            QCOMPARE(r.exitCode, 0);
            // Backups are not listed again: the recordings of the first run
            // and the new ones only, each new one backed up and patched.
            const QStringList out = lines(r.out);
            const int listed = 2 + run;
            QCOMPARE(out.filter(QRegularExpression("^backed up: .*/new\\d\\.avi -> ")).size(), run == 0 ? 0 : 1);
            if (run == 0) {
                QVERIFY(out.contains("Backup(s) have been created of your file(s)."));
            } else {
                QVERIFY(out.contains(QString("Backup(s) have been created of 1 out of %1 file(s).").arg(listed)));
                QVERIFY(out.contains(QString("%1 file(s) already had a backup: an earlier backup was kept.").arg(listed - 1)));
            }
            QCOMPARE(out.last(), QString("Patched 1 out of %1 video file(s).").arg(listed));
            QVERIFY(out.filter("_bak_bak").isEmpty());
            // A new recording with the old code, arriving before the next run.
            QVERIFY(writeAll(cam + "/new" + QString::number(run + 1) + ".avi", syntheticAvi("qIVG", "qIVG")));
        }
        QCOMPARE(readAll(cam + "/clip_bak.avi"), clipFirst);
        QCOMPARE(readAll(cam + "/other_bak.avi"), otherFirst);
        QCOMPARE(probeVideoTag(clip), QByteArray("MJPG"));
        QStringList names = QDir(cam).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        QCOMPARE(names, QStringList({"clip.avi", "clip_bak.avi", "new1.avi", "new1_bak.avi", "new2.avi",
                                     "new2_bak.avi", "new3.avi", "other.avi", "other_bak.avi"}));
        QCOMPARE(readAll(cam + "/new1_bak.avi"), syntheticAvi("qIVG", "qIVG"));
    }

    // A backup named on its own is taken as given; in a folder it is left
    // out beside its recording.
    void backupNamedOnItsOwnIsTaken()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi"), backup = tmp.filePath("clip_bak.avi");
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(backup, syntheticAvi("qIVG", "qIVG")));
        Result r = cli({"--list", tmp.path()});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).first(), clip);
        QVERIFY(!r.out.contains("clip_bak"));
        r = cli({"--list", backup});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).first(), backup);
    }

    // SIGINT, SIGTERM or SIGHUP in the middle of the second of three backups:
    // its hidden file is removed, the first backup stays, the third file is
    // not touched, the summary says so and the exit status is 128 + the
    // signal's number.
    void signalDuringBackup_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("when"); // bytes written, or "flush"
        QTest::addColumn<bool>("patch");   // --preset mjpeg as well
        QTest::newRow("SIGINT after the first chunk") << int(SIGINT) << "1" << false;
        QTest::newRow("SIGTERM half-way") << int(SIGTERM) << QString::number(kLarge / 2) << false;
        QTest::newRow("SIGHUP while flushing") << int(SIGHUP) << "flush" << false;
        QTest::newRow("SIGINT half-way, with a patch to follow") << int(SIGINT) << QString::number(kLarge / 2) << true;
        QTest::newRow("SIGTERM while flushing, with a patch to follow") << int(SIGTERM) << "flush" << true;
        QTest::newRow("SIGHUP after the first chunk, with a patch to follow") << int(SIGHUP) << "1" << true;
    }
    void signalDuringBackup()
    {
        QFETCH(int, signal);
        QFETCH(QString, when);
        QFETCH(bool, patch);
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), big = tmp.filePath("big.avi"), c = tmp.filePath("c.avi");
        const QByteArray small = syntheticAvi("qIVG", "qIVG");
        const QByteArray large = syntheticAvi("qIVG", "qIVG", kLarge);
        QVERIFY(writeAll(a, small) && writeAll(big, large) && writeAll(c, small));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_STRIKE_SHIM);
        environment.insert("VELMORA_STRIKE", QString("%1:2:%2").arg(signal).arg(when));
        if (environment.contains("ASAN_OPTIONS")) // the shim comes before the sanitizer's runtime
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        QStringList args{"--backup", a, big, c};
        if (patch)
            args = QStringList{"--preset", "mjpeg"} + args;
        const Result r = cli(args, environment);

        QCOMPARE(r.exitCode, 128 + signal);
        const QString name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
        QStringList expected{"backed up: " + a + " -> " + tmp.filePath("a_bak.avi"),
                             "could not back up: " + big + " (interrupted)",
                             "Backup(s) have been created of 1 out of 3 file(s).",
                             "1 file(s) could not be backed up: interrupted."};
        if (patch)
            expected << "Patched 0 out of 3 video file(s).";
        expected << "Interrupted by " + name + ": 1 file(s) not reached.";
        QCOMPARE(lines(r.out), expected);
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 QStringList({"a.avi", "a_bak.avi", "big.avi", "c.avi"}));
        QCOMPARE(readAll(a), small);
        QCOMPARE(readAll(tmp.filePath("a_bak.avi")), small);
        QCOMPARE(readAll(big), large);
        QCOMPARE(readAll(c), small);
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
