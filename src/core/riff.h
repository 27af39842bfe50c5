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
};

enum class RiffOutcome { Ok, CouldNotOpen, NotAvi };

struct RiffReport {
    RiffOutcome outcome = RiffOutcome::NotAvi;
    std::vector<StreamCodes> streams;
};

// Walks the RIFF header list of an AVI file ("hdrl", and each "strl" in it)
// without looking at the media data. Only reads; takes no lock.
[[nodiscard]] RiffReport readStreamCodes(const std::string &path);

// Same walk over bytes already in memory (the start of a file).
[[nodiscard]] RiffReport parseStreamCodes(const unsigned char *data, std::size_t size);

} // namespace velmora
