// SPDX-License-Identifier: GPL-3.0-or-later
#include "backup/backup.h"
#include "work/leftovers.h"
#include "copyhook.h"
#include "system/uniquefd.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

using namespace velmora;
using namespace testsupport;

namespace {

std::string native(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

BackupOutcome backUp(const QString &source, const QString &destination)
{
    return copyForBackup(native(source), native(destination));
}

QString backupOf(const QString &path)
{
    return QFile::decodeName(QByteArray::fromStdString(backupName(native(path))));
}

// Every name in the folder, hidden ones included: a leftover temporary file
// shows up here.
QStringList listing(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

QByteArray randomBytes(qsizetype size)
{
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(quint32(size)).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

// File modes do not stop root; run as root, the copy is made by a child
// process that has given up root for the "nobody" user first.
BackupOutcome backUpWithoutPrivileges(const QString &source, const QString &destination)
{
    if (::geteuid() != 0)
        return backUp(source, destination);
    const std::string from = native(source), to = native(destination);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(int(copyForBackup(from, to)));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return BackupOutcome(-1);
    return BackupOutcome(WEXITSTATUS(status));
}

bool makeSource(const QString &kind, const QString &path)
{
    if (kind == "mjpeg")
        return makeMjpegAvi(path);
    if (kind == "h264")
        return makeH264Avi(path);
    if (kind == "empty")
        return writeAll(path, {});
    if (kind == "large")
        return writeAll(path, randomBytes(3 * 1024 * 1024 + 17));
    return false;
}

struct stat statOf(const QString &path)
{
    struct stat st {};
    if (::lstat(native(path).c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// Keeps the process's file-size limit low for one scope; writes past it fail
// with EFBIG instead of killing the test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_old) == 0;
        rlimit tight = m_old;
        tight.rlim_cur = bytes;
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_old); }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    bool m_ok = false;
};

// A folder on a file system other than the one of QTemporaryDir's default
// place, so that the kernel cannot copy between the two and the buffer loop
// does the work; null where the machine has no such place.
std::unique_ptr<QTemporaryDir> folderOnOtherVolume()
{
    auto dir = std::make_unique<QTemporaryDir>("/dev/shm/velmora-test-XXXXXX");
    struct stat shm {}, tmp {};
    if (!dir->isValid() || ::stat("/dev/shm", &shm) != 0 || ::stat(native(QDir::tempPath()).c_str(), &tmp) != 0
        || shm.st_dev == tmp.st_dev)
        return nullptr;
    return dir;
}

// The folder a test's source goes in: the test's own, or with `otherVolume`
// one on another file system, kept alive by `elsewhere`; empty when there is
// no other file system.
QString sourceFolder(const QTemporaryDir &dir, bool otherVolume, std::unique_ptr<QTemporaryDir> &elsewhere)
{
    if (!otherVolume)
        return dir.path();
    elsewhere = folderOnOtherVolume();
    return elsewhere ? elsewhere->path() : QString();
}

} // namespace

class TestBackup : public QObject {
    Q_OBJECT
private slots:
    void backupNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "/x/clip.avi" << "/x/clip_bak.avi";
        QTest::newRow("two dots") << "/x/rec.2019.avi" << "/x/rec.2019_bak.avi";
        QTest::newRow("upper-case extension") << "/x/clip.AVI" << "/x/clip_bak.AVI";
        QTest::newRow("no extension") << "/x/clip" << "/x/clip_bak";
        QTest::newRow("dot in folder name") << "/x/cam.1/clip" << "/x/cam.1/clip_bak";
        QTest::newRow("backup of a backup") << "/x/clip_bak.avi" << "/x/clip_bak_bak.avi";
        QTest::newRow("not the conversion's .bak") << "/x/clip.avi.bak" << "/x/clip.avi_bak.bak";
    }
    void backupNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(backupOf(path), expected);
    }

    void copiesAreWholeAndExact_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("otherVolume"); // source on another file system
        QTest::newRow("MJPEG recording") << "mjpeg" << "clip.avi" << false;
        QTest::newRow("H.264 recording, upper-case name") << "h264" << "CLIP.AVI" << false;
        QTest::newRow("zero-byte file") << "empty" << "clip.avi" << false;
        QTest::newRow("3 MiB of random bytes") << "large" << "rec.2019.avi" << false;
        QTest::newRow("3 MiB from another file system, through the buffer") << "large" << "rec.2019.avi" << true;
        // The hidden temporary name must stay within the 255-byte limit
        // although the backup name alone nearly fills it.
        QTest::newRow("name of 254 bytes") << "mjpeg" << QString("x") + QString(122, QChar(0xE9)) + "y.avi" << false;
    }
    void copiesAreWholeAndExact()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(bool, otherVolume);
        QTemporaryDir dir;
        std::unique_ptr<QTemporaryDir> elsewhere;
        const QString folder = sourceFolder(dir, otherVolume, elsewhere);
        if (folder.isEmpty())
            QSKIP("no second file system at /dev/shm");
        const QString source = folder + '/' + name;
        QVERIFY(makeSource(kind, source));
        // Beside the source, or in the test folder when the source lies elsewhere.
        const QString backup = dir.filePath(QFileInfo(backupOf(source)).fileName());
        const QByteArray bytes = readAll(source);

        // How far the copy has got is told from nothing to every byte,
        // never going back, against the source's whole size.
        QList<std::pair<quint64, quint64>> told;
        QCOMPARE(copyForBackup(native(source), native(backup), nullptr, nullptr,
                               [&told](std::uint64_t copied, std::uint64_t total) { told.append({copied, total}); }),
                 BackupOutcome::Copied);
        QVERIFY(told.size() >= (bytes.isEmpty() ? 1 : 2));
        QCOMPARE(told.first(), (std::pair<quint64, quint64>(0, quint64(bytes.size()))));
        QCOMPARE(told.last().first, quint64(bytes.size()));
        for (qsizetype i = 1; i < told.size(); ++i) {
            QVERIFY(told[i].first > told[i - 1].first);
            QCOMPARE(told[i].second, quint64(bytes.size()));
        }
        if (otherVolume) // a buffer at a time: more than one step between
            QVERIFY2(told.size() > 3, qPrintable(QString::number(told.size())));

        QCOMPARE(readAll(backup), bytes);
        QCOMPARE(readAll(source), bytes);
        QStringList expected{QFileInfo(backup).fileName()};
        if (!elsewhere)
            expected << QFileInfo(source).fileName();
        expected.sort();
        QCOMPARE(listing(dir.path()), expected);
        if (kind == "mjpeg")
            QCOMPARE(probeVideoTag(backup), QByteArray("qIVG"));
    }

    void copiesFilesTheKernelCannotCopy()
    {
        // Pseudo-files report size 0 and cannot be copied inside the kernel
        // into a disk file; the buffer loop must still bring every byte.
        QFile proc("/proc/version");
        QVERIFY(proc.open(QIODevice::ReadOnly));
        const QByteArray expected = proc.readAll();
        QVERIFY(!expected.isEmpty());
        QTemporaryDir dir;
        const QString backup = dir.filePath("version_bak");
        QCOMPARE(backUp("/proc/version", backup), BackupOutcome::Copied);
        QCOMPARE(readAll(backup), expected);
    }

    // The source's permission bits less the umask, as cp gives them; never
    // the set-user-ID, set-group-ID or sticky bit. A source reached through
    // a link lends the bits of the file it leads to.
    void rightsFollowTheSource_data()
    {
        QTest::addColumn<int>("sourceMode");
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("throughLink"); // the listed name is a link to the recording
        QTest::addColumn<int>("expected");
        QTest::newRow("0600 source, umask 022") << 0600 << 022 << false << 0600;
        QTest::newRow("0644 source, umask 022") << 0644 << 022 << false << 0644;
        QTest::newRow("0751 source, umask 077") << 0751 << 077 << false << 0700;
        QTest::newRow("0666 source, umask 002") << 0666 << 002 << false << 0664;
        QTest::newRow("0666 source, umask 0") << 0666 << 0 << false << 0666;
        QTest::newRow("read-only source") << 0444 << 022 << false << 0444;
        QTest::newRow("no rights at all") << 0 << 022 << false << 0;
        QTest::newRow("set-user-ID, set-group-ID and sticky bits dropped") << 07755 << 022 << false << 0755;
        QTest::newRow("link to a file others may not read") << 0600 << 0 << true << 0600;
    }
    void rightsFollowTheSource()
    {
        QFETCH(int, sourceMode);
        QFETCH(int, mask);
        QFETCH(bool, throughLink);
        QFETCH(int, expected);
        QTemporaryDir dir;
        const QString recording = dir.filePath("private/clip.avi");
        QVERIFY(QDir().mkpath(dir.filePath("private")));
        QVERIFY(writeAll(recording, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(::chmod(native(recording).c_str(), mode_t(sourceMode)) == 0);
        const timespec past[2] = {{978307200, 250}, {978393600, 750}}; // 2001-01-01 and -02
        QVERIFY(::utimensat(AT_FDCWD, native(recording).c_str(), past, 0) == 0);
        const QString source = throughLink ? dir.filePath("leak.avi") : recording;
        if (throughLink)
            QVERIFY(::symlink(native(recording).c_str(), native(source).c_str()) == 0);
        const QString backup = backupOf(source);

        // What the hidden file allows while the bytes go in.
        std::optional<mode_t> whileCopying;
        copyhook::set([&](copyhook::Call, int fd, std::uint64_t) {
            struct stat st {};
            if (!whileCopying && ::fstat(fd, &st) == 0)
                whileCopying = st.st_mode & 07777;
        });
        const mode_t previous = ::umask(mode_t(mask));
        const BackupOutcome outcome = backUp(source, backup);
        ::umask(previous);
        copyhook::set({});

        QCOMPARE(outcome, BackupOutcome::Copied);
        const struct stat st = statOf(backup);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_mode & 07777, mode_t(expected));
        QVERIFY(whileCopying.has_value());
        QCOMPARE(*whileCopying & ~mode_t(expected), mode_t(0));
        QCOMPARE(readAll(backup), readAll(recording));
        // The source's times, as cp -p keeps them; the source's own stay.
        QCOMPARE(st.st_mtim.tv_sec, past[1].tv_sec);
        QCOMPARE(st.st_mtim.tv_nsec, past[1].tv_nsec);
        QCOMPARE(st.st_atim.tv_sec, past[0].tv_sec);
        QCOMPARE(st.st_atim.tv_nsec, past[0].tv_nsec);
        QCOMPARE(statOf(recording).st_mtim.tv_sec, past[1].tv_sec);
        QCOMPARE(statOf(recording).st_mtim.tv_nsec, past[1].tv_nsec);
    }

    // Whatever plain file stands at the backup name is an earlier backup and
    // stays byte for byte, whatever its size or rights; the source counts as
    // backed up. Only what is no backup of its own gives way to a new copy.
    void earlierBackupIsKept_data()
    {
        QTest::addColumn<QString>("atName");
        QTest::addColumn<BackupOutcome>("expected");
        QTest::newRow("earlier backup, shorter") << "short file" << BackupOutcome::KeptExisting;
        QTest::newRow("earlier backup, longer") << "long file" << BackupOutcome::KeptExisting;
        QTest::newRow("earlier backup of zero bytes") << "empty file" << BackupOutcome::KeptExisting;
        QTest::newRow("earlier backup without write permission") << "read-only file" << BackupOutcome::KeptExisting;
        QTest::newRow("link to another file: replaced, its target kept") << "link elsewhere" << BackupOutcome::Copied;
        QTest::newRow("link to nothing: replaced") << "dangling link" << BackupOutcome::Copied;
        QTest::newRow("listed name is a link to the backup name") << "source links here" << BackupOutcome::CannotCreate;
    }
    void earlierBackupIsKept()
    {
        QFETCH(QString, atName);
        QFETCH(BackupOutcome, expected);
        QTemporaryDir dir;
        const QString source = dir.filePath("clip.avi"), backup = backupOf(source);
        const QString other = dir.filePath("other.bin");
        QVERIFY(writeAll(other, "someone else's file"));
        QByteArray earlier;
        if (atName == "short file")
            earlier = "old";
        if (atName == "long file")
            earlier = randomBytes(900 * 1024);
        if (atName == "empty file" || atName == "read-only file")
            earlier = "";
        if (atName == "source links here") {
            // The recording lives under the backup name; the listed name leads to it.
            QVERIFY(writeAll(backup, syntheticAvi("qIVG", "qIVG")));
            QVERIFY(::symlink("clip_bak.avi", native(source).c_str()) == 0);
            earlier = readAll(backup);
        } else {
            QVERIFY(writeAll(source, syntheticAvi("qIVG", "qIVG")));
        }
        if (atName == "short file" || atName == "long file" || atName == "empty file" || atName == "read-only file")
            QVERIFY(writeAll(backup, earlier));
        if (atName == "read-only file")
            QVERIFY(::chmod(native(backup).c_str(), 0444) == 0);
        if (atName == "link elsewhere")
            QVERIFY(::symlink(native(other).c_str(), native(backup).c_str()) == 0);
        if (atName == "dangling link")
            QVERIFY(::symlink("gone.avi", native(backup).c_str()) == 0);
        const QByteArray sourceBytes = readAll(source);
        const QStringList before = listing(dir.path());

        QCOMPARE(backUp(source, backup), expected);

        QCOMPARE(listing(dir.path()), before); // no leftover, nothing new
        QCOMPARE(readAll(source), sourceBytes);
        QCOMPARE(readAll(other), QByteArray("someone else's file"));
        if (expected == BackupOutcome::Copied) {
            QVERIFY(S_ISREG(statOf(backup).st_mode));
            QCOMPARE(readAll(backup), sourceBytes);
        } else {
            QCOMPARE(readAll(backup), earlier);
        }
        if (atName == "source links here")
            QVERIFY(S_ISLNK(statOf(source).st_mode));
    }

    // Three backups of one recording, patched in between: the first backup
    // stays, and no backup of a backup appears.
    void rerunsKeepTheFirstBackup()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("clip.avi");
        QVERIFY(writeAll(source, syntheticAvi("qIVG", "qIVG")));
        const QByteArray first = readAll(source);
        for (int run = 0; run < 3; ++run) {
            QCOMPARE(backUp(source, backupOf(source)), run == 0 ? BackupOutcome::Copied : BackupOutcome::KeptExisting);
            QByteArray changed = readAll(source);
            changed[100] = char(run + 1);
            QVERIFY(writeAll(source, changed));
        }
        QCOMPARE(readAll(backupOf(source)), first);
        QCOMPARE(listing(dir.path()), QStringList({"clip.avi", "clip_bak.avi"}));
    }

    // A recording a recorder still writes is never copied: neither while its
    // writer holds it open, nor when it grows while the copy runs (the copy
    // is discarded, never kept as the first backup). Once the recorder is
    // done, the whole recording is backed up.
    void recordingStillBeingWrittenIsNotCopied_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::newRow("held open for writing") << "open";
        QTest::newRow("appended to during the copy") << "during";
        QTest::newRow("rewritten in place during the copy") << "rewritten";
    }
    void recordingStillBeingWrittenIsNotCopied()
    {
        QFETCH(QString, writer);
        VELMORA_LINUX_ONLY_ROWS("held open", "leases (F_SETLEASE) to see a writer that holds the file open");
        QTemporaryDir dir;
        const QString source = dir.filePath("live.avi");
        QVERIFY(writeAll(source, syntheticAvi("qIVG", "qIVG", 1 << 20)));
        UniqueFd held;
        if (writer == "open") {
            held = UniqueFd(::open(native(source).c_str(), O_WRONLY | O_APPEND));
            QVERIFY(held);
        } else {
            copyhook::set([&, wrote = false](copyhook::Call, int, std::uint64_t) mutable {
                if (std::exchange(wrote, true))
                    return;
                const UniqueFd fd(::open(native(source).c_str(), O_WRONLY | (writer == "during" ? O_APPEND : 0)));
                if (fd)
                    (void)::pwrite(fd.get(), "00dc", 4, writer == "during" ? 0 : 64);
            });
        }
        const BackupOutcome outcome = backUp(source, backupOf(source));
        copyhook::set({});
        QCOMPARE(outcome, BackupOutcome::StillBeingWritten);
        QCOMPARE(backupOutcomeReason(outcome), std::string_view("still being written"));
        QVERIFY(!isBackedUp(outcome));
        QCOMPARE(listing(dir.path()), QStringList({"live.avi"}));

        held.reset();
        QCOMPARE(backUp(source, backupOf(source)), BackupOutcome::Copied);
        QCOMPARE(readAll(backupOf(source)), readAll(source));
    }

    // The stop flag, raised before the copy, after its first chunk, half-way
    // and while the copy is flushed: the copy ends as Cancelled, its hidden
    // file is gone, and an earlier file at the name is untouched.
    void stopLeavesNothingBehind_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("otherVolume");
        QTest::newRow("before the copy") << "before" << false;
        QTest::newRow("after the first chunk") << "first chunk" << false;
        QTest::newRow("half-way") << "half-way" << false;
        QTest::newRow("while flushing") << "flush" << false;
        QTest::newRow("through the buffer, while flushing") << "flush" << true;
        QTest::newRow("link at the name, half-way") << "link half-way" << false;
    }
    void stopLeavesNothingBehind()
    {
        QFETCH(QString, when);
        QFETCH(bool, otherVolume);
        QTemporaryDir dir;
        std::unique_ptr<QTemporaryDir> elsewhere;
        const QString folder = sourceFolder(dir, otherVolume, elsewhere);
        if (folder.isEmpty())
            QSKIP("no second file system at /dev/shm");
        const QString source = folder + "/clip.avi";
        constexpr qsizetype kSize = 24 * 1024 * 1024 + 5; // three chunks
        QVERIFY(writeAll(source, randomBytes(kSize)));
        const QString backup = dir.filePath("clip_bak.avi");
        if (when.startsWith("link"))
            QVERIFY(::symlink("gone.avi", native(backup).c_str()) == 0);
        const QStringList before = listing(dir.path());

        std::atomic<bool> stop{when == "before"};
        int calls = 0;
        copyhook::set([&](copyhook::Call call, int, std::uint64_t bytes) {
            ++calls;
            if (call == copyhook::Call::Flush ? when == "flush"
                                              : (when == "first chunk" || bytes >= std::uint64_t(kSize) / 2))
                stop = true;
        });
        const BackupOutcome outcome = copyForBackup(native(source), native(backup), &stop);
        copyhook::set({});

        QCOMPARE(outcome, BackupOutcome::Cancelled);
        QCOMPARE(listing(dir.path()), before);
        if (when == "before")
            QCOMPARE(calls, 0);
        else
            QVERIFY(calls > 0);
    }

    void unavailableSourceLeavesBackupAlone_data()
    {
        QTest::addColumn<QString>("why");
        QTest::addColumn<QByteArray>("earlierBackup"); // null: none
        QTest::newRow("missing, no earlier backup") << "missing" << QByteArray();
        QTest::newRow("missing, earlier backup kept") << "missing" << QByteArray("earlier backup");
        QTest::newRow("locked exclusively by another process") << "locked" << QByteArray("earlier backup");
        QTest::newRow("a folder, not a file") << "folder" << QByteArray("earlier backup");
    }
    void unavailableSourceLeavesBackupAlone()
    {
        QFETCH(QString, why);
        QFETCH(QByteArray, earlierBackup);
        QTemporaryDir dir;
        const QString source = dir.filePath("clip.avi");
        if (why == "locked")
            QVERIFY(makeMjpegAvi(source));
        if (why == "folder")
            QVERIFY(QDir().mkdir(source));
        const QString backup = backupOf(source);
        if (!earlierBackup.isNull())
            QVERIFY(writeAll(backup, earlierBackup));
        const QStringList before = listing(dir.path());

        std::optional<ForeignLock> lock;
        if (why == "locked") {
            lock.emplace(source, ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }
        QElapsedTimer timer;
        timer.start();
        const BackupOutcome outcome = backUp(source, backup);
        const qint64 took = timer.elapsed();

        QCOMPARE(outcome, BackupOutcome::SourceUnavailable);
        QCOMPARE(listing(dir.path()), before);
        if (!earlierBackup.isNull())
            QCOMPARE(readAll(backup), earlierBackup);
        // Three tries with a pause after each: a lower bound only, since the
        // pauses never end early but may run long on a busy machine.
        if (why != "folder")
            QVERIFY2(took >= 20, qPrintable(QString::number(took) + " ms"));
    }

    void sharedLockOfAnotherProcessDoesNotStopTheCopy()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(source));
        ForeignLock lock(source, ForeignLock::Mode::Shared);
        QVERIFY(lock.held());
        QCOMPARE(backUp(source, backupOf(source)), BackupOutcome::Copied);
        QCOMPARE(readAll(backupOf(source)), readAll(source));
    }

    void backupThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("folder of the backup missing") << "missing folder";
        QTest::newRow("folder part is a file") << "file as folder";
        QTest::newRow("backup name taken by a folder") << "folder at name";
        QTest::newRow("folder without write permission") << "read-only folder";
    }
    void backupThatCannotBeWritten()
    {
        QFETCH(QString, where);
        QTemporaryDir dir;
        // Open to everyone, so that only the mode set below stops an
        // unprivileged copy.
        QVERIFY(::chmod(native(dir.path()).c_str(), 0777) == 0);
        const QString source = dir.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(source));
        QVERIFY(::chmod(native(source).c_str(), 0644) == 0);
        QString backup = backupOf(source);
        if (where == "missing folder")
            backup = dir.filePath("gone/clip_bak.avi");
        if (where == "file as folder") {
            QVERIFY(writeAll(dir.filePath("notes"), "text"));
            backup = dir.filePath("notes/clip_bak.avi");
        }
        if (where == "folder at name") {
            QVERIFY(QDir().mkdir(backup));
            QVERIFY(writeAll(backup + "/inside", "kept"));
        }
        if (where == "read-only folder")
            QVERIFY(::chmod(native(dir.path()).c_str(), 0555) == 0);
        const QStringList before = listing(dir.path());

        const BackupOutcome outcome = where.startsWith("read-only") ? backUpWithoutPrivileges(source, backup)
                                                                    : backUp(source, backup);
        ::chmod(native(dir.path()).c_str(), 0700);

        QCOMPARE(outcome, BackupOutcome::CannotCreate);
        QCOMPARE(listing(dir.path()), before);
        if (where == "folder at name")
            QCOMPARE(readAll(backup + "/inside"), QByteArray("kept"));
    }

    void unprivilegedCopyIntoOpenFolder()
    {
        // The counterpart of the read-only cases: without root the same
        // folder and source do give a backup.
        QTemporaryDir dir;
        QVERIFY(::chmod(native(dir.path()).c_str(), 0777) == 0);
        const QString source = dir.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(source));
        QVERIFY(::chmod(native(source).c_str(), 0644) == 0);
        QCOMPARE(backUpWithoutPrivileges(source, backupOf(source)), BackupOutcome::Copied);
        QCOMPARE(readAll(backupOf(source)), readAll(source));
    }

    void copyFailingPartWayLeavesNothingBehind_data()
    {
        QTest::addColumn<bool>("otherVolume"); // source on another file system
        QTest::newRow("inside the kernel") << false;
        QTest::newRow("through the buffer") << true;
    }
    void copyFailingPartWayLeavesNothingBehind()
    {
        QFETCH(bool, otherVolume);
        QTemporaryDir dir;
        std::unique_ptr<QTemporaryDir> elsewhere;
        const QString folder = sourceFolder(dir, otherVolume, elsewhere);
        if (folder.isEmpty())
            QSKIP("no second file system at /dev/shm");
        const QString source = folder + "/clip.avi";
        // Larger than one buffer, so the failure comes after a first full write.
        QVERIFY(writeAll(source, randomBytes(3 * 1024 * 1024)));
        const QString backup = dir.filePath("clip_bak.avi");
        const QStringList before = listing(dir.path());

        BackupOutcome outcome;
        {
            // Like a volume that fills up half-way through.
            FileSizeLimit limit(1536 * 1024);
            QVERIFY(limit.ok());
            outcome = backUp(source, backup);
        }

        QCOMPARE(outcome, BackupOutcome::CopyFailed);
        QCOMPARE(listing(dir.path()), before);
    }

    // While its bytes go in, the hidden file is held under our exclusive
    // lock: another run (another open file) cannot take it, so it is known
    // for a file in work and not for a leftover.
    void hiddenFileIsLockedWhileWritten()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("clip.avi");
        QVERIFY(writeAll(source, randomBytes(20 * 1024 * 1024 + 5)));
        int tries = 0;
        int refused = 0;
        QStringList partNames;
        copyhook::set([&](copyhook::Call, int fd, std::uint64_t) {
            char link[64];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const QString part = QFile::symLinkTarget(QString::fromLatin1(link));
            partNames << QFileInfo(part).fileName();
            const int other = ::open(native(part).c_str(), O_RDONLY);
            ++tries;
            if (other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
                ++refused;
            if (other >= 0)
                ::close(other);
        });
        const BackupOutcome outcome = backUp(source, backupOf(source));
        copyhook::set({});
        QCOMPARE(outcome, BackupOutcome::Copied);
        QVERIFY(tries > 0);
        QCOMPARE(refused, tries);
        for (const QString &name : partNames)
            QVERIFY2(isBackupPartName(native(name)), qPrintable(name));
    }

    // A look for the leftovers of killed runs can come at any moment of a
    // backup: from another run, or from a scan of this run entering the
    // folder a second time. The copy in work is never taken for a leftover,
    // and the backup is made.
    void lookForLeftoversDuringACopy_data()
    {
        QTest::addColumn<copyhook::Call>("when");
        QTest::newRow("as the hidden file is locked") << copyhook::Call::Lock;
        QTest::newRow("before the flush") << copyhook::Call::Flush;
        QTest::newRow("between the close and the rename") << copyhook::Call::Rename;
    }

    void lookForLeftoversDuringACopy()
    {
        QFETCH(copyhook::Call, when);
        QTemporaryDir dir;
        const QString source = dir.filePath("clip.avi");
        QVERIFY(writeAll(source, randomBytes(3 * 1024 * 1024 + 7)));
        const QString backup = backupOf(source);
        int looks = 0;
        QStringList found;
        copyhook::set(
            [&](copyhook::Call, int, std::uint64_t) {
                ++looks;
                for (const Leftover &l : recoverFolderLeftovers(native(dir.path())))
                    found << QString::fromStdString(leftoverLine(l));
            },
            {when});
        const BackupOutcome outcome = backUp(source, backup);
        copyhook::set({});
        QVERIFY(looks > 0);
        QCOMPARE(found, QStringList());
        QCOMPARE(outcome, BackupOutcome::Copied);
        QCOMPARE(readAll(backup), readAll(source));
        QCOMPARE(listing(dir.path()), QStringList({"clip.avi", "clip_bak.avi"}));
    }

    // A look for leftovers that opens a backup's hidden file just before
    // its writer finishes (the final name given, then the lock let go) gets
    // the lock of a file that is no longer there: nothing was left, and
    // nothing is said (no "Could not remove ..." for a backup that was made).
    void lookJustAsTheWriterFinishes()
    {
        QTemporaryDir dir;
        const QString part = dir.filePath(".clip_bak.avi.0123456789ab.part"), made = dir.filePath("clip_bak.avi");
        QVERIFY(writeAll(dir.filePath("clip.avi"), randomBytes(4096)));
        const QByteArray bytes = randomBytes(4096);
        QVERIFY(writeAll(part, bytes));
        int writer = ::open(native(part).c_str(), O_RDONLY | O_CLOEXEC);
        QVERIFY(writer >= 0);
        QCOMPARE(::flock(writer, LOCK_EX | LOCK_NB), 0);
        int finished = 0;
        copyhook::set(
            [&](copyhook::Call, int, std::uint64_t) {
                if (writer < 0)
                    return;
                finished += ::rename(native(part).c_str(), native(made).c_str()) == 0 ? 1 : 0;
                ::close(std::exchange(writer, -1));
            },
            {copyhook::Call::Lock});
        QStringList found;
        for (const Leftover &l : recoverFolderLeftovers(native(dir.path())))
            found << QString::fromStdString(leftoverLine(l));
        copyhook::set({});
        QCOMPARE(finished, 1);
        QCOMPARE(found, QStringList());
        QCOMPARE(readAll(made), bytes);
        QCOMPARE(listing(dir.path()), QStringList({"clip.avi", "clip_bak.avi"}));
    }

    // Something that takes the new hidden file away before its writer has
    // locked it (a look for leftovers without the care above, another
    // program): the writer waits for it and goes on under a new name.
    void hiddenFileTakenAwayBeforeItsLock()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("clip.avi");
        QVERIFY(writeAll(source, randomBytes(2 * 1024 * 1024 + 3)));
        QStringList parts;
        std::thread remover;
        copyhook::set(
            [&](copyhook::Call, int fd, std::uint64_t) {
                char link[64];
                std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
                const QString part = QFile::symLinkTarget(QString::fromLatin1(link));
                if (!parts.isEmpty()) { // the writer's tries, and the new name's
                    if (!parts.contains(QFileInfo(part).fileName()))
                        parts << QFileInfo(part).fileName();
                    return;
                }
                parts << QFileInfo(part).fileName();
                const int other = ::open(native(part).c_str(), O_RDONLY | O_CLOEXEC);
                if (other < 0 || ::flock(other, LOCK_EX | LOCK_NB) != 0)
                    return;
                remover = std::thread([other, path = native(part)] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    ::unlink(path.c_str());
                    ::close(other);
                });
            },
            {copyhook::Call::Lock});
        const BackupOutcome outcome = backUp(source, backupOf(source));
        copyhook::set({});
        if (remover.joinable())
            remover.join();
        QCOMPARE(parts.size(), 2);
        QVERIFY(parts[0] != parts[1]);
        QCOMPARE(outcome, BackupOutcome::Copied);
        QCOMPARE(readAll(backupOf(source)), readAll(source));
        QCOMPARE(listing(dir.path()), QStringList({"clip.avi", "clip_bak.avi"}));
    }

    void partNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("part");
        QTest::newRow("a backup's hidden file") << QByteArray(".clip_bak.avi.0123456789ab.part") << true;
        QTest::newRow("no extension") << QByteArray(".clip_bak.a1b2c3d4e5f6.part") << true;
        QTest::newRow("not hidden") << QByteArray("clip_bak.avi.0123456789ab.part") << false;
        QTest::newRow("token too short") << QByteArray(".clip_bak.avi.0123456789a.part") << false;
        QTest::newRow("upper-case token") << QByteArray(".clip_bak.avi.0123456789AB.part") << false;
        QTest::newRow("no dot before the token") << QByteArray(".clip_bak.avi0123456789ab.part") << false;
        QTest::newRow("other tail") << QByteArray(".clip_bak.avi.0123456789ab.tmp") << false;
        QTest::newRow("nothing before the token") << QByteArray("..0123456789ab.part") << false;
    }
    void partNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, part);
        QCOMPARE(isBackupPartName(name.toStdString()), part);
    }

    void backupNameLinkedToSource_data()
    {
        QTest::addColumn<bool>("symbolic");
        QTest::newRow("hard link") << false;
        QTest::newRow("symbolic link") << true;
    }
    void backupNameLinkedToSource()
    {
        // Writing into the backup name in place would empty the source
        // itself; the copy must replace the link, not write through it.
        QFETCH(bool, symbolic);
        QTemporaryDir dir;
        const QString source = dir.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(source));
        const QByteArray bytes = readAll(source);
        const QString backup = backupOf(source);
        if (symbolic)
            QVERIFY(::symlink(native(source).c_str(), native(backup).c_str()) == 0);
        else
            QVERIFY(::link(native(source).c_str(), native(backup).c_str()) == 0);

        QCOMPARE(backUp(source, backup), BackupOutcome::Copied);

        QCOMPARE(readAll(source), bytes);
        QCOMPARE(readAll(backup), bytes);
        const struct stat st = statOf(backup);
        QVERIFY(S_ISREG(st.st_mode));
        QVERIFY(st.st_ino != statOf(source).st_ino);
    }
};

QTEST_GUILESS_MAIN(TestBackup)
#include "test_backup.moc"
