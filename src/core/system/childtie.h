// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Keeps a child from outliving us. On Linux the kernel kills the child when
// the thread that started it ends. Elsewhere a small guard process in the
// child's process group waits on a pipe whose other end only we hold; when
// we end, however we end, the system closes it and the guard kills the
// group, the child included.

#include <sys/types.h>

#include <mutex>

namespace velmora {

class ChildTie {
public:
    // Made in the parent before fork(); false with errno when it cannot be.
    [[nodiscard]] bool prepare();
    // In the child, after it has its own process group and before exec: only
    // calls that are safe between fork and exec. False with errno.
    [[nodiscard]] bool takeHoldInChild(pid_t parent) noexcept;
    // In the parent once the child runs: keeps our end until
    // releaseChildTie(child).
    void keepForChild(pid_t child);
    ~ChildTie();

private:
    int m_ends[2] = {-1, -1};
};

// Called once the child has been reaped.
void releaseChildTie(pid_t child);

// Held around fork() by spawnChild, and by makePipe where a pipe is made
// close-on-exec in two steps.
[[nodiscard]] std::unique_lock<std::mutex> childStartLock();

// A descriptor that becomes readable when the child ends (not reaped), or -1
// with errno where the system has none.
[[nodiscard]] int processHandle(pid_t child);

} // namespace velmora
