// SPDX-License-Identifier: GPL-3.0-or-later
// A way for tests to strike in the middle of a backup copy: linked into a
// test (or preloaded into a program), it stands in for copy_file_range() and
// fsync() and, after each such call on a hidden ".part" file of a backup,
// runs a hook on the calling thread. The calls themselves go on unchanged.
#pragma once

#include <cstdint>
#include <functional>

namespace copyhook {

enum class Call { Copy, Flush };

// `bytesSoFar`: how far the ".part" file behind `fd` has been written. For
// Flush the hook runs before the flush itself.
using Hook = std::function<void(Call call, int fd, std::uint64_t bytesSoFar)>;

// Set before a copy starts and cleared after it has ended; not while a copy
// runs on another thread.
void set(Hook hook);

} // namespace copyhook
