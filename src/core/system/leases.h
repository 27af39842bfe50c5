// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "system/writeactivity.h"

namespace velmora {

// Whether any descriptor anywhere holds the file open for writing (with
// `write`: open at all, but `fd`), as a read (write) lease taken on `fd` and
// given back at once tells it; Unknown where leases are refused (other
// owners' files, network file systems) or the system has none, and then only
// the settling time and the stamps tell.
[[nodiscard]] Writers writersByLease(int fd, bool write = false);

} // namespace velmora
