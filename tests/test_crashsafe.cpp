// SPDX-License-Identifier: GPL-3.0-or-later
// Conversions and backups under the faults of real life: the process killed
// (kill -9) at each step, a terminal's Ctrl-C to its process group, and a
// recorder still writing the recording. A small program around the core
// (crashprobe) is the process that is killed; a preloaded shim kills it at a
// chosen call. After every kill one recovery pass and one rerun must leave
// the recording under its own name, whole, converted at most once, and
// nothing hidden behind.
#include "avi/riff.h"
#include "backup/backup.h"
#include "convert/conversion.h"
#include "work/leftovers.h"
#include "recovery/restore.h"
#include "work/workrecord.h"
#include "system/uniquefd.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

using namespace velmora;
using namespace testsupport;

namespace {

std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

QStringList namesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool eventually(const std::function<bool()> &ready)
{
    for (int i = 0; i < 6000; ++i) {
        if (ready())
            return true;
        QThread::msleep(10);
    }
    return ready();
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// No process holds the file locked (or it is gone): its writer has ended.
bool unlocked(const QString &path)
{
    const UniqueFd fd(::open(native(path).c_str(), O_RDONLY | O_NONBLOCK));
    return !fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

std::vector<std::uint64_t> framesOf(const QString &path)
{
    const UniqueFd fd(::open(native(path).c_str(), O_RDONLY));
    const AviInventory inv = inspectAvi(fd.get());
    return inv.complete() ? inv.videoFrames : std::vector<std::uint64_t>{};
}

// A stand-in for ffmpeg that writes a little into its output, notes its
// process number and any SIGTERM or SIGINT, and runs until it is ended.
QString fakeFfmpeg(const QString &folder, bool endsOnTerm)
{
    const QString path = folder + "/fake-ffmpeg";
    const QByteArray onTerm = endsOnTerm ? "echo TERM >> \"$VELMORA_FAKE_LOG\"; exit 255"
                                         : "echo TERM >> \"$VELMORA_FAKE_LOG\"";
    const QByteArray script = "#!/bin/sh\n"
                              "trap '" + onTerm + "' TERM\n"
                              "trap 'echo INT >> \"$VELMORA_FAKE_LOG\"' INT\n"
                              "printf RIFF >&3\n"
                              "echo \"started $$\" >> \"$VELMORA_FAKE_LOG\"\n"
                              "while :; do sleep 0.05; done\n";
    if (!writeAll(path, script) || ::chmod(native(path).c_str(), 0755) != 0)
        return {};
    return path;
}

pid_t pidInLog(const QString &log)
{
    return pid_t(readAll(log).split('\n').value(0).split(' ').value(1).toInt());
}

struct ProbeRun {
    bool killed = false;
    QByteArray output;
};

// Runs the probe with the kill shim set as `killAt`/`refuse` ask.
ProbeRun runProbe(const QStringList &args, const QString &killAt, const QString &refuse, const QString &log,
                  const QString &killOnceExists = {}, bool noMarks = false)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (noMarks)
        env.insert("VELMORA_TEST_NO_MARKS", "1");
    env.insert("LD_PRELOAD", VELMORA_KILL_SHIM);
    env.insert("VELMORA_KILL_AT", killAt);
    if (!refuse.isEmpty())
        env.insert("VELMORA_REFUSE", refuse);
    if (!log.isEmpty())
        env.insert("VELMORA_FAKE_LOG", log);
    if (!killOnceExists.isEmpty())
        env.insert("VELMORA_KILL_ONCE", killOnceExists);
    probe.setProcessEnvironment(env);
    probe.start(VELMORA_CRASH_PROBE, args);
    ProbeRun run;
    if (!probe.waitForFinished(120000))
        return run;
    run.killed = probe.exitStatus() == QProcess::CrashExit;
    run.output = probe.readAllStandardOutput();
    return run;
}

// Every name that was in the folder before the recovery and is not after it
// is named by one of the leftovers it reports (as removed or moved away).
void checkNamed(const QString &folder, const QStringList &before, const std::vector<Leftover> &leftovers)
{
    QSet<QString> named;
    for (const Leftover &l : leftovers) {
        QVERIFY2(l.done, leftoverLine(l).c_str());
        named.insert(QFileInfo(QString::fromStdString(l.path)).fileName());
        if (!l.from.empty())
            named.insert(QFileInfo(QString::fromStdString(l.from)).fileName());
    }
    const QStringList after = namesIn(folder);
    for (const QString &name : before)
        // The runs' own journal entries are tidied without a word.
        if (!after.contains(name) && journalTarget(native(name)).empty())
            QVERIFY2(named.contains(name), qPrintable(name + " went without a word"));
}

// One recorder, in a process of its own: each tick it writes its file anew
// from the start, a little longer each time up to the whole of `bytes`, so
// that its header is rewritten as it grows and after; either through one
// descriptor kept open or opening and closing the file for each tick. It
// writes on until the test tells it to end.
class Recorder {
public:
    Recorder(const QString &path, const QByteArray &bytes, bool keepsOpen)
    {
        int stop[2], result[2];
        if (::pipe(stop) != 0 || ::pipe(result) != 0)
            return;
        const std::string name = native(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(stop[1]);
            ::close(result[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the test
            ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
            bool toEnd = false;
            const qsizetype step = bytes.size() / 50 + 1;
            int fd = keepsOpen ? ::open(name.c_str(), O_WRONLY | O_CREAT, 0644) : -1;
            for (qsizetype written = step;; written = std::min(bytes.size(), written + step)) {
                if (!keepsOpen)
                    fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0644);
                if (::pwrite(fd, bytes.constData(), size_t(written), 0) != written)
                    ::_exit(1);
                if (!keepsOpen)
                    ::close(fd);
                char c;
                toEnd = toEnd || ::read(stop[0], &c, 1) == 1;
                if (toEnd && written == bytes.size()) {
                    (void)!::write(result[1], "d", 1);
                    ::_exit(0);
                }
                ::usleep(20000);
            }
        }
        ::close(stop[0]);
        ::close(result[1]);
        m_stop = stop[1];
        m_result = result[0];
    }
    ~Recorder() { (void)finish(); }

    // Tells it to end once its file is whole; true when it did.
    bool finish()
    {
        if (m_pid <= 0)
            return false;
        char done = 0;
        (void)!::write(m_stop, "s", 1);
        const bool ended = ::read(m_result, &done, 1) == 1;
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_stop);
        ::close(m_result);
        m_pid = -1;
        return ended;
    }

private:
    pid_t m_pid = -1;
    int m_stop = -1;
    int m_result = -1;
};

// Converts through the real ffmpeg with a settling time, as this process or
// as the user "nobody" (a process that may take no lease on root's file).
ConversionOutcome convertAs(bool nobody, const QString &path, int settleMs)
{
    ConversionSettings settings;
    settings.settle = std::chrono::milliseconds(settleMs);
    if (!nobody)
        return convertRecording(VELMORA_TEST_FFMPEG, native(path), fourccFromText("q264"), settings);
    const std::string name = native(path);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(int(convertRecording(VELMORA_TEST_FFMPEG, name, fourccFromText("q264"), settings)));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return ConversionOutcome(-1);
    return ConversionOutcome(WEXITSTATUS(status));
}

} // namespace

class TestCrashSafe : public QObject {
    Q_OBJECT
private slots:
    // The conversion killed at each of its steps, in each order of the swap.
    void conversionKilled_data()
    {
        QTest::addColumn<QString>("killAt");
        QTest::addColumn<QString>("refuse");
        QTest::addColumn<bool>("standIn"); // ffmpeg's stand-in, which runs until it is ended
        QTest::addColumn<bool>("noMarks"); // records in journal entries only
        QTest::addColumn<bool>("longName"); // 250 bytes: the records' names are cut to fit
        // Without a process descriptor the wait for ffmpeg looks with waitid().
        const QString waiting = kPosixPlatform ? "waitid:1:before" : "poll:1:before";
        for (const bool noMarks : {false, true}) {
            const char *how = noMarks ? " (records in journal entries)" : "";
            // The output's flush, the swap's journal entry and its folder
            // (and before them the output's own entry and its folder, where
            // it takes no mark), then the flushes after the swap.
            const QString folderFlush = noMarks ? "fsync:7:before" : "fsync:5:before";
            QTest::addRow("during ffmpeg: its stand-in ends with us%s", how) << waiting << "" << true << noMarks << false;
            QTest::addRow("during ffmpeg%s", how) << waiting << "" << false << noMarks << false;
            // The output is made nameless, marked, and then given its name:
            // the first link; the swap's own second name is the next.
            QTest::addRow("as the output takes its name%s", how) << "link:1:before" << "" << false << noMarks << false;
            QTest::addRow("right after the output took its name%s", how) << "link:1:after" << "" << false << noMarks << false;
            QTest::addRow("before the link%s", how) << "link:2:before" << "" << false << noMarks << false;
            QTest::addRow("after the link%s", how) << "link:2:after" << "" << false << noMarks << false;
            QTest::addRow("after the rename over the name%s", how) << "rename:1:after" << "" << false << noMarks << false;
            QTest::addRow("before the folder flush%s", how) << folderFlush << "" << false << noMarks << false;
            QTest::addRow("no hard links: after the exchange%s", how) << "renameat2:1:after" << "link" << false << noMarks << false;
            QTest::addRow("no hard links: after the set-aside rename%s", how)
                << "renameat2:2:after" << "link" << false << noMarks << false;
            QTest::addRow("older order: between the renames%s", how)
                << "renameat2:1:after" << "link,exchange" << false << noMarks << false;
            QTest::addRow("older order: after both%s", how) << "renameat2:2:after" << "link,exchange" << false << noMarks << false;
            QTest::addRow("after the link, a 250-byte name%s", how) << "link:2:after" << "" << false << noMarks << true;
            QTest::addRow("older order: between the renames, a 250-byte name%s", how)
                << "renameat2:1:after" << "link,exchange" << false << noMarks << true;
        }
    }
    void conversionKilled()
    {
        QFETCH(QString, killAt);
        QFETCH(QString, refuse);
        QFETCH(bool, standIn);
        QFETCH(bool, noMarks);
        QFETCH(bool, longName);
        if (killAt.startsWith("renameat2"))
            VELMORA_LINUX_ONLY("renameat2 (exchanging, never replacing), where this kill strikes");
        // The links are counted from the output's own, made without a name.
        if (killAt.startsWith("link"))
            VELMORA_LINUX_ONLY("O_TMPFILE (the output made without a name, then linked), by which these links count");
        QTemporaryDir tools;
        QTemporaryDir dir;
        QString base = "clip";
        if (longName) {
            base.clear();
            while (base.toUtf8().size() + 2 <= 246)
                base += QChar(0xe9);
        }
        const QString name = base + ".avi";
        const QString clip = dir.filePath(name);
        QVERIFY(makeH264Avi(clip));
        const QByteArray original = readAll(clip);
        const std::vector<std::uint64_t> frames = framesOf(clip);
        QVERIFY(!frames.empty());
        const QString log = tools.filePath("log");
        const QString ffmpeg = standIn ? fakeFfmpeg(tools.path(), false) : QString(VELMORA_TEST_FFMPEG);
        QVERIFY(!ffmpeg.isEmpty());

        // The stand-in is killed once it has said it runs.
        const ProbeRun run =
            runProbe({"convert", ffmpeg, clip, "0"}, killAt, refuse, log, standIn ? log : QString(), noMarks);
        QVERIFY2(run.killed, run.output.constData());
        if (standIn) {
            const pid_t pid = pidInLog(log);
            QVERIFY(pid > 0);
            const bool gone = eventually([&] { return processGone(pid); });
            if (!gone)
                ::kill(pid, SIGKILL);
            QVERIFY2(gone, "ffmpeg outlived the process that ran it");
        }
        QVERIFY(eventually([&] { return unlocked(dir.filePath(base + "_conv.avi")); }));

        // The recovery pass: the recording under its own name, whole.
        const QStringList left = namesIn(dir.path());
        const std::vector<Leftover> leftovers = recoverFolderLeftovers(native(dir.path()));
        checkNamed(dir.path(), left, leftovers);
        const QStringList recovered = namesIn(dir.path());
        const QStringList alone{name}, withBackup{name, name + ".bak"};
        QVERIFY2(recovered == alone || recovered == withBackup,
                 qPrintable(recovered.join(' ')));
        if (recovered.contains(name + ".bak")) {
            QCOMPARE(readAll(dir.filePath(name + ".bak")), original);
            QCOMPARE(framesOf(clip), frames);
        } else {
            QCOMPARE(readAll(clip), original);
        }

        // The rerun: converted once, from the recording, never from a backup
        // (a converted file's sound is converted already).
        ConversionSettings settings;
        settings.settle = std::chrono::milliseconds(0);
        const ConversionOutcome again =
            convertRecording(VELMORA_TEST_FFMPEG, native(clip), fourccFromText("q264"), settings);
        QCOMPARE(again, recovered.contains(name + ".bak") ? ConversionOutcome::SoundConverted
                                                          : ConversionOutcome::Converted);
        const QStringList converted{name, name + ".bak"};
        QCOMPARE(namesIn(dir.path()), converted);
        QCOMPARE(readAll(dir.filePath(name + ".bak")), original);
        QVERIFY(readAll(clip) != original);
        QCOMPARE(framesOf(clip), frames);
    }

    // The backup copy killed at each of its steps.
    void backupKilled_data()
    {
        QTest::addColumn<QString>("killAt");
        QTest::newRow("in the middle of the copy") << "copy_file_range:1:after";
        QTest::newRow("before the flush") << "fsync:1:before";
        QTest::newRow("before the rename") << "renameat2:1:before";
        QTest::newRow("after the rename") << "renameat2:1:after";
        QTest::newRow("before the folder flush") << "fsync:2:before";
    }
    void backupKilled()
    {
        QFETCH(QString, killAt);
        if (killAt.startsWith("renameat2") || killAt.startsWith("copy_file_range"))
            VELMORA_LINUX_ONLY("renameat2 and copy_file_range, where this kill strikes");
        QTemporaryDir dir;
        const QString clip = dir.filePath("clip.avi");
        const QString backup = dir.filePath("clip_bak.avi");
        QByteArray bytes(20 * 1024 * 1024 + 3, '\0');
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        QVERIFY(writeAll(clip, bytes));
        const timespec recorded[2] = {{1714694400, 11}, {1714694400, 22}}; // 2024-05-03
        QCOMPARE(::utimensat(AT_FDCWD, native(clip).c_str(), recorded, 0), 0);

        const ProbeRun run = runProbe({"backup", clip, backup}, killAt, {}, {});
        QVERIFY2(run.killed, run.output.constData());

        const QStringList left = namesIn(dir.path());
        const std::vector<Leftover> leftovers = recoverFolderLeftovers(native(dir.path()));
        checkNamed(dir.path(), left, leftovers);
        const QStringList recovered = namesIn(dir.path());
        QVERIFY2(recovered == QStringList{"clip.avi"} || recovered == QStringList({"clip.avi", "clip_bak.avi"}),
                 qPrintable(recovered.join(' ')));

        const BackupOutcome again = copyForBackup(native(clip), native(backup));
        QVERIFY(isBackedUp(again));
        QCOMPARE(namesIn(dir.path()), QStringList({"clip.avi", "clip_bak.avi"}));
        QVERIFY(readAll(backup) == bytes);
        struct stat st {};
        QCOMPARE(::stat(native(backup).c_str(), &st), 0);
        QCOMPARE(st.st_mtim.tv_sec, recorded[1].tv_sec);
        QCOMPARE(st.st_mtim.tv_nsec, recorded[1].tv_nsec);
    }

    // A restore killed at each of its steps, in each order the file system
    // allows: the rerun finishes it, the backup stays as it was, what stood
    // at the name is kept once, under one name, and nothing hidden is left.
    void restoreKilled_data()
    {
        QTest::addColumn<QString>("killAt");
        QTest::addColumn<QString>("refuse");
        QTest::addColumn<bool>("present"); // a file stands at the recording's name
        QTest::newRow("in the middle of the copy") << "copy_file_range:1:after" << "" << true;
        QTest::newRow("before the copy's flush") << "fsync:1:before" << "" << true;
        QTest::newRow("before the second name") << "link:1:before" << "" << true;
        QTest::newRow("after the second name") << "link:1:after" << "" << true;
        QTest::newRow("after the rename over the name") << "rename:1:after" << "" << true;
        QTest::newRow("before the folder flush") << "fsync:2:before" << "" << true;
        QTest::newRow("nothing at the name: after the rename") << "renameat2:1:after" << "" << false;
        QTest::newRow("no hard links: copy at its before-restore name") << "renameat2:1:after" << "link" << true;
        QTest::newRow("no hard links: after the exchange") << "renameat2:2:after" << "link" << true;
        QTest::newRow("older order: copy moved back") << "renameat2:2:after" << "link,exchange" << true;
        QTest::newRow("older order: between the renames") << "renameat2:3:after" << "link,exchange" << true;
        QTest::newRow("older order: after both") << "renameat2:4:after" << "link,exchange" << true;
    }
    void restoreKilled()
    {
        QFETCH(QString, killAt);
        QFETCH(QString, refuse);
        QFETCH(bool, present);
        if (killAt.startsWith("renameat2") || killAt.startsWith("copy_file_range"))
            VELMORA_LINUX_ONLY("renameat2 and copy_file_range, where this kill strikes");
        QTemporaryDir dir;
        const QString clip = dir.filePath("clip.avi");
        const QString bak = clip + ".bak";
        // Several chunks of the copy.
        QByteArray recording = wholeAvi("q264", 3, 'R');
        QByteArray tail(20 * 1024 * 1024, '\0');
        QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(tail.data()), tail.size() / 4);
        recording += tail;
        const QByteArray converted = wholeAvi("H264", 3, 'C');
        QVERIFY(writeAll(bak, recording));
        if (present)
            QVERIFY(writeAll(clip, converted));

        const ProbeRun run = runProbe({"restore", clip, "-"}, killAt, refuse, {});
        QVERIFY2(run.killed, run.output.constData());

        // The rerun, and one more: both say the file is restored.
        for (const RestoreOutcome expected : {RestoreOutcome::Restored, RestoreOutcome::AlreadyRestored}) {
            const ProbeRun again = runProbe({"restore", clip, "-"}, {}, refuse, {});
            QVERIFY(!again.killed);
            const RestoreOutcome outcome = RestoreOutcome(again.output.trimmed().split(' ').value(1).toInt());
            QVERIFY2(outcome == expected || (expected == RestoreOutcome::Restored &&
                                             outcome == RestoreOutcome::AlreadyRestored),
                     again.output.constData());
        }
        const QStringList expected = present ? QStringList{"clip.avi", "clip.avi.bak", "clip.avi.before-restore"}
                                             : QStringList{"clip.avi", "clip.avi.bak"};
        QCOMPARE(namesIn(dir.path()), expected);
        QVERIFY(readAll(clip) == recording);
        QVERIFY(readAll(bak) == recording);
        if (present)
            QVERIFY(readAll(clip + ".before-restore") == converted);
        // Every name a file of its own: a later patch of the recording
        // writes through to nothing else.
        for (const QString &name : expected) {
            struct stat st {};
            QCOMPARE(::stat(native(dir.filePath(name)).c_str(), &st), 0);
            QCOMPARE(st.st_nlink, nlink_t(1));
        }
    }

    // Ctrl-C at a terminal goes to its foreground process group: Velmora
    // alone gets it (ffmpeg runs in a group of its own), ends ffmpeg its own
    // way (SIGTERM; at once on a second Ctrl-C), leaves the recording as it
    // was and says Stopped.
    void ctrlCToTheProcessGroup_data()
    {
        QTest::addColumn<bool>("endsOnTerm");
        QTest::newRow("ffmpeg ends on SIGTERM") << true;
        QTest::newRow("ffmpeg does not: a second Ctrl-C") << false;
    }
    void ctrlCToTheProcessGroup()
    {
        QFETCH(bool, endsOnTerm);
        QTemporaryDir tools;
        QTemporaryDir dir;
        const QString clip = dir.filePath("clip.avi");
        QVERIFY(makeH264Avi(clip));
        const QByteArray original = readAll(clip);
        const QString log = tools.filePath("log");
        const QString ffmpeg = fakeFfmpeg(tools.path(), endsOnTerm);

        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELMORA_FAKE_LOG", log);
        probe.setProcessEnvironment(env);
        probe.setChildProcessModifier([] { ::setpgid(0, 0); }); // as a shell puts a job in its own group
        probe.start(VELMORA_CRASH_PROBE, {"convert", ffmpeg, clip, "0"});
        QVERIFY(probe.waitForStarted());
        const pid_t group = pid_t(probe.processId());
        QVERIFY(eventually([&] { return readAll(log).contains("started"); }));
        QCOMPARE(::kill(-group, SIGINT), 0);
        if (!endsOnTerm) {
            QVERIFY(eventually([&] { return readAll(log).contains("TERM"); }));
            QCOMPARE(::kill(-group, SIGINT), 0);
        }
        QVERIFY(probe.waitForFinished(60000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.readAllStandardOutput().trimmed(),
                 QByteArray("outcome ") + QByteArray::number(int(ConversionOutcome::Stopped)));
        const QByteArray said = readAll(log);
        QVERIFY(said.contains("TERM"));
        QVERIFY2(!said.contains("INT"), "the terminal's signal reached ffmpeg");
        QVERIFY(processGone(pidInLog(log)));
        QCOMPARE(readAll(clip), original);
        QCOMPARE(namesIn(dir.path()), QStringList({"clip.avi"}));
    }

    // A recorder writes its recording while a conversion is asked for: as
    // root (who may take a lease on it) and as another user (who may not),
    // with the recorder keeping its file open or reopening it for each frame.
    // The recording is left exactly as the recorder made it, nothing beside
    // it. Once the recorder is done, the same recording is converted.
    void recorderStillWriting_data()
    {
        QTest::addColumn<bool>("keepsOpen");
        QTest::addColumn<bool>("nobody");
        QTest::newRow("open throughout") << true << false;
        QTest::newRow("reopened for each frame") << false << false;
        QTest::newRow("open throughout, converted by another user") << true << true;
        QTest::newRow("reopened for each frame, converted by another user") << false << true;
    }
    void recorderStillWriting()
    {
        QFETCH(bool, keepsOpen);
        QFETCH(bool, nobody);
        if (nobody && ::geteuid() != 0)
            QSKIP("another user's conversion needs root to become that user");
        if (nobody)
            VELMORA_LINUX_ONLY("renameat2: a rename that never replaces, where hard links to another user's file are "
                               "refused");
        QTemporaryDir dir;
        QCOMPARE(::chmod(native(dir.path()).c_str(), 0777), 0);
        const QString clip = dir.filePath("clip.avi");
        QVERIFY(makeH264Avi(dir.filePath("made.avi")));
        const QByteArray whole = readAll(dir.filePath("made.avi"));
        QVERIFY(QFile::remove(dir.filePath("made.avi")));
        Recorder recorder(clip, whole, keepsOpen);
        QVERIFY(eventually([&] { return QFileInfo(clip).size() > 0; }));

        const ConversionOutcome outcome = convertAs(nobody, clip, 500);
        QVERIFY(recorder.finish());
        QCOMPARE(outcome, ConversionOutcome::StillBeingWritten);
        QVERIFY(readAll(clip) == whole);
        QCOMPARE(namesIn(dir.path()), QStringList({"clip.avi"}));

        if (nobody) {
            // Root's recording cannot keep its owner in another user's
            // conversion: it is left as it is, and said so.
            QCOMPARE(convertAs(nobody, clip, 500), ConversionOutcome::OwnerNotKept);
            QVERIFY(readAll(clip) == whole);
            QCOMPARE(namesIn(dir.path()), QStringList({"clip.avi"}));
            QCOMPARE(::chown(native(clip).c_str(), 65534, 65534), 0);
        }
        QCOMPARE(convertAs(nobody, clip, 500), ConversionOutcome::Converted);
        QVERIFY(readAll(dir.filePath("clip.avi.bak")) == whole);
        QCOMPARE(namesIn(dir.path()), QStringList({"clip.avi", "clip.avi.bak"}));
    }
};

QTEST_GUILESS_MAIN(TestCrashSafe)
#include "test_crashsafe.moc"
