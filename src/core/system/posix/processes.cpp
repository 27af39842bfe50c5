// SPDX-License-Identifier: GPL-3.0-or-later
// The process calls of system/ with only what POSIX has, plus macOS's own
// where it has them.
#include "system/childtie.h"
#include "system/pipes.h"
#include "system/processors.h"
#include "system/random.h"
#include "system/thisprogram.h"

#include "system/uniquefd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace velmora {

namespace {

bool closedOnExec(int fd, bool nonBlocking)
{
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return false;
    if (!nonBlocking)
        return true;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Our ends of the guards' pipes, by the child each guards.
std::mutex g_tiesLock;
std::map<pid_t, UniqueFd> &ties()
{
    static std::map<pid_t, UniqueFd> held;
    return held;
}

// The guard: waits for the end of the pipe on descriptor 3, which comes when
// we give our end back (the child has been reaped) or when we end, and then
// kills its process group, the child's. It is a shell, so that it holds no
// descriptor of ours: ours are all closed on exec.
constexpr const char *kGuard = "read -r _ <&3; kill -s KILL 0";

} // namespace

bool makePipe(int ends[2], bool nonBlocking)
{
    // No child of ours may start between the two steps and inherit the ends.
    const auto held = childStartLock();
    if (::pipe(ends) != 0)
        return false;
    if (closedOnExec(ends[0], nonBlocking) && closedOnExec(ends[1], nonBlocking))
        return true;
    const int saved = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    errno = saved;
    return false;
}

bool ChildTie::prepare() { return makePipe(m_ends); }

bool ChildTie::takeHoldInChild(pid_t parent) noexcept
{
    // A parent that has ended already has closed its end or will never hold
    // it again; so the guard would kill at once, and the program never runs.
    if (::getppid() != parent)
        ::_exit(127);
    const pid_t guard = ::fork();
    if (guard < 0)
        return false;
    if (guard > 0)
        return true;
    // Signals meant for the child (endChild's SIGTERM to the group, a
    // terminal's) leave the guard waiting; SIGKILL still ends it.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        (void)::signal(s, SIG_IGN);
    if (m_ends[0] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(m_ends[0], 3) < 0)
        ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", kGuard, static_cast<char *>(nullptr));
    // Without a guard the child must not run unguarded.
    (void)::kill(0, SIGKILL);
    ::_exit(127);
}

void ChildTie::keepForChild(pid_t child)
{
    ::close(m_ends[0]);
    m_ends[0] = -1;
    const std::lock_guard<std::mutex> held(g_tiesLock);
    ties()[child] = UniqueFd(m_ends[1]);
    m_ends[1] = -1;
}

ChildTie::~ChildTie()
{
    for (int &fd : m_ends) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void releaseChildTie(pid_t child)
{
    const std::lock_guard<std::mutex> held(g_tiesLock);
    ties().erase(child);
}

int processHandle(pid_t)
{
    errno = ENOSYS;
    return -1;
}

bool systemRandom(void *buffer, std::size_t size)
{
#if defined(__APPLE__)
    ::arc4random_buf(buffer, size);
    return true;
#else
    const UniqueFd source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!source)
        return false;
    auto *at = static_cast<unsigned char *>(buffer);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t got = ::read(source.get(), at, left);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        left -= static_cast<std::size_t>(got);
    }
    return true;
#endif
}

std::string runningProgramFile()
{
#if defined(__APPLE__)
    std::uint32_t size = 0;
    (void)::_NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (::_NSGetExecutablePath(path.data(), &size) != 0)
        return {};
    path.resize(std::strlen(path.c_str()));
    return path;
#else
    return {};
#endif
}

// POSIX counts waits for the whole process only: the workers' waits count
// too, which only makes the scan ask for read-ahead a little sooner.
long threadWaits()
{
    rusage usage {};
    return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_nvcsw : 0;
}

unsigned usableProcessors() { return std::max(1u, std::thread::hardware_concurrency()); }

} // namespace velmora
