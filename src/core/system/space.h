// SPDX-License-Identifier: GPL-3.0-or-later
// How much room a file system has: what a run that adds files beside the
// recordings weighs against the room the recorder needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

struct VolumeSpace {
    std::uint64_t total = 0;     // bytes the file system holds in all
    std::uint64_t available = 0; // bytes this process may still write there
};

// The space of the file system that holds `path` (a file or a folder);
// nothing when it cannot be asked.
[[nodiscard]] std::optional<VolumeSpace> volumeSpaceOf(const std::string &path);

} // namespace velmora
