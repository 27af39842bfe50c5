// SPDX-License-Identifier: GPL-3.0-or-later
#include "fourcc.h"

#include "uniquefd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

FourCC fourccFromText(std::string_view text)
{
    FourCC code{0, 0, 0, 0};
    for (std::size_t j = 0; j < code.size() && j < text.size(); ++j)
        code[j] = static_cast<unsigned char>(text[j]);
    return code;
}

std::optional<std::size_t> findCodeAfterTag(std::span<const unsigned char> window, const FourCC &code)
{
    if (window.size() < 4)
        return std::nullopt;
    bool tagFound = false;
    const std::size_t last = window.size() - 4;
    for (std::size_t k = 0; k <= last; ++k) {
        const unsigned char *at = window.data() + k;
        if (!tagFound && std::memcmp(at, kStrfTag.data(), 4) == 0)
            tagFound = true;
        if (tagFound && std::memcmp(at, code.data(), 4) == 0)
            return k;
    }
    return std::nullopt;
}

namespace {

// Reads until `size` bytes are in or the file ends; -1 on a read error.
ssize_t readFully(int fd, unsigned char *buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Writes `size` bytes at `offset`; returns how many went out before the
// first failure (all of them on success).
std::size_t writeAt(int fd, const unsigned char *buffer, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::pwrite(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (put == 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    return done;
}

} // namespace

PatchOutcome patchFile(const std::string &path, const FourCC &current, const FourCC &replacement)
{
    // Non-blocking, so that a named pipe at the path cannot hold the run up
    // in open() or read(); only regular files are patched.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return PatchOutcome::CouldNotOpen;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return PatchOutcome::CouldNotOpen;
    if (const int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return PatchOutcome::CouldNotOpen;
    // Never wait for a lock someone else holds: a recorder or a player that
    // has the file open exclusively is reported, not blocked on.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return PatchOutcome::CouldNotOpen;

    std::array<unsigned char, kHeaderWindowSize> window;
    const ssize_t n = readFully(fd.get(), window.data(), window.size());
    if (n <= 0)
        return PatchOutcome::Empty;

    const std::span<unsigned char> bytes(window.data(), static_cast<std::size_t>(n));
    const std::optional<std::size_t> at = findCodeAfterTag(bytes, current);
    FourCC original{};
    if (at) {
        const auto code = bytes.begin() + static_cast<std::ptrdiff_t>(*at);
        std::copy(code, code + 4, original.begin());
        std::copy(replacement.begin(), replacement.end(), code);
    }

    // The window goes back whether or not it changed, exactly as read. A
    // write that stops part-way (disk full, a file-size limit) may have put
    // some of the new code into the file; those bytes are put back, so a file
    // reported as not written holds what it held before.
    const std::size_t written = writeAt(fd.get(), bytes.data(), bytes.size(), 0);
    if (written < bytes.size()) {
        if (at && written > *at) {
            const std::size_t changed = std::min<std::size_t>(4, written - *at);
            (void)writeAt(fd.get(), original.data(), changed, static_cast<off_t>(*at));
        }
        return PatchOutcome::CouldNotWrite;
    }
    if (!fd.close())
        return PatchOutcome::CouldNotWrite;
    return at ? PatchOutcome::Patched : PatchOutcome::NotFound;
}

} // namespace velmora
