// SPDX-License-Identifier: GPL-3.0-or-later
// A folder's file system from statfs's f_type (the numbers the kernel's
// file systems give it).
#include "system/filesystems.h"

#include <sys/vfs.h>

#include <cstdint>
#include <cstdio>

namespace velmora {

// Asks statfs for the type number of the file system under the path and looks it up in a fixed
// table giving a name and whether it is remote. A number outside the table counts as local and
// becomes the name itself, in hex. When statfs fails, as for a missing path, the result is
// "unknown".
FileSystemKind fileSystemOf(const std::string &path)
{
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0)
        return {"unknown", false};
    struct Known {
        std::uint32_t type;
        const char *name;
        bool remote;
    };
    // ext2 and ext3 share their number with ext4, so they are reported as "ext4" too.
    static constexpr Known kKnown[] = {
        {0xEF53, "ext4", false},          {0x58465342, "xfs", false},     {0x9123683E, "btrfs", false},
        {0x2FC12FC1, "zfs", false},       {0xF2F52010, "f2fs", false},    {0x01021994, "tmpfs", false},
        {0x794C7630, "overlay", false},   {0x4D44, "vfat", false},        {0x2011BAB0, "exfat", false},
        {0x5346544E, "ntfs", false},      {0x3153464A, "jfs", false},     {0x52654973, "reiserfs", false},
        {0x6969, "nfs", true},            {0x517B, "smb", true},          {0xFF534D42, "cifs", true},
        {0xFE534D42, "smb2", true},       {0x65735546, "fuse", true},     {0x00C36400, "ceph", true},
        {0x5346414F, "afs", true},        {0x01021997, "9p", true},       {0x47504653, "gpfs", true},
        {0x0BD00BD0, "lustre", true},
    };
    // f_type can be a signed type; cut to 32 bits, a value such as 0xFF534D42 matches its entry
    // even when it was sign-extended.
    const auto type = std::uint32_t(st.f_type);
    for (const Known &k : kKnown)
        if (k.type == type)
            return {k.name, k.remote};
    char name[32];
    std::snprintf(name, sizeof name, "type 0x%x", unsigned(type));
    return {name, false};
}

} // namespace velmora
