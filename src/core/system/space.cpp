// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace velmora {

// Asks statvfs for block counts and returns them as bytes, or nothing when the call fails for a
// reason other than an interrupting signal.
std::optional<VolumeSpace> volumeSpaceOf(const std::string &path)
{
    struct statvfs st {};
    int rc;
    while ((rc = ::statvfs(path.c_str(), &st)) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        return std::nullopt;
    // Block counts are in units of f_frsize; f_bsize stands in when that is zero.
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return VolumeSpace{std::uint64_t(st.f_blocks) * unit, std::uint64_t(st.f_bavail) * unit};
}

} // namespace velmora
