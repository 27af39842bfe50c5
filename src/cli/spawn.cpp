// SPDX-License-Identifier: GPL-3.0-or-later
#include "spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

// Runs one program to its end with its standard streams on the null device, and reports separately
// whether it started, why it could not, and how it exited.
extern char **environ;

namespace velmora::cli {

ChildEnd runAndWait(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // The pointers borrow from program and args, which outlive the spawn call.
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

    ChildEnd end;
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // glibc reports a failed exec here too; only a failed fork means no
        // child was ever made.
        end.started = rc != EAGAIN && rc != ENOMEM;
        end.startError = rc;
        return end;
    }
    end.started = true;
    int status = 0;
    // A signal handler may interrupt the wait; without the retry the child would be left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return end;
    }
    // A child killed by a signal leaves exitStatus unset, so callers must not assume a value.
    if (WIFEXITED(status))
        end.exitStatus = WEXITSTATUS(status);
    return end;
}

} // namespace velmora::cli
