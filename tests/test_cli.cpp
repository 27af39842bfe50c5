// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli end to end: the real executable on files made by ffmpeg.
#include "intake/folderscan.h"
#include "recordsupport.h"
#include "system/filesystems.h"
#include "system/uniquefd.h"
#include "testsupport.h"
#include "watchsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>

#include <tuple>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <optional>

#include <thread>

using namespace testsupport;

namespace {

struct Result {
    int exitCode = -1; // -1: did not end on its own (killed, or timed out)
    int signal = 0;    // the signal that ended it
    QString out;
    QString err;
};

// Runs velmora-cli in `folder` (the test's own when empty); `wrapper` (a
// program and its arguments) runs it instead when given, with the command
// line of velmora-cli after its own.
Result cli(const QStringList &args, const QStringList &wrapper = {}, const QString &stdoutFile = {},
           const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
           const QString &folder = QString())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setWorkingDirectory(folder);
    if (!stdoutFile.isEmpty())
        process.setStandardOutputFile(stdoutFile);
    if (wrapper.isEmpty())
        process.start(QStringLiteral(VELMORA_CLI_PATH), args);
    else
        process.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral(VELMORA_CLI_PATH)} + args);
    Result r;
    if (!process.waitForFinished(120000))
        return r;
    if (process.exitStatus() == QProcess::NormalExit)
        r.exitCode = process.exitCode();
    else
        r.signal = process.exitCode(); // the signal it died by
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

// The newline at the end leaves no empty last entry: "a\nb\n" gives two lines. Blank lines inside
// the output vanish too, so a test that must notice them has to compare the raw text.
QStringList lines(const QString &text) { return text.split('\n', Qt::SkipEmptyParts); }


// Permissions do not stop root: as root the run goes as the unprivileged
// user "nobody" (util-linux setpriv), on files opened up to it.
std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Permissions do not stop root: as root the run goes as the unprivileged
// user "nobody" (util-linux setpriv), on files opened up to it.
QStringList asUnprivileged()
{
    // An empty list means no wrapper, so an ordinary user's run starts the program directly and
    // the permissions of the test files already apply.
    if (::geteuid() != 0)
        return {};
    // Clearing the groups matters as much as changing the ids, since root's supplementary groups
    // could still open files to the run. The closing "--" keeps setpriv from reading the program's
    // own options.
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

// Every file under a folder with its bytes and its status (times to the
// nanosecond, access time included), read without touching the access time.
struct Snapshot {
    // Keyed by the encoded path, with status and content joined into one value. Two snapshots are
    // equal only if the same paths exist with the same values, so a file added, removed or changed
    // breaks the equality.
    std::map<QByteArray, QByteArray> entries;
    bool operator==(const Snapshot &) const = default;
};

// Walks everything below the folder; the folder's own status is not recorded. Taken before and
// after a run, two equal results show that the run created, replaced or rewrote nothing there.
Snapshot snapshot(const QString &folder)
{
    Snapshot shot;
    // Hidden brings in dot files, so a working file left behind is noticed, and System brings in
    // named pipes and links that lead nowhere. Linked folders are not entered, because
    // FollowSymlinks is not given.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        struct stat st {};
        // lstat describes a link itself and not its target. An entry that cannot be examined is
        // left out of the map.
        if (::lstat(path.constData(), &st) != 0)
            continue;
        // The inode number tells a file that was replaced by an identical copy from one that was
        // left in place. The change time added below cannot be set by a program, so a write that
        // puts the modification time back shows as well.
        QByteArray value = QByteArray::number(qulonglong(st.st_ino)) + ' ' + QByteArray::number(st.st_mode) + ' ' +
                           QByteArray::number(qlonglong(st.st_size)) + ' ';
        // Whoever follows a symbolic link moves the link's own access time
        // (the kernel does, on the way to its target): that one is not the
        // program's to keep.
        for (const timespec &t : {S_ISLNK(st.st_mode) ? timespec{} : st.st_atim, st.st_mtim, st.st_ctim})
            value += QByteArray::number(qlonglong(t.tv_sec)) + '.' + QByteArray::number(qlonglong(t.tv_nsec)) + ' ';
        // Content is read from regular files only. Opening a named pipe for reading would block
        // until a writer came along.
        if (S_ISREG(st.st_mode)) {
            // Without O_NOATIME the first snapshot could move the access times that the second one
            // compares. The flag is granted to the file's owner or a privileged process; when the
            // open fails, the status alone stands for the file.
            const int fd = ::open(path.constData(), O_RDONLY | O_NOATIME);
            char buffer[65536];
            // Ends at the end of the file (0) and on a read error (-1), and is not entered at all
            // when the file could not be opened.
            for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                value.append(buffer, n);
            if (fd >= 0)
                ::close(fd);
        }
        shot.entries[path] = value;
    }
    return shot;
}

// Gives the position, counted from the start of the file, of the first `code` at or after the
// first "strf". The same four letters may stand earlier as the stream's handler, and starting at
// "strf" passes over that one. This position is the one the program's messages call "at byte".
qsizetype codeAfterTag(const QByteArray &bytes, const QByteArray &code)
{
    return bytes.indexOf(code, bytes.indexOf("strf"));
}

// The sound ffmpeg gives a converted recording is none of a recorder's.
bool isRecorderSoundName(const QByteArray &codec)
{
    return codec.isEmpty() || codec.startsWith("pcm_") || codec.startsWith("adpcm_");
}

// Parses one object per line. A single line that is not a JSON object empties the whole result, so
// a stray message among the output fails the caller's check on the count or on the first object.
QList<QJsonObject> jsonLines(const QString &out)
{
    QList<QJsonObject> objects;
    for (const QString &line : lines(out)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return {};
        objects << doc.object();
    }
    return objects;
}

// A velmora-cli --watch running beside the test, read line by line.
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
        QCOMPARE(lines(r.out), QStringList({mjpegPatched(mjpeg),
                                           "not patched: " + h264 + " (no \"qIVG\" in its header)",
                                           "Patched 1 out of 2 video file(s).",
                                           "1 file(s) did not hold \"qIVG\" in their header. --preset mp4-audio fits "
                                           "1 of them."}));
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
        QCOMPARE(lines(r.out), QStringList({"converted: " + path, h264Patched(path),
                                           "Patched 1 out of 1 video file(s)."}));
        QCOMPARE(readAll(path + ".bak"), original);
        QVERIFY(!QFile::exists(tmp.filePath("Cam 1 it's_conv.avi")));
        QCOMPARE(probeVideoTag(path), QByteArray("H264"));

        // Converted and patched, it holds "q264" no more: not converted again.
        r = cli({"--preset", "mp4-audio", path});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({"not patched: " + path + " (\"H264\" in its header already)",
                                           "Patched 0 out of 1 video file(s).",
                                           "1 file(s) did not hold \"q264\" in their header."}));
        QCOMPARE(readAll(path + ".bak"), original);

        // A kept original of the same name would be overwritten: skipped, patched as it stands.
        const QString kept = tmp.filePath("kept.avi");
        QVERIFY(makeH264Avi(kept, "q264"));
        QVERIFY(writeAll(kept + ".bak", "earlier"));
        r = cli({"--preset", "mp4-audio", kept});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out).first(),
                 "not converted: " + kept + " (a \".bak\" file of the same name already exists)");
        QCOMPARE(readAll(kept + ".bak"), QByteArray("earlier"));

        // An ffmpeg that fails leaves the recording where it was.
        const QString failing = tmp.filePath("failing-ffmpeg");
        QVERIFY(writeAll(failing, "#!/bin/sh\necho partial > /dev/fd/3\nexit 1\n"));
        QVERIFY(QFile::setPermissions(failing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString other = tmp.filePath("other.avi");
        QVERIFY(makeH264Avi(other, "q264"));
        const QByteArray otherBefore = readAll(other);
        r = cli({"--preset", "mp4-audio", "--ffmpeg", failing, other});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out).first(), "not converted: " + other + " (ffmpeg failed)");
        // The status is 1: the closing lines say why, as the window's box does.
        QCOMPARE(lines(r.out).mid(lines(r.out).size() - 2),
                 QStringList({"Patched 1 out of 1 video file(s).", "1 file(s) were not converted: ffmpeg failed."}));
        QVERIFY(!QFile::exists(other + ".bak"));
        QVERIFY(!QFile::exists(tmp.filePath("other_conv.avi")));
        QCOMPARE(readAll(other).size(), otherBefore.size());

        r = cli({"--preset", "mp4-audio", "--ffmpeg", tmp.filePath("nothing"), other});
        QCOMPARE(r.exitCode, 1);
        QVERIFY(r.err.contains("Cannot find ffmpeg"));
        QCOMPARE(r.out, QString());
    }

    // Names given relative to the current folder that ffmpeg would read as
    // an option or a protocol; a link planted at a "_conv" name.
    void convertingHardNames()
    {
        QTemporaryDir tmp;
        const QStringList names{"-cam1.avi", "cam1:10-30.avi", "planted.avi"};
        for (const QString &name : names)
            QVERIFY(makeH264Avi(tmp.filePath(name), "q264"));
        QVERIFY(QFile::link(tmp.filePath("elsewhere"), tmp.filePath("planted_conv.avi")));
        QStringList args{"--preset", "mp4-audio", "--ffmpeg", QStringLiteral(VELMORA_TEST_FFMPEG), "--"};
        const Result r = cli(args + names, {}, {}, QProcessEnvironment::systemEnvironment(), tmp.path());
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out),
                 QStringList({"converted: -cam1.avi", h264Patched(tmp.filePath("-cam1.avi"), "-cam1.avi"),
                              "converted: cam1:10-30.avi",
                              h264Patched(tmp.filePath("cam1:10-30.avi"), "cam1:10-30.avi"),
                              "not converted: planted.avi (something already stands at its \"_conv\" name)",
                              h264Patched(tmp.filePath("planted.avi"), "planted.avi"),
                              "Patched 3 out of 3 video file(s).",
                              "1 file(s) were not converted: something already stands at its \"_conv\" name."}));
        QCOMPARE(probeVideoTag(tmp.filePath("-cam1.avi")), QByteArray("H264"));
        QCOMPARE(probeVideoTag(tmp.filePath("cam1:10-30.avi")), QByteArray("H264"));
        QVERIFY(!QFile::exists(tmp.filePath("elsewhere")));
    }

    // At a terminal, standard error carries how far ffmpeg has got with the
    // recording on one line, cleared before the run's own lines; without
    // one it carries nothing. Standard output is the same either way.
    void conversionProgressAtATerminal()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("clip.avi");
        // Four seconds of video give the progress line a known total, the "0:04" looked for
        // further down.
        QCOMPARE(run(QStringLiteral(VELMORA_TEST_FFMPEG),
                     {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-vtag", "q264", path}),
                 0);
        // Copied before the first conversion, so that the run without a terminal still finds a
        // recording holding "q264".
        QVERIFY(QFile::copy(path, tmp.filePath("other.avi")));
        // Quotes a word for the shell. An apostrophe closes the quotes, is added escaped and opens
        // them again: it's becomes 'it'\''s'.
        const auto quoted = [](const QString &text) { return "'" + QString(text).replace("'", "'\\''") + "'"; };
        const QStringList expected{"converted: " + path, h264Patched(path), "Patched 1 out of 1 video file(s)."};

        // util-linux's script gives the command a pseudo-terminal and copies
        // what comes to it here; standard output goes to a file.
        const QString out = tmp.filePath("out");
        // script takes the command as one text for a shell, so each path is quoted. With standard
        // output sent to a file, only standard error reaches the pseudo-terminal.
        const QString command = quoted(QStringLiteral(VELMORA_CLI_PATH)) + " --preset mp4-audio --ffmpeg "
            + quoted(QStringLiteral(VELMORA_TEST_FFMPEG)) + " " + quoted(path) + " > " + quoted(out);
        QByteArray terminal;
        // With -e script returns the command's own exit status, so the 0 here speaks for
        // velmora-cli; -q keeps script's own messages out of the captured text.
        QCOMPARE(run("script", {"-qec", command, "/dev/null"}, &terminal), 0);
        QCOMPARE(lines(QString::fromUtf8(readAll(out))), expected);
        // Matches a carriage return, a counter such as "[1/1] " if there is one, the position and
        // total, and ESC[K, which erases the rest of the line. One example is "\rconverting
        // clip.avi: 0:02 of 0:04" followed by ESC[K. The position is left open because it depends
        // on the speed of the machine.
        static const QRegularExpression shown("\r(\\[\\d+/\\d+\\] )?converting clip\\.avi: \\d:\\d\\d of 0:04\\x1b\\[K");
        // Percent encoding makes carriage returns and escape characters visible in the message if
        // the match fails.
        QVERIFY2(shown.match(QString::fromUtf8(terminal)).hasMatch(), terminal.toPercentEncoding(" /:[]").constData());
        QVERIFY2(terminal.endsWith("\r\x1b[K"), "the line is cleared at the end");

        const QString other = tmp.filePath("other.avi");
        const Result r = cli({"--preset", "mp4-audio", "--ffmpeg", QStringLiteral(VELMORA_TEST_FFMPEG), other});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out),
                 QStringList({"converted: " + other, h264Patched(other), "Patched 1 out of 1 video file(s)."}));
        QCOMPARE(r.err, QString());
    }

    // Only what holds "q264" and what no other program holds is converted.
    void recordingsLeftUnconverted()
    {
        QTemporaryDir tmp;
        const QString locked = tmp.filePath("recording.avi");
        const QString mjpeg = tmp.filePath("old.avi");
        QVERIFY(makeH264Avi(locked, "q264"));
        QVERIFY(makeMjpegAvi(mjpeg, "qIVG"));
        const QByteArray lockedBefore = readAll(locked), mjpegBefore = readAll(mjpeg);
        ForeignLock lock(locked, ForeignLock::Mode::Shared);
        QVERIFY(lock.held());
        const Result r = cli({"--preset", "mp4-audio", "--ffmpeg", QStringLiteral(VELMORA_TEST_FFMPEG), locked, mjpeg});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out), QStringList({"not converted: " + locked + " (in use by another program)",
                                           "could not open: " + locked + " (locked by another program)",
                                           "not patched: " + mjpeg + " (no \"q264\" in its header)",
                                           "Patched 0 out of 2 video file(s).", "1 file(s) could not be opened.",
                                           "1 file(s) did not hold \"q264\" in their header. --preset mjpeg fits 1 "
                                           "of them.",
                                           "1 file(s) were not converted: in use by another program."}));
        QCOMPARE(readAll(locked), lockedBefore);
        QCOMPARE(readAll(mjpeg), mjpegBefore);
        QVERIFY(!QFile::exists(locked + ".bak") && !QFile::exists(mjpeg + ".bak"));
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
        QCOMPARE(out.value(2), QString("  stream 1: audio, PCM"));
        QVERIFY2(out.value(3).startsWith("  patch rule: finds \"MJPG\" at byte "), qPrintable(out.value(3)));
        QCOMPARE(out.value(3).section(' ', -1).toInt(), int(before.indexOf("MJPG", before.indexOf("strf"))));

        r = cli({"--list", "--preset", "mjpeg", path});
        QCOMPARE(lines(r.out).value(3), QString("  patch rule: no \"qIVG\" in its header"));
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
        // A path that names nothing is said on standard error and not counted.
        QCOMPARE(r.err, "velmora-cli: cannot read " + missing + ": No such file or directory\n");
        QCOMPARE(lines(r.out), QStringList({"could not open: " + locked + " (locked by another program)", mjpegPatched(ok),
                                           "Patched 1 out of 2 video file(s).", "1 file(s) could not be opened.",
                                           "1 path(s) could not be read."}));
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
        QVERIFY(writeAll(tmp.filePath("skip.mp4"), "not a recording"));
        QVERIFY(writeAll(weird, syntheticAvi("qIVG", "qIVG", 600)));

        // The files a drop would list, in name order.
        QStringList expected;
        velmora::ScanHooks inNameOrder;
        inNameOrder.inNameOrder = true;
        velmora::scanFolder(
            QFile::encodeName(f).toStdString(), [&](std::string &&p) { expected << QFile::decodeName(p.c_str()); },
            inNameOrder);
        QCOMPARE(expected.size(), 3);
        const Result r = cli({"--preset", "mjpeg", f, weird, tmp.filePath("skip.mp4")});
        for (QString &file : expected)
            file = mjpegPatched(file);
        expected << mjpegPatched(weird, "\"" + tmp.path() + "/new\\nline.avi\"");
        expected << "Patched 4 out of 4 video file(s).";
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
        // Each file in turn: its backup, then its patch.
        QCOMPARE(lines(r.out), QStringList({"backed up: " + a + " -> " + tmp.filePath("a_bak.avi"), mjpegPatched(a),
                                           "could not back up: " + b + " (cannot create the backup file: File exists)",
                                           "not patched: " + b + " (no backup could be made)",
                                           "Backup(s) have been created of 1 out of 2 file(s).",
                                           "1 file(s) could not be backed up: cannot create the backup file.",
                                           "Patched 1 out of 2 video file(s).", "1 file(s) were left alone: no backup could be made."}));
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
            // Only what the run changes is backed up: the new recording, and
            // never the file without the code.
            QVERIFY(out.contains(QString("Backup(s) have been created of 1 out of %1 file(s).").arg(listed)));
            QVERIFY(out.contains(QString("%1 file(s) needed no backup: the run did not change them.").arg(listed - 1)));
            QCOMPARE(out.mid(out.size() - 2),
                     QStringList({QString("Patched 1 out of %1 video file(s).").arg(listed),
                                  QString("%1 file(s) did not hold \"qIVG\" in their header.").arg(listed - 1)}));
            QVERIFY(out.filter("_bak_bak").isEmpty());
            // A new recording with the old code, arriving before the next run.
            QVERIFY(writeAll(cam + "/new" + QString::number(run + 1) + ".avi", syntheticAvi("qIVG", "qIVG")));
        }
        QCOMPARE(readAll(cam + "/clip_bak.avi"), clipFirst);
        QCOMPARE(readAll(other), otherFirst);
        QCOMPARE(probeVideoTag(clip), QByteArray("MJPG"));
        QStringList names = QDir(cam).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        QCOMPARE(names, QStringList({"clip.avi", "clip_bak.avi", "new1.avi", "new1_bak.avi", "new2.avi",
                                     "new2_bak.avi", "new3.avi", "other.avi"}));
        QCOMPARE(readAll(cam + "/new1_bak.avi"), syntheticAvi("qIVG", "qIVG"));
    }

    // --backup copies only what the run changes, right before its change: a
    // converted recording's original set aside by its conversion is its
    // backup (no second copy), a file whose conversion did not happen is
    // copied before its patch, and a file the run leaves is not copied.
    void backupOnlyWhatChanges()
    {
        QTemporaryDir tmp;
        const QString kept = tmp.filePath("a.avi"), converted = tmp.filePath("c.avi"), retagged = tmp.filePath("d.avi");
        QVERIFY(makeMjpegAvi(kept, "qIVG"));
        QVERIFY(makeH264AviWithSound(converted, "pcm_mulaw"));
        QVERIFY(makeH264AviWithSound(retagged, "pcm_mulaw"));
        QVERIFY(QFile::link("nowhere", tmp.filePath("d_conv.avi"))); // stops its conversion
        const QByteArray convertedFirst = readAll(converted), retaggedFirst = readAll(retagged);
        const QString retaggedPatched = h264Patched(retagged);
        const QStringList args{"--backup", "--settle", "0", "--preset", "mp4-audio", "--ffmpeg",
                               QStringLiteral(VELMORA_TEST_FFMPEG), kept, converted, retagged};

        const Result plan = cli(QStringList{"--dry-run"} + args);
        QCOMPARE(lines(plan.out).filter(QRegularExpression("back up")),
                 QStringList({"would back up: " + converted + " -> " + converted + ".bak (the original, set aside by its conversion)",
                              "would back up: " + retagged + " -> " + tmp.filePath("d_bak.avi")}));

        const Result r = cli(args);
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out),
                 QStringList({"not patched: " + kept + " (no \"q264\" in its header)",
                              "converted: " + converted,
                              "backed up: " + converted + " -> " + converted + ".bak (the original, set aside by its conversion)",
                              h264Patched(converted),
                              "not converted: " + retagged + " (something already stands at its \"_conv\" name)",
                              "backed up: " + retagged + " -> " + tmp.filePath("d_bak.avi"), retaggedPatched,
                              "Backup(s) have been created of 2 out of 3 file(s).",
                              "1 file(s) needed no backup: the run did not change them.",
                              "Patched 2 out of 3 video file(s).",
                              "1 file(s) did not hold \"q264\" in their header. --preset mjpeg fits 1 of them.",
                              "1 file(s) were not converted: something already stands at its \"_conv\" name."}));
        QStringList names = QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names.sort();
        QCOMPARE(names, QStringList({"a.avi", "c.avi", "c.avi.bak", "d.avi", "d_bak.avi", "d_conv.avi"}));
        QCOMPARE(readAll(converted + ".bak"), convertedFirst);
        QCOMPARE(readAll(tmp.filePath("d_bak.avi")), retaggedFirst);
    }

    // A backup named on its own is taken as given; in a folder it is left
    // out beside its recording.
    void backupNamedOnItsOwnIsTaken()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi"), backup = tmp.filePath("clip_bak.avi");
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(backup, syntheticAvi("qIVG", "qIVG")));
        // Given the folder, the scan sees both files and drops the backup because its recording
        // stands next to it.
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
    // A flush or a time change that fails is said with the system's reason.
    void failuresAfterThePatchSayWhy_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("status");
        QTest::newRow("the flush fails") << "flush-error" << QStringList{}
                                         << "could not flush: %1 (written, but it may not survive a power cut: "
                                            "Input/output error)"
                                         << 1;
        QTest::newRow("the times cannot be kept") << "times-error" << QStringList{"--keep-times"}
                                                  << "could not keep the times of: %1 (Operation not permitted)" << 1;
    }
    void failuresAfterThePatchSayWhy()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, options);
        QFETCH(QString, line);
        QFETCH(int, status);
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi");
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "qIVG")));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_TEST_IO_SHIM);
        environment.insert("VELMORA_SHIM_FILE", clip);
        environment.insert("VELMORA_SHIM_ACTION", action);
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        const Result r = cli(options + QStringList{"--preset", "mjpeg", clip}, {}, {}, environment);
        QVERIFY2(lines(r.out).contains(line.arg(clip)), qPrintable(r.out));
        QCOMPARE(r.exitCode, status);
    }

    // A conversion that cannot finish says why in the system's words, and
    // leaves the recording as it was: a converted file that could not be
    // flushed to disk never takes the recording's place.
    void conversionFailuresSayWhy()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi");
        QVERIFY(makeH264Avi(clip, "q264"));
        const QByteArray before = readAll(clip);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_TEST_IO_SHIM);
        environment.insert("VELMORA_SHIM_FILE", clip);
        environment.insert("VELMORA_SHIM_ACTION", "every-flush-error");
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        const Result r = cli({"--preset", "mp4-audio", clip}, {}, {}, environment);
        QVERIFY2(lines(r.out).contains("not converted: " + clip +
                                       " (the converted file could not be flushed to disk: Input/output error)"),
                 qPrintable(r.out));
        QCOMPARE(r.exitCode, 1);
        QVERIFY(!QFile::exists(clip + ".bak"));
        QVERIFY(!QFile::exists(tmp.filePath("clip_conv.avi")));
        QCOMPARE(readAll(clip).mid(200), before.mid(200));
    }

    // Within a stretch whose patches wait for one flush of their file
    // system, a wait for one file's page that fails fails that file alone;
    // a flush of the file system that fails fails every file it held. Each
    // is said with the system's reason, none counted as patched.
    void stretchFailuresFailWhatTheyLeftOff_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("failed");
        QTest::addColumn<QStringList>("patched");
        QTest::newRow("one file's page is not written") << "wait-error" << QStringList{"b.avi"}
                                                        << QStringList{"a.avi", "c.avi"};
        QTest::newRow("the file system's flush fails") << "every-flush-error"
                                                       << QStringList{"a.avi", "b.avi", "c.avi"} << QStringList{};
    }
    void stretchFailuresFailWhatTheyLeftOff()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, failed);
        QFETCH(QStringList, patched);
        QTemporaryDir tmp;
        const std::string kind = velmora::fileSystemOf(QFile::encodeName(tmp.path()).toStdString()).name;
        if (kind != "ext4" && kind != "xfs")
            QSKIP("patches wait for a stretch's flush on ext4 and xfs only");
        for (const QString &name : {"a.avi", "b.avi", "c.avi"}) {
            QVERIFY(writeAll(tmp.filePath(name), syntheticAvi("qIVG", "qIVG")));
            // On the disk before the run, as a recording is: its blocks are
            // written in place.
            const velmora::UniqueFd fd(::open(QFile::encodeName(tmp.filePath(name)).constData(), O_RDONLY));
            QVERIFY(fd && ::fsync(fd.get()) == 0);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_TEST_IO_SHIM);
        environment.insert("VELMORA_SHIM_FILE", tmp.filePath("b.avi"));
        environment.insert("VELMORA_SHIM_ACTION", action);
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        const Result r = cli({"--preset", "mjpeg", tmp.path()}, {}, {}, environment);
        const QStringList out = lines(r.out);
        for (const QString &name : failed)
            QVERIFY2(out.contains("could not flush: " + tmp.filePath(name) +
                                  " (written, but it may not survive a power cut: Input/output error)"),
                     qPrintable(r.out));
        for (const QString &name : patched)
            QVERIFY2(out.filter(QRegularExpression("^patched: " + QRegularExpression::escape(tmp.filePath(name)) +
                                                   " \\(\"qIVG\" at byte \\d+ -> \"MJPG\"\\)$"))
                             .size() == 1,
                     qPrintable(r.out));
        QVERIFY2(out.contains(QString("Patched %1 out of 3 video file(s).").arg(patched.size())), qPrintable(r.out));
        QCOMPARE(r.exitCode, 1);
    }

    // ffmpeg gone in the middle of a run: what was done before is said,
    // the file whose ffmpeg could not start is said, the files not begun are
    // counted as not begun, and the summary comes, with status 1.
    void ffmpegGoneMidRun()
    {
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), b = tmp.filePath("b.avi"), c = tmp.filePath("c.avi");
        QVERIFY(makeH264Avi(a, "q264") && makeH264Avi(b, "q264") && makeH264Avi(c, "q264"));
        const QByteArray bBefore = readAll(b), cBefore = readAll(c);
        // An ffmpeg that does its work once, then is uninstalled.
        const QString once = tmp.filePath("ffmpeg-once");
        QVERIFY(writeAll(once, QByteArray("#!/bin/sh\nrm -f \"$0\"\nexec ") + VELMORA_TEST_FFMPEG + " \"$@\"\n"));
        QVERIFY(QFile::setPermissions(once, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const Result r = cli({"--jobs", "1", "--backup", "--preset", "mp4-audio", "--ffmpeg", once, a, b, c});
        QCOMPARE(r.exitCode, 1);
        const QStringList out = lines(r.out);
        QVERIFY2(out.contains("converted: " + a), qPrintable(r.out));
        QVERIFY2(out.contains(h264Patched(a)), qPrintable(r.out));
        QVERIFY2(out.filter(QRegularExpression("^not converted: " + QRegularExpression::escape(b) + " \\(")).size() == 1,
                 qPrintable(r.out));
        // The file not begun is named, with why.
        QCOMPARE(out.filter(c), QStringList({"not begun: " + c + " (ffmpeg could not be started: ffmpeg was not found)"}));
        QVERIFY2(out.contains("Patched 1 out of 3 video file(s)."), qPrintable(r.out));
        QVERIFY2(out.last().startsWith("1 file(s) were not begun: ffmpeg could not be started"), qPrintable(r.out));
        QCOMPARE(probeVideoTag(a), QByteArray("H264"));
        QCOMPARE(readAll(b), bBefore);
        QCOMPARE(readAll(c), cBefore);

        // With --json every path given has its record, the one not begun too.
        QVERIFY(writeAll(once, QByteArray("#!/bin/sh\nrm -f \"$0\"\nexec ") + VELMORA_TEST_FFMPEG + " \"$@\"\n"));
        QVERIFY(QFile::setPermissions(once, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString d = tmp.filePath("d.avi");
        QVERIFY(makeH264Avi(d, "q264"));
        const Result json = cli({"--json", "--jobs", "1", "--preset", "mp4-audio", "--ffmpeg", once, d, b, c});
        QCOMPARE(json.exitCode, 1);
        const QList<QJsonObject> records = jsonLines(json.out);
        QCOMPARE(records.size(), 4);
        QCOMPARE(records[0]["path"].toString(), d);
        QCOMPARE(records[1]["path"].toString(), b);
        QCOMPARE(records[1]["conversion"].toObject()["outcome"].toString(), QString("failed"));
        QCOMPARE(records[2]["path"].toString(), c);
        QCOMPARE(records[2]["outcome"].toString(), QString("not-begun"));
        QCOMPARE(records[2]["failed"].toBool(), true);
        QCOMPARE(records[2]["reason"].toString(), QString("ffmpeg could not be started: ffmpeg was not found"));
        QCOMPARE(records[3]["summary"].toObject()["notBegun"].toInt(), 1);

        // Gone at the last file: nothing is left, and no line counts 0 files.
        QVERIFY(writeAll(once, QByteArray("#!/bin/sh\nrm -f \"$0\"\nexec ") + VELMORA_TEST_FFMPEG + " \"$@\"\n"));
        QVERIFY(QFile::setPermissions(once, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString e = tmp.filePath("e.avi");
        QVERIFY(makeH264Avi(e, "q264"));
        const Result last = cli({"--jobs", "1", "--preset", "mp4-audio", "--ffmpeg", once, e, c});
        QCOMPARE(last.exitCode, 1);
        QVERIFY2(lines(last.out).filter(QRegularExpression("(^| )0 file\\(s\\)")).isEmpty(), qPrintable(last.out));
        QCOMPARE(lines(last.out).last(), QString("1 file(s) were not converted: ffmpeg was not found."));
    }

    // A lease taken to see whether a writer holds the file makes the kernel
    // send SIGIO when a writer opens it meanwhile: that must never end a run.
    void leaseBreaksNeverEndARun()
    {
        QTemporaryDir tmp;
        const QString rec = tmp.filePath("rec.avi");
        QVERIFY(makeH264Avi(rec, "q264"));
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const QByteArray name = QFile::encodeName(rec);
            while (!done) {
                const int fd = ::open(name.constData(), O_WRONLY);
                if (fd >= 0)
                    ::close(fd);
            }
        });
        int killed = 0;
        for (int i = 0; i < 200; ++i) {
            const Result r = cli({"--dry-run", "--settle", "0", "--preset", "mp4-audio", "--ffmpeg",
                                  QStringLiteral(VELMORA_TEST_FFMPEG), rec});
            if (r.signal == SIGIO)
                ++killed;
        }
        done = true;
        writer.join();
        QCOMPARE(killed, 0);
    }

    // Ctrl-C at a terminal goes to the whole foreground group: the shell
    // running a loop over velmora-cli stops with it only when velmora-cli
    // dies by the signal (a child that exits on its own after SIGINT is
    // taken to have handled it, and the loop goes on).
    void shellLoopStopsAtCtrlC()
    {
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), b = tmp.filePath("b.avi"), c = tmp.filePath("c.avi");
        const QByteArray large = syntheticAvi("qIVG", "qIVG", kLarge);
        QVERIFY(writeAll(a, large) && writeAll(b, large) && writeAll(c, large));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_STRIKE_SHIM);
        environment.insert("VELMORA_STRIKE", QString("%1:1:%2").arg(SIGINT).arg(kLarge / 2));
        environment.insert("VELMORA_STRIKE_GROUP", "1");
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        // bash in a group of its own (setsid), as a terminal's foreground job.
        const QString script = QStringLiteral("for f in \"$@\"; do \"$VELMORA_CLI\" --backup \"$f\"; done; echo finished");
        environment.insert("VELMORA_CLI", QStringLiteral(VELMORA_CLI_PATH));
        QProcess shell;
        shell.setProcessEnvironment(environment);
        shell.setStandardInputFile(QProcess::nullDevice());
        shell.start("setsid", {"--wait", "bash", "-c", script, "loop", a, b, c});
        QVERIFY(shell.waitForFinished(120000));
        QVERIFY2(!QString::fromUtf8(shell.readAllStandardOutput()).contains("finished"), "the loop went on");
        QVERIFY(!QFileInfo::exists(tmp.filePath("b_bak.avi")));
        QVERIFY(!QFileInfo::exists(tmp.filePath("c_bak.avi")));
    }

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
        // One file after the other, so that "the second backup" is the big one.
        QStringList args{"--jobs", "1", "--backup", a, big, c};
        if (patch)
            args = QStringList{"--preset", "mjpeg"} + args;
        const Result r = cli(args, {}, {}, environment);

        // After its summary it dies by the signal it got, so that a shell
        // sees how it ended.
        QCOMPARE(r.signal, signal);
        const QString name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
        // Each file in turn: its backup, then its patch.
        QStringList expected{"backed up: " + a + " -> " + tmp.filePath("a_bak.avi")};
        if (patch)
            expected << mjpegPatched(a);
        expected << "could not back up: " + big + " (interrupted)";
        if (patch)
            expected << "not patched: " + big + " (interrupted)";
        expected << "Backup(s) have been created of 1 out of 3 file(s)."
                 << "1 file(s) could not be backed up: interrupted.";
        if (patch)
            expected << "Patched 1 out of 3 video file(s).";
        expected << "Interrupted by " + name + ": 1 file(s) not reached.";
        QCOMPARE(lines(r.out), expected);
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 QStringList({"a.avi", "a_bak.avi", "big.avi", "c.avi"}));
        QCOMPARE(readAll(a), patch ? syntheticAvi("qIVG", "MJPG") : small);
        QCOMPARE(readAll(tmp.filePath("a_bak.avi")), small);
        QCOMPARE(readAll(big), large);
        QCOMPARE(readAll(c), small);
    }

    // A stop in the middle of a restore's copy lets that restore end whole
    // (a recording is never left half put back) and begins no other: the
    // files after it are said as not reached, and the program then dies by
    // the signal, as a stopped run does.
    void signalDuringRestore()
    {
        QTemporaryDir tmp;
        const QByteArray backupBytes = syntheticAvi("qIVG", "qIVG", kLarge);
        const QByteArray patched = syntheticAvi("qIVG", "MJPG", kLarge);
        QStringList clips;
        for (const QString name : {"a", "b", "c"}) {
            clips << tmp.filePath(name + ".avi");
            QVERIFY(writeAll(clips.last(), patched) && writeAll(tmp.filePath(name + "_bak.avi"), backupBytes));
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_STRIKE_SHIM);
        environment.insert("VELMORA_STRIKE", QString("%1:1:1").arg(SIGINT));
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        const Result r = cli(QStringList{"--restore"} + clips, {}, {}, environment);
        if (r.signal == 0 && r.exitCode == 0)
            QSKIP("the file system clones the backup: no copy to strike in");

        QCOMPARE(r.signal, SIGINT);
        QCOMPARE(lines(r.out), QStringList({"restored: " + clips[0] + " <- " + tmp.filePath("a_bak.avi") +
                                                " (the file there set aside as " + clips[0] + ".before-restore)",
                                            "Restored 1 out of 1 file(s).",
                                            "Interrupted by SIGINT: 2 file(s) not reached."}));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                 QStringList({"a.avi", "a.avi.before-restore", "a_bak.avi", "b.avi", "b_bak.avi", "c.avi",
                              "c_bak.avi"}));
        QCOMPARE(readAll(clips[0]), backupBytes);
        QCOMPARE(readAll(clips[1]), patched);
        QCOMPARE(readAll(clips[2]), patched);
    }

    void unreadablePathsFailTheRun()
    {
        QTemporaryDir tmp;
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::Permissions(0x7755)));
        const QString cam1 = tmp.filePath("cam1");
        QVERIFY(QDir().mkpath(cam1 + "/closed"));
        const QString clip = cam1 + "/a.avi";
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(cam1 + "/closed/b.avi", syntheticAvi("qIVG", "qIVG")));
        QVERIFY(QFile::setPermissions(clip, QFile::Permissions(0x6666)));
        QVERIFY(QFile::setPermissions(cam1, QFile::Permissions(0x7777)));
        QVERIFY(QFile::setPermissions(cam1 + "/closed", QFile::Permissions(0)));

        if (!asUnprivileged().isEmpty() && cli({"--version"}, asUnprivileged()).exitCode != 0)
            QSKIP("the unprivileged user cannot reach the built program (a build folder below a private home)");
        // A mistyped folder and a subfolder that may not be read: both named
        // on standard error, the rest is done, and the run fails.
        const QString typo = tmp.filePath("cam2-typo");
        const Result r = cli({"--preset", "mjpeg", cam1, typo}, asUnprivileged());
        QVERIFY(QFile::setPermissions(cam1 + "/closed", QFile::Permissions(0x7700)));
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.err), QStringList({"velmora-cli: cannot read folder " + cam1 + "/closed: Permission denied",
                                           "velmora-cli: cannot read " + typo + ": No such file or directory"}));
        QCOMPARE(lines(r.out), QStringList({mjpegPatched(clip), "Patched 1 out of 1 video file(s).",
                                           "2 path(s) could not be read."}));
        QCOMPARE(readAll(cam1 + "/closed/b.avi"), syntheticAvi("qIVG", "qIVG"));
    }

    // A restore that could not read part of what it was given says so and
    // fails, as every run does; what it could read is put back.
    void restoreWithUnreadableFolderFails()
    {
        QTemporaryDir tmp;
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::Permissions(0x7755)));
        const QString cam = tmp.filePath("cam");
        QVERIFY(QDir().mkpath(cam + "/closed"));
        const QString clip = cam + "/a.avi";
        const QByteArray original = syntheticAvi("qIVG", "qIVG");
        QVERIFY(writeAll(clip + ".bak", original));
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "MJPG")));
        QVERIFY(writeAll(cam + "/closed/b.avi", syntheticAvi("qIVG", "MJPG")));
        // A backup that everyone may write would speak for nobody's recording.
        QVERIFY(QFile::setPermissions(clip, QFile::Permissions(0x6666)));
        QVERIFY(QFile::setPermissions(clip + ".bak", QFile::Permissions(0x6444)));
        // The recording is the unprivileged user's, so that it keeps its owner.
        if (::geteuid() == 0)
            QCOMPARE(::chown(native(clip).c_str(), 65534, 65534), 0);
        QVERIFY(QFile::setPermissions(cam, QFile::Permissions(0x7777)));
        QVERIFY(QFile::setPermissions(cam + "/closed", QFile::Permissions(0)));

        if (!asUnprivileged().isEmpty() && cli({"--version"}, asUnprivileged()).exitCode != 0)
            QSKIP("the unprivileged user cannot reach the built program (a build folder below a private home)");
        const Result r = cli({"--restore", cam}, asUnprivileged());
        QVERIFY(QFile::setPermissions(cam + "/closed", QFile::Permissions(0x7700)));
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.err), QStringList({"velmora-cli: cannot read folder " + cam + "/closed: Permission denied"}));
        QCOMPARE(lines(r.out), QStringList({"restored: " + clip + " <- " + clip + ".bak (the file there set aside as " +
                                                clip + ".before-restore)",
                                            "Restored 1 out of 1 file(s).", "1 path(s) could not be read."}));
        QCOMPARE(readAll(clip), original);
    }

    void namesWithControlCharactersAreEscaped_data()
    {
        QTest::addColumn<QString>("line");
        for (const char *kind : {"patched", "would patch, and a leftover it would remove", "leftover removed",
                                 "backed up", "not an AVI file name", "cannot read", "restored and not restored",
                                 "link not followed", "the watch's lines"})
            QTest::newRow(kind) << QString(kind);
    }

    // Every kind of line writes a name that holds control characters (C0,
    // DEL, C1) or bytes that are not UTF-8 as a quoted string with escapes,
    // so that no name can start a line of its own or speak to a terminal.
    void namesWithControlCharactersAreEscaped()
    {
        QFETCH(QString, line);
        struct Name {
            const char *kind;
            QByteArray raw;
            QString escaped;
        };
        const Name names[] = {
            {"line break", "z\nvelmora-cli: FAKE LINE", "z\\nvelmora-cli: FAKE LINE"},
            {"tab", "t\tx", "t\\tx"},
            {"escape", "e\x1b[2Jx", "e\\x1b[2Jx"},
            {"DEL", "d\x7fx", "d\\x7fx"},
            {"C1 CSI", "c\xc2\x9b" "2Jx", "c\\xc2\\x9b2Jx"},
            {"not UTF-8", "l\xe9x", "l\\xe9x"},
        };
        const bool root = ::geteuid() == 0;
        if (line == "link not followed" && !root)
            QSKIP("a link of another user's is made with lchown, as root");
        for (const Name &n : names) {
            QTemporaryDir tmp;
            const QByteArray folder = QFile::encodeName(tmp.path());
            const QByteArray stem = folder + "/" + n.raw;
            const QString shown = "\"" + tmp.path() + "/" + n.escaped;
            const bool utf8 = QString::fromUtf8(n.raw).toUtf8() == n.raw;
            const auto write = [](const QByteArray &path, const QByteArray &bytes) {
                const velmora::UniqueFd fd(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                return fd && ::write(fd.get(), bytes.constData(), size_t(bytes.size())) == bytes.size();
            };
            // A raw path on the command line: through xargs, byte for byte.
            const auto naming = [&](const QStringList &args, const QByteArray &path) {
                const QString list = tmp.filePath("names");
                QFile file(list);
                if (!file.open(QIODevice::WriteOnly) || file.write(path) != path.size())
                    return Result{};
                file.close();
                return cli(args, {"xargs", "-0", "-a", list});
            };
            QStringList said; // what the lines must name, escaped
            Result r;
            if (line == "patched") {
                QVERIFY(write(stem + ".avi", syntheticAvi("qIVG", "qIVG")));
                r = cli({"--preset", "mjpeg", tmp.path()});
                said << "patched: " + shown + ".avi\"";
            } else if (line.startsWith("would patch") || line == "leftover removed") {
                QVERIFY(write(stem + ".avi", syntheticAvi("qIVG", "qIVG")));
                QVERIFY(writeAll(tmp.filePath("killed_conv.avi"), syntheticAvi("qIVG", "qIVG").left(300)));
                QVERIFY(markAsLeftBy(tmp.filePath("killed_conv.avi"), RunOrigin::Ended));
                QCOMPARE(::rename(QFile::encodeName(tmp.filePath("killed_conv.avi")).constData(), stem + "_conv.avi"), 0);
                const bool plan = line != "leftover removed";
                r = cli(plan ? QStringList{"--dry-run", "--preset", "mjpeg", tmp.path()}
                             : QStringList{"--preset", "mjpeg", tmp.path()});
                said << QString(plan ? "Would remove" : "Removed") +
                            " the unfinished conversion left by an interrupted run: " + shown + "_conv.avi\"";
                said << QString(plan ? "would patch: " : "patched: ") + shown + ".avi\"";
            } else if (line == "backed up") {
                QVERIFY(write(stem + ".avi", syntheticAvi("qIVG", "qIVG")));
                r = cli({"--backup", tmp.path()});
                said << "backed up: " + shown + ".avi\" -> " + shown + "_bak.avi\"";
            } else if (line == "not an AVI file name") {
                QVERIFY(write(stem + ".txt", "text"));
                r = naming({"--preset", "mjpeg"}, stem + ".txt");
                said << "velmora-cli: skipping " + shown + ".txt\": not an AVI file name";
            } else if (line == "cannot read") {
                r = naming({"--preset", "mjpeg"}, stem + ".avi");
                said << "velmora-cli: cannot read " + shown + ".avi\": No such file or directory";
            } else if (line == "restored and not restored") {
                QVERIFY(write(stem + ".avi", syntheticAvi("qIVG", "MJPG")));
                QVERIFY(write(stem + "_bak.avi", syntheticAvi("qIVG", "qIVG")));
                QVERIFY(write(stem + "2.avi", syntheticAvi("qIVG", "MJPG")));
                QVERIFY(write(stem + "2_bak.avi", syntheticAvi("qIVG", "qIVG")));
                QCOMPARE(::chmod(stem + "2_bak.avi", 0666), 0);
                r = cli({"--restore", tmp.path()});
                said << "restored: " + shown + ".avi\" <- " + shown + "_bak.avi\" (the file there set aside as " +
                            shown + ".avi.before-restore\")";
                said << "not restored: " + shown + "2.avi\" (its backup " + shown + "2_bak.avi\" may be written by everyone";
            } else if (line == "link not followed") {
                const QString target = tmp.filePath("elsewhere.avi");
                QVERIFY(writeAll(target, syntheticAvi("qIVG", "qIVG")));
                QCOMPARE(::symlink(QFile::encodeName(target).constData(), stem + ".avi"), 0);
                QCOMPARE(::lchown(stem + ".avi", 61012, 61012), 0);
                QCOMPARE(::chown(QFile::encodeName(target).constData(), 61011, 61011), 0);
                r = cli({"--preset", "mjpeg", tmp.path()});
                said << "velmora-cli: link not followed: " + shown + ".avi\" (a link owned by";
            } else if (line == "the watch's lines") {
                // The folder under such a name too, where Qt can name it.
                const QByteArray watched = utf8 ? stem : folder + "/w";
                const QString watchedShown = utf8 ? shown + "\"" : tmp.filePath("w");
                QVERIFY(QDir().mkpath(QFile::decodeName(folder + "/w")) || utf8);
                if (utf8)
                    QCOMPARE(::mkdir(watched.constData(), 0755), 0);
                QVERIFY(write(watched + "/" + n.raw + ".avi", syntheticAvi("qIVG", "qIVG")));
                Watcher watch({"--preset", "mjpeg", QString::fromUtf8(watched)});
                const QString start = watch.startLine(), first = watch.nextLine();
                QCOMPARE(watch.stop(SIGTERM), 0);
                r.out = first + "\n" + watch.rest(QProcess::StandardOutput).join('\n');
                r.err = start + "\n" + watch.rest(QProcess::StandardError).join('\n');
                said << "velmora-cli: watching " + watchedShown;
                said << "patched: " + (utf8 ? shown + "/" : "\"" + tmp.path() + "/w/") + n.escaped + ".avi\"";
            }
            const QString all = r.out + r.err;
            for (const QChar c : all)
                QVERIFY2((c.unicode() >= 0x20 || c == '\n') && c.unicode() != 0x7f &&
                             !(c.unicode() >= 0x80 && c.unicode() <= 0x9f) && c != QChar::ReplacementCharacter,
                         qPrintable(QString("%1: a raw character %2 in: %3").arg(n.kind).arg(c.unicode()).arg(all)));
            for (const QString &words : said)
                QVERIFY2(all.contains(words), qPrintable(QString("%1: no \"%2\" in: %3").arg(n.kind, words, all)));
        }
    }

    // A restore puts recordings back and nothing else: what an interrupted
    // conversion left beside the recording stays as it is, unsaid, for the
    // next run that works on it.
    void restoreLeavesOtherRunsLeftovers()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi"), killed = tmp.filePath("clip_conv.avi");
        const QByteArray original = syntheticAvi("qIVG", "qIVG");
        QVERIFY(writeAll(tmp.filePath("clip_bak.avi"), original));
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "MJPG")));
        QVERIFY(writeAll(killed, original.left(300)));
        QVERIFY(markAsLeftBy(killed, RunOrigin::Ended));

        for (const bool dryRun : {true, false}) {
            const Result r = cli(dryRun ? QStringList{"--dry-run", "--restore", clip} : QStringList{"--restore", clip});
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(r.err, QString());
            QCOMPARE(lines(r.out).size(), 2);
            QVERIFY(QFile::exists(killed));
            QCOMPARE(readAll(killed), original.left(300));
        }
        QCOMPARE(readAll(clip), original);
    }

    void foldersTooDeepFailTheRun()
    {
        // Each level of the scan holds one descriptor open; with 16 allowed,
        // a tree 30 deep cannot be read whole.
        QTemporaryDir tmp;
        QString deep = tmp.filePath("top");
        QVERIFY(writeAll(tmp.filePath("top.avi"), syntheticAvi("qIVG", "qIVG")));
        for (int i = 0; i < 30; ++i)
            deep += "/d";
        QVERIFY(QDir().mkpath(deep));
        QVERIFY(writeAll(deep + "/bottom.avi", syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(tmp.filePath("top/shallow.avi"), syntheticAvi("qIVG", "qIVG")));

        // With many jobs the folders are listed ahead on threads too; those
        // must not take the descriptors the scan needs.
        for (const QStringList &jobs : {QStringList{}, QStringList{"--jobs", "16"}}) {
            const Result r = cli(jobs + QStringList{"--preset", "mjpeg", tmp.filePath("top")}, {"prlimit", "--nofile=16"});
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(lines(r.err).size(), 1);
            QVERIFY2(r.err.startsWith("velmora-cli: cannot read folder " + tmp.filePath("top/d/d/")), qPrintable(r.err));
            QVERIFY2(r.err.endsWith(": Too many open files\n"), qPrintable(r.err));
            QCOMPARE(lines(r.out).mid(lines(r.out).size() - 2),
                     QStringList({"Patched 1 out of 1 video file(s).", "1 path(s) could not be read."}));
            QVERIFY(QFile::rename(tmp.filePath("top/shallow.avi"), tmp.filePath("top/shallow.tmp")));
            QVERIFY(writeAll(tmp.filePath("top/shallow.avi"), syntheticAvi("qIVG", "qIVG")));
            QVERIFY(QFile::remove(tmp.filePath("top/shallow.tmp")));
        }
    }

    void failedOutputFailsTheRun()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("a.avi");
        QVERIFY(makeMjpegAvi(clip, "qIVG"));
        // On /dev/full each write fails as on a full disk. The loss of the report has to show in
        // the exit status, as a script would otherwise take the run for a complete one.
        const Result r = cli({"--preset", "mjpeg", clip}, {}, "/dev/full");
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, QString("velmora-cli: could not write the output: No space left on device\n"));
        QCOMPARE(probeVideoTag(clip), QByteArray("MJPG")); // the work itself was done

        // The help text is output like any other, so losing it is a failure too.
        QCOMPARE(cli({"--help"}, {}, "/dev/full").exitCode, 1);
    }

    void pathsPrintAsWritten_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("one slash") << "/";
        QTest::newRow("two slashes") << "//";
    }
    void pathsPrintAsWritten()
    {
        QFETCH(QString, suffix);
        QTemporaryDir tmp;
        const QString cam = tmp.filePath("cam");
        QVERIFY(QDir().mkpath(cam));
        QVERIFY(writeAll(cam + "/clip.avi", syntheticAvi("qIVG", "qIVG")));
        // The expected line has a single slash between folder and file, whether the folder was
        // given with one slash at its end or with two.
        const Result r = cli({"--preset", "mjpeg", cam + suffix});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).value(0), mjpegPatched(cam + "/clip.avi"));
    }

    // Each state a file's destinations may be in: the dry run's word on the
    // file is the run's, line for line, with the same exit status, and the
    // dry run changes nothing.
    // "*.avi" in a shell after a killed conversion names its half-made
    // output too: it is removed as the leftover it is (said on standard
    // error), neither backed up nor patched nor counted, and no failure.
    // A recording of another owner, converted by a run that may not give a
    // file away (no CAP_CHOWN, as a sandboxed service might run): the
    // conversion is undone and said (the patch asked for still made in
    // place), the recording keeping its owner and mode. With the capability
    // the converted file keeps them.
    void conversionKeepsOwnerOrIsUndone()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv to run without CAP_CHOWN");
        const Result probe = cli({"--version"}, {"setpriv", "--bounding-set=-chown,-fowner", "--"});
        if (probe.exitCode != 0)
            QSKIP("setpriv cannot drop capabilities here");
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi");
        QVERIFY(makeH264Avi(clip, "q264"));
        QCOMPARE(::chown(native(clip).c_str(), 65534, 65534), 0);
        QCOMPARE(::chmod(native(clip).c_str(), 0660), 0);
        const QByteArray original = readAll(clip);
        const QStringList args{"--settle", "0", "--preset", "mp4-audio", "--ffmpeg", QStringLiteral(VELMORA_TEST_FFMPEG),
                               clip};

        const Result without = cli(args, {"setpriv", "--bounding-set=-chown,-fowner", "--"});
        QCOMPARE(without.exitCode, 1);
        QVERIFY2(lines(without.out).contains("not converted: " + clip +
                                             " (its owner, group or permissions could not be kept: Operation "
                                             "not permitted)"),
                 qPrintable(without.out));
        QVERIFY2(!without.out.contains("converted: " + clip + "\n"), qPrintable(without.out));
        struct stat st {};
        QCOMPARE(::stat(native(clip).c_str(), &st), 0);
        QCOMPARE(st.st_uid, uid_t(65534));
        QCOMPARE(st.st_gid, gid_t(65534));
        QCOMPARE(st.st_mode & 07777, mode_t(0660));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"clip.avi"}));

        QVERIFY(writeAll(clip, original)); // the recording as it was, before its patch
        const Result with = cli(args);
        QCOMPARE(with.exitCode, 0);
        QVERIFY2(lines(with.out).contains("converted: " + clip), qPrintable(with.out));
        QCOMPARE(::stat(native(clip).c_str(), &st), 0);
        QCOMPARE(st.st_uid, uid_t(65534));
        QCOMPARE(st.st_gid, gid_t(65534));
        QCOMPARE(st.st_mode & 07777, mode_t(0660));
        QCOMPARE(readAll(clip + ".bak"), original);
    }

    // A backup asked for while a recorder still writes the recording: not
    // made, said on its line and counted in the summary, the recording left
    // unpatched.
    void backupBesideALiveWriter()
    {
        VELMORA_LINUX_ONLY("leases (F_SETLEASE) to see a writer that holds the file open");
        QTemporaryDir tmp;
        const QString live = tmp.filePath("live.avi"), done = tmp.filePath("done.avi");
        QVERIFY(writeAll(live, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(done, syntheticAvi("qIVG", "qIVG")));
        const velmora::UniqueFd recorder(::open(native(live).c_str(), O_WRONLY | O_APPEND));
        QVERIFY(recorder);
        const Result run = cli({"--backup", "--preset", "mjpeg", live, done});
        QCOMPARE(run.exitCode, 1);
        const QStringList said = lines(run.out);
        QVERIFY2(said.contains("could not back up: " + live + " (still being written)"), qPrintable(run.out));
        QVERIFY2(said.contains("1 file(s) could not be backed up: still being written."), qPrintable(run.out));
        QVERIFY2(said.contains("Patched 1 out of 2 video file(s)."), qPrintable(run.out));
        QCOMPARE(readAll(live), syntheticAvi("qIVG", "qIVG"));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"done.avi", "done_bak.avi", "live.avi"}));
    }

    // A RIFX file and a RIFF file of another form, each holding a preset's
    // code after "strf": every run leaves them alone (no patch, no backup,
    // no conversion), in the words the listing uses for them.
    void otherRiffFormsAreLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("form"); // "RIFX", or the form after a RIFF tag
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("code");
        const QList<std::tuple<const char *, QStringList, QByteArray>> runs{
            {"mjpeg", {"--preset", "mjpeg"}, "qIVG"},
            {"mjpeg with a backup", {"--preset", "mjpeg", "--backup"}, "qIVG"},
            {"mp4", {"--preset", "mp4"}, "q264"},
            {"mp4 with a backup and its conversion", {"--preset", "mp4-audio", "--backup"}, "q264"},
            {"auto", {"--preset", "auto"}, "q264"},
        };
        for (const QByteArray &form : {QByteArray("RIFX"), QByteArray("WAVE")})
            for (const auto &[name, args, code] : runs)
                QTest::addRow("%s, %s", form.constData(), name) << form << args << code;
    }
    void otherRiffFormsAreLeftAlone()
    {
        QFETCH(QByteArray, form);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, code);
        QTemporaryDir tmp;
        const QString file = tmp.filePath("clip.avi");
        QByteArray bytes = syntheticAvi(code, code);
        if (form == "RIFX")
            bytes.replace(0, 4, "RIFX");
        else
            bytes.replace(8, 4, form);
        QVERIFY(writeAll(file, bytes));

        const Result listed = cli({"--list", file});
        QVERIFY2(listed.out.contains("not an AVI file"), qPrintable(listed.out));
        const Result run = cli(args + QStringList{file});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(lines(run.out).contains("not patched: " + file + " (not an AVI file)"), qPrintable(run.out + run.err));
        QCOMPARE(readAll(file), bytes);
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"clip.avi"}));
    }

    // A folder of recordings beside the user's own files of the names a
    // run's work would have: a whole, older "_conv" cut, one as long as its
    // recording, a "_conv" and a ".bak" of a recording deleted since. A plain
    // run (and its dry run) leaves every one of them as it is; only the
    // output a killed run marked as its own is put right.
    void usersFilesBesideRecordingsSurviveARun()
    {
        QTemporaryDir tmp;
        const QByteArray recording = syntheticAvi("qIVG", "qIVG");
        const QMap<QString, QByteArray> users{
            {"cam_conv.avi", syntheticAvi("qIVG", "MJPG", 4096)}, // an edited cut, two days old
            {"long_conv.avi", recording},                          // as long as its recording
            {"gone_conv.avi", recording},                          // the recording deleted after
            {"gone.avi.bak", recording},                           // its conversion finished
        };
        for (const char *name : {"cam.avi", "long.avi", "killed.avi"})
            QVERIFY(writeAll(tmp.filePath(name), recording));
        for (auto it = users.cbegin(); it != users.cend(); ++it)
            QVERIFY(writeAll(tmp.filePath(it.key()), it.value()));
        const timespec old[2] = {{std::time(nullptr) - 2 * 86400, 0}, {std::time(nullptr) - 2 * 86400, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, native(tmp.filePath("cam_conv.avi")).c_str(), old, 0), 0);
        const QString killed = tmp.filePath("killed_conv.avi");
        QVERIFY(writeAll(killed, recording.left(300)));
        QVERIFY(markAsLeftBy(killed, RunOrigin::Ended));

        const Result plan = cli({"--dry-run", "--preset", "mjpeg", tmp.path()});
        QCOMPARE(plan.err, "velmora-cli: Would remove the unfinished conversion left by an interrupted run: " + killed +
                               "\n");
        const Result run = cli({"--preset", "mjpeg", tmp.path()});
        QCOMPARE(run.err, "velmora-cli: Removed the unfinished conversion left by an interrupted run: " + killed + "\n");
        QCOMPARE(run.exitCode, 0);
        for (auto it = users.cbegin(); it != users.cend(); ++it)
            QVERIFY2(readAll(tmp.filePath(it.key())) == it.value(), qPrintable(it.key()));
        QVERIFY(!QFile::exists(killed));
        QVERIFY(!QFile::exists(tmp.filePath("gone.avi")));
        QCOMPARE(readAll(tmp.filePath("cam.avi")), syntheticAvi("qIVG", "MJPG"));
    }

    void leftoverNamedAmongTheFiles()
    {
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), conv = tmp.filePath("a_conv.avi"), b = tmp.filePath("b.avi");
        QVERIFY(writeAll(a, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(conv, syntheticAvi("qIVG", "qIVG").left(300)));
        QVERIFY(markAsLeftBy(conv, RunOrigin::Ended));
        QVERIFY(writeAll(b, syntheticAvi("qIVG", "qIVG")));
        const QStringList args{"--backup", "--preset", "mjpeg", a, conv, b};

        const Result plan = cli(QStringList{"--dry-run"} + args);
        QCOMPARE(plan.exitCode, 0);
        QCOMPARE(plan.err, "velmora-cli: Would remove the unfinished conversion left by an interrupted run: " + conv +
                               "\n");
        QCOMPARE(lines(plan.out).last(), QString("Would patch 2 out of 2 video file(s)."));
        QVERIFY(QFile::exists(conv));

        const Result run = cli(args);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, "velmora-cli: Removed the unfinished conversion left by an interrupted run: " + conv + "\n");
        QCOMPARE(lines(run.out),
                 QStringList({"backed up: " + a + " -> " + tmp.filePath("a_bak.avi"), mjpegPatched(a),
                              "backed up: " + b + " -> " + tmp.filePath("b_bak.avi"), mjpegPatched(b),
                              "Backup(s) have been created of your file(s).", "Patched 2 out of 2 video file(s)."}));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                 QStringList({"a.avi", "a_bak.avi", "b.avi", "b_bak.avi"}));
    }

    void dryRunSaysWhatTheRunDoes_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("convert");
        QTest::newRow("free backup name") << "free" << false;
        QTest::newRow("an earlier backup") << "earlier backup" << false;
        QTest::newRow("a named pipe at the backup name") << "pipe at backup" << false;
        QTest::newRow("the recording is a link to its backup name") << "link to backup" << false;
        QTest::newRow("a folder at the backup name") << "folder at backup" << false;
        QTest::newRow("a name too long for a backup") << "long name" << false;
        QTest::newRow("a folder others may not write") << "read-only folder" << false;
        QTest::newRow("a recording locked by another program") << "locked" << false;
        QTest::newRow("converted: free names") << "free" << true;
        QTest::newRow("converted: a name too long for the conversion") << "long name" << true;
        QTest::newRow("converted: a name too long for the swap's record") << "record name" << true;
        QTest::newRow("converted: not an AVI, yet holding the code") << "not avi" << true;
        QTest::newRow("converted: the _conv name taken") << "conv taken" << true;
        QTest::newRow("converted: a recording locked by another program") << "locked" << true;
    }
    void dryRunSaysWhatTheRunDoes()
    {
        QFETCH(QString, state);
        QFETCH(bool, convert);
        VELMORA_LINUX_ONLY("O_NOATIME, so that a look leaves the access time alone");
        QTemporaryDir tmp;
        const QString folder = tmp.filePath("rec");
        QVERIFY(QDir().mkpath(folder));
        // "record name": the "_conv" and ".bak" names fit, the journal entry
        // of the swap (9 bytes longer than the name) does not.
        const QString name = state == "long name"     ? QString(convert ? 249 : 247, 'n') + ".avi"
                             : state == "record name" ? QString(246, 'n') + ".avi"
                                                      : QString("c.avi");
        const QString path = folder + "/" + name, backup = folder + "/" + name.chopped(4) + "_bak.avi";
        if (state == "not avi")
            QVERIFY(writeAll(path, "no RIFF here, yet strf and q264 stand in it"));
        else
            QVERIFY(convert ? makeH264Avi(path, "q264") : writeAll(path, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(QFile::exists(path));
        if (state == "earlier backup")
            QVERIFY(writeAll(backup, "an earlier backup"));
        if (state == "pipe at backup")
            QCOMPARE(::mkfifo(QFile::encodeName(backup).constData(), 0644), 0);
        if (state == "folder at backup")
            QVERIFY(QDir().mkpath(backup));
        if (state == "link to backup") {
            QVERIFY(QFile::rename(path, backup));
            QVERIFY(QFile::link(backup, path));
        }
        if (state == "conv taken")
            QVERIFY(writeAll(folder + "/c_conv.avi", "someone else's"));
        std::optional<ForeignLock> lock;
        if (state == "locked") {
            lock.emplace(path, ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }
        QStringList wrapper;
        if (state == "read-only folder") {
            wrapper = asUnprivileged();
            QVERIFY(QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                          QFile::ReadOther | QFile::ExeOther));
            if (wrapper.isEmpty())
                QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                                          QFile::ExeOther));
            else
                QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                                                        QFile::WriteOther) &&
                        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                          QFile::ReadOther | QFile::ExeOther));
        }
        const QStringList args = convert ? QStringList{"--settle", "0", "--preset", "mp4-audio", "--ffmpeg",
                                                       QStringLiteral(VELMORA_TEST_FFMPEG), path}
                                         : QStringList{"--backup", "--preset", "mjpeg", path};

        // Whether a file needs a backup is read in its header, which moves
        // the access time of a file read by another user than its owner
        // (O_NOATIME is the owner's) once, as any reader's first read does.
        if (!wrapper.isEmpty())
            QVERIFY(!readAll(path).isEmpty());
        const Snapshot before = snapshot(tmp.path());
        const Result plan = cli(QStringList{"--dry-run"} + args, wrapper);
        QCOMPARE(snapshot(tmp.path()), before);
        const Result run = cli(args, wrapper);
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // The dry run's lines in the run's words.
        const auto asRun = [](QString line) {
            static const QList<std::pair<QString, QString>> words{
                {"would back up: ", "backed up: "},
                {"would convert: ", "converted: "},
                {"would not convert: ", "not converted: "},
                {"would patch: ", "patched: "},
                {"would not patch: ", "not patched: "},
                {"Would patch ", "Patched "}};
            for (const auto &[planned, done] : words)
                if (line.startsWith(planned))
                    line = done + line.mid(planned.size());
            return line.replace("after the conversion; now ", "")
                .replace("(an earlier backup is there and would be kept)", "(an earlier backup was kept)")
                .replace(" (replacing the file there)", "");
        };
        QStringList planned;
        for (const QString &line : lines(plan.out))
            planned << asRun(line);
        QStringList done = lines(run.out);
        // A summary of backups is said only by the run.
        done.erase(std::remove_if(done.begin(), done.end(),
                                  [](const QString &l) {
                                      return l.startsWith("Backup(s) have been created") ||
                                             l.contains(" could not be backed up: ") ||
                                             l.contains(" already had a backup: ") || l.endsWith(" could not be opened.") ||
                                             l.contains(" were not converted") ||
                                             l.contains(" needed no backup: ") ||
                                             l.endsWith(" no backup could be made.");
                                  }),
                   done.end());
        QCOMPARE(planned, done);
        QCOMPARE(plan.exitCode, run.exitCode);
        QVERIFY2(!plan.out.isEmpty(), qPrintable(plan.err));
    }

    // Started with standard output closed (some cron set-ups and daemons do
    // that), or writing into a pipe whose reader went away: nothing is ever
    // written into a recording or a backup, every backup made is whole, no
    // hidden file is left, and a reader that went away ends the run.
    void closedOutputNeverWritesIntoFiles_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("standard output closed") << "closed";
        QTest::newRow("a pipe whose reader went away") << "pipe";
    }
    void closedOutputNeverWritesIntoFiles()
    {
        QFETCH(QString, how);
        QTemporaryDir tmp;
        const QString folder = tmp.filePath("rec");
        QVERIFY(QDir().mkpath(folder));
        const QByteArray content = syntheticAvi("qIVG", "qIVG", 3000);
        // Enough files that the run still has work ahead of it when the reader of the pipe has
        // gone after one line.
        constexpr int kFiles = 400;
        for (int i = 0; i < kFiles; ++i)
            QVERIFY(writeAll(folder + QString("/c%1.avi").arg(i, 3, 10, QChar('0')), content));
        // The word after the script becomes $0, so "$@" is exactly the velmora-cli command. The
        // second wrapper needs bash for PIPESTATUS: it returns the status of velmora-cli, where a
        // plain pipeline would return that of head.
        const QStringList wrapper = how == "closed"
                                        ? QStringList{"sh", "-c", "exec \"$@\" >&-", "sh"}
                                        : QStringList{"bash", "-c", "\"$@\" | head -n 1; exit ${PIPESTATUS[0]}", "bash"};
        const Result r = cli({"--backup", "--preset", "mjpeg", folder}, wrapper);

        QByteArray patched = content;
        // Works out the one allowed change by hand: the first "qIVG" at or after "strf" becomes
        // "MJPG", and the rest stays.
        patched.replace(patched.indexOf("qIVG", patched.indexOf("strf")), 4, "MJPG");
        int backups = 0, patchedFiles = 0;
        for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            QVERIFY2(!name.startsWith('.'), qPrintable("left behind: " + name));
            const QByteArray bytes = readAll(folder + "/" + name);
            if (name.endsWith("_bak.avi")) {
                // With standard output closed, descriptor 1 is free and the next file opened could
                // receive it, so that report lines would land in a backup or a recording.
                // Comparing whole files shows any such text.
                QCOMPARE(bytes, content);
                ++backups;
            } else {
                // A recording may be untouched or completely patched, with nothing in between,
                // however the run ended.
                QVERIFY2(bytes == content || bytes == patched, qPrintable(name));
                if (bytes == patched) {
                    ++patchedFiles;
                    // Even in a run cut short a patched recording must have its backup, which
                    // holds only if the backup is finished before the patch begins.
                    QVERIFY(QFile::exists(folder + "/" + name.chopped(4) + "_bak.avi"));
                }
            }
        }
        if (how == "closed") {
            // A closed output is accepted from the start and the work is done in full, in contrast
            // to a reader that goes away during the run.
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(backups, kFiles);
            QCOMPARE(patchedFiles, kFiles);
        } else {
            // The run ends once a write finds no reader, with the work in
            // hand finished; it says so where a person still reads.
            QCOMPARE(r.exitCode, 1);
            QVERIFY2(r.err.contains("could not write the output"), qPrintable(r.err));
            // The single line is the one head passed on before it left.
            QCOMPARE(lines(r.out).size(), 1);
            QVERIFY2(patchedFiles < kFiles, qPrintable(QString::number(patchedFiles)));
        }
    }

    void dryRunChangesNothing()
    {
        VELMORA_LINUX_ONLY("O_NOATIME, so that a look leaves the access time alone");
        QTemporaryDir tmp;
        const QString old = tmp.filePath("old.avi"), fresh = tmp.filePath("new.avi"), locked = tmp.filePath("l.avi");
        QVERIFY(makeMjpegAvi(old, "qIVG"));
        QVERIFY(makeH264Avi(fresh, "q264"));
        QVERIFY(writeAll(locked, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(tmp.filePath("new_bak.avi"), "an earlier backup"));
        const QByteArray oldBytes = readAll(old);
        const qsizetype at = codeAfterTag(oldBytes, "qIVG");
        QVERIFY(at > 0);
        ForeignLock lock(locked, ForeignLock::Mode::Exclusive);
        QVERIFY(lock.held());

        const Snapshot before = snapshot(tmp.path());
        Result r = cli({"--dry-run", "--backup", "--preset", "mjpeg", old, fresh, locked});
        QCOMPARE(snapshot(tmp.path()), before);
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out),
                 QStringList({"would back up: " + old + " -> " + tmp.filePath("old_bak.avi"),
                              QString("would patch: %1 (\"qIVG\" at byte %2 -> \"MJPG\")").arg(old).arg(at),
                              // Nothing in it would change: no backup is asked for.
                              "would not patch: " + fresh + " (no \"qIVG\" in its header)",
                              "could not open: " + locked + " (locked by another program)",
                              "Would patch 1 out of 3 video file(s)."}));

        // The conversion is announced, and a kept original stops it.
        const qsizetype freshAt = codeAfterTag(readAll(fresh), "q264");
        r = cli({"--dry-run", "--preset", "mp4-audio", fresh});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out),
                 QStringList({"would convert: " + fresh,
                              QString("would patch: %1 (after the conversion; now \"q264\" at byte %2 -> \"H264\")")
                                  .arg(fresh)
                                  .arg(freshAt),
                              "Would patch 1 out of 1 video file(s)."}));
        QVERIFY(writeAll(fresh + ".bak", "kept"));
        r = cli({"--dry-run", "--preset", "mp4-audio", fresh});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out).first(),
                 "would not convert: " + fresh + " (a \".bak\" file of the same name already exists)");
        QVERIFY(!QFile::exists(tmp.filePath("new_conv.avi")));

        // What it said is what a run does: the code at that byte, nothing else.
        r = cli({"--preset", "mjpeg", old});
        QCOMPARE(r.exitCode, 0);
        const QByteArray after = readAll(old);
        QCOMPARE(after.mid(at, 4), QByteArray("MJPG"));
        for (qsizetype k : differingOffsets(oldBytes, after))
            QVERIFY2(k >= at && k < at + 4, qPrintable(QString::number(k)));
    }

    void automaticPreset()
    {
        QTemporaryDir tmp;
        const QString old = tmp.filePath("old.avi"), fresh = tmp.filePath("new.avi"), other = tmp.filePath("x.avi");
        QVERIFY(makeMjpegAvi(old, "qIVG"));
        QVERIFY(makeH264Avi(fresh, "q264"));
        QVERIFY(makeMjpegAvi(other, "MJPG")); // fixed before
        const QByteArray otherBefore = readAll(other);

        Result r = cli({"--list", "--preset", "auto", old, other});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(lines(r.out).value(3).startsWith("  patch rule: finds \"qIVG\" at byte "), qPrintable(r.out));
        QCOMPARE(lines(r.out).value(7), QString("  patch rule: neither \"qIVG\" nor \"q264\" in the video stream header"));

        const QString text = tmp.filePath("text.avi"), foreign = tmp.filePath("dmb1.avi");
        QVERIFY(writeAll(text, "qIVG strf qIVG"));
        QVERIFY(makeMjpegAvi(foreign, "dmb1"));
        r = cli({"--preset", "auto", old, fresh, other, text, foreign});
        QCOMPARE(r.exitCode, 0);
        // Each file not patched is counted under its own reason.
        QCOMPARE(lines(r.out),
                 QStringList({mjpegPatched(old),
                              h264Patched(fresh).chopped(1) +
                                  "; its sound (PCM) is left as recorded: the mp4-audio preset converts it)",
                              "not patched: " + other + " (\"MJPG\" in its header already)",
                              "not patched: " + text + " (not an AVI file)",
                              "not patched: " + foreign + " (its video format code \"dmb1\" is neither \"qIVG\" nor \"q264\")",
                              "Patched 2 out of 5 video file(s).", "1 file(s) hold no code a preset fixes.",
                              "1 file(s) are not AVI files and were left alone.",
                              "1 file(s) hold \"MJPG\" in their header already."}));
        QCOMPARE(readAll(text), QByteArray("qIVG strf qIVG"));
        QCOMPARE(probeVideoTag(old), QByteArray("MJPG"));
        QCOMPARE(probeVideoTag(fresh), QByteArray("H264"));
        QCOMPARE(readAll(other), otherBefore);
    }

    // auto-audio over a mixed folder: each recording re-tagged by its own
    // code, and the recorder's sound of the H.264 ones converted first (the
    // original kept as NAME.avi.bak), one re-tagged by an earlier auto run
    // included; the MJPEG ones only re-tagged.
    void automaticPresetConvertsTheSound()
    {
        QTemporaryDir tmp;
        const QString old = tmp.filePath("old.avi"), fresh = tmp.filePath("new.avi"),
                      retagged = tmp.filePath("retagged.avi");
        QVERIFY(makeMjpegAvi(old, "qIVG"));
        QVERIFY(makeH264AviWithSound(fresh, "pcm_mulaw"));
        QVERIFY(makeH264AviWithSound(retagged, "g726"));
        QCOMPARE(cli({"--preset", "auto", retagged}).exitCode, 0);
        const QByteArray oldBefore = readAll(old), freshBefore = readAll(fresh), retaggedBefore = readAll(retagged);
        const QStringList args{"--settle", "0", "--preset", "auto-audio", "--ffmpeg",
                               QStringLiteral(VELMORA_TEST_FFMPEG), old, fresh, retagged};
        Result r = cli(args);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({mjpegPatched(old), "converted: " + fresh, h264Patched(fresh),
                                           "converted: " + retagged,
                                           "not patched: " + retagged + " (\"H264\" in its header already)",
                                           "Patched 2 out of 3 video file(s).",
                                           "1 file(s) hold \"H264\" in their header already."}));
        QCOMPARE(probeVideoTag(old), QByteArray("MJPG"));
        QCOMPARE(readAll(old).size(), oldBefore.size());
        QVERIFY(!QFile::exists(old + ".bak"));
        for (const auto &[path, before] : {std::pair{fresh, freshBefore}, std::pair{retagged, retaggedBefore}}) {
            QCOMPARE(probeVideoTag(path), QByteArray("H264"));
            QVERIFY2(!isRecorderSoundName(probeSoundCodec(path)), qPrintable(path));
            QCOMPARE(readAll(path + ".bak"), before);
        }

        // Fixed and converted once: a later run leaves every one of them.
        const Snapshot done = snapshot(tmp.path());
        r = cli(args);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({"not patched: " + old + " (\"MJPG\" in its header already)",
                                           "not patched: " + fresh + " (\"H264\" in its header already)",
                                           "not patched: " + retagged + " (\"H264\" in its header already)",
                                           "Patched 0 out of 3 video file(s).",
                                           "2 file(s) hold \"H264\" in their header already.",
                                           "1 file(s) hold \"MJPG\" in their header already."}));
        QCOMPARE(snapshot(tmp.path()), done);
    }

    void handlerField()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(clip, "qIVG"));
        const QByteArray before = readAll(clip);
        // The handler follows directly after the stream type, so the four letters of "vids" are
        // skipped to reach it.
        const qsizetype handlerAt = before.indexOf("vidsqIVG") + 4;
        const qsizetype formatAt = codeAfterTag(before, "qIVG");
        // A search without a result gives -1, which the addition turns into 3, so a value above 4
        // means it was found. The second half makes sure that the two codes are at different
        // places.
        QVERIFY(handlerAt > 4 && formatAt > handlerAt);

        Result r = cli({"--list", clip});
        QCOMPARE(lines(r.out).value(1), QString("  stream 0: video, handler \"qIVG\", format \"qIVG\""));

        r = cli({"--dry-run", "--preset", "mjpeg", "--handler", clip});
        // The handler is announced on a line of its own with its own byte position, apart from the
        // line for the format code.
        QCOMPARE(lines(r.out).value(1),
                 QString("would change handler: %1 (\"qIVG\" at byte %2 -> \"MJPG\")").arg(clip).arg(handlerAt));
        QCOMPARE(readAll(clip), before);

        r = cli({"--preset", "mjpeg", "--handler", clip});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({mjpegPatched(clip),
                                           "handler changed: " + clip + " (\"qIVG\" -> \"MJPG\")",
                                           "Patched 1 out of 1 video file(s)."}));
        const QByteArray after = readAll(clip);
        QCOMPARE(after.mid(handlerAt, 4), QByteArray("MJPG"));
        QCOMPARE(after.mid(formatAt, 4), QByteArray("MJPG"));
        // Changes are allowed in two ranges of four bytes each, the handler's and the format's,
        // and nowhere else in the file.
        for (qsizetype k : differingOffsets(before, after))
            QVERIFY2((k >= handlerAt && k < handlerAt + 4) || (k >= formatAt && k < formatAt + 4),
                     qPrintable(QString::number(k)));
        r = cli({"--list", clip});
        QCOMPARE(lines(r.out).value(1), QString("  stream 0: video, handler \"MJPG\", format \"MJPG\""));

        // Again: nothing left to change, and that is no failure.
        r = cli({"--preset", "mjpeg", "--handler", clip});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).value(1), "handler not changed: " + clip + " (it holds \"MJPG\" already)");
    }

    // Every path named has a record, and the summary's counts add up to
    // the exit status: a missing path is a record of its own and counted.
    void jsonCountsAgreeWithTheStatus()
    {
        QTemporaryDir tmp;
        const QString ok = tmp.filePath("ok.avi"), missing = tmp.filePath("missing.avi");
        QVERIFY(writeAll(ok, syntheticAvi("qIVG", "qIVG")));
        const Result r = cli({"--json", "--preset", "mjpeg", missing, ok});
        QCOMPARE(r.exitCode, 1);
        QList<QJsonObject> objects;
        for (const QString &line : lines(r.out))
            objects << QJsonDocument::fromJson(line.toUtf8()).object();
        QCOMPARE(objects.size(), 3);
        QCOMPARE(objects[0].value("path").toString(), missing);
        QCOMPARE(objects[0].value("outcome").toString(), QString("unreadable"));
        QCOMPARE(objects[0].value("failed").toBool(), true);
        QCOMPARE(objects[0].value("reason").toString(), QString("No such file or directory"));
        QCOMPARE(objects[1].value("outcome").toString(), QString("patched"));
        const QJsonObject summary = objects[2].value("summary").toObject();
        QCOMPARE(summary.value("failed").toInt() + summary.value("unreadable").toInt(), 1);
        QCOMPARE(summary.value("exitStatus").toInt(), 1);
    }

    void jsonLinesForMonitoring()
    {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath("cam");
        QVERIFY(QDir().mkpath(folder));
        const QString clip = folder + "/a \"quoted\"\tname.avi";
        QVERIFY(makeMjpegAvi(clip, "qIVG"));
        // A name that is not UTF-8 (a recorder with a Latin-1 locale): made
        // with the raw bytes, found by the folder scan.
        const QByteArray rawName = QFile::encodeName(folder) + "/caf\xe9.avi";
        const QByteArray header = syntheticAvi("qIVG", "qIVG");
        const int fd = ::open(rawName.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, header.constData(), size_t(header.size())), ssize_t(header.size()));
        ::close(fd);
        const qsizetype at = codeAfterTag(readAll(clip), "qIVG");

        const Result r = cli({"--json", "--backup", "--preset", "mjpeg", "--handler", folder});
        QCOMPARE(r.exitCode, 0);
        const QList<QJsonObject> objects = jsonLines(r.out);
        QCOMPARE(objects.size(), 3);
        std::map<QByteArray, QJsonObject> byPath;
        for (const QJsonObject &o : objects.mid(0, 2)) {
            const QByteArray path = o.contains("pathBase64")
                                        ? QByteArray::fromBase64(o.value("pathBase64").toString().toLatin1())
                                        : o.value("path").toString().toUtf8();
            byPath[path] = o;
        }
        QVERIFY(byPath.count(clip.toUtf8()) && byPath.count(rawName));
        const QJsonObject a = byPath[clip.toUtf8()];
        QVERIFY(!a.contains("pathBase64"));
        QCOMPARE(a.value("outcome").toString(), QString("patched"));
        QCOMPARE(a.value("offset").toInteger(), at);
        QCOMPARE(a.value("from").toString(), QString("qIVG"));
        QCOMPARE(a.value("to").toString(), QString("MJPG"));
        QCOMPARE(a.value("before").toObject(), QJsonObject({{"format", "qIVG"}, {"handler", "qIVG"}}));
        QCOMPARE(a.value("after").toObject(), QJsonObject({{"format", "MJPG"}, {"handler", "MJPG"}}));
        QCOMPARE(a.value("backup").toObject().value("outcome").toString(), QString("made"));
        QCOMPARE(a.value("backup").toObject().value("path").toString(), folder + "/a \"quoted\"\tname_bak.avi");
        QCOMPARE(a.value("handler").toObject().value("outcome").toString(), QString("written"));
        QVERIFY(a.value("conversion").isNull());

        const QJsonObject b = byPath[rawName];
        QCOMPARE(b.value("path").toString(), folder + QString::fromUtf8("/caf\xef\xbf\xbd.avi"));
        QCOMPARE(b.value("outcome").toString(), QString("patched"));
        QCOMPARE(QByteArray::fromBase64(b.value("backup").toObject().value("pathBase64").toString().toLatin1()),
                 QFile::encodeName(folder) + "/caf\xe9_bak.avi");

        QCOMPARE(objects.last(), QJsonObject({{"summary", QJsonObject({{"dryRun", false},
                                                                       {"files", 2},
                                                                       {"patched", 2},
                                                                       {"failed", 0},
                                                                       {"backups", QJsonObject({{"made", 2},
                                                                                                {"kept", 0},
                                                                                                {"notMade", 0}, {"notNeeded", 0}})},
                                                                       {"unreadable", 0},
                                                                       {"notBegun", 0},
                                                                       {"exitStatus", 0}})}}));
    }

    void watchHandlesFilesWhenTheirWritersAreDone()
    {
        VELMORA_LINUX_ONLY("a read lease to tell the recorder that holds a file open");
        QTemporaryDir tmp;
        const QString share = tmp.filePath("share"), outside = tmp.filePath("outside");
        QVERIFY(QDir().mkpath(share));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(makeMjpegAvi(outside + "/made.avi", "qIVG"));
        const QByteArray recording = readAll(outside + "/made.avi");
        QVERIFY(writeAll(share + "/there.avi", recording));

        // The watch tells of each file on one line: its backup, then its patch.
        const auto handled = [](const QString &file, const QString &backup) {
            return backup + "; " + mjpegPatched(file).replace("patched: " + file, "patched");
        };
        Watcher watch({"--backup", "--preset", "mjpeg", share + "/"});
        QCOMPARE(watch.nextLine(), handled(share + "/there.avi", "backed up: " + share + "/there.avi -> " + share + "/there_bak.avi"));

        // A recorder writing a file keeps it open; another program opening
        // and closing it for writing meanwhile does not make it ready.
        const QString live = share + "/live.avi";
        QFile writer(live);
        QVERIFY(writer.open(QIODevice::WriteOnly));
        QCOMPARE(writer.write(recording.left(recording.size() / 2)), recording.size() / 2);
        QVERIFY(writer.flush());
        {
            QFile other(live);
            QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Append));
        }
        // A finished file moved in is handled; by then the open one was seen
        // and passed over.
        QVERIFY(QFile::rename(outside + "/made.avi", share + "/moved.avi"));
        QCOMPARE(watch.nextLine(), handled(share + "/moved.avi", "backed up: " + share + "/moved.avi -> " + share + "/moved_bak.avi"));
        QCOMPARE(readAll(live), recording.left(recording.size() / 2));
        QVERIFY(!QFile::exists(share + "/live_bak.avi"));

        QCOMPARE(writer.write(recording.mid(recording.size() / 2)), recording.size() - recording.size() / 2);
        writer.close();
        QCOMPARE(watch.nextLine(), handled(live, "backed up: " + live + " -> " + share + "/live_bak.avi"));
        QCOMPARE(readAll(share + "/live_bak.avi"), recording);
        QCOMPARE(probeVideoTag(live), QByteArray("MJPG"));

        // A folder made later is watched and scanned as a drop is.
        QVERIFY(QDir().mkpath(share + "/day2/cam1"));
        QVERIFY(writeAll(share + "/day2/cam1/c.avi", recording));
        QCOMPARE(watch.nextLine(), handled(share + "/day2/cam1/c.avi", "backed up: " + share + "/day2/cam1/c.avi -> " + share + "/day2/cam1/c_bak.avi"));

        // Written again: handled again, its first backup kept. Our own writes
        // (patches, backups) brought nothing back in between.
        QVERIFY(writeAll(share + "/there.avi", recording));
        QCOMPARE(watch.nextLine(), handled(share + "/there.avi", "already backed up: " + share + "/there.avi -> " + share +
                                       "/there_bak.avi (an earlier backup was kept)"));

        watch.process().terminate();
        QVERIFY(watch.process().waitForFinished(30000));
        QCOMPARE(watch.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(watch.process().exitCode(), 0);
        QCOMPARE(watch.nextLine(), QString("Backup(s) have been created of 4 out of 5 file(s)."));
        QCOMPARE(watch.nextLine(), QString("1 file(s) already had a backup: an earlier backup was kept."));
        QCOMPARE(watch.nextLine(), QString("Patched 5 out of 5 video file(s)."));
        QCOMPARE(watch.nextLine(), QString());
        QCOMPARE(probeVideoTag(share + "/there_bak.avi"), QByteArray("qIVG")); // backups are left alone
    }

    void watchStopsOnSignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void watchStopsOnSignal()
    {
        QFETCH(int, signal);
        QTemporaryDir tmp;
        QVERIFY(writeAll(tmp.filePath("a.avi"), syntheticAvi("qIVG", "qIVG")));
        Watcher watch({"--json", "--preset", "mjpeg", tmp.path()});
        // Waiting for the line of the first file makes sure that the watch is up and its signal
        // handling in place before the signal goes out.
        const QList<QJsonObject> first = jsonLines(watch.nextLine());
        QCOMPARE(first.value(0).value("outcome").toString(), QString("patched"));
        QCOMPARE(::kill(pid_t(watch.process().processId()), signal), 0);
        QVERIFY(watch.process().waitForFinished(30000));
        QCOMPARE(watch.process().exitStatus(), QProcess::NormalExit);
        // A signal is the expected end of a watch, so the status is 0 and not 128 plus its number
        // as for a backup that is interrupted.
        QCOMPARE(watch.process().exitCode(), 0);
        // The summary is still written after the signal, as the last object of the output.
        QCOMPARE(jsonLines(watch.nextLine()).value(0).value("summary").toObject().value("patched").toInt(), 1);
    }

    // Many files at once print, change and end exactly as one after the
    // other: every line in list order, the same summary and exit status, the
    // same bytes in every file. Among the files: ones to patch and ones
    // already patched, a locked one, a missing one, a named pipe, an empty
    // one, and one file under two paths (a hard link and the path given
    // again, side by side in the list), which must be worked on one path
    // after the other. Given only folders, where the listings alone tell the
    // files apart: a folder given before the folder holding it, so that its
    // files come twice, and a hard link between two folders.
    void sameOutputWithOneOrManyJobs_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("foldersOnly");
        QTest::newRow("patch") << QStringList{"--preset", "mjpeg"} << false;
        QTest::newRow("list") << QStringList{"--list", "--from", "qIVG"} << false;
        QTest::newRow("backup and patch") << QStringList{"--backup", "--preset", "mjpeg"} << false;
        QTest::newRow("patch, folders only") << QStringList{"--preset", "mjpeg"} << true;
        QTest::newRow("backup and patch, folders only") << QStringList{"--backup", "--preset", "mjpeg"} << true;
    }
    void sameOutputWithOneOrManyJobs()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, foldersOnly);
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
            if (!foldersOnly)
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
            if (foldersOnly) {
                // Folders of two names of one file each: the two come side
                // by side in the list, where two workers could meet.
                for (int p = 0; p < 6; ++p) {
                    const QString pair = rec + QString("/pairs/p%1").arg(p);
                    QDir().mkpath(pair);
                    QFile::copy(model, pair + "/x.avi");
                    ::link(QFile::encodeName(pair + "/x.avi").constData(), QFile::encodeName(pair + "/y.avi").constData());
                }
                paths = QStringList{rec + "/d1", rec, rec + "/d3/"};
            }
            // Locks held longer, so that two workers on one file would meet.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("LD_PRELOAD", QStringLiteral(VELMORA_TEST_SLOW_LOCK));
            if (environment.contains("ASAN_OPTIONS")) // the shim comes before the sanitizer's runtime
                environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
            // No --jobs: as many as the default, and on one processor as
            // many as the storage calls for.
            const QStringList wrapper = jobs == "default, one processor" ? QStringList{"taskset", "-c", "0"} : QStringList{};
            const QStringList jobsArgs = jobs.startsWith("default") ? QStringList{} : QStringList{"--jobs", jobs};
            run.result = cli(QStringList(args) << jobsArgs << paths, wrapper, {}, environment);
            for (const QString &name : QDir(rec).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
                run.files[name] = readAll(rec + "/" + name);
            for (int d = 0; d < 4; ++d)
                for (const QString &name : QDir(rec + QString("/d%1").arg(d)).entryList(QDir::Files, QDir::Name))
                    run.files[QString("d%1/").arg(d) + name] = readAll(rec + QString("/d%1/").arg(d) + name);
            for (int p = 0; p < 6; ++p)
                for (const QString &name : QDir(rec + QString("/pairs/p%1").arg(p)).entryList(QDir::Files, QDir::Name))
                    run.files[QString("pairs/p%1/").arg(p) + name] = readAll(rec + QString("/pairs/p%1/").arg(p) + name);
            return run;
        };
        const Run one = runWith("1");
        const Run many = runWith("8");
        const Run byDefault = runWith("default");
        const Run onOneProcessor = runWith("default, one processor");

        QCOMPARE(one.result.exitCode, 1);
        const QStringList oneLines = lines(one.result.out);
        QVERIFY(oneLines.size() >= (foldersOnly ? 70 : 100));
        if (foldersOnly) {
            QCOMPARE(oneLines.filter(QRegularExpression("^patched: ")).size(), 37); // 32 to patch, one locked, 6 pairs
            QCOMPARE(oneLines.filter(QRegularExpression("^not patched: .*/pairs/")).size(), 6);
            QVERIFY(oneLines.indexOf(mjpegPatched(rec + "/d1/again.avi"))
                    < oneLines.indexOf("not patched: " + rec + "/d0/c002.avi (\"MJPG\" in its header already)"));
            QVERIFY(oneLines.indexOf(mjpegPatched(rec + "/d1/again.avi")) >= 0);
        } else if (!args.contains("--list")) {
            QCOMPARE(oneLines.filter(QRegularExpression("^patched: ")).size(), 31); // 32 to patch, one locked
            QVERIFY(oneLines.contains("could not open: " + rec + "/d1/c013.avi (locked by another program)")
                    || oneLines.contains("could not back up: " + rec
                                         + "/d1/c013.avi (another program has it locked)"));
            QVERIFY(oneLines.contains(mjpegPatched(rec + "/d2/c025.avi")));
            QVERIFY(oneLines.contains("not patched: " + rec + "/d2/./c025.avi (\"MJPG\" in its header already)"));
            QVERIFY(oneLines.contains(mjpegPatched(rec + "/d0/c002.avi")));
            QVERIFY(oneLines.contains("not patched: " + rec + "/d1/again.avi (\"MJPG\" in its header already)"));
        }
        for (const Run *other : {&many, &byDefault, &onOneProcessor}) {
            QCOMPARE(lines(other->result.out), oneLines);
            QCOMPARE(other->result.out, one.result.out);
            QCOMPARE(other->result.err, one.result.err);
            QCOMPARE(other->result.exitCode, one.result.exitCode);
            QCOMPARE(other->files.keys(), one.files.keys());
            for (const QString &name : one.files.keys())
                QVERIFY2(other->files[name] == one.files[name], qPrintable(name));
        }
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
        QCOMPARE(lines(one.out).mid(lines(one.out).size() - 2),
                 QStringList({"Patched 6 out of 6 video file(s).",
                              "1 file(s) were not converted: a \".bak\" file of the same name already exists."}));
        QCOMPARE(many.out, one.out);
        QCOMPARE(many.exitCode, one.exitCode);
        QCOMPARE(probeVideoTag(rec + "/cam0.avi"), QByteArray("H264"));

        // The watch keeps to --jobs as a run does (a NAS's few processors
        // left to its recorder).
        QDir(rec).removeRecursively();
        QDir().mkpath(rec);
        for (int i = 0; i < 6; ++i)
            QVERIFY(QFile::copy(model, rec + QString("/cam%1.avi").arg(i)));
        writeAll(rec + "/cam3.avi.bak", "kept");
        writeAll(counts + "/now", "0\n");
        writeAll(counts + "/most", "0\n");
        Watcher watch({"--preset", "mp4-audio", "--ffmpeg", wrapper, "--jobs", "1", "--settle", "0", rec});
        QStringList told;
        for (int i = 0; i < 6; ++i)
            told << watch.nextLine();
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(told.filter(QRegularExpression("^converted: ")).size(), 5);
        QCOMPARE(readAll(counts + "/most").trimmed(), QByteArray("1"));
    }

    // A recorder's H.264 recording with its own sound: --preset auto
    // re-tags it, leaves the sound and says which preset converts it; the
    // MP4 preset then converts it all the same (or at once, still tagged
    // "q264"), and leaves it alone once its sound is converted.
    void soundAfterAuto_data()
    {
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QString>("named");
        QTest::addColumn<bool>("autoFirst");
        const QList<QPair<QString, QString>> sounds{{"pcm_mulaw", "mu-law PCM"},
                                                    {"pcm_alaw", "A-law PCM"},
                                                    {"g726", "G.726 ADPCM"},
                                                    {"adpcm_ima_wav", "IMA ADPCM"}};
        for (const auto &[codec, named] : sounds) {
            QTest::addRow("%s, auto first", qPrintable(codec)) << codec << named << true;
            QTest::addRow("%s, still q264", qPrintable(codec)) << codec << named << false;
        }
    }
    void soundAfterAuto()
    {
        QFETCH(QString, codec);
        QFETCH(QString, named);
        QFETCH(bool, autoFirst);
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("cam.avi");
        QVERIFY(makeH264AviWithSound(clip, codec));
        QCOMPARE(probeSoundCodec(clip), (codec == "g726" ? QByteArray("adpcm_g726") : codec.toLatin1()));
        const QStringList mp4 = {"--settle", "0", "--preset", "mp4-audio", "--ffmpeg", QStringLiteral(VELMORA_TEST_FFMPEG), clip};

        if (autoFirst) {
            const qsizetype at = codeAfterTag(readAll(clip), "q264");
            const Result r = cli({"--preset", "auto", clip});
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(lines(r.out).first(), "patched: " + clip + " (\"q264\" at byte " + QString::number(at) +
                                               " -> \"H264\"; its sound (" + named +
                                               ") is left as recorded: the mp4-audio preset converts it)");
            QCOMPARE(probeVideoTag(clip), QByteArray("H264"));
            // Said again while the sound waits for its conversion.
            const Result again = cli({"--preset", "auto", clip});
            QCOMPARE(lines(again.out).first(), "not patched: " + clip +
                                                   " (\"H264\" in its header already; its sound (" + named +
                                                   ") is left as recorded: the mp4-audio preset converts it)");
        }
        QCOMPARE(lines(cli({"--list", clip}).out).value(2), "  stream 1: audio, " + named);
        const QByteArray recorded = readAll(clip);
        Result r = cli(mp4);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).first(), "converted: " + clip);
        QCOMPARE(lines(r.out).value(1), autoFirst ? "not patched: " + clip + " (\"H264\" in its header already)"
                                                  : h264Patched(clip));
        QCOMPARE(probeVideoTag(clip), QByteArray("H264"));
        QVERIFY(!isRecorderSoundName(probeSoundCodec(clip)));
        QCOMPARE(readAll(clip + ".bak"), recorded);

        // Converted once: a later run leaves it.
        const Snapshot converted = snapshot(tmp.path());
        r = cli(mp4);
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(lines(r.out).filter(QRegularExpression("^converted: ")).isEmpty(), qPrintable(r.out));
        QCOMPARE(snapshot(tmp.path()), converted);
    }

    // Each folder's entries are taken in name order (byte order), files and
    // subfolders alike, each subfolder where its name stands; the paths
    // given keep their order. The lines and the JSON records follow it, on
    // one thread and on several.
    void foldersAreTakenInNameOrder_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("lines") << QStringList{};
        QTest::newRow("lines, four jobs") << QStringList{"--jobs", "4"};
        QTest::newRow("JSON") << QStringList{"--json"};
        QTest::newRow("a plan") << QStringList{"--dry-run"};
    }
    void foldersAreTakenInNameOrder()
    {
        QFETCH(QStringList, options);
        QTemporaryDir tmp;
        const QString rec = tmp.filePath("rec");
        for (const char *folder : {"cam2", "cam1", "a", "cam10", "cam3/night"})
            QVERIFY(QDir().mkpath(rec + "/" + folder));
        const QStringList made{"cam2/c.avi", "cam2/b.avi", "cam1.avi", "cam1/x.avi", "a/y.avi", "cam10/z.avi",
                               "cam3/night/w.avi", "cam3/v.avi", "B.avi", "cam3/night.avi"};
        for (const QString &name : made)
            QVERIFY(writeAll(rec + "/" + name, syntheticAvi("qIVG", "qIVG")));
        const QString first = tmp.filePath("zz.avi");
        QVERIFY(writeAll(first, syntheticAvi("qIVG", "qIVG")));
        QStringList expected{first};
        for (const char *name : {"B.avi", "a/y.avi", "cam1/x.avi", "cam1.avi", "cam10/z.avi", "cam2/b.avi",
                                 "cam2/c.avi", "cam3/night/w.avi", "cam3/night.avi", "cam3/v.avi"})
            expected << rec + "/" + name;

        const Result r = cli(options + QStringList{"--preset", "mjpeg", first, rec + "/"});
        QCOMPARE(r.exitCode, 0);
        QStringList order;
        if (options.contains("--json")) {
            for (const QJsonObject &o : jsonLines(r.out))
                if (o.contains("path"))
                    order << o["path"].toString();
        } else {
            static const QRegularExpression patched("^(?:would )?patch(?:ed)?: (.*) \\(");
            for (const QString &line : lines(r.out))
                if (const QRegularExpressionMatch m = patched.match(line); m.hasMatch())
                    order << m.captured(1);
        }
        QCOMPARE(order, expected);
    }

    // Lines a person can act on: every "could not" with the system's
    // reason, and a file that is no AVI said to be none by every preset, in
    // the words of --list.
    void linesSayWhy_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("says"); // %1: the file
        QByteArray noise(3000, '\0');
        for (const QString preset : {"mjpeg", "mp4-audio", "auto"}) {
            QTest::addRow("random bytes, %s", qPrintable(preset)) << "random" << preset << "not patched: %1 (not an AVI file)";
            QTest::addRow("RIFX, %s", qPrintable(preset)) << "rifx" << preset << "not patched: %1 (not an AVI file)";
            QTest::addRow("a WAVE file, %s", qPrintable(preset)) << "wave" << preset << "not patched: %1 (not an AVI file)";
        }
        for (const QString preset : {"mjpeg", "auto"}) {
            QTest::addRow("no permission, %s", qPrintable(preset))
                << "no permission" << preset << "could not open: %1 (Permission denied)";
            QTest::addRow("locked by another program, %s", qPrintable(preset))
                << "locked" << preset << "could not open: %1 (locked by another program)";
            QTest::addRow("a named pipe, %s", qPrintable(preset))
                << "pipe" << preset << "could not open: %1 (not a regular file)";
            QTest::addRow("a named pipe, planned, %s", qPrintable(preset))
                << "pipe, planned" << preset << "could not open: %1 (not a regular file)";
        }
        QTest::newRow("a folder that takes no \"_conv\" file")
            << "read-only folder" << "mp4-audio"
            << "not converted: %1 (the \"_conv\" file could not be created: Permission denied)";
        QTest::newRow("a folder that takes no backup")
            << "read-only folder" << "mjpeg" << "could not back up: %1 (cannot create the backup file: Permission denied)";
    }
    void linesSayWhy()
    {
        QFETCH(QString, state);
        QFETCH(QString, preset);
        QFETCH(QString, says);
        QTemporaryDir tmp;
        const QString file = tmp.filePath("f.avi");
        QByteArray bytes(3000, '\0');
        QRandomGenerator(5).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        if (state == "rifx")
            bytes = QByteArray("RIFX\0\0\0\0AVI LIST") + bytes;
        else if (state == "wave")
            bytes = QByteArray("RIFF\0\0\0\0WAVEfmt ") + bytes;
        else if (state == "read-only folder" || (preset == "auto" && state != "random"))
            bytes = QByteArray(); // a recording whose header the automatic preset knows
        else if (state != "random")
            bytes = syntheticAvi("qIVG", "qIVG");
        const bool pipe = state.startsWith("pipe");
        if (pipe) {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0644), 0);
        } else if (bytes.isEmpty()) {
            QVERIFY(preset == "mp4-audio" ? makeH264Avi(file) : makeMjpegAvi(file));
            bytes = readAll(file);
        } else {
            QVERIFY(writeAll(file, bytes));
        }
        QStringList wrapper;
        if (state == "read-only folder") {
            // The file may be written, its folder not: by the user "nobody"
            // when the test runs as root.
            wrapper = asUnprivileged();
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther |
                                                    QFile::WriteOther));
            QVERIFY(QFile::setPermissions(tmp.path(), wrapper.isEmpty() ? QFile::ReadOwner | QFile::ExeOwner
                                                                        : QFile::ReadOwner | QFile::WriteOwner |
                                                                              QFile::ExeOwner | QFile::ReadOther |
                                                                              QFile::ExeOther));
        }
        if (state == "no permission") {
            wrapper = asUnprivileged();
            QVERIFY(QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                          QFile::ReadOther | QFile::ExeOther));
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner));
        }
        std::optional<ForeignLock> lock;
        if (state == "locked") {
            lock.emplace(file, ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }
        const QStringList converting{"--settle", "0", "--ffmpeg", QStringLiteral(VELMORA_TEST_FFMPEG)};
        const QStringList backup = state == "read-only folder" && preset == "mjpeg" ? QStringList{"--backup"} : QStringList();
        const QStringList planned = state.endsWith("planned") ? QStringList{"--dry-run"} : QStringList();
        const Result r = cli((preset == "mp4-audio" ? converting : backup) + planned +
                                 QStringList{"--preset", preset, file},
                             wrapper);
        QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(lines(r.out).value(0), says.arg(file));
        if (!pipe && state != "read-only folder") // the conversion's failure is followed by the patch
            QCOMPARE(readAll(file), bytes);
        if (state == "random" || state == "rifx" || state == "wave")
            QCOMPARE(lines(cli({"--list", file}).out), QStringList({file, "  not an AVI file"}));
    }

    // --restore puts a recording back from each kind of backup, in one step,
    // and sets aside what stood there; a backup that is no AVI file, and a
    // dry run, change nothing.
    void restoreRoundTrip_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("dryRun");
        QTest::newRow("backup copy after a patch") << "patched" << false;
        QTest::newRow("recording set aside by a conversion") << "converted" << false;
        QTest::newRow("backup that is no AVI") << "not-avi" << false;
        QTest::newRow("recording missing beside its .bak") << "missing" << false;
        QTest::newRow("dry run, backup copy") << "patched" << true;
        QTest::newRow("dry run, conversion") << "converted" << true;
    }
    void restoreRoundTrip()
    {
        QFETCH(QString, setup);
        QFETCH(bool, dryRun);
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi");
        const QString aside = clip + ".before-restore";
        QString backup;
        QByteArray original;
        if (setup == "converted") {
            QVERIFY(makeH264Avi(clip, "q264"));
            original = readAll(clip);
            const Result r = cli({"--settle", "0", "--preset", "mp4-audio", "--ffmpeg",
                                  QStringLiteral(VELMORA_TEST_FFMPEG), clip});
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(probeVideoTag(clip), QByteArray("H264"));
            backup = clip + ".bak";
        } else {
            QVERIFY(makeMjpegAvi(clip, "qIVG"));
            original = readAll(clip);
            backup = tmp.filePath("clip_bak.avi");
            if (setup == "patched") {
                QCOMPARE(cli({"--backup", "--preset", "mjpeg", clip}).exitCode, 0);
                QCOMPARE(probeVideoTag(clip), QByteArray("MJPG"));
            } else if (setup == "not-avi") {
                QVERIFY(writeAll(backup, "a text file under a backup's name"));
            } else {
                backup = clip + ".bak";
                QVERIFY(QFile::rename(clip, backup));
            }
        }
        QCOMPARE(readAll(backup).startsWith("RIFF"), setup != "not-avi");
        const QByteArray current = readAll(clip);
        QVERIFY(current != original || setup == "not-avi" || setup == "missing");

        const Snapshot before = snapshot(tmp.path());
        const QStringList args = dryRun ? QStringList{"--dry-run", "--restore", clip} : QStringList{"--restore", clip};
        Result r = cli(args);
        if (setup == "not-avi") {
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(lines(r.out), QStringList({"not restored: " + clip + " (its backup could not be read as an AVI file)",
                                               "Restored 0 out of 1 file(s)."}));
            QCOMPARE(snapshot(tmp.path()), before);
            return;
        }
        QCOMPARE(r.exitCode, 0);
        const QString asideText = setup == "missing" ? QString()
                                  : dryRun ? " (the file there would be set aside as " + aside + ")"
                                           : " (the file there set aside as " + aside + ")";
        QCOMPARE(lines(r.out), QStringList({(dryRun ? "would restore: " : "restored: ") + clip + " <- " + backup + asideText,
                                           QString(dryRun ? "Would restore" : "Restored") + " 1 out of 1 file(s)."}));
        if (dryRun) {
            QCOMPARE(snapshot(tmp.path()), before);
            return;
        }
        QCOMPARE(readAll(clip), original);
        QCOMPARE(readAll(backup), original);
        if (setup == "missing")
            QVERIFY(!QFile::exists(aside));
        else
            QCOMPARE(readAll(aside), current);

        // The backup is still there; a second restore finds the recording
        // restored already and changes nothing.
        const Snapshot restored = snapshot(tmp.path());
        r = cli({"--restore", clip});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({"already restored: " + clip + " (it holds the same bytes as " + backup + ")",
                                           "Restored 0 out of 1 file(s).", "1 file(s) were restored already."}));
        QCOMPARE(snapshot(tmp.path()), restored);
        if (setup != "converted")
            return;
        // The recording converts again with its restored-from backup beside
        // it: the same bytes, so nothing is lost.
        r = cli({"--settle", "0", "--preset", "mp4-audio", "--ffmpeg", QStringLiteral(VELMORA_TEST_FFMPEG), clip});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).first(), "converted: " + clip);
        QCOMPARE(probeVideoTag(clip), QByteArray("H264"));
        QCOMPARE(readAll(backup), original);
    }

    // A recording whose name is 250 bytes (two-byte letters, so that cuts
    // fall inside characters): the hidden names beside it are cut to fit,
    // its visible ones fit, and it is backed up, converted, copied and
    // restored. A visible name that would pass 255 bytes is refused before
    // anything is made.
    void longestNamesBesideRecordings()
    {
        QTemporaryDir tmp;
        QString stem;
        while (stem.toUtf8().size() + 2 <= 246)
            stem += QChar(0xe9);
        const QString clip = tmp.filePath(stem + ".avi");
        QCOMPARE(QFileInfo(clip).fileName().toUtf8().size(), 250);
        QVERIFY(makeH264Avi(clip, "q264"));
        const QByteArray original = readAll(clip);
        const QString ffmpeg = QStringLiteral(VELMORA_TEST_FFMPEG);
        Result r = cli({"--settle", "0", "--backup", "--mp4", "--preset", "mp4", "--ffmpeg", ffmpeg, clip});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(readAll(tmp.filePath(stem + "_bak.avi")), original);
        QCOMPARE(probeVideoTag(clip), QByteArray("H264"));
        QVERIFY(QFileInfo(tmp.filePath(stem + ".mp4")).size() > 0);
        QCOMPARE(QDir(tmp.path()).entryList({".*"}, QDir::Files | QDir::Hidden), QStringList());

        // What stands at the name would go to a name of 265 bytes: refused.
        r = cli({"--restore", clip});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out).first(),
                 "not restored: " + clip + " (the current file could not be set aside: File name too long)");
        QCOMPARE(probeVideoTag(clip), QByteArray("H264"));
        // With nothing at the name, the recording is put back.
        QVERIFY(QFile::rename(clip, tmp.filePath("patched.avi")));
        r = cli({"--restore", clip});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(readAll(clip), original);
        QCOMPARE(QDir(tmp.path()).entryList({".*"}, QDir::Files | QDir::Hidden), QStringList());

        r = cli({"--settle", "0", "--preset", "mp4-audio", "--ffmpeg", ffmpeg, clip});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).first(), "converted: " + clip);
        QCOMPARE(readAll(clip + ".bak"), original);
        QCOMPARE(probeVideoTag(clip), QByteArray("H264"));
        QCOMPARE(QDir(tmp.path()).entryList({".*"}, QDir::Files | QDir::Hidden), QStringList());

        // 252 bytes: "_bak" and "_conv" would pass 255.
        const QString longer = tmp.filePath(stem + "ab.avi");
        QVERIFY(makeH264Avi(longer, "q264"));
        const QByteArray longerBefore = readAll(longer);
        r = cli({"--backup", "--preset", "mp4-audio", "--ffmpeg", ffmpeg, longer});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(lines(r.out).mid(0, 2),
                 QStringList({"not converted: " + longer + " (the \"_conv\" file could not be created: File name too long)",
                              "could not back up: " + longer + " (cannot create the backup file: File name too long)"}));
        QCOMPARE(readAll(longer), longerBefore);
        QCOMPARE(QDir(tmp.path()).entryList({stem + "ab*"}, QDir::Files | QDir::Hidden), QStringList({stem + "ab.avi"}));
    }

    // --keep-times: the patch leaves the modification time exactly as it
    // was; without it the write moves it.
    void keepTimes_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("--keep-times") << true;
        QTest::newRow("plain run") << false;
    }
    void keepTimes()
    {
        QFETCH(bool, keep);
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(clip, "qIVG"));
        // An hour back, with nanoseconds a coarser clock would lose.
        const timespec then{::time(nullptr) - 3600, 123456789};
        const timespec times[2] = {then, then};
        // Sets access and modification time to the chosen moment, after the recording is written,
        // since writing it would move them again.
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(clip).constData(), times, 0), 0);
        QStringList args{"--preset", "mjpeg", clip};
        if (keep)
            args.prepend("--keep-times");
        const Result r = cli(args);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({mjpegPatched(clip), "Patched 1 out of 1 video file(s)."}));
        QCOMPARE(probeVideoTag(clip), QByteArray("MJPG"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(clip).constData(), &st), 0);
        if (keep) {
            QCOMPARE(qlonglong(st.st_mtim.tv_sec), qlonglong(then.tv_sec));
            // The nanoseconds are compared apart from the seconds, so times put back with whole
            // seconds only would fail.
            QCOMPARE(qlonglong(st.st_mtim.tv_nsec), qlonglong(then.tv_nsec));
        } else {
            // The starting time lies an hour back, so a write during the test gives a clearly
            // later second, however coarse the clock.
            QVERIFY(st.st_mtim.tv_sec > then.tv_sec);
        }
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
        QTest::newRow("preset twice") << QStringList{"--preset", "mjpeg", "--preset", "mp4", "x.avi"}
                                      << "option '--preset' given more than once";
        QTest::newRow("from twice") << QStringList{"--from", "a", "--to", "b", "--from", "c", "x.avi"}
                                    << "option '--from' given more than once";
        QTest::newRow("to twice") << QStringList{"--from", "ab", "--to", "b", "--to=c", "x.avi"}
                                  << "option '--to' given more than once";
        QTest::newRow("ffmpeg twice")
            << QStringList{"--preset", "mp4-audio", "--ffmpeg", "/a", "--ffmpeg", "/b", "x.avi"}
            << "option '--ffmpeg' given more than once";
        QTest::newRow("watch with dry run") << QStringList{"--watch", "--dry-run", "--preset", "mp4", "x"}
                                            << "cannot be combined with --dry-run";
        QTest::newRow("handler without codes") << QStringList{"--handler", "--backup", "x.avi"}
                                               << "--handler needs the codes";
        for (const char *jobs : {"0", "257", "-4", "+8", "8x", " 8", "1000", ""})
            QTest::newRow(qPrintable(QString("jobs '%1'").arg(jobs)))
                << QStringList{"--preset", "mjpeg", "--jobs", jobs, "x.avi"} << "--jobs takes a number from 1 to 256";
        QTest::newRow("jobs twice") << QStringList{"--preset", "mjpeg", "--jobs", "2", "--jobs", "4", "x.avi"}
                                    << "option '--jobs' given more than once";
        QTest::newRow("new code too long")
            << QStringList{"--from", "qIVG", "--to", "MJPG ", "x.avi"}
            << "--to cannot be longer than --from";
        QTest::newRow("blank new code") << QStringList{"--from", "qIVG", "--to", "", "x.avi"} << "--to cannot be empty";
        for (const char *settle : {"3601", "-1", "+5", "5s", " 5", "10000", "1e3", ""})
            QTest::newRow(qPrintable(QString("settle '%1'").arg(settle)))
                << QStringList{"--preset", "mp4-audio", "--settle", settle, "x.avi"}
                << "--settle takes a number of seconds from 0 to 3600";
        QTest::newRow("settle twice") << QStringList{"--preset", "mp4-audio", "--settle", "0", "--settle", "5", "x.avi"}
                                      << "option '--settle' given more than once";
        for (const char *rescan : {"86401", "-1", "1e3", ""})
            QTest::newRow(qPrintable(QString("rescan '%1'").arg(rescan)))
                << QStringList{"--watch", "--preset", "mjpeg", "--rescan", rescan, "."}
                << "--rescan takes a number of seconds from 0 to 86400";
        QTest::newRow("rescan without watch") << QStringList{"--preset", "mjpeg", "--rescan", "60", "x.avi"}
                                              << "--rescan goes with --watch";
        QTest::newRow("no timestamps without watch") << QStringList{"--preset", "mjpeg", "--no-timestamps", "x.avi"}
                                                     << "--no-timestamps goes with --watch";
        QTest::newRow("ffmpeg without converting") << QStringList{"--preset", "auto", "--ffmpeg", "/bin/true", "x.avi"}
                                                   << "--ffmpeg goes with a converting preset (mp4-audio, auto-audio) or --mp4";
        QTest::newRow("restore with a patch") << QStringList{"--restore", "--preset", "mjpeg", "x.avi"}
                                              << "--restore puts recordings back; it goes with --dry-run alone";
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
        // An empty folder is a valid argument but gives nothing to work on. That is a failure with
        // status 1 and not wrong usage with status 2.
        r = cli({"--preset", "mjpeg", tmp.path()});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, QString("velmora-cli: no AVI files to work on\n"));
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc file included after
// it holds the code generated for the Q_OBJECT class above, which has to be included here because
// the class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
