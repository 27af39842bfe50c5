// SPDX-License-Identifier: GPL-3.0-or-later
#include "avi/patch.h"

#include "system/fileio.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

// Large recordings are the rule: every offset is 64 bits wide, whatever the
// target's default.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Whether the path still names the file opened (`opened`: its fstat): a
// recorder that finishes into a new file and renames it over the old one
// leaves us holding a file nobody will see again.
bool pathStillNames(const std::string &path, const struct stat &opened)
{
    struct stat named {};
    return ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

namespace detail {

PatchOutcome patchFile(const std::string &path, const FourCC &current, const FourCC &replacement,
                       const std::function<void()> &meanwhile)
{
    // Non-blocking, so that a named pipe at the path cannot hold the run up
    // in open() or read(); only regular files are patched, and for them the
    // flag changes nothing, so it stays (two system calls fewer a file).
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return PatchOutcome::CouldNotOpen;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return PatchOutcome::CouldNotOpen;
    // Never wait for a lock someone else holds: a recorder or a player that
    // has the file open exclusively is reported, not blocked on.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return PatchOutcome::CouldNotOpen;

    std::array<unsigned char, kHeaderWindowSize> window;
    const ssize_t n = readAt(fd.get(), window.data(), window.size(), 0);
    if (n < 0)
        return PatchOutcome::CouldNotRead;
    if (n == 0)
        return PatchOutcome::Empty;
    const std::optional<std::size_t> at =
        findCodeAfterTag(std::span<const unsigned char>(window.data(), static_cast<std::size_t>(n)), current);
    if (!at)
        return PatchOutcome::NotFound;
    const off_t offset = static_cast<off_t>(*at);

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
    if (again < 0)
        return PatchOutcome::CouldNotRead;
    if (static_cast<std::size_t>(again) < there.size() || there != current)
        return PatchOutcome::ChangedByOther;

    // A write that stops part-way (disk full, a file-size limit) may have put
    // some of the new code into the file; exactly those bytes are put back,
    // so a file reported as not written holds what it held before.
    const std::size_t written = writeAt(fd.get(), replacement.data(), replacement.size(), offset);
    if (written < replacement.size()) {
        if (written > 0 && writeAt(fd.get(), current.data(), written, offset) < written)
            return PatchOutcome::WriteNotUndone;
        return PatchOutcome::CouldNotWrite;
    }
    if (!fd.close())
        return PatchOutcome::CouldNotWrite;
    return PatchOutcome::Patched;
}

} // namespace detail

PatchOutcome patchFile(const std::string &path, const FourCC &current, const FourCC &replacement)
{
    return detail::patchFile(path, current, replacement, {});
}

} // namespace velmora
