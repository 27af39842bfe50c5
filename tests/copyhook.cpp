// SPDX-License-Identifier: GPL-3.0-or-later
#include "copyhook.h"

#include <fcntl.h>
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
    // Built on first use, so a set() made during another file's static initialisation still finds
    // a constructed object.
    static Hook hook;
    return hook;
}
std::atomic<bool> armed{false};
std::atomic<unsigned> heard{0}; // one bit per Call
// Per thread: a hook that itself writes, flushes or locks comes back into the replacements below,
// and this flag lets those calls through without running the hook again.
thread_local bool inHook = false;

// A backup's hidden ".part" file, or a restore's hidden ".restore" copy.
bool endsInPart(const char *name, std::size_t length)
{
    const auto endsIn = [&](const char *tail) {
        const std::size_t n = std::strlen(tail);
        // The strict comparison leaves out a name that is nothing but the ending, such as a bare
        // ".part".
        return length > n && std::memcmp(name + length - n, tail, n) == 0;
    };
    return endsIn(".part") || endsIn(".restore");
}

bool isPartFile(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target);
    // readlink() adds no terminating zero, so the length it returns marks the end of the path.
    return n > 0 && endsInPart(target, std::size_t(n));
}

bool wanted(Call call)
{
    // With Copy and Flush set, `heard` is 1 | 2 = 3; Lock tests bit 4 and is passed over. These
    // checks come before the /proc lookup, sparing unrelated writes its cost.
    return armed.load() && !inHook && (heard.load() & (1u << unsigned(call))) != 0;
}

void runHook(Call call, int fd, std::uint64_t at)
{
    // The hook's own calls may change errno, which the interrupted code may still read.
    const int saved = errno;
    inHook = true;
    theHook()(call, fd, at);
    inHook = false;
    errno = saved;
}

void onFile(Call call, int fd)
{
    if (!wanted(call) || !isPartFile(fd))
        return;
    // Moving by zero from the current position only reads the offset; where that fails, the hook
    // is told 0.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    runHook(call, fd, at < 0 ? 0 : static_cast<std::uint64_t>(at));
}

void onRename(const char *from)
{
    if (wanted(Call::Rename) && from && endsInPart(from, std::strlen(from)))
        runHook(Call::Rename, -1, 0);
}

} // namespace

void set(Hook hook, std::initializer_list<Call> calls)
{
    // Disarmed first and armed last, so the hook is not called while it is being replaced. An
    // empty hook leaves everything disarmed.
    armed = false;
    theHook() = std::move(hook);
    unsigned bits = 0;
    for (const Call call : calls)
        bits |= 1u << unsigned(call);
    heard = bits;
    armed = static_cast<bool>(theHook());
}

} // namespace copyhook

// These definitions take the place of the C library's for the code linked
// with them; they make the same system calls.
extern "C" ssize_t copy_file_range(int inFd, off_t *inOffset, int outFd, off_t *outOffset, size_t length,
                                   unsigned int flags)
{
    // Goes straight to the kernel, since calling the function by name would land here again.
    const long result = ::syscall(SYS_copy_file_range, inFd, inOffset, outFd, outOffset, length, flags);
    if (result >= 0)
        copyhook::onFile(copyhook::Call::Copy, outFd);
    return static_cast<ssize_t>(result);
}

// The copy through a buffer, where the kernel copy is not offered (the posix
// build has none).
extern "C" ssize_t write(int fd, const void *buffer, size_t size)
{
    const long result = ::syscall(SYS_write, fd, buffer, size);
    if (result > 0)
        copyhook::onFile(copyhook::Call::Copy, fd);
    return static_cast<ssize_t>(result);
}

extern "C" int fsync(int fd)
{
    copyhook::onFile(copyhook::Call::Flush, fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int flock(int fd, int operation)
{
    copyhook::onFile(copyhook::Call::Lock, fd);
    return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

extern "C" int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags)
{
    copyhook::onRename(from);
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

extern "C" int rename(const char *from, const char *to)
{
    copyhook::onRename(from);
    // With no flags and AT_FDCWD on both sides, this acts as a plain rename(), relative paths
    // included.
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int link(const char *from, const char *to)
{
    copyhook::onRename(from);
    return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}
