// SPDX-License-Identifier: GPL-3.0-or-later
// macOS: fsync hands a file's data to the drive, whose cache may still lose
// it; F_FULLFSYNC asks the drive to write its whole cache out. So each file
// is written out with fsync as it is written, and the drive flushed once per
// stretch. Only Apple's own local file systems take part; elsewhere (and on
// every other system this build serves) each patch flushes its own file.
#include "system/writeback.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>

#include <cstring>
#endif

namespace velmora::writeback {

#if defined(__APPLE__) && defined(F_FULLFSYNC)

bool fileSystemKeepsInPlace(int fd)
{
    struct statfs st {};
    if (::fstatfs(fd, &st) != 0 || (st.f_flags & MNT_LOCAL) == 0)
        return false;
    return std::strcmp(st.f_fstypename, "apfs") == 0 || std::strcmp(st.f_fstypename, "hfs") == 0;
}

// fsync writes the file's data and metadata out to the drive, wherever it
// goes: the block's kind does not matter.
bool blockIsPlain(int, off_t, std::size_t) { return true; }

bool startWriting(int fd, off_t, std::size_t) { return ::fsync(fd) == 0; }

bool awaitWritten(int, off_t, std::size_t) { return true; }

bool flushDriveOf(int fd) { return ::fcntl(fd, F_FULLFSYNC) == 0; }

#else

bool fileSystemKeepsInPlace(int)
{
    errno = ENOSYS;
    return false;
}

bool blockIsPlain(int, off_t, std::size_t)
{
    errno = ENOSYS;
    return false;
}

bool startWriting(int, off_t, std::size_t)
{
    errno = ENOSYS;
    return false;
}

bool awaitWritten(int, off_t, std::size_t)
{
    errno = ENOSYS;
    return false;
}

bool flushDriveOf(int fd) { return ::fsync(fd) == 0; }

#endif

} // namespace velmora::writeback
