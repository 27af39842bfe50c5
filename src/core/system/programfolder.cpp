// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/programfolder.h"

#include "system/pathparts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

namespace velmora {

namespace {

constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The same bound the kernel puts on a chain of links; a loop ends here.
constexpr int kMaxLinks = 40;

bool hasFolderPart(std::string_view path)
{
    for (const char c : path) {
        if (isSeparator(c))
            return true;
    }
    return false;
}

std::vector<std::string> splitAt(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// The current folder without a trailing '/'; the root becomes "". Only an
// absolute folder is trusted, anything else stands for the root.
std::string folderBase(const std::string &cwd)
{
    if (cwd.empty() || cwd.front() != '/')
        return {};
    std::string base = cwd;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::string absoluteFrom(const std::string &cwd, const std::string &path)
{
    if (!path.empty() && path.front() == '/')
        return path;
    return folderBase(cwd) + "/" + path;
}

bool entryExists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The first "PATH" folder that holds an entry called `name`, joined with it;
// empty when none does.
std::string searchPath(std::string_view name, const LookupEnvironment &env)
{
    // An empty name would match the first folder itself.
    if (!env.path || name.empty())
        return {};
    for (const std::string &folder : splitAt(*env.path, ':')) {
        if (folder.empty())
            continue;
        std::string candidate = folder + "/" + std::string(name);
        if (entryExists(absoluteFrom(env.cwd, candidate)))
            return candidate;
    }
    return {};
}

std::optional<std::string> readLink(const std::string &path)
{
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (got < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(got) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(got));
        buffer.resize(buffer.size() * 2);
    }
}

// Walks the path one component at a time from the current folder (or the
// root), replacing every symbolic link by its target; a relative target
// counts from the folder that holds the link. Nothing when a component
// cannot be examined or a link cannot be read.
std::optional<std::string> followLinks(const std::string &path, const std::string &cwd)
{
    if (path.empty())
        return path;
    std::string current = path.front() == '/' ? std::string() : folderBase(cwd);
    std::deque<std::string> pending;
    for (std::string &part : splitAt(path, '/'))
        pending.push_back(std::move(part));

    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // `current` holds no links, so its parent is plain text.
            const std::size_t start = nameStart(current);
            current.erase(start == 0 ? 0 : start - 1);
            continue;
        }
        std::string next = current + "/" + part;
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0)
            return std::nullopt;
        if (!S_ISLNK(st.st_mode)) {
            current = std::move(next);
            continue;
        }
        if (++links > kMaxLinks)
            return std::nullopt;
        const std::optional<std::string> target = readLink(next);
        if (!target || target->empty())
            return std::nullopt;
        if (target->front() == '/')
            current.clear();
        std::vector<std::string> targetParts = splitAt(*target, '/');
        pending.insert(pending.begin(), std::make_move_iterator(targetParts.begin()),
                       std::make_move_iterator(targetParts.end()));
    }
    return current.empty() ? std::string("/") : current;
}

// Removes "." and empty components, resolves ".." against the text (the
// links are followed already) and keeps the final separator.
std::string normalised(const std::string &absolute)
{
    std::vector<std::string> parts;
    for (std::string &part : splitAt(absolute, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string result = "/";
    for (const std::string &part : parts) {
        result += part;
        result += '/';
    }
    // A path cut after a backslash ends in that backslash, not in a '/'.
    if (!absolute.empty() && absolute.back() == '\\' && result.size() > 1)
        result.pop_back();
    return result;
}

} // namespace

LookupEnvironment processEnvironment()
{
    LookupEnvironment env;
    if (const char *path = std::getenv("PATH"))
        env.path = path;
    if (const char *home = std::getenv("HOME"))
        env.home = home;
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            buffer.assign({'/', '\0'});
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    env.cwd = buffer.data();
    return env;
}

std::string programFolder(std::string_view argv0, const LookupEnvironment &env)
{
    std::string path = hasFolderPart(argv0) ? std::string(argv0) : searchPath(argv0, env);

    if (std::optional<std::string> followed = followLinks(path, env.cwd))
        path = std::move(*followed);

    std::size_t cut = path.size();
    while (cut > 0 && !isSeparator(path[cut - 1]))
        --cut;
    path.resize(cut);

    const bool homeKnown = env.home && !env.home->empty();
    if (homeKnown && (path == "~" || path.starts_with("~/")))
        path = *env.home + path.substr(1);
    return normalised(absoluteFrom(env.cwd, path));
}

std::string programFolder(std::string_view argv0)
{
    return programFolder(argv0, processEnvironment());
}

std::string ffmpegBeside(std::string_view argv0) { return programFolder(argv0) + "ffmpeg"; }

} // namespace velmora
