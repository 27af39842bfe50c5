// SPDX-License-Identifier: GPL-3.0-or-later
// Linux's own file calls behind the plain functions of system/.
#include "system/copies.h"
#include "system/fileclone.h"
#include "system/fileio.h"
#include "system/leases.h"
#include "system/renames.h"
#include "system/stamps.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

timespec modifiedTime(const struct stat &st) { return st.st_mtim; }
timespec accessedTime(const struct stat &st) { return st.st_atim; }
timespec changedTime(const struct stat &st) { return st.st_ctim; }

int openWithoutTouching(const std::string &path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM)
        return fd;
    return ::open(path.c_str(), flags);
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

ssize_t copyInKernel(int in, int out, std::size_t size)
{
    return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

int cloneFileData(int from, int to)
{
    return ::ioctl(to, FICLONE, from) == 0 ? 0 : errno;
}

Writers writersByLease(int fd, bool write)
{
    // A lease is given back at once: a writer that opens the file meanwhile
    // waits only for this call, never for the kernel's lease-break time.
    if (::fcntl(fd, F_SETLEASE, write ? F_WRLCK : F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writers::None;
    }
    return errno == EAGAIN ? Writers::Some : Writers::Unknown;
}

} // namespace velmora
