// SPDX-License-Identifier: GPL-3.0-or-later
#include "copyhook.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace copyhook {
namespace {

Hook &theHook()
{
    static Hook hook;
    return hook;
}
std::atomic<bool> armed{false};

bool isPartFile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    constexpr std::size_t kTail = 5; // ".part"
    return n > static_cast<ssize_t>(kTail) && std::memcmp(target + n - kTail, ".part", kTail) == 0;
}

void runHook(Call call, int fd)
{
    if (!armed.load() || !isPartFile(fd))
        return;
    const int saved = errno;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    theHook()(call, fd, at < 0 ? 0 : static_cast<std::uint64_t>(at));
    errno = saved;
}

} // namespace

void set(Hook hook)
{
    armed = false;
    theHook() = std::move(hook);
    armed = static_cast<bool>(theHook());
}

} // namespace copyhook

// These definitions take the place of the C library's for the code linked
// with them; they make the same system calls.
extern "C" ssize_t copy_file_range(int inFd, off_t *inOffset, int outFd, off_t *outOffset, size_t length,
                                   unsigned int flags)
{
    const long result = ::syscall(SYS_copy_file_range, inFd, inOffset, outFd, outOffset, length, flags);
    if (result >= 0)
        copyhook::runHook(copyhook::Call::Copy, outFd);
    return static_cast<ssize_t>(result);
}

extern "C" int fsync(int fd)
{
    copyhook::runHook(copyhook::Call::Flush, fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
