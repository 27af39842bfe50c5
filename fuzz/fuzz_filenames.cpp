// SPDX-License-Identifier: GPL-3.0-or-later
// The file-name rules against models written from their statement and
// against the properties the rest of the program relies on: an extension is
// a tail of the path that starts with '.'; a suffixed name stays in the same
// folder, keeps the extension and differs from the path; a name is an AVI
// name exactly when its extension, ASCII-upper-cased, is ".AVI"; the drop
// (full path) and the scan (bare name) give the same verdict.
//
// Input: the path, then a zero byte, then the suffix (no zero byte: the
// whole input is the path).
#include "intake/filenames.h"
#include "intake/folderscan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "model and code disagree: %s\n", what);
    std::abort();
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last '.', '/' or '\\' decides: a dot that is not the first character
// and does not follow a separator starts the extension.
std::string_view modelExtension(std::string_view path)
{
    const std::size_t at = path.find_last_of("./\\");
    if (at == std::string_view::npos || path[at] != '.' || at == 0 || isSeparator(path[at - 1]))
        return {};
    return path.substr(at);
}

std::string modelUpper(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    return out;
}

std::string_view modelFolder(std::string_view path)
{
    const std::size_t at = path.rfind('/');
    if (at == std::string_view::npos)
        return {};
    return path.substr(0, at == 0 ? 1 : at);
}

void checkSuffixed(std::string_view path, std::string_view suffix)
{
    const std::string out = velmora::suffixedName(path, suffix);
    const std::string_view ext = modelExtension(path);
    const std::string expected =
        std::string(path.substr(0, path.size() - ext.size())) + std::string(suffix) + std::string(ext);
    if (out != expected)
        fail("suffixed name");
    if (!suffix.empty() && out == path)
        fail("suffixed name equals the path");
    if (suffix.find('/') == std::string_view::npos && velmora::folderPart(out) != velmora::folderPart(path))
        fail("suffixed name left the folder");
    if (suffix.find_first_of("./\\") == std::string_view::npos &&
        velmora::fileExtension(out) != velmora::fileExtension(path))
        fail("suffixed name changed the extension");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view path = input.substr(0, split);
    const std::string_view suffix = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const std::string_view ext = velmora::fileExtension(path);
    if (ext != modelExtension(path))
        fail("extension");
    if (!ext.empty()) {
        if (ext.front() != '.' || !path.ends_with(ext) || ext.size() == path.size())
            fail("extension is not a dotted tail of the path");
        if (ext.substr(1).find_first_of("./\\") != std::string_view::npos)
            fail("extension reaches past a dot or a separator");
    }

    const bool avi = velmora::isAviName(path);
    if (avi != (modelUpper(ext) == ".AVI"))
        fail("AVI name test");
    // A drop tests the full path, a folder scan the bare name.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && velmora::isAviName(path.substr(slash + 1)) != avi)
        fail("AVI verdict of the bare name");

    const std::string_view folder = velmora::folderPart(path);
    if (folder != modelFolder(path) || !path.starts_with(folder))
        fail("folder part");

    checkSuffixed(path, suffix);
    checkSuffixed(path, "_bak");
    checkSuffixed(path, "_conv");

    const bool hidden = velmora::isHiddenName(path);
    if (hidden != (path.size() >= 2 && path[0] == '.' && path[1] != '.'))
        fail("hidden name");
    return 0;
}
