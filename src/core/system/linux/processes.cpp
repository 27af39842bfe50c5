// SPDX-License-Identifier: GPL-3.0-or-later
// Linux's own process calls behind the plain functions of system/.
#include "system/childtie.h"
#include "system/pipes.h"
#include "system/processors.h"
#include "system/random.h"
#include "system/thisprogram.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace velmora {

bool makePipe(int ends[2], bool nonBlocking)
{
    return ::pipe2(ends, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) == 0;
}

bool ChildTie::prepare() { return true; }

bool ChildTie::takeHoldInChild(pid_t parent) noexcept
{
    // Ends with its parent, whatever ends the parent. If the parent ended
    // before this took hold, the child has been handed to another process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return false;
    if (::getppid() != parent)
        ::_exit(127);
    return true;
}

void ChildTie::keepForChild(pid_t) {}

ChildTie::~ChildTie() = default;

void releaseChildTie(pid_t) {}

int processHandle(pid_t child)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
#else
    (void)child;
    errno = ENOSYS;
    return -1;
#endif
}

bool systemRandom(void *buffer, std::size_t size)
{
    return ::getrandom(buffer, size, GRND_NONBLOCK) == static_cast<ssize_t>(size);
}

std::string runningProgramFile() { return "/proc/self/exe"; }

long threadWaits()
{
    rusage usage {};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

unsigned usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace velmora
