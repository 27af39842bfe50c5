// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/ffmpeglocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

namespace {

// Picks the ffmpeg path to run from a fixed order of candidates. The path beside the program is
// built first and doubles as the answer when PATH is unset or offers no match. Only candidates
// from PATH have to be executable regular files.
constexpr std::string_view kName = "ffmpeg";

// Anything reachable, links followed: the same test the run makes before it
// starts ffmpeg.
bool somethingAt(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool executableFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
           && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

} // namespace

std::string findFfmpeg(std::string_view argv0, const LookupEnvironment &env)
{
    // Joined without a separator, so programFolder has to give the folder with its trailing slash.
    const std::string beside = programFolder(argv0, env) + std::string(kName);
    if (somethingAt(beside) || !env.path)
        return beside;
    const std::string_view path = *env.path;
    std::size_t start = 0;
    // With "/a:/b" (size 5) start goes 0, 3, 6, and 6 ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder.front() != '/')
            continue;
        std::string candidate(folder);
        if (candidate.back() != '/')
            candidate += '/';
        candidate += kName;
        if (executableFile(candidate))
            return candidate;
    }
    return beside;
}

std::string findFfmpeg(std::string_view argv0) { return findFfmpeg(argv0, processEnvironment()); }

} // namespace velmora
