// SPDX-License-Identifier: GPL-3.0-or-later
// Which kind of file system holds a folder, as far as the watch cares:
// whether changes made to it by other machines (a server's own writes to a
// share mounted here) are told to this one's event source. On network and
// FUSE file systems they are not.
#pragma once

#include <string>

namespace velmora {

struct FileSystemKind {
    std::string name;    // as people know it: "ext4", "nfs", "cifs", "fuse"...
    bool remote = false; // a network or FUSE file system
};

// The file system that holds `path`; "unknown" and not remote where the
// system cannot say.
[[nodiscard]] FileSystemKind fileSystemOf(const std::string &path);

// Whether a file system (or, where the system tells, a bind mount) is
// mounted at `path`, as this process sees it; false where it cannot say.
[[nodiscard]] bool isMountPoint(const std::string &path);

} // namespace velmora
