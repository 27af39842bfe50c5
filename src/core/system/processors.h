// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>

namespace velmora {

// The processors this process may run on (its affinity), at least 1.
[[nodiscard]] unsigned usableProcessors();

// The time the calling thread has spent on a processor, in its own code and
// in the kernel on its behalf; what a piece of work took beyond that, it
// waited (for the disk, a lock, a processor).
[[nodiscard]] std::chrono::nanoseconds threadCpuTime();

// How many times the calling thread has waited (for the disk, a lock...) so
// far: its voluntary context switches.
[[nodiscard]] long threadWaits();

} // namespace velmora
