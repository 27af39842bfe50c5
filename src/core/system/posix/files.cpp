// SPDX-License-Identifier: GPL-3.0-or-later
// The file calls of system/ with only what POSIX has, plus macOS's own where
// it has them: no leases, no kernel copy, renames that never replace by
// link() and unlink().
#include "system/copies.h"
#include "system/fileclone.h"
#include "system/fileio.h"
#include "system/leases.h"
#include "system/renames.h"
#include "system/stamps.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

#if defined(__APPLE__)
timespec modifiedTime(const struct stat &st) { return st.st_mtimespec; }
timespec accessedTime(const struct stat &st) { return st.st_atimespec; }
timespec changedTime(const struct stat &st) { return st.st_ctimespec; }
#else
timespec modifiedTime(const struct stat &st) { return st.st_mtim; }
timespec accessedTime(const struct stat &st) { return st.st_atim; }
timespec changedTime(const struct stat &st) { return st.st_ctim; }
#endif

int openWithoutTouching(const std::string &path, int flags) { return ::open(path.c_str(), flags); }

bool renameNoReplace(const std::string &from, const std::string &to)
{
#if defined(__APPLE__)
    // APFS and HFS+ know the flag; other file systems refuse it.
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0)
        return true;
    if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
#endif
    return detail::renameNoReplaceByLink(from, to);
}

bool exchangeNames(const std::string &a, const std::string &b)
{
#if defined(__APPLE__)
    return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
    (void)a;
    (void)b;
    errno = EOPNOTSUPP;
    return false;
#endif
}

ssize_t copyInKernel(int, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

// macOS clones only into a new name (clonefile, fclonefileat), not into a
// file already open: the caller copies.
int cloneFileData(int, int) { return EOPNOTSUPP; }

Writers writersByLease(int, bool) { return Writers::Unknown; }

} // namespace velmora
