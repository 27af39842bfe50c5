// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/names.h"

#include <limits.h>
#include <unistd.h>

namespace velmora {

// Splits paths at the last '/' as plain text and asks the system about the folder part, so the
// final name need not exist.
std::string folderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool nameFitsFolder(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t length = slash == std::string::npos ? path.size() : path.size() - slash - 1;
    long limit = ::pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both on error and for "no limit"; either way the usual limit decides.
    if (limit <= 0)
        limit = NAME_MAX;
    return length <= static_cast<std::size_t>(limit);
}

bool mayCreateIn(const std::string &path) { return ::access(folderOf(path).c_str(), W_OK | X_OK) == 0; }

} // namespace velmora
