// SPDX-License-Identifier: GPL-3.0-or-later
// The header-window search and the in-place patch, against a model of the
// rule: only the first 1,025 bytes count; the search starts at the first
// "strf" in them; the first occurrence of the code at or after it, lying
// wholly inside the window, is the one replaced; a window shorter than four
// bytes holds nothing. The file keeps its length and every other byte.
//
// Input: byte 0 gives the length L (0..7) of the current code's text, the
// next L bytes are that text, the next 4 bytes the new code, and the rest is
// the file.
#include "avi/fourcc.h"
#include "avi/patch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "model and code disagree: %s\n", what);
    std::abort();
}

// The model: plain string searches over the cut window.
std::optional<std::size_t> modelSearch(std::string_view file, std::string_view code)
{
    const std::string_view window = file.substr(0, 1025);
    if (window.size() < 4)
        return std::nullopt;
    const std::size_t tag = window.find("strf");
    if (tag == std::string_view::npos)
        return std::nullopt;
    const std::size_t at = window.find(code, tag);
    if (at == std::string_view::npos)
        return std::nullopt;
    return at;
}

// Code bytes from a text: the text's first four bytes, zero bytes after its end.
std::string modelCode(std::string_view text)
{
    std::string code(text.substr(0, 4));
    code.resize(4, '\0');
    return code;
}

// One in-memory file for the whole session; patchFile reaches it by a path.
struct MemoryFile {
    int fd = -1;
    std::string path;
    MemoryFile()
    {
        fd = ::memfd_create("header-window", 0);
        if (fd < 0)
            fail("memfd_create");
        path = "/proc/self/fd/" + std::to_string(fd);
    }
};

void writeFile(int fd, std::string_view bytes)
{
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        fail("preparing the file");
}

std::string readFile(int fd)
{
    std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        fail("reading the file back");
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t textLength = static_cast<std::uint8_t>(input[0]) % 8;
    if (input.size() < 1 + textLength + 4)
        return 0;
    const std::string_view text = input.substr(1, textLength);
    const std::string_view replacementBytes = input.substr(1 + textLength, 4);
    const std::string_view file = input.substr(1 + textLength + 4);

    const velmora::FourCC current = velmora::fourccFromText(text);
    const std::string code = modelCode(text);
    if (std::string_view(reinterpret_cast<const char *>(current.data()), 4) != code)
        fail("code built from its text");
    const velmora::FourCC replacement = velmora::fourccFromText(replacementBytes);

    // The search over the window the patch would read.
    const std::string_view window = file.substr(0, velmora::kHeaderWindowSize);
    const std::optional<std::size_t> expected = modelSearch(file, code);
    const std::optional<std::size_t> found = velmora::findCodeAfterTag(
        std::span(reinterpret_cast<const unsigned char *>(window.data()), window.size()), current);
    if (found != expected)
        fail("position found in the window");

    // The patch of a real file holding these bytes.
    static MemoryFile memory;
    writeFile(memory.fd, file);
    const velmora::PatchOutcome outcome = velmora::patchFile(memory.path, current, replacement);
    // A RIFX file, or a RIFF file of another form than "AVI ", is left alone
    // whatever its bytes hold.
    const std::string_view head = window.substr(0, std::min<std::size_t>(window.size(), 12));
    const bool otherForm = head.size() >= 4 && (head.substr(0, 4) == "RIFX" ||
                                                (head.substr(0, 4) == "RIFF" &&
                                                 (head.size() < 12 || head.substr(8, 4) != "AVI ")));
    const velmora::PatchOutcome expectedOutcome = file.empty() ? velmora::PatchOutcome::Empty
                                                  : otherForm  ? velmora::PatchOutcome::NotAvi
                                                  : expected   ? velmora::PatchOutcome::Patched
                                                               : velmora::PatchOutcome::NotFound;
    if (outcome != expectedOutcome)
        fail("outcome of the patch");
    std::string expectedBytes(file);
    if (expected && !otherForm)
        expectedBytes.replace(*expected, 4, replacementBytes);
    if (readFile(memory.fd) != expectedBytes)
        fail("bytes of the patched file");
    return 0;
}
