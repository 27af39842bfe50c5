// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of a path and the identity of a file, written once for the
// core: where a path's last part begins, that part, and whether two
// statuses are one file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Where the last part of `path` begins: after its last '/', or 0.
[[nodiscard]] constexpr std::size_t nameStart(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

// The last part of `path`: "/x/clip.avi" gives "clip.avi".
[[nodiscard]] constexpr std::string_view nameOf(std::string_view path) { return path.substr(nameStart(path)); }

// The path up to and with its last '/' ("/x/" for "/x/clip.avi"), empty for a bare name.
[[nodiscard]] constexpr std::string_view folderWithSlash(std::string_view path)
{
    return path.substr(0, nameStart(path));
}

// Whether two statuses are of one file (device and inode).
[[nodiscard]] inline bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` leads to the file open as `fd`, links on the way followed:
// a recording reached through one is the file, not the link.
[[nodiscard]] bool nameLeadsTo(const std::string &path, int fd);

// Whether the name itself (not a link there) is the file open as `fd`: for
// a file that is ours only as the very file we made.
[[nodiscard]] bool nameIsFile(const std::string &path, int fd);

} // namespace velmora
