// SPDX-License-Identifier: GPL-3.0-or-later
// The in-place patch of one file's code.
#pragma once

#include "avi/fourcc.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace velmora {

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
    Declined,       // the caller's look at the opened file said not now (FileLook): nothing read or written
    NotAvi,         // a RIFF file of another form than "AVI ", or a RIFX file: left alone, as the
                    // listing says of it
    NotFlushed,     // the new code was written, but flushing it to the disk failed: it may not survive a
                    // power cut
};

// True for the first bytes of a RIFF file of another form than "AVI " (WAVE,
// WEBP) or of a RIFX (big-endian) file: no run changes such a file. A file
// that is no RIFF file at all is not one of these.
[[nodiscard]] bool otherRiffForm(std::span<const unsigned char> head);

// For a caller that must look at a file before it is changed (whether a
// writer still holds it, whether it settled) and know how the change left
// it, without a descriptor of its own: `opened` is asked with the
// descriptor the work opened first (`writable`: for reading and writing)
// and its fstat, before anything is read; false ends the work there.
// `written` is told the file's fstat right after the patch's write, before
// the descriptor is closed. Either may be unset.
struct FileLook {
    std::function<bool(int fd, const struct stat &opened, bool writable)> opened;
    std::function<void(const struct stat &left)> written;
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
// file are put back as they were. A written patch is flushed to the disk
// (fdatasync of this file alone, so that a recorder writing beside it is
// not made to wait for its own data) before Patched is returned.
[[nodiscard]] PatchOutcome patchFile(const std::string &path, const FourCC &current,
                                     const FourCC &replacement);

// What patchFile would do now, found by the same steps up to its write:
// Patched (it would write, at `offset`), or the outcome it would end with
// before writing. Opens the file for writing but writes nothing.
struct PatchPlan {
    PatchOutcome outcome;
    std::optional<std::size_t> offset;
    int error = 0; // CouldNotOpen, CouldNotRead: the errno (kNotRegularFile for a folder, pipe or device)
};

// The error said for a path that names no regular file.
inline constexpr int kNotRegularFile = -1;
[[nodiscard]] PatchPlan planPatch(const std::string &path, const FourCC &current);

namespace detail {

// Whether a patch flushes its file before it returns (on unless a
// benchmark measures what the flush costs).
void setPatchFlush(bool on);

// patchFile() with `meanwhile` run after the header window has been read and
// searched, and before the four bytes are checked again and written: the
// moment at which another writer's update must survive the patch.
// `where`, when given, learns where the code was found; `error` the errno
// of an open, read or write that failed (as PatchPlan::error).
[[nodiscard]] PatchOutcome patchFile(const std::string &path, const FourCC &current,
                                     const FourCC &replacement, const std::function<void()> &meanwhile,
                                     std::optional<std::size_t> *where = nullptr, const FileLook *look = nullptr,
                                     int *error = nullptr);

} // namespace detail

} // namespace velmora
