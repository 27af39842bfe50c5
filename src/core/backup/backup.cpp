// SPDX-License-Identifier: GPL-3.0-or-later
#include "backup/backup.h"

#include "system/names.h"
#include "recovery/workrecord.h"
#include "system/filemarks.h"
#include "system/flush.h"
#include "system/writeactivity.h"
#include "system/copies.h"
#include "system/random.h"
#include "system/renames.h"
#include "system/stamps.h"

#include "intake/filenames.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace velmora {

std::string backupName(std::string_view path)
{
    return suffixedName(path, kBackupSuffix);
}

namespace {

// Opens the source for reading under a shared lock; a recorder or player that
// holds it exclusively is never waited for, only tried again after a pause.
UniqueFd openLockedSource(const std::string &path, int &error)
{
    for (int attempt = 0; attempt < kBackupOpenAttempts; ++attempt) {
        // O_NONBLOCK keeps a FIFO under a listed name from hanging the open.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
            return fd;
        error = errno;
        fd.reset();
        std::this_thread::sleep_for(kBackupRetryPause);
    }
    return {};
}

// What stands at the backup name, judged without following a link there.
enum class AtDestination {
    Nothing,       // free: the copy takes the name only if it is still free
    EarlierBackup, // a plain file of its own: kept, never replaced
    NoBackup,      // a symbolic link, or another name of the source itself:
                   // replaced by the copy (the link's target is not touched)
    Blocked,       // a folder or a special file, the source reached through a
                   // link to the backup name, or a name that cannot be examined
};

AtDestination lookAt(const std::string &source, const std::string &destination, const struct stat &src)
{
    struct stat st {};
    if (::lstat(destination.c_str(), &st) != 0)
        return errno == ENOENT ? AtDestination::Nothing : AtDestination::Blocked;
    if (S_ISLNK(st.st_mode))
        return AtDestination::NoBackup;
    if (!S_ISREG(st.st_mode))
        return AtDestination::Blocked;
    if (st.st_dev != src.st_dev || st.st_ino != src.st_ino)
        return AtDestination::EarlierBackup;
    // The backup name holds the source's own bytes. A second hard link gives
    // way to a real copy; but when the listed name is only a link to the
    // backup name, the recording itself lives there and stays.
    struct stat listed {};
    if (::lstat(source.c_str(), &listed) != 0 || S_ISLNK(listed.st_mode))
        return AtDestination::Blocked;
    return AtDestination::NoBackup;
}

// Gives `from` the name `to` only while nothing stands there: an earlier
// backup that appeared during the copy is kept too. 0, or the errno.
int renameOrError(const std::string &from, const std::string &to)
{
    return velmora::renameNoReplace(from, to) ? 0 : errno;
}

std::uint64_t randomToken()
{
    std::uint64_t token = 0;
    if (systemRandom(&token, sizeof token))
        return token;
    // Without entropy the clock, the process and a counter still keep
    // concurrent writers apart; O_EXCL settles any clash.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec)
           ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
}

} // namespace

// ".clip_bak.avi.1a2b3c4d5e6f.part" beside "clip_bak.avi": hidden, and not
// an AVI name, so a folder scan running meanwhile does not pick it up.
std::string pendingNameBeside(const std::string &destination, std::uint64_t token)
{
    const std::size_t slash = destination.rfind('/');
    const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    std::string_view base = std::string_view(destination).substr(baseStart);
    // Room for the dot and the tail within the 255-byte name limit; the cut
    // falls on a UTF-8 character boundary.
    constexpr std::size_t kMaxBase = 200;
    if (base.size() > kMaxBase) {
        std::size_t cut = kMaxBase;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
            --cut;
        base = base.substr(0, cut);
    }
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%012llx.part",
                  static_cast<unsigned long long>(token & 0xFFFFFFFFFFFFull));
    std::string name = destination.substr(0, baseStart);
    name += '.';
    name += base;
    name += tail;
    return name;
}

namespace {

// A file that is removed again unless it was handed over to its final name.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile()
    {
        // Removed while still held, so that nobody takes it for a leftover
        // in between.
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_fd.reset();
        m_lock.reset();
    }

    // Made with the source's permission bits from the first moment, so the
    // kernel applies the umask and any default ACL of the folder to them, as
    // it does for cp: the copy is never more readable than the source, even
    // while it is being written. The creating open gives a writable
    // descriptor whatever the bits say.
    bool createBeside(const std::string &destination, mode_t permissions)
    {
        (void)thisRun(); // ready before the file exists: the mark follows its making at once
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string path = pendingNameBeside(destination, randomToken());
            const int fd =
                ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, permissions);
            if (fd >= 0) {
                m_fd = UniqueFd(fd);
                m_path = std::move(path);
                switch (takeLock()) {
                case Lock::Held:
                    if (markAsOurs(m_fd.get(), m_path, m_record))
                        return true;
                    // Unmarked, no later run could tell it for ours.
                    ::unlink(m_path.c_str());
                    m_path.clear();
                    m_fd.reset();
                    m_lock.reset();
                    return false;
                case Lock::TakenAway: // removed by a look for leftovers: the name is no longer ours
                    m_path.clear();
                    break;
                case Lock::NotGiven: ::unlink(m_path.c_str()); m_path.clear(); break;
                }
                m_fd.reset();
                m_lock.reset();
                continue;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    [[nodiscard]] int fd() const { return m_fd.get(); }

    // The source's times, as cp -p keeps them; set after the last byte, which
    // would move them again.
    void takeTimes(const struct stat &source)
    {
        const timespec times[2] = {accessedTime(source), modifiedTime(source)};
        (void)::futimens(m_fd.get(), times);
    }

    // Flushes and closes; only a file whose every byte reached the volume is
    // fit to take the place of an earlier backup.
    // The lock stays on until the file has its name (see takeLock).
    bool finish()
    {
        if (!flushToDrive(m_fd.get()))
            return false;
        return m_fd.close();
    }

    // Takes the name only while it is free; the error of the attempt, or 0.
    int renameToFreeName(const std::string &destination)
    {
        const int error = renameOrError(m_path, destination);
        if (error == 0)
            named();
        return error;
    }

    // Takes the place of what stands at the name (a link, not a backup).
    bool renameOver(const std::string &destination)
    {
        if (::rename(m_path.c_str(), destination.c_str()) != 0)
            return false;
        named();
        return true;
    }

private:
    // A finished backup is no work in progress: its mark and record go.
    void named()
    {
        m_path.clear();
        if (m_lock)
            (void)removeFileMark(m_lock.get(), std::string(kRunMarkName));
        m_record.remove();
    }

    enum class Lock { Held, TakenAway, NotGiven };

    // Ours while it is written: a run that finds such a file without this
    // lock removes it as the leftover of a killed run. The lock is held
    // through a second descriptor of its own, so that it lasts past the
    // checked close in finish() until the file has its final name.
    //
    // Such a look (in another run, or in a scan of this one entering the
    // folder again) passes over a file as young and empty as this one, but
    // it may hold it for a moment to find that out; it is waited for, and a
    // file it took away all the same is given up.
    Lock takeLock()
    {
        constexpr int kAttempts = 2000;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) == 0) {
                struct stat st {};
                if (::fstat(m_fd.get(), &st) != 0 || st.st_nlink == 0)
                    return Lock::TakenAway;
                m_lock = UniqueFd(::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0));
                // Without a second descriptor the lock ends with the close,
                // a moment before the rename; that is all that is lost.
                return Lock::Held;
            }
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return Lock::Held; // a file system without locks: nothing to guard against
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Lock::NotGiven;
    }

    std::string m_path;
    UniqueFd m_fd;
    UniqueFd m_lock;
    JournalWriter m_record; // where the file system keeps no mark
};

bool writeFully(int fd, const unsigned char *bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (put == 0)
            return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

enum class CopyEnd { Done, Failed, Stopped };

bool stopRequested(const std::atomic<bool> *stop) { return stop && stop->load(std::memory_order_relaxed); }

// How far a copy has got, for its progress callback.
struct CopyCount {
    const CopyProgress &progress;
    std::uint64_t total;
    std::uint64_t copied = 0;

    void add(std::uint64_t bytes)
    {
        copied += bytes;
        if (progress)
            progress(copied, total);
    }
};

// Plain copy from the current offsets to the end of the source through one
// fixed buffer.
CopyEnd copyThroughBuffer(int in, int out, const std::atomic<bool> *stop, CopyCount &count)
{
    constexpr std::size_t kBufferSize = std::size_t{1} << 20;
    // new[] without a value leaves the bytes unset, as the read fills them
    // (make_unique_for_overwrite says the same, but libc++ 14 lacks it).
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
    for (;;) {
        if (stopRequested(stop))
            return CopyEnd::Stopped;
        const ssize_t got = ::read(in, buffer.get(), kBufferSize);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return CopyEnd::Failed;
        }
        if (got == 0)
            return CopyEnd::Done;
        if (!writeFully(out, buffer.get(), static_cast<std::size_t>(got)))
            return CopyEnd::Failed;
        count.add(static_cast<std::uint64_t>(got));
    }
}

// Copies inside the kernel where the file system allows it (no round trip
// through user memory, and shared blocks where the file system offers them),
// otherwise through a buffer. Both advance the same file offsets, so the
// buffer can take over wherever the kernel copy stops. Chunks of 8 MiB keep
// the answer to a stop request within a few hundredths of a second on a
// local disk; the calls cost nothing measurable against the bytes.
CopyEnd copyAll(int in, int out, const std::atomic<bool> *stop, CopyCount &count)
{
    constexpr std::size_t kKernelChunk = std::size_t{8} << 20;
    for (;;) {
        if (stopRequested(stop))
            return CopyEnd::Stopped;
        const ssize_t copied = copyInKernel(in, out, kKernelChunk);
        if (copied > 0) {
            count.add(static_cast<std::uint64_t>(copied));
            continue;
        }
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return CopyEnd::Failed; // ENOSPC, EFBIG, EIO: the copy stops short
        }
        // A zero result is the end of an ordinary file, but some file
        // systems give it when they cannot copy at all; the buffer loop
        // tells the two apart by reading on.
        return copyThroughBuffer(in, out, stop, count);
    }
}

} // namespace

int copyFileBytes(int in, int out, const std::atomic<bool> *stop)
{
    errno = 0;
    const CopyProgress untold;
    CopyCount count{untold, 0};
    switch (copyAll(in, out, stop, count)) {
    case CopyEnd::Done: return 0;
    case CopyEnd::Stopped: return EINTR;
    case CopyEnd::Failed: break;
    }
    return errno != 0 ? errno : EIO;
}

bool isBackupPartName(std::string_view name)
{
    constexpr std::string_view kTail = ".part";
    constexpr std::size_t kToken = 12;
    if (name.size() < 2 + 1 + kToken + kTail.size() || name.front() != '.' || !name.ends_with(kTail))
        return false;
    const std::string_view token = name.substr(name.size() - kTail.size() - kToken, kToken);
    if (name[name.size() - kTail.size() - kToken - 1] != '.')
        return false;
    for (const char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string_view backupOutcomeReason(BackupOutcome outcome)
{
    switch (outcome) {
    case BackupOutcome::Copied: return {};
    case BackupOutcome::KeptExisting: return "an earlier backup was kept";
    case BackupOutcome::SourceUnavailable: return "cannot read it, or another program has it locked";
    case BackupOutcome::CannotCreate: return "cannot create the backup file";
    case BackupOutcome::CopyFailed: return "the copy stopped short";
    case BackupOutcome::Cancelled: return "interrupted";
    case BackupOutcome::StillBeingWritten: return "still being written";
    case BackupOutcome::CopiedNotFlushed: return "the backup could not be flushed to disk";
    }
    return {};
}

std::string backupCauseLine(BackupOutcome outcome, int count)
{
    if (outcome == BackupOutcome::Copied)
        return {};
    if (outcome == BackupOutcome::CopiedNotFlushed)
        return std::to_string(count) + " file(s) were backed up, but " + std::string(backupOutcomeReason(outcome)) + ".";
    const char *what = outcome == BackupOutcome::KeptExisting ? "already had a backup" : "could not be backed up";
    return std::to_string(count) + " file(s) " + what + ": " + std::string(backupOutcomeReason(outcome)) + ".";
}

namespace {

// What a backup of `source` meets before a byte is copied: the source
// opened and locked (in `in`), and what stands at the backup name. Both the
// copy and the dry run ask this; the dry run adds only what the copy finds
// out by trying (whether the folder takes a new file).
struct Examined {
    std::optional<BackupOutcome> outcome; // set: no copy is made
    int error = 0;
    AtDestination at = AtDestination::Nothing;
    struct stat source {};
};

Examined examine(const std::string &source, const std::string &destination, UniqueFd &in)
{
    Examined e;
    in = openLockedSource(source, e.error);
    if (!in || ::fstat(in.get(), &e.source) != 0 || !S_ISREG(e.source.st_mode)) {
        if (in)
            e.error = S_ISDIR(e.source.st_mode) ? EISDIR : -1;
        e.outcome = BackupOutcome::SourceUnavailable;
        return e;
    }
    // A recording a recorder still writes is not copied: the copy would be
    // a stub kept as its first backup.
    if (openWriters(in.get()) == Writers::Some) {
        e.outcome = BackupOutcome::StillBeingWritten;
        return e;
    }
    e.at = lookAt(source, destination, e.source);
    if (e.at == AtDestination::EarlierBackup) {
        e.outcome = BackupOutcome::KeptExisting;
    } else if (e.at == AtDestination::Blocked) {
        e.error = EEXIST;
        e.outcome = BackupOutcome::CannotCreate;
    } else if (!nameFitsFolder(destination)) {
        e.error = ENAMETOOLONG;
        e.outcome = BackupOutcome::CannotCreate;
    }
    return e;
}

} // namespace

BackupPlan planBackup(const std::string &source, const std::string &destination)
{
    UniqueFd in;
    const Examined e = examine(source, destination, in);
    if (e.outcome)
        return {*e.outcome, false, e.error};
    if (!mayCreateIn(destination))
        return {BackupOutcome::CannotCreate, false, errno};
    return {BackupOutcome::Copied, e.at == AtDestination::NoBackup};
}

BackupOutcome copyForBackup(const std::string &source, const std::string &destination,
                            const std::atomic<bool> *stop, int *error, const CopyProgress &progress)
{
    int ignored = 0;
    int &failure = error ? *error : ignored;
    failure = 0;
    if (stopRequested(stop))
        return BackupOutcome::Cancelled;
    UniqueFd in;
    const Examined e = examine(source, destination, in);
    if (e.outcome) {
        failure = e.error;
        return *e.outcome;
    }
    const AtDestination at = e.at;
    const struct stat &st = e.source;

    PendingFile pending;
    if (!pending.createBeside(destination, st.st_mode & ACCESSPERMS)) {
        failure = errno;
        return BackupOutcome::CannotCreate;
    }
    CopyCount count{progress, static_cast<std::uint64_t>(st.st_size)};
    if (progress)
        progress(0, count.total);
    errno = 0;
    switch (copyAll(in.get(), pending.fd(), stop, count)) {
    case CopyEnd::Done: break;
    case CopyEnd::Failed: failure = errno != 0 ? errno : EIO; return BackupOutcome::CopyFailed;
    case CopyEnd::Stopped: return BackupOutcome::Cancelled;
    }
    // Whatever moved meanwhile was still being written: the copy is no
    // backup of the finished recording.
    const std::optional<FileStamp> after = stampOf(in.get());
    if (!after || *after != stampOf(st) || openWriters(in.get()) == Writers::Some)
        return BackupOutcome::StillBeingWritten;
    pending.takeTimes(st);
    if (!pending.finish()) {
        failure = errno;
        return BackupOutcome::CopyFailed;
    }
    // The flush of a large copy can take a while; a stop asked for meanwhile
    // still leaves nothing behind.
    if (stopRequested(stop))
        return BackupOutcome::Cancelled;
    BackupOutcome outcome = BackupOutcome::Copied;
    if (at == AtDestination::NoBackup) {
        if (!pending.renameOver(destination)) {
            failure = errno;
            outcome = BackupOutcome::CannotCreate;
        }
    } else if (const int renameError = pending.renameToFreeName(destination); renameError != 0) {
        // Another run made a backup while this one copied: the first one stays.
        outcome = renameError == EEXIST ? BackupOutcome::KeptExisting : BackupOutcome::CannotCreate;
        if (outcome == BackupOutcome::CannotCreate)
            failure = renameError;
    }
    // The copy is whole at its name; a folder that would not flush is said,
    // never taken for a failed copy.
    if (outcome == BackupOutcome::Copied && !syncFolderOf(destination)) {
        failure = errno;
        return BackupOutcome::CopiedNotFlushed;
    }
    return outcome;
}

} // namespace velmora
