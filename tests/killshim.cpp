// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded by the tests into a program to kill it (SIGKILL, as a power cut
// or kill -9 would end it) at a chosen call, and to stand in for a file
// system that lacks hard links or the exchange of two names.
//   VELMORA_KILL_AT=CALL:NTH:WHEN   the NTH call of CALL (counted from 1,
//       only calls that reach the kernel) kills the process before it is
//       made (WHEN "before") or right after it returned ("after"). CALL is
//       one of link, rename, renameat2, fsync, copy_file_range, poll, waitid.
//   VELMORA_KILL_ONCE=PATH          calls are counted only once PATH exists.
//   VELMORA_REFUSE=link,exchange    link() fails with EPERM, and renameat2()
//       with RENAME_EXCHANGE with EINVAL, as on such a file system.
// Only the program named crashprobe is touched: the programs it starts
// (ffmpeg) inherit the settings but not the kill.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

struct Setting {
    char call[32] = {};
    int nth = 0;
    bool after = false;
    bool refuseLink = false;
    bool refuseExchange = false;
    const char *once = nullptr;
};

const Setting &setting()
{
    static const Setting s = [] {
        Setting made;
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        constexpr char kProbe[] = "/crashprobe";
        if (n < ssize_t(sizeof kProbe - 1) || std::memcmp(self + n - (sizeof kProbe - 1), kProbe, sizeof kProbe - 1) != 0)
            return made;
        if (const char *at = std::getenv("VELMORA_KILL_AT")) {
            const char *colon = std::strchr(at, ':');
            if (colon && std::size_t(colon - at) < sizeof made.call) {
                std::memcpy(made.call, at, std::size_t(colon - at));
                made.nth = std::atoi(colon + 1);
                const char *second = std::strchr(colon + 1, ':');
                made.after = second && std::strcmp(second + 1, "after") == 0;
            }
        }
        made.once = std::getenv("VELMORA_KILL_ONCE");
        if (const char *refuse = std::getenv("VELMORA_REFUSE")) {
            made.refuseLink = std::strstr(refuse, "link") != nullptr;
            made.refuseExchange = std::strstr(refuse, "exchange") != nullptr;
        }
        return made;
    }();
    return s;
}

enum Call { Link, Rename, Renameat2, Fsync, CopyFileRange, Poll, Waitid };
constexpr const char *kNames[] = {"link", "rename", "renameat2", "fsync", "copy_file_range", "poll", "waitid"};
std::atomic<int> counts[std::size(kNames)];

// True when this call is the one chosen; counts it.
bool chosen(Call call)
{
    const Setting &s = setting();
    if (std::strcmp(s.call, kNames[call]) != 0)
        return false;
    if (s.once && ::access(s.once, F_OK) != 0)
        return false;
    return counts[call].fetch_add(1) + 1 == s.nth;
}

void killNow() { ::kill(::getpid(), SIGKILL); }

template <typename F>
long around(Call call, F real)
{
    const bool strike = chosen(call);
    if (strike && !setting().after)
        killNow();
    const long result = real();
    if (strike)
        killNow();
    return result;
}

} // namespace

extern "C" int link(const char *from, const char *to)
{
    if (setting().refuseLink) {
        errno = EPERM;
        return -1;
    }
    return int(around(Link, [&] { return ::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0); }));
}

extern "C" int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    if (setting().refuseLink) {
        errno = EPERM;
        return -1;
    }
    return int(around(Link, [&] { return ::syscall(SYS_linkat, fromDir, from, toDir, to, flags); }));
}

extern "C" int rename(const char *from, const char *to)
{
    return int(around(Rename, [&] { return ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0); }));
}

extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    if ((flags & RENAME_EXCHANGE) && setting().refuseExchange) {
        errno = EINVAL;
        return -1;
    }
    return int(around(Renameat2, [&] { return ::syscall(SYS_renameat2, fromDir, from, toDir, to, flags); }));
}

extern "C" int fsync(int fd)
{
    return int(around(Fsync, [&] { return ::syscall(SYS_fsync, fd); }));
}

extern "C" ssize_t copy_file_range(int inFd, off_t *inOffset, int outFd, off_t *outOffset, size_t length,
                                   unsigned int flags)
{
    return ssize_t(around(CopyFileRange, [&] {
        return ::syscall(SYS_copy_file_range, inFd, inOffset, outFd, outOffset, length, flags);
    }));
}

// How the wait for a child looks without a process descriptor (the posix
// build).
extern "C" int waitid(idtype_t type, id_t id, siginfo_t *info, int options)
{
    return int(around(Waitid, [&] { return ::syscall(SYS_waitid, type, id, info, options, nullptr); }));
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    timespec span{timeout / 1000, long(timeout % 1000) * 1000000L};
    timespec *limit = timeout < 0 ? nullptr : &span;
    return int(around(Poll, [&] { return ::syscall(SYS_ppoll, fds, n, limit, nullptr, 8L); }));
}
