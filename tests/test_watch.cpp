// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli --watch as a long-running service: the real executable on a
// tree that changes under it (folders renamed, moved in and out, the watched
// folder removed and made again), bursts of files, and stop signals in the
// middle of the work.
#include "recordsupport.h"
#include "testsupport.h"
#include "watchsupport.h"

#include "system/filesystems.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const QByteArray &recording()
{
    static const QByteArray bytes = syntheticAvi("qIVG", "qIVG");
    return bytes;
}

// What the process holds open in the folder or below it.
QStringList openUnder(qint64 pid, const QString &folder)
{
    QStringList open;
    const QDir fds(QString("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        if (target == folder || target.startsWith(folder + "/"))
            open << target;
    }
    return open;
}

// The file system's name as the watch says it at start.
QString fileSystemName(const QString &path)
{
    return QString::fromStdString(velmora::fileSystemOf(QFile::encodeName(path).toStdString()).name);
}

// What a watch's line says of its file: "patched", "not patched", ...
QString lineKind(const QString &line) { return line.section(": ", 0, 0); }

bool move(const QString &from, const QString &to) { return ::rename(QFile::encodeName(from), QFile::encodeName(to)) == 0; }

constexpr int kLarge = 24 * 1024 * 1024;

// The watch's one line for a file backed up and then patched.
QString backedUpAndPatched(const QString &file, const QString &backup)
{
    return "backed up: " + file + " -> " + backup + "; " + mjpegPatched(file).replace("patched: " + file, "patched");
}

// A recording as a recorder writes it: the header and its chunks a few at
// a time, each time with the video stream's frame count (in its stream
// header) brought up to the frames there, and last the index with the
// count the whole file has.
struct Piece {
    qsizetype at = 0;
    QByteArray bytes;
    qsizetype lengthAt = 0; // where the frame count stands
    quint32 frames = 0;
};

quint32 le32(const QByteArray &bytes, qsizetype at)
{
    return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8 | quint32(quint8(bytes[at + 2])) << 16 |
           quint32(quint8(bytes[at + 3])) << 24;
}

QList<Piece> recordedInPieces(const QByteArray &avi, int count)
{
    qsizetype strh = avi.indexOf("strh");
    while (strh >= 0 && avi.mid(strh + 8, 4) != "vids")
        strh = avi.indexOf("strh", strh + 4);
    const qsizetype movi = avi.indexOf("movi");
    if (strh < 0 || movi < 0)
        return {};
    const qsizetype lengthAt = strh + 8 + 32;
    QList<qsizetype> ends;
    QList<quint32> framesBy;
    quint32 frames = 0;
    for (qsizetype at = movi + 4; at + 8 <= avi.size() && avi.mid(at, 4) != "idx1";) {
        const quint32 size = le32(avi, at + 4);
        if (avi.mid(at + 2, 2) == "dc" || avi.mid(at + 2, 2) == "db")
            ++frames;
        at += 8 + qsizetype(size) + qsizetype(size & 1);
        ends << at;
        framesBy << frames;
    }
    if (ends.size() < count)
        return {};
    QList<Piece> pieces;
    qsizetype from = 0;
    for (int i = 1; i < count; ++i) {
        const qsizetype k = qsizetype(i) * ends.size() / count;
        pieces.push_back({from, avi.mid(from, ends[k] - from), lengthAt, framesBy[k]});
        from = ends[k];
    }
    pieces.push_back({from, avi.mid(from), lengthAt, le32(avi, lengthAt)});
    return pieces;
}

// One open, one write of the piece and of the frame count, one close.
bool writePiece(const QString &path, const Piece &piece)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray count(4, 0);
    for (int b = 0; b < 4; ++b)
        count[b] = char((piece.frames >> (8 * b)) & 0xff);
    return file.seek(piece.at) && file.write(piece.bytes) == piece.bytes.size() && file.seek(piece.lengthAt) &&
           file.write(count) == 4;
}

} // namespace

class TestWatch : public QObject {
    Q_OBJECT
private slots:
    // Folders renamed, made under a temporary name and renamed, moved in and
    // moved out: the watch follows them, and every file is handled once.
    void followsFoldersAsTheyChange()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W"), outside = tmp.filePath("outside");
        QVERIFY(QDir().mkpath(w + "/x/y") && QDir().mkpath(outside));
        QVERIFY(writeAll(w + "/x/y/a.avi", recording()));
        Watcher watch({"--preset", "mjpeg", w});
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/x/y/a.avi"));

        // Made, then renamed at once, as file managers do.
        QVERIFY(QDir().mkdir(w + "/new"));
        QVERIFY(move(w + "/new", w + "/cam1"));
        QVERIFY(writeAll(w + "/cam1/b.avi", recording()));
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/cam1/b.avi"));

        // Renamed with a folder inside, after the watch has seen both.
        QVERIFY(move(w + "/x", w + "/z"));
        QVERIFY(writeAll(w + "/z/y/c.avi", recording()));
        // (Polling tells no renames: where it looks at the inner folder under
        // its old name after the move, before the outer one, the tree below
        // the new name is found as new, and the file patched before is looked
        // at again and left as it is.)
        QString line = watch.nextLine();
        const QString lookedAtAgain = "not patched: " + w + "/z/y/a.avi (no \"qIVG\" in its header)";
        const bool again = kPosixPlatform && line == lookedAtAgain;
        if (again)
            line = watch.nextLine();
        QCOMPARE(line, mjpegPatched(w + "/z/y/c.avi"));

        // Moved in with files in it: found as a drop finds them.
        QVERIFY(QDir().mkpath(outside + "/m/n"));
        QVERIFY(writeAll(outside + "/m/n/d.avi", recording()));
        QVERIFY(move(outside + "/m", w + "/m"));
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/m/n/d.avi"));
        QVERIFY(writeAll(w + "/m/n/e.avi", recording()));
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/m/n/e.avi"));

        // Moved out: what arrives there is none of the watch's business, and
        // a file renamed within the tree is not handled again. The next file
        // in the tree is the next line.
        QVERIFY(move(w + "/m", outside + "/gone"));
        QVERIFY(writeAll(outside + "/gone/n/f.avi", recording()));
        // (A source that names no entries, as the posix side's polling, finds
        // a file moved between folders as a new one: left out there.)
        const QString renamed = kPosixPlatform ? w + "/cam1/b.avi" : w + "/z/b-renamed.avi";
        if (!kPosixPlatform)
            QVERIFY(move(w + "/cam1/b.avi", renamed));
        QVERIFY(writeAll(w + "/z/y/g.avi", recording()));
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/z/y/g.avi"));

        QCOMPARE(watch.stop(SIGTERM), 0);
        const QStringList summary = watch.rest(QProcess::StandardOutput);
        if (again) {
            // The file looked at again is counted with its reason.
            QCOMPARE(summary.size(), 2);
            QCOMPARE(summary.first(), QString("Patched 6 out of 7 video file(s)."));
            QVERIFY2(summary.last().startsWith("1 file(s) "), qPrintable(summary.last()));
        } else {
            QCOMPARE(summary, QStringList{"Patched 6 out of 6 video file(s)."});
        }
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
        QCOMPARE(readAll(outside + "/gone/n/f.avi"), recording());
        QCOMPARE(readAll(renamed), syntheticAvi("qIVG", "MJPG"));
    }

    // A folder made and renamed at once, over and over (as file managers
    // make a "New Folder"): the folder gone before the watch could look at it
    // is no failure. The watch goes on, and every file put in the renamed
    // folders is handled once.
    void foldersMadeAndRenamedAtOnce()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w));
        QVERIFY(writeAll(w + "/ready.avi", recording()));
        Watcher watch({"--preset", "mjpeg", w});
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/ready.avi"));
        constexpr int kRounds = 200;
        QSet<QString> expected;
        for (int i = 0; i < kRounds; ++i) {
            const QString cam = w + "/cam" + QString::number(i);
            QVERIFY(QDir().mkdir(w + "/new"));
            QVERIFY(move(w + "/new", cam));
            QVERIFY(writeAll(cam + "/clip.avi", recording()));
            expected.insert(mjpegPatched(cam + "/clip.avi"));
        }
        QSet<QString> seen;
        for (int i = 0; i < kRounds; ++i) {
            const QString line = watch.nextLine();
            QVERIFY2(expected.contains(line), qPrintable(line));
            QVERIFY2(!seen.contains(line), qPrintable("twice: " + line));
            seen.insert(line);
        }
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput),
                 QStringList{QString("Patched %1 out of %1 video file(s).").arg(kRounds + 1)});
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
    }

    // The watch says at start, on one line, what it watches, on which file
    // systems and to do what.
    void saysWhatItWatches_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("says"); // %1, %2: the two folders, %3: their file system
        QTest::newRow("a preset") << QStringList{"--preset", "mjpeg"} << "watching %1 (%3), %2 (%3) with --preset mjpeg";
        QTest::newRow("a backup and codes, listed again")
            << QStringList{"--backup", "--from", "qIVG", "--to", "MJPG", "--rescan", "30"}
            << "watching %1 (%3; listed again every 30 s), %2 (%3; listed again every 30 s) with --backup --from "
               "qIVG --to MJPG";
    }
    void saysWhatItWatches()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, says);
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a"), b = tmp.filePath("b");
        QVERIFY(QDir().mkpath(a) && QDir().mkpath(b));
        Watcher watch(args + QStringList{a, b});
        QCOMPARE(watch.startLine(), "velmora-cli: " + QString(says).replace("%1", a).replace("%2", b).replace("%3", fileSystemName(a)));
        QVERIFY(writeAll(a + "/x.avi", recording()));
        const QString line = watch.nextLine();
        QVERIFY2(line.contains(a + "/x.avi") && line.contains("patched"), qPrintable(line));
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
    }

    // The watched folder removed, made again, renamed away and made again:
    // said at once, waited for, looked at when it is back. With its parent
    // gone too there is nothing left to watch: the watch ends and fails.
    void waitsForTheWatchedFolderToComeBack()
    {
        QTemporaryDir tmp;
        const QString parent = tmp.filePath("share"), w = parent + "/W";
        QVERIFY(QDir().mkpath(w));
        QVERIFY(writeAll(w + "/a.avi", recording()));
        Watcher watch({"--preset", "mjpeg", w});
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/a.avi"));

        // inotify tells a removal from a rename; polling finds only that
        // the folder is not there.
        const QString removed = kPosixPlatform ? "velmora-cli: watched folder " + w +
                                                     " cannot be read: No such file or directory; waiting for a folder there"
                                               : "velmora-cli: watched folder " + w + " was removed; waiting for it to come back";
        const QString movedAway = kPosixPlatform ? removed
                                                 : "velmora-cli: watched folder " + w +
                                                       " was moved away; waiting for a folder there again";
        QVERIFY(QDir(w).removeRecursively());
        QCOMPARE(watch.nextErrorLine(), removed);
        QVERIFY(QDir().mkpath(w + "/cam"));
        QVERIFY(writeAll(w + "/cam/b.avi", recording()));
        QCOMPARE(watch.nextErrorLine(), "velmora-cli: watching " + w + " again");
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/cam/b.avi"));

        QVERIFY(move(w, parent + "/W-old"));
        QCOMPARE(watch.nextErrorLine(), movedAway);
        QVERIFY(writeAll(parent + "/W-old/cam/c.avi", recording()));
        QVERIFY(QDir().mkpath(w));
        QCOMPARE(watch.nextErrorLine(), "velmora-cli: watching " + w + " again");
        QVERIFY(writeAll(w + "/d.avi", recording()));
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/d.avi"));

        QVERIFY(QDir(parent).removeRecursively());
        QCOMPARE(watch.finished(), 1);
        QCOMPARE(watch.rest(QProcess::StandardOutput), QStringList{"Patched 3 out of 3 video file(s)."});
        QCOMPARE(watch.rest(QProcess::StandardError),
                 QStringList({removed,
                              "velmora-cli: cannot wait for " + w + " to come back: " + parent +
                                  " was removed or moved away",
                              "velmora-cli: nothing left to watch"}));
    }

    // A watched folder that is a mount point (as the systemd unit's bind
    // mount makes it) cannot come back at its path by itself once it is
    // removed: the watch says so and ends with status 1, for a new start to
    // find it.
    void mountedFolderIsNotWaitedFor()
    {
        VELMORA_LINUX_ONLY("statx's mount-root attribute to tell a folder bind-mounted within its own file system");
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w));
        if (QProcess::execute("unshare", {"-m", "sh", "-c", "mount --bind \"$0\" \"$0\"", w}) != 0)
            QSKIP("no mount namespace of its own here");
        const QString fileSystem = fileSystemName(w);
        QVERIFY(writeAll(w + "/a.avi", recording()));
        QProcess process;
        process.setStandardInputFile(QProcess::nullDevice());
        process.start("unshare", {"-m", "sh", "-c", "mount --bind \"$0\" \"$0\" && exec \"$1\" --watch --no-timestamps --preset mjpeg \"$0\"",
                                  w, QStringLiteral(VELMORA_CLI_PATH)});
        process.setReadChannel(QProcess::StandardOutput);
        while (!process.canReadLine() && process.state() != QProcess::NotRunning)
            process.waitForReadyRead(100);
        QCOMPARE(QString::fromUtf8(process.readLine()), mjpegPatched(w + "/a.avi") + "\n");
        QVERIFY(QDir(w).removeRecursively());
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), QString("Patched 1 out of 1 video file(s).\n"));
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
                 "velmora-cli: watching " + w + " (" + fileSystem + ") with --preset mjpeg\n"
                 "velmora-cli: watched folder " + w + " was removed; it was a mount point, so it is not waited for\n"
                 "velmora-cli: nothing left to watch\n");
    }

    // Ten thousand files closed at once, in ten folders made meanwhile: each
    // handled exactly once, whatever the kernel's queue made of the burst.
    void burstOfCloses()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w));
        Watcher watch({"--preset", "mjpeg", w});
        QVERIFY(QDir().mkpath(w + "/first")); // the watch is running once it has handled this
        QVERIFY(writeAll(w + "/first/ready.avi", recording()));
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/first/ready.avi"));

        constexpr int kFiles = 10000;
        QSet<QString> expected;
        for (int i = 0; i < kFiles; ++i) {
            const QString folder = w + "/cam" + QString::number(i % 10);
            if (i < 10)
                QVERIFY(QDir().mkpath(folder));
            const QString path = folder + "/clip" + QString::number(i) + ".avi";
            QVERIFY(writeAll(path, recording()));
            expected.insert(patchLineFor(path, recording(), "qIVG", "MJPG"));
        }
        QSet<QString> seen;
        for (int i = 0; i < kFiles; ++i) {
            const QString line = watch.nextLine();
            QVERIFY2(expected.contains(line), qPrintable(line));
            QVERIFY2(!seen.contains(line), qPrintable("twice: " + line));
            seen.insert(line);
        }
        // Once the work is done the watch holds nothing in the tree open (a
        // folder held would keep a file system there from being unmounted).
        QTRY_COMPARE_WITH_TIMEOUT(openUnder(watch.process().processId(), w), QStringList(), 5000);
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput), QStringList{"Patched 10001 out of 10001 video file(s)."});
        QCOMPARE(readAll(w + "/cam7/clip9997.avi"), syntheticAvi("qIVG", "MJPG"));
    }

    // The watch's own writes (a backup and a patch of each file, five
    // events or more per file) are more than the kernel's queue holds, yet
    // never overflow it: nothing is looked at twice and nothing is said.
    void ownWritesNeverOverflowTheQueue()
    {
        QFile limit("/proc/sys/fs/inotify/max_queued_events");
        QVERIFY(limit.open(QIODevice::ReadOnly));
        const int queued = limit.readAll().trimmed().toInt();
        if (queued <= 0 || queued > 100000)
            QSKIP("the kernel's inotify queue is too long to fill here");
        const int files = queued / 4 + 1000;
        QTemporaryDir tmp;
        // All in one folder, so that they are handled in one go.
        for (int i = 0; i < files; ++i)
            QVERIFY(writeAll(tmp.filePath("clip" + QString::number(i) + ".avi"), recording()));
        // Once they have been left alone for longer than the watch waits for
        // a file to settle, the watch handles them all in one go.
        const QString last = tmp.filePath("clip" + QString::number(files - 1) + ".avi");
        QDateTime settled = QFileInfo(last).metadataChangeTime().addMSecs(1000);
        while (QDateTime::currentDateTime() < settled)
            QThread::msleep(50);
        Watcher watch({"--backup", "--preset", "mjpeg", tmp.path()});
        // One line a file, each file once.
        QSet<QString> handled;
        for (int i = 0; i < files; ++i) {
            const QString line = watch.nextLine();
            QVERIFY2(!handled.contains(line), qPrintable("twice: " + line));
            handled.insert(line);
        }
        for (int i = 0; i < files; ++i) {
            const QString clip = tmp.filePath("clip" + QString::number(i));
            QVERIFY2(handled.contains(backedUpAndPatched(clip + ".avi", clip + "_bak.avi")), qPrintable(clip));
        }
        // Handled only after every event before it was read.
        const QString marker = tmp.filePath("marker.avi");
        QVERIFY(writeAll(marker, recording()));
        QCOMPARE(watch.nextLine(), backedUpAndPatched(marker, tmp.filePath("marker_bak.avi")));
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput),
                 QStringList({"Backup(s) have been created of your file(s).",
                              QString("Patched %1 out of %1 video file(s).").arg(files + 1)}));
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
    }

    // A folder renamed while the files of a batch are being worked on: its
    // files not reached yet are looked for again under its new name, and
    // every file is handled once. The files have settled before the watch
    // starts, so that the first pass takes them up at once, in name order
    // (first.avi, then the folder's): on the posix build a file found young
    // is looked at again once its settle time is over, while the polling
    // source tells of a folder changed within the last two seconds at each
    // of its looks, and each listing queues that folder's files at once: the
    // folder's files then went before first.avi, often after the rename.
    // Each line is told as its file is done, so first.avi's (the rename is
    // part of its work) need not come first.
    void folderRenamedWhileItsFilesAreWorkedOn()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W"), first = w + "/first.avi";
        constexpr int kFiles = 50;
        QVERIFY(QDir().mkpath(w + "/sub"));
        QVERIFY(writeAll(first, recording()));
        for (int i = 0; i < kFiles; ++i)
            QVERIFY(writeAll(w + QString("/sub/clip%1.avi").arg(i), recording()));
        const QDateTime settled =
            QFileInfo(w + QString("/sub/clip%1.avi").arg(kFiles - 1)).metadataChangeTime().addMSecs(1000);
        while (QDateTime::currentDateTime() < settled)
            QThread::msleep(50);
        // Right after the patch of first.avi has read its header, another
        // program renames the folder sub.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_TEST_IO_SHIM);
        environment.insert("VELMORA_SHIM_FILE", first);
        environment.insert("VELMORA_SHIM_ACTION", "rename-after-read:" + w + "/sub:" + w + "/sub2");
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        Watcher watch({"--preset", "mjpeg", w}, environment);
        QSet<QString> clips;
        bool firstTold = false;
        for (int i = 0; i < kFiles + 1; ++i) {
            const QString line = watch.nextLine();
            if (line == mjpegPatched(first)) {
                QVERIFY2(!firstTold, qPrintable("twice: " + line));
                firstTold = true;
                continue;
            }
            const QRegularExpressionMatch m =
                QRegularExpression("^patched: " + QRegularExpression::escape(w) + "/sub2?/(clip\\d+\\.avi) ").match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            QVERIFY2(!clips.contains(m.captured(1)), qPrintable("twice: " + line));
            clips.insert(m.captured(1));
        }
        QVERIFY(firstTold);
        QVERIFY(!QFile::exists(w + "/sub"));
        for (int i = 0; i < kFiles; ++i)
            QCOMPARE(readAll(w + QString("/sub2/clip%1.avi").arg(i)), syntheticAvi("qIVG", "MJPG"));
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput), QStringList{"Patched 51 out of 51 video file(s)."});
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
    }

    // The watch's patches wait for their stretch's flush as a run's do: a
    // file whose page could not be written is said as not flushed, with
    // the system's reason, and the files beside it as patched.
    void aFailedWaitFailsItsFileAlone()
    {
        QTemporaryDir tmp;
        const std::string kind = velmora::fileSystemOf(tmp.path().toStdString()).name;
        if (kind != "ext4" && kind != "xfs")
            QSKIP("patches wait for a stretch's flush on ext4 and xfs only");
        const QString w = tmp.filePath("w");
        QVERIFY(QDir().mkpath(w));
        for (const char *name : {"a.avi", "b.avi", "c.avi"}) {
            QVERIFY(writeAll(w + "/" + name, syntheticAvi("qIVG", "qIVG")));
            const int fd = ::open(QFile::encodeName(w + "/" + name).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(fd >= 0 && ::fsync(fd) == 0);
            ::close(fd);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_TEST_IO_SHIM);
        environment.insert("VELMORA_SHIM_FILE", w + "/b.avi");
        environment.insert("VELMORA_SHIM_ACTION", "wait-error");
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        Watcher watch({"--preset", "mjpeg", w}, environment);
        QSet<QString> told;
        for (int i = 0; i < 3; ++i)
            told.insert(watch.nextLine());
        QCOMPARE(told, QSet<QString>({mjpegPatched(w + "/a.avi"), mjpegPatched(w + "/c.avi"),
                                      "could not flush: " + w +
                                          "/b.avi (written, but it may not survive a power cut: Input/output error)"}));
        (void)watch.stop(SIGTERM);
        QVERIFY(watch.rest(QProcess::StandardOutput).contains("Patched 2 out of 3 video file(s)."));
    }

    // A file some process holds open for writing is never touched; it is
    // handled once its writer closes it. One held open only for reading is
    // handled at once. (Where the job only patches, the patch's own
    // descriptor serves for the look; with --preset auto the header read's.)
    void heldOpenFiles_data()
    {
        QTest::addColumn<QString>("preset");
        QTest::addColumn<bool>("forWriting");
        QTest::newRow("writer, patch only") << "mjpeg" << true;
        QTest::newRow("reader, patch only") << "mjpeg" << false;
        QTest::newRow("writer, auto") << "auto" << true;
        QTest::newRow("reader, auto") << "auto" << false;
    }
    void heldOpenFiles()
    {
        QFETCH(QString, preset);
        QFETCH(bool, forWriting);
        VELMORA_LINUX_ONLY_ROWS("writer", "a read lease to tell a file held open for writing");
        QTemporaryDir tmp, made;
        // A real recording: the automatic preset reads its video stream header.
        QVERIFY(makeMjpegAvi(made.filePath("model.avi"), "qIVG"));
        const QByteArray original = readAll(made.filePath("model.avi"));
        const QString held = tmp.filePath("held.avi"), free = tmp.filePath("free.avi");
        QVERIFY(writeAll(held, original));
        QVERIFY(writeAll(free, original));
        QFile holder(held);
        QVERIFY(holder.open(forWriting ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::ReadOnly));
        Watcher watch({"--preset", preset, tmp.path()});
        QSet<QString> lines{watch.nextLine()};
        if (!forWriting)
            lines.insert(watch.nextLine());
        // Told after every file of the first pass was looked at.
        const QString marker = tmp.filePath("marker.avi");
        QVERIFY(writeAll(marker, original));
        lines.insert(watch.nextLine());
        QSet<QString> expected{mjpegPatched(free), mjpegPatched(marker)};
        if (!forWriting)
            expected.insert(mjpegPatched(held));
        QCOMPARE(lines, expected);
        if (forWriting) {
            QCOMPARE(readAll(held), original);
            holder.close();
            QCOMPARE(watch.nextLine(), mjpegPatched(held));
        }
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput), QStringList{"Patched 3 out of 3 video file(s)."});
        QCOMPARE(readAll(held), readAll(free));
        QVERIFY(readAll(held) != original);
    }

    // Backups and conversion outputs that another run makes beside the
    // recordings (the window's "Make a Backup", a run of velmora-cli) are no
    // recordings to handle: a backup keeps the bytes it was made with. A
    // "_bak" file with no recording beside it is handled as a folder's
    // listing would handle it.
    void filesMadeBesideRecordingsByAnotherRun()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w));
        Watcher watch({"--preset", "mjpeg", w});
        for (const QString name : {"a.avi", "b.avi", "c.avi"}) {
            QVERIFY(writeAll(w + "/" + name, recording()));
            QCOMPARE(watch.nextLine(), mjpegPatched(w + "/" + name));
        }
        // Written in place, renamed into place (as a backup gets its name),
        // and beside a recording set aside by a conversion.
        QVERIFY(writeAll(w + "/a_bak.avi", recording()));
        QVERIFY(writeAll(w + "/.b_bak.avi.0123456789ab.part", recording()));
        QVERIFY(move(w + "/.b_bak.avi.0123456789ab.part", w + "/b_bak.avi"));
        QVERIFY(writeAll(w + "/b_conv.avi", recording()));
        QVERIFY(move(w + "/c.avi", w + "/c.avi.bak"));
        QVERIFY(writeAll(w + "/c_conv.avi", recording()));
        QVERIFY(writeAll(w + "/lone_bak.avi", recording()));
        QCOMPARE(watch.nextLine(), mjpegPatched(w + "/lone_bak.avi"));
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput), QStringList{"Patched 4 out of 4 video file(s)."});
        for (const QString name : {"a_bak.avi", "b_bak.avi", "b_conv.avi", "c_conv.avi"})
            QVERIFY2(readAll(w + "/" + name) == recording(), qPrintable(name));
    }

    // What a run that was killed left in the watched folders (a backup's
    // hidden file, a half-made conversion) is put right as the watch first
    // looks at each folder, and said once; the recordings are handled as
    // usual, the leftovers never.
    void leftoversOfAnInterruptedRun()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W"), later = tmp.filePath("later");
        QVERIFY(QDir().mkpath(w + "/cam"));
        QVERIFY(QDir().mkpath(later));
        const QString part = w + "/.a_bak.avi.0123456789ab.part", half = w + "/cam/b_conv.avi";
        QVERIFY(writeAll(w + "/a.avi", recording()));
        QVERIFY(writeAll(part, recording()));
        QVERIFY(writeAll(w + "/cam/b.avi", recording()));
        QVERIFY(writeAll(half, recording().left(100)));
        const QString laterPart = later + "/.c_bak.avi.00000000000f.part";
        QVERIFY(writeAll(laterPart, recording()));
        for (const QString &left : {part, half, laterPart})
            QVERIFY(markAsLeftBy(left, RunOrigin::Ended));
        // The user's own files of the same names, which no run recorded.
        const QString usersConv = w + "/a_conv.avi", usersPart = w + "/cam/.b_bak.avi.0123456789ab.part";
        QVERIFY(writeAll(usersConv, recording()));
        QVERIFY(writeAll(usersPart, "the user's"));
        const QString backupLeft = "velmora-cli: Removed the unfinished backup copy left by an interrupted run: ";
        Watcher watch({"--preset", "mjpeg", w});
        const QSet<QString> said{watch.nextErrorLine(), watch.nextErrorLine()};
        QCOMPARE(said, (QSet<QString>{backupLeft + part,
                                      "velmora-cli: Removed the unfinished conversion left by an interrupted run: " + half}));
        const QSet<QString> lines{watch.nextLine(), watch.nextLine()};
        QCOMPARE(lines, (QSet<QString>{mjpegPatched(w + "/a.avi"), mjpegPatched(w + "/cam/b.avi")}));
        // A folder moved in later is looked at the same way.
        QVERIFY(move(later, w + "/later"));
        QCOMPARE(watch.nextErrorLine(), backupLeft + w + "/later/.c_bak.avi.00000000000f.part");
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput), QStringList{"Patched 2 out of 2 video file(s)."});
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
        QCOMPARE(QDir(w).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"a.avi", "a_conv.avi", "cam", "later"}));
        QCOMPARE(QDir(w + "/cam").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{".b_bak.avi.0123456789ab.part", "b.avi"}));
        QVERIFY(QDir(w + "/later").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QCOMPARE(readAll(w + "/cam/b.avi"), syntheticAvi("qIVG", "MJPG"));
        // A restart of the watch leaves them as they are too.
        Watcher again({"--preset", "mjpeg", w});
        // A file arriving after its start shows that it has looked around.
        QVERIFY(writeAll(w + "/e.avi", recording()));
        QStringList seen;
        while (seen.size() < 8 && !seen.contains(mjpegPatched(w + "/e.avi")))
            seen << again.nextLine();
        QVERIFY2(seen.contains(mjpegPatched(w + "/e.avi")), qPrintable(seen.join('\n')));
        QCOMPARE(again.stop(SIGTERM), 0);
        QVERIFY2(!again.rest(QProcess::StandardError).join('\n').contains("Removed"), "a user's file was removed");
        QCOMPARE(readAll(usersConv), recording());
        QCOMPARE(readAll(usersPart), QByteArray("the user's"));
    }

    // The work on one file stops on an internal error (made to happen by a
    // preloaded shim at a chosen step): that file ends with its line and a
    // failure, what was done before stands, and the watch goes on. Out of
    // memory, the watch stops with a line and its summary.
    void faultInAWorker_data()
    {
        QTest::addColumn<QString>("at");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("backup");
        QTest::addColumn<QString>("says"); // %1: the file, %2: its backup; empty: the watch stops
        QTest::newRow("taken up") << "take" << "error" << false << "failed: %1 (a fault made by the test)";
        QTest::newRow("its patch, after its backup") << "patch" << "error" << true
                                                     << "backed up: %1 -> %2; failed (a fault made by the test)";
        QTest::newRow("out of memory") << "take" << "bad_alloc" << false << QString();
    }
    void faultInAWorker()
    {
        QFETCH(QString, at);
        QFETCH(QString, kind);
        QFETCH(bool, backup);
        QFETCH(QString, says);
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W"), bad = w + "/bad.avi";
        QVERIFY(QDir().mkpath(w));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_FAULT_SHIM);
        environment.insert("VELMORA_FAULT_FILE", bad);
        environment.insert("VELMORA_FAULT_AT", at);
        environment.insert("VELMORA_FAULT_KIND", kind);
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        QStringList args{"--preset", "mjpeg", w};
        if (backup)
            args.prepend("--backup");
        Watcher watch(args, environment);
        const auto lineFor = [&](const QString &file) {
            return backup ? backedUpAndPatched(file, QString(file).replace(".avi", "_bak.avi")) : mjpegPatched(file);
        };
        QVERIFY(writeAll(w + "/a.avi", recording()));
        QCOMPARE(watch.nextLine(), lineFor(w + "/a.avi"));
        QVERIFY(writeAll(bad, recording()));
        if (says.isEmpty()) {
            QCOMPARE(watch.finished(), 1);
            QCOMPARE(watch.rest(QProcess::StandardOutput), QStringList{"Patched 1 out of 1 video file(s)."});
            QCOMPARE(watch.rest(QProcess::StandardError), QStringList{"velmora-cli: memory ran out; the watch stops"});
            QCOMPARE(readAll(bad), recording());
            return;
        }
        QCOMPARE(watch.nextLine(), QString(says).replace("%1", bad).replace("%2", w + "/bad_bak.avi"));
        QVERIFY(writeAll(w + "/c.avi", recording()));
        QCOMPARE(watch.nextLine(), lineFor(w + "/c.avi"));
        QCOMPARE(watch.stop(SIGTERM), 0);
        QStringList summary{"Patched 2 out of 3 video file(s).",
                            "1 file(s) could not be worked on: an unexpected error stopped their work, and what it "
                            "had begun was undone."};
        if (backup)
            summary.prepend("Backup(s) have been created of your file(s).");
        QCOMPARE(watch.rest(QProcess::StandardOutput), summary);
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
        QCOMPARE(readAll(bad), recording());
        QCOMPARE(QDir(w).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 backup ? QStringList({"a.avi", "a_bak.avi", "bad.avi", "bad_bak.avi", "c.avi", "c_bak.avi"})
                        : QStringList({"a.avi", "bad.avi", "c.avi"}));
    }

    // A file's line is out of the program as soon as the file is done, even
    // while another file is still in hand, whether that one was taken up
    // before it or after it: a journal reads a pipe. (The first pass takes
    // a folder's entries in name order: "a" before "quick.avi" before
    // "sub".)
    void lineIsOutWhileAnotherFileIsInHand_data()
    {
        QTest::addColumn<QString>("slowFolder");
        QTest::newRow("the slow file taken up after") << "sub";
        QTest::newRow("the slow file taken up first") << "a";
    }
    void lineIsOutWhileAnotherFileIsInHand()
    {
        QFETCH(QString, slowFolder);
        if (QThread::idealThreadCount() < 2)
            QSKIP("needs two processors: one file a processor at a time");
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W"), quick = w + "/quick.avi", slow = w + "/" + slowFolder + "/slow.avi";
        const QString go = tmp.filePath("go"), gaveUp = tmp.filePath("gave-up");
        QVERIFY(QDir().mkpath(w + "/" + slowFolder));
        QVERIFY(makeH264Avi(slow, "q264"));
        QVERIFY(makeH264Avi(quick, "q264"));
        // Both settled, so that the first pass takes them up together.
        const QDateTime settled = QFileInfo(quick).metadataChangeTime().addMSecs(1000);
        while (QDateTime::currentDateTime() < settled)
            QThread::msleep(50);
        // ffmpeg for the slow file waits until the test has read the quick
        // file's line (and gives up waiting after half a minute, saying so).
        const QString ffmpeg = tmp.filePath("ffmpeg");
        QVERIFY(writeAll(ffmpeg, "#!/bin/sh\ncase \"$*\" in *slow.avi*)\n  i=0\n  while [ ! -e '" +
                                     QFile::encodeName(go) + "' ]; do\n    i=$((i+1))\n    if [ $i -gt 300 ]; then : > '" +
                                     QFile::encodeName(gaveUp) + "'; break; fi\n    sleep 0.1\n  done;;\nesac\nexec '" +
                                     QByteArray(VELMORA_TEST_FFMPEG) + "' \"$@\"\n"));
        QVERIFY(QFile::setPermissions(ffmpeg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        Watcher watch({"--preset", "mp4-audio", "--ffmpeg", ffmpeg, w});
        const QString first = watch.nextLine();
        QVERIFY2(first.startsWith("converted: " + quick), qPrintable(first));
        QVERIFY2(!QFile::exists(gaveUp), "the quick file's line came only after the slow file was done");
        QVERIFY(writeAll(go, ""));
        const QString second = watch.nextLine();
        QVERIFY2(second.startsWith("converted: " + slow), qPrintable(second));
        QCOMPARE(watch.stop(SIGTERM), 0);
    }

    // A recorder that opens its file, appends a few chunks, brings the
    // header's frame count up to them and closes the file again, a second
    // apart, while each conversion waits for the file to have been left
    // alone for its settle time: the watch finds it still being written,
    // more than once, and still converts it once the writes stop (the
    // closes that came while it was in hand included).
    void fileWrittenInPiecesIsConvertedOnceDone()
    {
        QTemporaryDir tmp, made;
        const QString model = made.filePath("model.avi");
        QCOMPARE(run(QStringLiteral(VELMORA_TEST_FFMPEG),
                     {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc=size=64x48:rate=5:duration=4", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=8000:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                      "-pix_fmt", "yuv420p", "-vtag", "q264", "-c:a", "pcm_s16le", "-ac", "1", model}),
                 0);
        const QByteArray whole = readAll(model);
        constexpr int kAppends = 8;
        const QList<Piece> pieces = recordedInPieces(whole, kAppends + 1);
        QCOMPARE(pieces.size(), kAppends + 1);
        const QString w = tmp.filePath("W"), cam = w + "/cam.avi";
        QVERIFY(QDir().mkpath(w));
        Watcher watch({"--preset", "mp4-audio", "--settle", "3", w});
        for (int i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                QThread::sleep(1);
            QVERIFY(writePiece(cam, pieces[i]));
        }
        QCOMPARE(readAll(cam), whole);
        // Lines until the conversion's (each look that found the file still
        // being written has one).
        QString line;
        int stillBeingWritten = 0;
        for (int lines = 0; lines < 50; ++lines) {
            line = watch.nextLine();
            if (line.isEmpty() || line.startsWith("converted: " + cam))
                break;
            QVERIFY2(line.startsWith("not converted: " + cam + " ("), qPrintable(line));
            stillBeingWritten += line.contains("(still being written)") ? 1 : 0;
        }
        QVERIFY2(line.startsWith("converted: " + cam), qPrintable(line));
        QVERIFY(stillBeingWritten > 0);
        QCOMPARE(readAll(cam + ".bak"), whole);
        QCOMPARE(probeVideoTag(cam), QByteArray("H264"));
        QCOMPARE(watch.stop(SIGTERM), 0);
    }

    // Files are worked on several at a time; two names of one file never
    // are, so the second finds the first one's patch rather than its lock.
    void twoNamesOfOneFile()
    {
        QTemporaryDir tmp;
        constexpr int kPairs = 200;
        for (int i = 0; i < kPairs; ++i) {
            const QString a = tmp.filePath(QString("a%1.avi").arg(i)), b = tmp.filePath(QString("b%1.avi").arg(i));
            QVERIFY(writeAll(a, recording()));
            QCOMPARE(::link(QFile::encodeName(a), QFile::encodeName(b)), 0);
        }
        Watcher watch({"--preset", "mjpeg", tmp.path()});
        int patched = 0;
        for (int i = 0; i < 2 * kPairs; ++i) {
            const QString line = watch.nextLine();
            QVERIFY2(line.startsWith("patched: ") || line.endsWith("(no \"qIVG\" in its header)"),
                     qPrintable(line));
            patched += line.startsWith("patched: ") ? 1 : 0;
        }
        QCOMPARE(patched, kPairs);
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
    }

    // With --backup each file is told of on one line, whatever became of it
    // (the journal that a service writes to holds a line per file), and
    // nothing more is said of it.
    void oneLinePerFileWithBackup_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("earlierBackup");
        QTest::addColumn<QString>("backupSays"); // %1: the file, %2: its backup
        QTest::addColumn<QString>("patchSays");  // empty: the patch line, its path left out
        QTest::newRow("backed up, patched") << recording() << false << "backed up: %1 -> %2" << QString();
        QTest::newRow("earlier backup kept, patched")
            << recording() << true << "already backed up: %1 -> %2 (an earlier backup was kept)" << QString();
        // Nothing in it changes: no copy is made, and the line says so.
        QTest::newRow("no code: no backup") << syntheticAvi("MJPG", "MJPG") << false << QString()
                                            << "not patched: %1 (no \"qIVG\" in its header)";
    }
    void oneLinePerFileWithBackup()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, earlierBackup);
        QFETCH(QString, backupSays);
        QFETCH(QString, patchSays);
        QTemporaryDir tmp;
        const QString file = tmp.filePath("a.avi"), backup = tmp.filePath("a_bak.avi");
        QVERIFY(writeAll(file, bytes));
        if (earlierBackup)
            QVERIFY(writeAll(backup, "an earlier backup"));
        Watcher watch({"--backup", "--preset", "mjpeg", tmp.path()});
        const QString line = watch.nextLine();
        if (patchSays.isEmpty())
            patchSays = mjpegPatched(file).replace("patched: " + file, "patched");
        QCOMPARE(line, backupSays.isEmpty() ? patchSays.arg(file) : backupSays.arg(file, backup) + "; " + patchSays);
        QCOMPARE(QFile::exists(backup), !backupSays.isEmpty());
        QCOMPARE(watch.stop(SIGTERM), 0);
        const QStringList rest = watch.rest(QProcess::StandardOutput);
        QVERIFY2(!rest.join('\n').contains(file), qPrintable(rest.join('\n')));
        QVERIFY(!rest.isEmpty());
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
    }

    // A stop signal in the middle of a backup of a large file: the copy is
    // broken off and its hidden file removed, the recording left as it was,
    // the summary printed and the status 0, the same for all three signals.
    void stopSignalDuringBackup_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void stopSignalDuringBackup()
    {
        QFETCH(int, signal);
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W"), big = w + "/big.avi";
        QVERIFY(QDir().mkpath(w));
        const QByteArray large = syntheticAvi("qIVG", "qIVG", kLarge);
        QVERIFY(writeAll(big, large));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LD_PRELOAD", VELMORA_STRIKE_SHIM);
        environment.insert("VELMORA_STRIKE", QString("%1:1:%2").arg(signal).arg(kLarge / 2));
        if (environment.contains("ASAN_OPTIONS"))
            environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        Watcher watch({"--backup", "--preset", "mjpeg", w}, environment);
        QCOMPARE(watch.finished(), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput),
                 QStringList({"could not back up: " + big + " (interrupted); not patched (interrupted)",
                              "Backup(s) have been created of 0 out of 1 file(s).",
                              "1 file(s) could not be backed up: interrupted.", "Patched 0 out of 1 video file(s)."}));
        QCOMPARE(watch.rest(QProcess::StandardError), QStringList());
        QCOMPARE(QDir(w).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"big.avi"});
        QCOMPARE(readAll(big), large);
    }

    // SIGHUP while ffmpeg converts: ffmpeg is ended, its output removed and
    // the recording left exactly as it was (not patched, so a later run
    // converts it), and the watch ends as above.
    void stopSignalDuringConversion()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W"), path = w + "/rec.avi", pidFile = tmp.filePath("ffmpeg.pid");
        QVERIFY(QDir().mkpath(w));
        QVERIFY(makeH264Avi(path, "q264"));
        const QByteArray original = readAll(path);
        // Tells its pid, signals the watch that started it, then becomes ffmpeg.
        const QString ffmpeg = tmp.filePath("ffmpeg");
        QVERIFY(writeAll(ffmpeg, "#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) + "'\nkill -HUP $PPID\nexec '" +
                                     QByteArray(VELMORA_TEST_FFMPEG) + "' \"$@\"\n"));
        QVERIFY(QFile::setPermissions(ffmpeg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        Watcher watch({"--preset", "mp4-audio", "--ffmpeg", ffmpeg, w});
        QCOMPARE(watch.finished(), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput),
                 QStringList({"not converted: " + path + " (stopped); not patched (interrupted; left as it was)",
                              "Patched 0 out of 1 video file(s)."}));
        QCOMPARE(readAll(path), original);
        QCOMPARE(QDir(w).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList({"rec.avi"}));
        const pid_t child = pid_t(readAll(pidFile).trimmed().toInt());
        QVERIFY(child > 0);
        QCOMPARE(::kill(child, 0), -1); // ended, not left behind
        QCOMPARE(errno, ESRCH);
    }

    // Lines that go to a pipe or a file start with the local time to the
    // second, with its offset, in the zone TZ names; --no-timestamps (for
    // the journal, which keeps its own) leaves it out.
    void linesStartWithTheTime()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TZ", "Asia/Kolkata"); // +05:30, no summer time
        const QDateTime started = QDateTime::currentDateTimeUtc();
        Watcher watch({"--preset", "mjpeg", w}, environment);
        QVERIFY2(watch.startLine().startsWith("velmora-cli: watching " + w), qPrintable(watch.startLine()));
        QVERIFY(writeAll(w + "/a.avi", syntheticAvi("qIVG", "qIVG")));
        QCOMPARE(watch.nextLine(), patchLineFor(w + "/a.avi", syntheticAvi("qIVG", "qIVG"), "qIVG", "MJPG"));
        QCOMPARE(watch.stop(SIGTERM), 0);
        QCOMPARE(watch.rest(QProcess::StandardOutput), QStringList({"Patched 1 out of 1 video file(s)."}));
        // The start line, the file's line and the summary's. Each is the time
        // of now in that zone: within the hour of the test's own clock (which
        // a machine's time service may step meanwhile), where a time in
        // another zone would be hours off.
        QCOMPARE(watch.times().size(), 3);
        for (const QString &time : watch.times()) {
            QVERIFY2(time.endsWith("+05:30"), qPrintable(time));
            const QDateTime at = QDateTime::fromString(time, Qt::ISODate);
            QVERIFY2(at.isValid() && std::abs(at.secsTo(started)) < 3600,
                     qPrintable(time + " at " + started.toString(Qt::ISODate)));
        }

        const QString w2 = tmp.filePath("W2");
        QVERIFY(QDir().mkpath(w2));
        Watcher plain({"--no-timestamps", "--preset", "mjpeg", w2}, environment);
        QCOMPARE(plain.startLine(), "velmora-cli: watching " + w2 + " (" + fileSystemName(w2) + ") with --preset mjpeg");
        QVERIFY(writeAll(w2 + "/b.avi", syntheticAvi("qIVG", "qIVG")));
        QCOMPARE(plain.nextLine(), patchLineFor(w2 + "/b.avi", syntheticAvi("qIVG", "qIVG"), "qIVG", "MJPG"));
        QCOMPARE(plain.stop(SIGTERM), 0);
        QCOMPARE(plain.rest(QProcess::StandardOutput), QStringList({"Patched 1 out of 1 video file(s)."}));
    }

    // A restart finds every recording it fixed before: one line per reason
    // with their count, not one line each; each file arriving after the
    // first pass has its own line again, and --json keeps a record per file.
    void restartCountsFixedRecordingsByWhy()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W"), cam = w + "/cam";
        QVERIFY(QDir().mkpath(cam));
        QVERIFY(makeMjpegAvi(cam + "/old0.avi", "qIVG") && makeH264Avi(w + "/new0.avi", "q264"));
        for (int i = 1; i < 4; ++i)
            QVERIFY(QFile::copy(cam + "/old0.avi", cam + QString("/old%1.avi").arg(i)));
        QVERIFY(QFile::copy(w + "/new0.avi", w + "/new1.avi"));
        {
            Watcher first({"--preset", "auto", w});
            QSet<QString> told;
            for (int i = 0; i < 6; ++i)
                told << lineKind(first.nextLine());
            QCOMPARE(told, QSet<QString>({"patched"}));
            QCOMPARE(first.stop(SIGTERM), 0);
        }
        // Files the watch finds still changing it takes up after its first
        // pass: these have settled (the watch waits 300 ms).
        QThread::msleep(400);
        QVERIFY(makeMjpegAvi(w + "/fresh.avi", "qIVG"));
        QVERIFY(makeH264Avi(tmp.filePath("fixed.avi"), "H264"));
        QThread::msleep(400);

        Watcher again({"--preset", "auto", w});
        QStringList lines;
        const QString h264Fixed = "2 recording(s) found fixed already: \"H264\" in their header, their sound left as "
                                  "recorded (the mp4-audio preset converts it).";
        for (int i = 0; i < 3; ++i)
            lines << again.nextLine();
        QCOMPARE(QSet<QString>(lines.begin(), lines.end()),
                 QSet<QString>({mjpegPatched(w + "/fresh.avi"), h264Fixed,
                                "4 recording(s) found fixed already: \"MJPG\" in their header."}));
        // After the first pass: a line of its own.
        QVERIFY(move(tmp.filePath("fixed.avi"), cam + "/fixed.avi"));
        QCOMPARE(again.nextLine(), "not patched: " + cam + "/fixed.avi (\"H264\" in its header already; its sound (PCM) "
                                   "is left as recorded: the mp4-audio preset converts it)");
        QCOMPARE(again.stop(SIGTERM), 0);
        QCOMPARE(again.rest(QProcess::StandardOutput),
                 QStringList({"Patched 1 out of 8 video file(s).", "3 file(s) hold \"H264\" in their header already.",
                              "4 file(s) hold \"MJPG\" in their header already."}));

        Watcher json({"--json", "--preset", "auto", w});
        QSet<QString> paths;
        for (int i = 0; i < 8; ++i)
            paths << QJsonDocument::fromJson(json.nextLine().toUtf8()).object()["path"].toString();
        QCOMPARE(paths.size(), 8);
        QCOMPARE(json.stop(SIGTERM), 0);
    }
};

QTEST_GUILESS_MAIN(TestWatch)
#include "test_watch.moc"
