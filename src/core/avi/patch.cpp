// SPDX-License-Identifier: GPL-3.0-or-later
#include "avi/patch.h"

#include "system/pathparts.h"

#include "system/fileio.h"
#include "system/uniquefd.h"
#include "system/writeback.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <optional>

namespace velmora {

namespace {

std::atomic<bool> g_flush{true};

// Large recordings are the rule: every offset is 64 bits wide, whatever the
// target's default.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Whether the path still names the file opened (`opened`: its fstat): a
// recorder that finishes into a new file and renames it over the old one
// leaves us holding a file nobody will see again.
bool pathStillNames(const std::string &path, const struct stat &opened)
{
    struct stat named {};
    return ::stat(path.c_str(), &named) == 0 && sameFile(opened, named);
}

} // namespace

namespace {

// The patch up to its first write: the file opened for reading and writing
// under our exclusive lock, its header window read and searched. The dry
// run stops here, so it meets every refusal the patch would meet.
struct Opened {
    UniqueFd fd;
    struct stat st {};
    std::optional<PatchOutcome> outcome; // set: the patch ends with it
    std::size_t offset = 0;
    int error = 0;
};

Opened openAndFind(const std::string &path, const FourCC &current, bool looking = false,
                   const FileLook *look = nullptr)
{
    Opened o;
    // Non-blocking, so that a named pipe at the path cannot hold the run up
    // in open() or read(); only regular files are patched, and for them the
    // flag changes nothing, so it stays (two system calls fewer a file).
    const auto ending = [&](PatchOutcome outcome, int error = 0) {
        o.outcome = outcome;
        o.error = error;
        return std::move(o);
    };
    // A look on behalf of a dry run leaves even the access time as it was.
    constexpr int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    o.fd = UniqueFd(looking ? openWithoutTouching(path, flags) : ::open(path.c_str(), flags));
    if (!o.fd)
        return ending(PatchOutcome::CouldNotOpen, errno);
    if (::fstat(o.fd.get(), &o.st) != 0)
        return ending(PatchOutcome::CouldNotOpen, errno);
    if (!S_ISREG(o.st.st_mode))
        return ending(PatchOutcome::CouldNotOpen, S_ISDIR(o.st.st_mode) ? EISDIR : kNotRegularFile);
    if (look && look->opened && !look->opened(o.fd.get(), o.st, true))
        return ending(PatchOutcome::Declined);
    // Never wait for a lock someone else holds: a recorder or a player that
    // has the file open exclusively is reported, not blocked on.
    if (!lockWithoutWaiting(o.fd.get(), LOCK_EX))
        return ending(PatchOutcome::CouldNotOpen, errno);

    std::array<unsigned char, kHeaderWindowSize> window;
    const ssize_t n = readAt(o.fd.get(), window.data(), window.size(), 0);
    if (n < 0)
        return ending(PatchOutcome::CouldNotRead, errno);
    if (n == 0)
        return ending(PatchOutcome::Empty);
    if (otherRiffForm(std::span<const unsigned char>(window.data(), std::size_t(n))))
        return ending(PatchOutcome::NotAvi);
    const std::optional<std::size_t> at =
        findCodeAfterTag(std::span<const unsigned char>(window.data(), static_cast<std::size_t>(n)), current);
    if (!at)
        return ending(PatchOutcome::NotFound);
    o.offset = *at;
    return o;
}

} // namespace

bool otherRiffForm(std::span<const unsigned char> head)
{
    // Such a file holds no code of ours, whatever bytes follow its tag.
    if (head.size() < 4)
        return false;
    if (std::memcmp(head.data(), "RIFX", 4) == 0)
        return true;
    return std::memcmp(head.data(), "RIFF", 4) == 0 && (head.size() < 12 || std::memcmp(head.data() + 8, "AVI ", 4) != 0);
}

PatchPlan planPatch(const std::string &path, const FourCC &current)
{
    const Opened o = openAndFind(path, current, true);
    if (o.outcome)
        return {*o.outcome, std::nullopt, o.error};
    return {PatchOutcome::Patched, o.offset};
}

namespace detail {

void setPatchFlush(bool on) { g_flush = on; }

PatchOutcome patchFile(const std::string &path, const FourCC &current, const FourCC &replacement,
                       const std::function<void()> &meanwhile, std::optional<std::size_t> *where,
                       const FileLook *look, int *error)
{
    int ignored = 0;
    int &failure = error ? *error : ignored;
    Opened o = openAndFind(path, current, false, look);
    if (o.outcome) {
        failure = o.error;
        return *o.outcome;
    }
    if (where)
        *where = o.offset;
    const UniqueFd &fd = o.fd;
    const struct stat &st = o.st;
    const off_t offset = static_cast<off_t>(o.offset);

    if (meanwhile)
        meanwhile();

    // The advisory lock binds only programs that ask for it, and none across
    // a network share. So the four bytes are read again right before they
    // are written: the file must still be the one at the path, still long
    // enough, and still hold the current code there. Everything else in the
    // header belongs to whoever last wrote it and is never written back.
    if (!pathStillNames(path, st))
        return PatchOutcome::ChangedByOther;
    FourCC there{};
    const ssize_t again = readAt(fd.get(), there.data(), there.size(), offset);
    if (again < 0) {
        failure = errno;
        return PatchOutcome::CouldNotRead;
    }
    if (static_cast<std::size_t>(again) < there.size() || there != current)
        return PatchOutcome::ChangedByOther;

    // Asked before the write: a write over a block not yet on the disk
    // makes that block's metadata part of the patch.
    const bool flush = g_flush.load(std::memory_order_relaxed);
    const bool later = flush && canHoldWrite(fd.get(), st, offset, replacement.size());

    // A write that stops part-way (disk full, a file-size limit) may have put
    // some of the new code into the file; exactly those bytes are put back,
    // so a file reported as not written holds what it held before.
    errno = 0;
    const std::size_t written = writeAt(fd.get(), replacement.data(), replacement.size(), offset);
    if (written < replacement.size()) {
        failure = errno != 0 ? errno : ENOSPC;
        if (written > 0 && writeAt(fd.get(), current.data(), written, offset) < written)
            return PatchOutcome::WriteNotUndone;
        return PatchOutcome::CouldNotWrite;
    }
    if (look && look->written) {
        struct stat left {};
        if (::fstat(fd.get(), &left) == 0)
            look->written(left);
    }
    // What the run reports as patched is on the disk by then: this file's
    // data alone, so other programs' writes are not forced out with it;
    // within a stretch (WriteStretch) its page is on its way, and the
    // stretch waits for it and flushes the drive before any of it is told.
    // Our lock is let go first: the stretch holds the file open, and the
    // handler's patch or the next run takes a lock of its own.
    if (later && ::flock(fd.get(), LOCK_UN) == 0 && holdWrite(o.fd, st, offset, replacement.size(), HeldWrite::Code))
        return PatchOutcome::Patched;
    if (flush && ::fdatasync(fd.get()) != 0 && errno != EINVAL) {
        failure = errno;
        return PatchOutcome::NotFlushed;
    }
    if (!o.fd.close()) {
        failure = errno;
        return PatchOutcome::CouldNotWrite;
    }
    return PatchOutcome::Patched;
}

} // namespace detail

PatchOutcome patchFile(const std::string &path, const FourCC &current, const FourCC &replacement)
{
    return detail::patchFile(path, current, replacement, {});
}

} // namespace velmora
