// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/filekey.h"

#include <sys/stat.h>

namespace velmora {

FileKey fileKey(const std::string &path)
{
    // stat, not lstat: a symbolic link and its target are one file.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return {st.st_dev, st.st_ino, path};
    return {0, 0, path};
}

} // namespace velmora
