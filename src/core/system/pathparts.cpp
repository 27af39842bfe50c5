// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/pathparts.h"

#include <sys/stat.h>

namespace velmora {

// Both checks compare device and inode; stat follows a link in the last part, lstat stops at it. A
// failed status counts as no match.
bool nameLeadsTo(const std::string &path, int fd)
{
    struct stat byName {}, byFd {};
    return ::stat(path.c_str(), &byName) == 0 && ::fstat(fd, &byFd) == 0 && sameFile(byName, byFd);
}

bool nameIsFile(const std::string &path, int fd)
{
    struct stat byName {}, byFd {};
    return ::lstat(path.c_str(), &byName) == 0 && ::fstat(fd, &byFd) == 0 && sameFile(byName, byFd);
}

} // namespace velmora
