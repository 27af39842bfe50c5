// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <string>

namespace velmora {

// Which items may not run at the same time: two paths to one file (a hard
// link, a path given twice, a folder given along with a file in it) share a
// key. A path that cannot be looked up keys by its text.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path; // set only when the lookup failed

    friend bool operator==(const FileKey &, const FileKey &) = default;
};

[[nodiscard]] FileKey fileKey(const std::string &path);

} // namespace velmora
