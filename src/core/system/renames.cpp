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
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM || error == EMLINK;
}

bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only a file system (or kernel) that does not know the flag gets the
    // fallback; every other error is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    return detail::renameNoReplaceByLink(from, to);
}

bool exchangeNames(const std::string &a, const std::string &b)
{
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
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
