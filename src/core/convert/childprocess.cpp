// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/childprocess.h"

#include "system/childtie.h"
#include "system/pipes.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char **environ;

namespace velmora {

namespace {

// A failed fork and a failed exec both come back as an error number. Lack
// of resources means no child could do anything; every other error is about
// what stands at the program's path.
bool outOfResources(int error)
{
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
}

// Tells the parent why the child could not run the program, and ends it.
[[noreturn]] void childFailed(int report, int error)
{
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// What the child does between fork and exec: only calls that are safe in a
// child of a process with threads, and no memory allocated.
[[noreturn]] void becomeChild(const char *program, char *const argv[], const std::vector<PassedFd> &passed,
                              pid_t parent, int report, int niceness, ChildTie &tie)
{
    const auto fail = [report](int error) { childFailed(report, error); };
    // Its own process group: a terminal's Ctrl-C goes to our group only.
    (void)::setpgid(0, 0);
    // Lower priority only: a failure (a limit on raising it does not apply)
    // leaves it at ours.
    if (niceness > 0)
        (void)::nice(niceness);
    // Signals we handle or block are not the child's business.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        (void)::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    for (int fd : {0, 1, 2}) {
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0)
            fail(errno);
        if (opened != fd) {
            if (::dup2(opened, fd) < 0)
                fail(errno);
            ::close(opened);
        }
    }
    // Ends with its parent, whatever ends the parent; anything the tie
    // starts in the group sees no descriptor of ours but the null device.
    if (!tie.takeHoldInChild(parent))
        fail(errno);
    // dup2 clears close-on-exec on the copy; every passed descriptor is
    // numbered above every `as` (spawnChild sees to it), so each copy is a
    // new one and none lands on a descriptor still to be passed.
    for (const PassedFd &p : passed)
        if (::dup2(p.fd, p.as) < 0)
            fail(errno);
    ::execve(program, argv, environ);
    childFailed(report, errno);
}

// Waits up to `span` for the child to end, without reaping it.
void awaitEnd(pid_t pid, const UniqueFd &pidFd, std::chrono::milliseconds span)
{
    if (pidFd) {
        pollfd p{pidFd.get(), POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(span.count())) < 0 && errno == EINTR) {
        }
        return;
    }
    // Without a process descriptor: look every few milliseconds.
    const auto until = std::chrono::steady_clock::now() + span;
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < until) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

Spawned spawnChild(const std::string &program, const std::vector<std::string> &args, std::optional<PassedFd> passed)
{
    return spawnChild(program, args, passed ? std::vector<PassedFd>{*passed} : std::vector<PassedFd>{});
}

Spawned spawnChild(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<PassedFd> &given)
{
    return spawnChild(program, args, given, 0);
}

Spawned spawnChild(const std::string &program, const std::vector<std::string> &args,
                   const std::vector<PassedFd> &given, int niceness)
{
    Spawned spawned;
    // Everything the child needs is made before the fork, the descriptors
    // to pass included: any numbered at or below the highest `as` is copied
    // above it first.
    int highest = 2;
    for (const PassedFd &p : given)
        highest = std::max(highest, p.as);
    std::vector<PassedFd> passed = given;
    std::vector<UniqueFd> copies;
    copies.reserve(passed.size());
    for (PassedFd &p : passed) {
        if (p.fd > highest)
            continue;
        copies.emplace_back(::fcntl(p.fd, F_DUPFD_CLOEXEC, highest + 1));
        if (!copies.back()) {
            spawned.error = errno;
            return spawned;
        }
        p.fd = copies.back().get();
    }

    std::vector<char *> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (!makePipe(report)) {
        spawned.error = errno;
        return spawned;
    }
    UniqueFd reading(report[0]), writing(report[1]);
    // Out of the way of the passed descriptors' numbers too.
    if (writing.get() <= highest) {
        UniqueFd higher(::fcntl(writing.get(), F_DUPFD_CLOEXEC, highest + 1));
        if (!higher) {
            spawned.error = errno;
            return spawned;
        }
        writing = std::move(higher);
    }
    ChildTie tie;
    if (!tie.prepare()) {
        spawned.error = errno;
        return spawned;
    }
    const pid_t parent = ::getpid();
    pid_t pid;
    {
        const auto held = childStartLock();
        pid = ::fork();
    }
    if (pid < 0) {
        spawned.error = errno;
        return spawned;
    }
    if (pid == 0)
        becomeChild(program.c_str(), argv.data(), passed, parent, writing.get(), niceness, tie);
    tie.keepForChild(pid);
    // Set from both sides, so that it holds before either goes on.
    (void)::setpgid(pid, pid);
    writing.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(reading.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got <= 0) {
        // The report pipe closed on exec: the program runs.
        spawned.outcome = SpawnOutcome::Started;
        spawned.pid = pid;
        return spawned;
    }
    (void)waitForChild(pid, true);
    spawned.error = error;
    spawned.outcome = outOfResources(error) ? SpawnOutcome::NoChild : SpawnOutcome::CannotRun;
    return spawned;
}

ChildStatus waitForChild(pid_t pid, bool block)
{
    ChildStatus status;
    int raw = 0;
    for (;;) {
        const pid_t rc = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
        if (rc == 0)
            return status; // still running
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            status.ended = true; // not ours any more; nothing to wait for
            releaseChildTie(pid);
            return status;
        }
        break;
    }
    releaseChildTie(pid);
    status.ended = true;
    if (WIFEXITED(raw))
        status.exitStatus = WEXITSTATUS(raw);
    return status;
}

ChildStatus waitForChildOrStop(pid_t pid, const std::atomic<bool> *stop)
{
    if (!stop)
        return waitForChild(pid, true);
    const UniqueFd pidFd(processHandle(pid));
    for (;;) {
        const ChildStatus status = waitForChild(pid, false);
        if (status.ended || stop->load())
            return status;
        awaitEnd(pid, pidFd, std::chrono::milliseconds(100));
    }
}

void endChild(pid_t pid, std::chrono::milliseconds grace, const std::function<bool()> &hurry)
{
    // Only a child that is ours and unreaped is signalled: its number cannot
    // have gone to another process meanwhile.
    if (waitForChild(pid, false).ended)
        return;
    const UniqueFd pidFd(processHandle(pid));
    (void)::kill(-pid, SIGTERM);
    (void)::kill(pid, SIGTERM); // in case its group could not be set
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        if (waitForChild(pid, false).ended)
            return;
        if ((hurry && hurry()) || std::chrono::steady_clock::now() >= until)
            break;
        awaitEnd(pid, pidFd, std::chrono::milliseconds(50));
    }
    (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    (void)waitForChild(pid, true);
}

std::optional<int> blockUntilEnded(pid_t pid)
{
    return waitForChild(pid, true).exitStatus;
}

} // namespace velmora
