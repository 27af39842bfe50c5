// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace velmora::cli {

// The name velmora-cli's messages begin with.
inline constexpr const char *kProgram = "velmora-cli";

} // namespace velmora::cli
