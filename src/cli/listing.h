// SPDX-License-Identifier: GPL-3.0-or-later
// --list: the codes a file carries, and where the patch rule finds its code.
#pragma once

#include "avi/fourcc.h"

#include <optional>
#include <string>

namespace velmora::cli {

struct Listing {
    std::string text;
    bool failed = false;
};

// The listing of one file; `from` (or, `automatic`, the code its own video
// stream calls for) is looked for by the patch rule.
[[nodiscard]] Listing listCodesOf(const std::string &file, const std::optional<FourCC> &from, bool automatic);

} // namespace velmora::cli
