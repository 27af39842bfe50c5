// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "avi/fourcc.h"

#include <cstddef>
#include <functional>
#include <string>

namespace velmora {

// Some players and editors pick their decoder by the handler code of the
// video stream header ("strh") rather than by the bitmap header's
// compression code that the patch changes. This writes the new code there
// too, on request.
enum class HandlerOutcome {
    Written,          // the handler field held the current code and now holds the new one
    AlreadyNew,       // it held the new code already: nothing written
    OtherCode,        // it holds neither code: left alone
    NoVideoStream,    // no video stream header was found in the header list
    CouldNotOpen,     // missing, not writable, not a regular file, or locked by another process
    ChangedMeanwhile, // the four bytes changed between the look and the write: left alone
    CouldNotWrite,    // the write failed or stopped short; the field keeps its old bytes
};

struct HandlerPatch {
    HandlerOutcome outcome = HandlerOutcome::CouldNotOpen;
    std::size_t offset = 0; // where the handler field stands, when a video stream was found
    FourCC before{};        // what it held at the look
    int error = 0;          // CouldNotOpen, CouldNotWrite: the errno (negative: no regular file)
};

// Opens `path` for reading and writing without creating it (a named pipe or
// device is refused, never waited on), takes an exclusive advisory lock
// without waiting, finds the first video stream header by the same walk as
// readStreamCodes, and when its handler holds `current` writes `replacement`
// over exactly those four bytes. Just before the write the four bytes are
// read again; if another program changed them since the look, nothing is
// written. `beforeWrite`, when set, runs between the look and that re-read
// (tests use it to change the file at that moment).
[[nodiscard]] HandlerPatch patchHandler(const std::string &path, const FourCC &current, const FourCC &replacement,
                                        const std::function<void()> &beforeWrite = {});

} // namespace velmora
