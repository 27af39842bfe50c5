// SPDX-License-Identifier: GPL-3.0-or-later
// The file calls of system/ with only what POSIX has, plus macOS's own where
// it has them: no leases, no kernel copy, renames that never replace by
// link() and unlink().
#include "system/copies.h"
#include "system/fileclone.h"
#include "system/fileio.h"
#include "system/filemarks.h"
#include "system/filesystems.h"
#include "system/nameless.h"
#include "system/leases.h"
#include "system/renames.h"
#include "system/stamps.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#if defined(__APPLE__) || defined(__linux__)
#include <sys/xattr.h>
#endif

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

int openFolderToHold(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int openFolderToHoldAt(int dirFd, const std::string &name)
{
    return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A mount point lies on another device than its parent (a bind mount of the
// same file system is not told apart).
bool isMountPoint(const std::string &path)
{
    struct stat here {}, above {};
    if (::stat(path.c_str(), &here) != 0 || ::stat((path + "/..").c_str(), &above) != 0)
        return false;
    return here.st_dev != above.st_dev || here.st_ino == above.st_ino;
}

int openNamelessIn(const std::string &, int, mode_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

bool nameNameless(int, const std::string &)
{
    errno = EOPNOTSUPP;
    return false;
}

#if defined(__APPLE__)
MarkWrite setFileMark(int fd, const std::string &name, const std::string &value)
{
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0, 0) == 0)
        return MarkWrite::Done;
    return errno == ENOTSUP || errno == EOPNOTSUPP ? MarkWrite::NotKept : MarkWrite::Failed;
}

std::optional<std::string> fileMarkAt(const std::string &path, const std::string &name)
{
    char buffer[512];
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer, 0, XATTR_NOFOLLOW);
    if (got < 0)
        return std::nullopt;
    return std::string(buffer, std::size_t(got));
}

bool removeFileMark(int fd, const std::string &name)
{
    return ::fremovexattr(fd, name.c_str(), 0) == 0 || errno == ENOATTR || errno == ENOTSUP;
}

std::string systemBootId()
{
    char id[64] = {};
    std::size_t size = sizeof id - 1;
    if (::sysctlbyname("kern.bootsessionuuid", id, &size, nullptr, 0) != 0)
        return {};
    return id;
}
#elif defined(__linux__)
// Extended attributes have no POSIX form; each system has its own calls. A
// posix build made on Linux (to prove the rest) takes Linux's.
MarkWrite setFileMark(int fd, const std::string &name, const std::string &value)
{
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0)
        return MarkWrite::Done;
    return errno == ENOTSUP || errno == EOPNOTSUPP ? MarkWrite::NotKept : MarkWrite::Failed;
}

std::optional<std::string> fileMarkAt(const std::string &path, const std::string &name)
{
    char buffer[512];
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
    if (got < 0)
        return std::nullopt;
    return std::string(buffer, std::size_t(got));
}

bool removeFileMark(int fd, const std::string &name)
{
    return ::fremovexattr(fd, name.c_str()) == 0 || errno == ENODATA || errno == ENOTSUP;
}

std::string systemBootId() { return {}; }
#else
// Elsewhere (the BSDs' extattr calls are not written yet) the marks are not
// kept, and the records in the journal's entries stand alone, as on a file
// system without extended attributes.
MarkWrite setFileMark(int, const std::string &, const std::string &) { return MarkWrite::NotKept; }
std::optional<std::string> fileMarkAt(const std::string &, const std::string &) { return std::nullopt; }
bool removeFileMark(int, const std::string &) { return true; }
std::string systemBootId() { return {}; }
#endif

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
