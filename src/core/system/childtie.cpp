// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/childtie.h"

namespace velmora {

// Hands out one process-wide mutex, held until the returned lock is destroyed.
std::unique_lock<std::mutex> childStartLock()
{
    static std::mutex lock;
    return std::unique_lock<std::mutex>(lock);
}

} // namespace velmora
