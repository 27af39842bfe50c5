// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "avi/fourcc.h"

#include <chrono>
#include <cstdint>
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
    // An audio stream's format tag (wFormatTag of its "strf").
    std::optional<std::uint16_t> soundFormat;
    std::uint32_t length = 0; // the stream header's dwLength: frames, for a video stream
    // The stream header's time base: rate / scale units (frames) a second.
    std::uint32_t scale = 0;
    std::uint32_t rate = 0;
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

// What a whole AVI file holds, for telling a finished file from one cut off.
struct AviInventory {
    bool avi = false;      // begins as an AVI file whose header list could be read
    bool sizesAgree = false; // its RIFF parts ("AVI ", then any "AVIX") end exactly at the file's end
    bool indexed = false;  // the first part holds an "idx1" index
    // One count per video stream, in stream order: the chunks of at least one
    // byte that the indexes list (and, in "AVIX" parts, that their "movi"
    // lists hold); the stream header's length when there is no index.
    std::vector<std::uint64_t> videoFrames;
    // How long the first video stream plays: its frames at its header's
    // rate; zero when the header gives no rate.
    std::chrono::microseconds videoLength{0};

    [[nodiscard]] bool complete() const { return avi && sizesAgree && indexed; }
};

// Reads an open AVI file's structure: the RIFF parts, the header list and
// the index. Reads the index through, the media data only of "AVIX" parts.
[[nodiscard]] AviInventory inspectAvi(int fd);

} // namespace velmora
