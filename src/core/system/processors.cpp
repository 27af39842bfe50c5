// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/processors.h"

#include <time.h>

namespace velmora {

// Joins the thread clock's two fields: 2 s and 5 ns give 2000000005 ns.
std::chrono::nanoseconds threadCpuTime()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace velmora
