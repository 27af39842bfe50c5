// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/paths.h"

#include "system/pathparts.h"

#include "intake/filenames.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora {

namespace {

// Finds the file a path stands for: the path is made absolute and given to realpath, and while
// that fails, links are followed by hand, one a turn, until the name left is no link and its
// folder alone is resolved.
bool resolved(const std::string &path, std::string &out)
{
    char *r = ::realpath(path.c_str(), nullptr);
    if (!r)
        return false;
    out = r;
    std::free(r);
    return true;
}

} // namespace

std::string absolutePath(std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return std::string(path);
    std::string cwd(4096, '\0');
    // ERANGE means the buffer was too small, so it doubles: 4096, 8192 and on.
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE)
            return std::string(path);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    if (cwd.empty() || cwd.back() != '/')
        cwd += '/';
    return cwd + std::string(path);
}

std::string fileBehindName(std::string_view path)
{
    std::string current = absolutePath(path);
    std::string out;
    // As many links as the kernel itself follows.
    for (int hops = 0; hops < 40; ++hops) {
        if (resolved(current, out))
            return out;
        struct stat st {};
        if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
            // A target that fills the whole buffer may have been cut short, so it is not followed.
            if (n <= 0 || std::size_t(n) >= target.size())
                return current;
            target.resize(std::size_t(n));
            if (target.front() != '/') {
                // A relative target counts from the link's folder, not from the current one.
                const std::string_view folder = folderPart(current);
                target = std::string(folder) + (folder == "/" ? "" : "/") + target;
            }
            current = std::move(target);
            continue;
        }
        const std::size_t start = nameStart(current);
        if (start == 0)
            return current;
        const std::string folder = start == 1 ? "/" : current.substr(0, start - 1);
        if (!resolved(folder, out))
            return current;
        // A root folder already ends in its slash; another would give "//name".
        return (out == "/" ? out : out + "/") + current.substr(start);
    }
    // Links that lead round in a circle end here after 40 turns.
    return current;
}

} // namespace velmora
