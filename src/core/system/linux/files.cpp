// SPDX-License-Identifier: GPL-3.0-or-later
// Linux's own file calls behind the plain functions of system/.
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
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

// Puts the system-neutral file functions onto Linux calls: stat times, folder handles, nameless
// files, extended attributes, renames, kernel copies, clones and leases. No state is kept between
// calls, and a descriptor returned to the caller is the caller's to close. Where a call is
// refused, errno picks what follows: a second way in openWithoutTouching and renameNoReplace, or a
// distinct result in setFileMark and writersByLease.
timespec modifiedTime(const struct stat &st) { return st.st_mtim; }
timespec accessedTime(const struct stat &st) { return st.st_atim; }
timespec changedTime(const struct stat &st) { return st.st_ctim; }

int openWithoutTouching(const std::string &path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_NOATIME);
    // Errors other than EPERM are final: a missing file, say, is not tried twice.
    if (fd >= 0 || errno != EPERM)
        return fd;
    return ::open(path.c_str(), flags);
}

int openFolderToHold(const std::string &path) { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

int openFolderToHoldAt(int dirFd, const std::string &name)
{
    // O_PATH with O_NOFOLLOW alone would open a symbolic link itself; O_DIRECTORY turns that into
    // an error.
    return ::openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool isMountPoint(const std::string &path)
{
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &st) != 0)
        return false;
    // The mask says whether the attribute is reported here at all; without that bit a clear
    // attribute proves nothing, and the answer is false.
    return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

int openNamelessIn(const std::string &folder, int flags, mode_t mode)
{
    // O_TMPFILE demands O_WRONLY or O_RDWR in `flags`, and O_EXCL there would keep nameNameless
    // from linking the file later.
    return ::open(folder.c_str(), O_TMPFILE | flags, mode);
}

bool nameNameless(int fd, const std::string &path)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW makes linkat link the open file instead of the /proc entry. A `path`
    // already taken fails with EEXIST, so nothing is replaced.
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

MarkWrite setFileMark(int fd, const std::string &name, const std::string &value)
{
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0)
        return MarkWrite::Done;
    return errno == ENOTSUP || errno == EOPNOTSUPP ? MarkWrite::NotKept : MarkWrite::Failed;
}

std::optional<std::string> fileMarkAt(const std::string &path, const std::string &name)
{
    // Records are short; a longer value is none of ours.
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

std::string systemBootId()
{
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    std::string id = got > 0 ? std::string(buffer, std::size_t(got)) : std::string();
    // The kernel ends the id with a newline, which would otherwise become part of it.
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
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
    // Both names must exist; they swap in one atomic step, and there is no fallback where the flag
    // is unknown.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

ssize_t copyInKernel(int in, int out, std::size_t size)
{
    // Null offsets make the kernel use and advance both file positions. It may copy less than
    // `size`, so a caller repeats until 0.
    return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

int cloneFileData(int from, int to)
{
    return ::ioctl(to, FICLONE, from) == 0 ? 0 : errno;
}

// A granted lease is the proof: the kernel gives F_RDLCK only while nobody has the file open for
// writing, and F_WRLCK only while nobody else has it open at all. A read lease needs an `fd` that
// was opened read-only.
Writers writersByLease(int fd, bool write)
{
    // A lease is given back at once: a writer that opens the file meanwhile
    // waits only for this call, never for the kernel's lease-break time.
    if (::fcntl(fd, F_SETLEASE, write ? F_WRLCK : F_RDLCK) == 0) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        return Writers::None;
    }
    // EAGAIN means a conflicting open exists; other errors say nothing about writers.
    return errno == EAGAIN ? Writers::Some : Writers::Unknown;
}

} // namespace velmora
