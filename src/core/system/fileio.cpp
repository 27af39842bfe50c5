// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/fileio.h"

#include <fcntl.h>
#include <sys/file.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <chrono>
#include <thread>

namespace velmora {

// Positional reads and writes that carry on after short transfers and EINTR, a lock attempt with
// bounded retries, and a comparison of two open files built on readAt. A short count from readAt
// means the file ended, while an error drops the count and gives -1. writeAt instead stops at an
// error and returns what went out, so its caller has to compare that with the size.
ssize_t readAt(int fd, unsigned char *buffer, std::size_t size, off_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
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
        // A zero return would bring the same call round again without progress, so it ends the
        // loop as a short count.
        if (put == 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    return done;
}

bool lockWithoutWaiting(int fd, int operation)
{
    constexpr int kAttempts = 5;
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return true;
        // Only a lock held elsewhere is worth another try; 5 attempts mean 4 sleeps of 10 ms, so
        // at least 40 ms pass before giving up.
        if (errno != EWOULDBLOCK || attempt + 1 == kAttempts)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool sameContents(int a, int b)
{
    struct stat sa {}, sb {};
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    // Left unset, as the reads fill them (libc++ 14 has no
    // make_unique_for_overwrite).
    const std::unique_ptr<unsigned char[]> bufferA(new unsigned char[kChunk]);
    const std::unique_ptr<unsigned char[]> bufferB(new unsigned char[kChunk]);
    for (off_t at = 0;;) {
        const ssize_t gotA = readAt(a, bufferA.get(), kChunk, at);
        const ssize_t gotB = readAt(b, bufferB.get(), kChunk, at);
        // The sizes matched at fstat, but a file may have grown or shrunk since, so unequal counts
        // also mean different.
        if (gotA < 0 || gotB < 0 || gotA != gotB)
            return false;
        // Two equal files of 1.5 MiB compare 1 MiB, then 0.5 MiB, then both read 0 and end here.
        if (gotA == 0)
            return true;
        if (std::memcmp(bufferA.get(), bufferB.get(), std::size_t(gotA)) != 0)
            return false;
        at += gotA;
    }
}

} // namespace velmora
