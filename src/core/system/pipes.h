// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace velmora {

// A pipe whose ends are closed on exec (and do not block, when asked). Where
// the system cannot set that in the same call, another thread's child
// started in between could inherit the ends; ours are all started through
// spawnChild, which holds childStartLock() as this does.
[[nodiscard]] bool makePipe(int ends[2], bool nonBlocking = false);

} // namespace velmora
