// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace velmora {

// Flushes what was written through `fd` (a file or a folder) to the drive
// itself. On macOS fsync() only hands the data to the drive, whose cache may
// still lose it at a power cut; F_FULLFSYNC asks the drive to write its cache
// out, and fsync() is kept for file systems that refuse that (network ones,
// some external disks). Elsewhere fsync() already does the whole job. False
// with errno set when the flush failed.
[[nodiscard]] bool flushToDrive(int fd);

} // namespace velmora
