// SPDX-License-Identifier: GPL-3.0-or-later
// Linux: the writeback of a range started and awaited with sync_file_range,
// which writes the pages alone (no metadata, no journal); whether a block
// is written in place from FIEMAP; the drive's cache flushed by fdatasync
// of one file whose own metadata the patch left alone.
#include "system/writeback.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velmora::writeback {

bool fileSystemKeepsInPlace(int fd)
{
    // ext4 (and ext2/3, which it serves) and xfs write a file's data over
    // its own blocks; btrfs, f2fs and zfs write it elsewhere (new metadata
    // each time), network and FUSE file systems flush on the server's
    // terms, and tmpfs has no disk to reach.
    constexpr std::uint32_t kExt4 = 0xEF53, kXfs = 0x58465342;
    struct statfs st {};
    if (::fstatfs(fd, &st) != 0)
        return false;
    const auto type = std::uint32_t(st.f_type);
    return type == kExt4 || type == kXfs;
}

bool blockIsPlain(int fd, off_t offset, std::size_t length)
{
    // The range's extents, each allocated, written and the file's own: a
    // block shared with a clone (xfs's reflink, a backup made by a clone) is
    // copied on write, an unwritten one (fallocate) or one not yet
    // allocated (delayed allocation, a hole) is changed in the metadata by
    // its writeback, and inline or encoded data lives elsewhere.
    constexpr unsigned kMost = 4;
    alignas(struct fiemap) unsigned char room[sizeof(struct fiemap) + kMost * sizeof(struct fiemap_extent)] = {};
    auto *map = reinterpret_cast<struct fiemap *>(room);
    map->fm_start = std::uint64_t(offset);
    map->fm_length = length;
    map->fm_flags = 0;
    map->fm_extent_count = kMost;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0)
        return false;
    const std::uint32_t mapped = map->fm_mapped_extents;
    if (mapped == 0 || mapped > kMost)
        return false;
    std::uint64_t covered = std::uint64_t(offset);
    const std::uint64_t end = std::uint64_t(offset) + length;
    for (std::uint32_t i = 0; i < mapped && covered < end; ++i) {
        const struct fiemap_extent &e = map->fm_extents[i];
        if ((e.fe_flags & ~std::uint32_t(FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_MERGED)) != 0)
            return false;
        if (e.fe_logical > covered)
            return false; // a hole
        covered = std::max<std::uint64_t>(covered, e.fe_logical + e.fe_length);
    }
    return covered >= end;
}

bool startWriting(int fd, off_t offset, std::size_t length)
{
    return ::sync_file_range(fd, offset, off_t(length), SYNC_FILE_RANGE_WRITE) == 0;
}

bool awaitWritten(int fd, off_t offset, std::size_t length)
{
    return ::sync_file_range(fd, offset, off_t(length),
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

bool flushDriveOf(int fd)
{
    // With no metadata of the file's own to commit, fdatasync on ext4 and
    // xfs waits for the file's pages (written already) and flushes the
    // drive's cache, which holds every page written before.
    return ::fdatasync(fd) == 0;
}

} // namespace velmora::writeback
