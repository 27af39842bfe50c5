// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace velmora {

// Reads from `offset` until `size` bytes are in or the file ends; the number
// read, or -1 on a read error. Interrupted reads are taken up again.
[[nodiscard]] ssize_t readAt(int fd, unsigned char *buffer, std::size_t size, off_t offset);

// Writes `size` bytes at `offset`; returns how many went out before the
// first failure (all of them on success).
[[nodiscard]] std::size_t writeAt(int fd, const unsigned char *buffer, std::size_t size, off_t offset);

} // namespace velmora
