// SPDX-License-Identifier: GPL-3.0-or-later
#include "backup/backup.h"

#include "system/names.h"
#include "work/workfile.h"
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

bool isBackupPartName(std::string_view name) { return workFileKind(name) == WorkKind::BackupCopy; }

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
    // A name the file system cannot hold is refused before anything else.
    if (!nameFits(destination) || !nameFitsFolder(destination)) {
        e.error = ENAMETOOLONG;
        e.outcome = BackupOutcome::CannotCreate;
        return e;
    }
    e.at = lookAt(source, destination, e.source);
    if (e.at == AtDestination::EarlierBackup) {
        e.outcome = BackupOutcome::KeptExisting;
    } else if (e.at == AtDestination::Blocked) {
        e.error = EEXIST;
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

    // Made with the source's permission bits from the first moment, so the
    // kernel applies the umask and any default ACL of the folder to them, as
    // it does for cp: the copy is never more readable than the source, even
    // while it is being written.
    WorkFile pending;
    if (const int made = pending.create(destination, WorkKind::BackupCopy, st.st_mode & ACCESSPERMS); made != 0) {
        failure = made;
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
    // The source's times, as cp -p keeps them; set after the last byte, which
    // would move them again.
    const timespec times[2] = {accessedTime(st), modifiedTime(st)};
    (void)::futimens(pending.fd(), times);
    // Only a file whose every byte reached the volume is fit to take the
    // place of an earlier backup.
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
        if (const int renameError = pending.handOver(destination, true); renameError != 0) {
            failure = renameError;
            outcome = BackupOutcome::CannotCreate;
        }
    } else if (const int renameError = pending.handOver(destination); renameError != 0) {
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
