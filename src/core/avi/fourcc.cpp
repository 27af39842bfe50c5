// SPDX-License-Identifier: GPL-3.0-or-later
#include "avi/fourcc.h"

#include <cstring>

namespace velmora {

// Makes four-byte codes from text, ignoring characters past the fourth, and finds a code in a
// window by one forward scan.
FourCC fourccFromText(std::string_view text)
{
    FourCC code{0, 0, 0, 0};
    for (std::size_t j = 0; j < code.size() && j < text.size(); ++j)
        code[j] = static_cast<unsigned char>(text[j]);
    return code;
}

std::optional<std::size_t> findCodeAfterTag(std::span<const unsigned char> window, const FourCC &code)
{
    if (window.size() < 4)
        return std::nullopt;
    bool tagFound = false;
    // The size check above keeps this unsigned subtraction from wrapping; a window of six bytes
    // gives 2.
    const std::size_t last = window.size() - 4;
    for (std::size_t k = 0; k <= last; ++k) {
        const unsigned char *at = window.data() + k;
        if (!tagFound && std::memcmp(at, kStrfTag.data(), 4) == 0)
            tagFound = true;
        // Tested in the same pass that finds the tag, so a search for "strf" itself returns the
        // tag's own offset.
        if (tagFound && std::memcmp(at, code.data(), 4) == 0)
            return k;
    }
    return std::nullopt;
}

} // namespace velmora
