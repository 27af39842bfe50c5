// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/names.h"

#include "system/pathparts.h"

#include <limits.h>
#include <unistd.h>

namespace velmora {

// Works on the path's text, then asks the folder so found for its name limit and for write and
// search permission.
std::string folderOf(const std::string &path)
{
    const std::size_t start = nameStart(path);
    if (start == 0)
        return ".";
    // "/a" starts at 1 and gives "/"; "/x/a" starts at 3 and gives "/x".
    return start == 1 ? "/" : path.substr(0, start - 1);
}

bool nameFitsFolder(const std::string &path)
{
    const std::size_t length = nameOf(path).size();
    long limit = ::pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
    // pathconf gives -1 on failure or where no limit is set.
    if (limit <= 0)
        limit = NAME_MAX;
    return length <= static_cast<std::size_t>(limit);
}

bool mayCreateIn(const std::string &path) { return ::access(folderOf(path).c_str(), W_OK | X_OK) == 0; }

} // namespace velmora
