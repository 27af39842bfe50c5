// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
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
// inherited, no signal blocked. Returns at once; the caller waits with
// waitForChild() or waitForChildOrStop().
//
// The child never outlives us: it is killed (SIGKILL) when the whole process
// ends, even by SIGKILL (system/childtie.h); on Linux already when the
// thread that started it ends, so that thread must be the one that waits
// for it. It runs in a
// process group of its own, so that a Ctrl-C at a terminal reaches this
// process alone, which then ends the child its own way (endChild).
//
// Each passed descriptor is the child's under its number `as` (and only
// those; ours are close-on-exec). The numbers must differ from each other
// and from 0, 1 and 2.
[[nodiscard]] Spawned spawnChild(const std::string &program, const std::vector<std::string> &args,
                                 std::optional<PassedFd> passed = std::nullopt);
[[nodiscard]] Spawned spawnChild(const std::string &program, const std::vector<std::string> &args,
                                 const std::vector<PassedFd> &passed);
// The same with the child's nice value raised by `niceness` (0 to 19) before
// it runs the program: long work that must leave the processor to others.
[[nodiscard]] Spawned spawnChild(const std::string &program, const std::vector<std::string> &args,
                                 const std::vector<PassedFd> &passed, int niceness);

struct ChildStatus {
    bool ended = false;
    std::optional<int> exitStatus; // set when the child ended on its own
};

// Looks at (or, with `block`, waits for) the end of a child from spawnChild.
[[nodiscard]] ChildStatus waitForChild(pid_t pid, bool block);

// Waits for the end of a child, or until `stop` is raised; looks at `stop`
// about ten times a second. A child that has not ended when the stop flag
// is seen is left running and unreaped (ended false), for endChild().
[[nodiscard]] ChildStatus waitForChildOrStop(pid_t pid, const std::atomic<bool> *stop);

// How long a child asked to end (SIGTERM) has before it is killed.
inline constexpr std::chrono::milliseconds kChildGrace{3000};

// Ends a running child of spawnChild and reaps it: SIGTERM to its process
// group, then SIGKILL once `grace` has passed or as soon as `hurry` says so
// (a second stop request). Does nothing to a child that has already ended.
void endChild(pid_t pid, std::chrono::milliseconds grace = kChildGrace, const std::function<bool()> &hurry = {});

// How a front end waits for a child: returns its exit status, or nothing
// when it did not end on its own. The plain form blocks. A waiter handed to
// convertRecording together with a stop flag must also return once the flag
// is raised; the conversion then ends the child itself.
using ChildWaiter = std::function<std::optional<int>(pid_t pid)>;
[[nodiscard]] std::optional<int> blockUntilEnded(pid_t pid);

} // namespace velmora
