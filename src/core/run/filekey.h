// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <string>

namespace velmora {

// Which items may not run at the same time: two paths to one file (a hard
// link, a path given twice, a folder given along with a file in it) share a
// key. So do two items of one path whatever the lookups gave: a conversion
// swaps another file in under the recording's name, and the same path
// listed again must still wait for the first. A path that cannot be looked
// up keys by its text alone.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0; // 0: not looked up
    std::string path; // empty where the key comes from a folder listing

    friend bool operator==(const FileKey &a, const FileKey &b)
    {
        return (a.inode != 0 && a.device == b.device && a.inode == b.inode) || (!a.path.empty() && a.path == b.path);
    }
};

[[nodiscard]] FileKey fileKey(const std::string &path);

} // namespace velmora
