// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/renames.h"

#include "system/flush.h"
#include "system/names.h"

#include "system/uniquefd.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

bool notOfferedHere(int error)
{
    // EPERM: file systems without hard links (FAT, some FUSE ones) and the
    // kernel's protection of other owners' files both answer a link so.
    // macOS tells ENOTSUP from EOPNOTSUPP; Linux gives both one number.
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM
        || error == EMLINK;
}

bool syncFolderOf(const std::string &path)
{
    const UniqueFd dir(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return false;
    return flushToDrive(dir.get()) || errno == EINVAL;
}

namespace detail {

bool renameNoReplaceByLink(const std::string &from, const std::string &to)
{
    // link() fails with EEXIST when the name is taken, which is the point.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    if (::unlink(from.c_str()) != 0) {
        // Leave the file under its old name only, as before the attempt.
        const int saved = errno;
        (void)::unlink(to.c_str());
        errno = saved;
        return false;
    }
    return true;
}

} // namespace detail

} // namespace velmora
