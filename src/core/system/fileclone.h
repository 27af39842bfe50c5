// SPDX-License-Identifier: GPL-3.0-or-later
// A copy that shares the source's blocks, where the file system offers one.
#pragma once

namespace velmora {

// Makes the file open on `to` (empty, writable) a clone of the file open on
// `from`: the same bytes, sharing the blocks until either is written, so
// that writing one never changes the other. 0, or the errno; one of the
// notOfferedHere errors (or EXDEV) where the file system has no clones.
[[nodiscard]] int cloneFileData(int from, int to);

} // namespace velmora
