// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

using FourCC = std::array<unsigned char, 4>;

// Only the first bytes of a file are ever looked at or rewritten.
inline constexpr std::size_t kHeaderWindowSize = 1025;

// The stream-format chunk tag; the search for a code starts at its first
// occurrence.
inline constexpr FourCC kStrfTag{'s', 't', 'r', 'f'};

// Byte j of the code is byte j of the text, or 0 where the text is shorter.
[[nodiscard]] FourCC fourccFromText(std::string_view text);

// Offset of the first occurrence of `code` that starts at or after the first
// "strf" tag of `window`, or nothing. A window shorter than four bytes holds
// nothing.
[[nodiscard]] std::optional<std::size_t> findCodeAfterTag(std::span<const unsigned char> window,
                                                          const FourCC &code);

} // namespace velmora
