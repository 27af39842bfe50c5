// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

using FourCC = std::array<unsigned char, 4>;

// Only the first bytes of a file are ever looked at or rewritten.
inline constexpr std::size_t kHeaderWindowSize = 1025;

// The stream-format chunk tag; the search for a code starts at its first
// occurrence.
inline constexpr FourCC kStrfTag{'s', 't', 'r', 'f'};

// Byte j of the code is byte j of the text, or 0 where the text is shorter.
[[nodiscard]] FourCC fourccFromText(std::string_view text);

// A new code longer (in bytes) than the current one is refused before any
// file is touched.
[[nodiscard]] inline bool newCodeTooLong(std::string_view current, std::string_view replacement)
{
    return current.size() < replacement.size();
}

// Offset of the first occurrence of `code` that starts at or after the first
// "strf" tag of `window`, or nothing. A window shorter than four bytes holds
// nothing.
[[nodiscard]] std::optional<std::size_t> findCodeAfterTag(std::span<const unsigned char> window,
                                                          const FourCC &code);

enum class PatchOutcome {
    Patched,        // the new code was written over the first match after the tag
    NotFound,       // no match after the tag: nothing was written
    Empty,          // the file is empty: nothing to search, nothing written
    CouldNotOpen,   // missing, not writable, not a regular file, or locked by another process
    CouldNotRead,   // reading the header failed (an I/O error); nothing was written
    ChangedByOther, // between the read and the write the code's bytes changed, or the
                    // file was shortened, replaced or removed: left as it is
    CouldNotWrite,  // the write failed or stopped short; the file keeps its old bytes
    WriteNotUndone, // the write stopped part-way and putting the old bytes back
                    // failed as well: the code is partly changed
};

// Patches one file in place: opens it for reading and writing without
// creating it (a named pipe or a device at the path is refused, never waited
// on), takes an exclusive advisory lock without waiting, reads the header
// window and searches it. Only the four bytes of the first match after the
// tag are written; a file without a match is not written at all, so it keeps
// its modification time. Other programs (a recorder finishing its file, on
// a share where our lock binds nobody) may update the header meanwhile:
// their bytes are never written back. Just before the write the four bytes
// are read again, and the file is left alone when they no longer hold the
// current code, or when it was shortened or another file took its name.
// When the write stops part-way, the bytes of the new code that reached the
// file are put back as they were.
[[nodiscard]] PatchOutcome patchFile(const std::string &path, const FourCC &current,
                                     const FourCC &replacement);

namespace detail {

// patchFile() with `meanwhile` run after the header window has been read and
// searched, and before the four bytes are checked again and written: the
// moment at which another writer's update must survive the patch.
[[nodiscard]] PatchOutcome patchFile(const std::string &path, const FourCC &current,
                                     const FourCC &replacement, const std::function<void()> &meanwhile);

} // namespace detail

} // namespace velmora
