// SPDX-License-Identifier: GPL-3.0-or-later
#include "intake/filenames.h"

#include "system/pathparts.h"

namespace velmora {

namespace {
// Splits paths purely as text, never touching the file system; suffixedName and isAviName both
// build on fileExtension, and the returned views point into the caller's path.
constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }
} // namespace

std::string_view fileExtension(std::string_view path)
{
    for (std::size_t i = path.size(); i-- > 0;) {
        const char c = path[i];
        if (isSeparator(c))
            return {};
        if (c == '.') {
            // Testing i == 0 first keeps path[i - 1] in range; "/x/.avi" thus has no extension.
            if (i == 0 || isSeparator(path[i - 1]))
                return {};
            return path.substr(i);
        }
    }
    return {};
}

std::string suffixedName(std::string_view path, std::string_view suffix)
{
    const std::string_view ext = fileExtension(path);
    std::string result;
    result.reserve(path.size() + suffix.size());
    // "/x/clip.avi" keeps 11 - 4 = 7 characters, "/x/clip"; without an extension the whole path
    // stays.
    result.append(path.substr(0, path.size() - ext.size()));
    result.append(suffix);
    result.append(ext);
    return result;
}

bool isAviName(std::string_view path)
{
    const std::string_view ext = fileExtension(path);
    // Keeps ext[i] below in range and rejects an empty extension.
    if (ext.size() != 4)
        return false;
    constexpr std::string_view avi = ".AVI";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = ext[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != avi[i])
            return false;
    }
    return true;
}

std::string_view folderPart(std::string_view path)
{
    const std::size_t start = nameStart(path);
    if (start == 0)
        return {};
    // For "/clip.avi", cutting at start - 1 would leave nothing, so the root slash is kept.
    if (start == 1)
        return path.substr(0, 1);
    return path.substr(0, start - 1);
}

} // namespace velmora
