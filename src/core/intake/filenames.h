// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The extension of a path, dot included, or empty. Scans back from the end to
// the first '.', '/' or '\\'; a dot at the very start of the path or right
// after a separator does not start an extension, so dots in folder names and
// leading dots of hidden names never count.
[[nodiscard]] std::string_view fileExtension(std::string_view path);

// The path with `suffix` put between its stem and its extension:
// "/x/clip.avi" + "_bak" gives "/x/clip_bak.avi", "/x/clip" gives "/x/clip_bak".
[[nodiscard]] std::string suffixedName(std::string_view path, std::string_view suffix);

// True when the extension, with ASCII letters upper-cased, is ".AVI".
[[nodiscard]] bool isAviName(std::string_view path);

// Everything before the last '/' (the folder part); "" when there is none,
// "/" for a path directly below the root.
[[nodiscard]] std::string_view folderPart(std::string_view path);

} // namespace velmora
