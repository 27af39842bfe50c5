// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The path made absolute against the current folder (its text otherwise
// unchanged); the path itself when the current folder cannot be had.
[[nodiscard]] std::string absolutePath(std::string_view path);

// The absolute path of the file a path stands for, symbolic links followed
// to the end, folders on the way included. A final name that does not exist
// (a link to nothing, a recording whose name is missing) is kept as it is,
// in its folder resolved; a link to nothing is followed by its text. The
// absolute path, unresolved, when even that fails.
[[nodiscard]] std::string fileBehindName(std::string_view path);

} // namespace velmora
