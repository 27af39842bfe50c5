// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/fileclone.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace velmora {

// Issues FICLONE on the destination with the source as argument; failure returns errno directly.
int cloneFileData(int from, int to)
{
    return ::ioctl(to, FICLONE, from) == 0 ? 0 : errno;
}

} // namespace velmora
