// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/flush.h"

#include <fcntl.h>
#include <unistd.h>

namespace velmora {

// Tries F_FULLFSYNC where the platform defines it, then falls back to fsync() if refused.
bool flushToDrive(int fd)
{
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return true;
#endif
    return ::fsync(fd) == 0;
}

} // namespace velmora
