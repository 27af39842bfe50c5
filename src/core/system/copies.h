// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace velmora {

// Copies up to `size` bytes from `in` to `out` at their current offsets
// without bringing them through our memory, where the system can (and then
// shares blocks where the file system offers it); both offsets move on. The
// bytes copied, 0 at the end of `in`, or -1 with errno. ENOSYS, EXDEV,
// EOPNOTSUPP or EINVAL say that it cannot be done here: the caller copies
// through a buffer from where this stopped.
[[nodiscard]] ssize_t copyInKernel(int in, int out, std::size_t size);

} // namespace velmora
