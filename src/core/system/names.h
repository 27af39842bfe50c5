// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a name can be made in a folder, asked without making it: what a
// dry run uses to tell in advance what creating the name would say.
#pragma once

#include <string>

namespace velmora {

// The folder part of a path ("." for a bare name, "/" for the root).
[[nodiscard]] std::string folderOf(const std::string &path);

// False when the last part of `path` is longer than its folder's file
// system allows (ENAMETOOLONG on creating it).
[[nodiscard]] bool nameFitsFolder(const std::string &path);

// True when this process may make entries in the folder of `path` (write
// and search permission, a file system not mounted read-only).
[[nodiscard]] bool mayCreateIn(const std::string &path);

} // namespace velmora
