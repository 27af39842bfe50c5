// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/childprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char **environ;

namespace velmora {

namespace {

// posix_spawn reports both a failed fork and a failed exec through its
// result. Lack of resources means no child could do anything; every other
// error is about what stands at the program's path.
bool outOfResources(int error)
{
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
}

} // namespace

Spawned spawnChild(const std::string &program, const std::vector<std::string> &args, std::optional<PassedFd> passed)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // dup2 clears close-on-exec on the copy; the caller passes a descriptor
    // numbered above `as`, so the copy is always a new one.
    if (passed)
        posix_spawn_file_actions_adddup2(&actions, passed->fd, passed->as);

    Spawned spawned;
    const int rc = ::posix_spawn(&spawned.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        spawned.outcome = SpawnOutcome::Started;
        return spawned;
    }
    spawned.pid = -1;
    spawned.error = rc;
    spawned.outcome = outOfResources(rc) ? SpawnOutcome::NoChild : SpawnOutcome::CannotRun;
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
            return status;
        }
        break;
    }
    status.ended = true;
    if (WIFEXITED(raw))
        status.exitStatus = WEXITSTATUS(raw);
    return status;
}

std::optional<int> blockUntilEnded(pid_t pid)
{
    return waitForChild(pid, true).exitStatus;
}

} // namespace velmora
