// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "fourcc.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The codes one stream of an AVI file carries: the stream type and handler
// from its stream header ("strh"), and for a video stream the compression
// code of the bitmap header in its stream format ("strf").
struct StreamCodes {
    int index = 0;
    FourCC type{};
    FourCC handler{};
    std::optional<FourCC> format;
    // Where the handler field and the compression field stand, counted in
    // bytes from the start of the file.
    std::size_t handlerOffset = 0;
    std::optional<std::size_t> formatOffset;
};

enum class RiffOutcome { Ok, CouldNotOpen, NotAvi };

struct RiffReport {
    RiffOutcome outcome = RiffOutcome::NotAvi;
    std::vector<StreamCodes> streams;
};

// Walks the RIFF header list of an AVI file ("hdrl", and each "strl" in it)
// without looking at the media data. Only reads; takes no lock, and leaves
// the access time alone where the file system lets its owner ask for that.
[[nodiscard]] RiffReport readStreamCodes(const std::string &path);

// The same walk over a file already open for reading (any file position;
// reads with pread). Used where the walk must see the file under a lock its
// caller holds.
[[nodiscard]] RiffReport readStreamCodes(int fd);

// The first video stream of a report ("vids"), or nothing.
[[nodiscard]] const StreamCodes *firstVideoStream(const RiffReport &report);

// Opens `path` read-only for a look that must change nothing: non-blocking
// (a named pipe under an AVI name is not waited on) and, where the caller
// owns the file, without touching its access time. -1 on failure, errno set.
[[nodiscard]] int openForLooking(const std::string &path);

// Same walk over bytes already in memory (the start of a file).
[[nodiscard]] RiffReport parseStreamCodes(const unsigned char *data, std::size_t size);

} // namespace velmora
