// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

enum class SpawnOutcome {
    Started,   // a child runs `program`
    NoChild,   // no child could be made (no memory, no process slot, no descriptor left)
    CannotRun, // a child was made but could not run what stands at `program`
};

struct Spawned {
    SpawnOutcome outcome = SpawnOutcome::NoChild;
    pid_t pid = -1;
    int error = 0; // errno when not Started
};

// A descriptor of ours that the child gets under a fixed number.
struct PassedFd {
    int fd;
    int as;
};

// Starts `program` with `args` byte for byte (no shell), standard input,
// output and error on the null device, the current folder and environment
// inherited. Returns at once; the caller waits with waitForChild().
[[nodiscard]] Spawned spawnChild(const std::string &program, const std::vector<std::string> &args,
                                 std::optional<PassedFd> passed = std::nullopt);

struct ChildStatus {
    bool ended = false;
    std::optional<int> exitStatus; // set when the child ended on its own
};

// Looks at (or, with `block`, waits for) the end of a child from spawnChild.
[[nodiscard]] ChildStatus waitForChild(pid_t pid, bool block);

// How a front end waits for a child: returns its exit status, or nothing
// when it did not end on its own. The plain form blocks.
using ChildWaiter = std::function<std::optional<int>(pid_t pid)>;
[[nodiscard]] std::optional<int> blockUntilEnded(pid_t pid);

} // namespace velmora
