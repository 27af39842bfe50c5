// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace velmora {

// A rename that cannot replace an existing file: renameat2 with
// RENAME_NOREPLACE, or link() and unlink() where the file system lacks it.
[[nodiscard]] bool renameNoReplace(const std::string &from, const std::string &to);

namespace detail {
// The link() + unlink() form, for file systems without RENAME_NOREPLACE.
[[nodiscard]] bool renameNoReplaceByLink(const std::string &from, const std::string &to);
} // namespace detail

} // namespace velmora
