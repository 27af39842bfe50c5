// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "fourcc.h"

#include <string>
#include <string_view>

namespace velmora::cli {

// A path as one line of output: as it is, unless it holds control
// characters, which would break the one-line-per-file form; then it is
// written as a double-quoted string with C-style escapes.
[[nodiscard]] std::string printablePath(std::string_view path);

// A four-byte code for people: printable ASCII as is, other bytes as \xNN.
[[nodiscard]] std::string printableCode(const FourCC &code);

} // namespace velmora::cli
