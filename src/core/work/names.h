// SPDX-License-Identifier: GPL-3.0-or-later
// The names Velmora gives the files it puts beside a recording, and the one
// length rule they all keep: no name holds more than kLongestName bytes.
//
// Visible names keep their forms ("clip_bak.avi", "clip_conv.avi",
// "clip.avi.bak", "clip.avi.before-restore"): one that would be longer is
// refused before any work, with ENAMETOOLONG. Hidden names (a file in the
// making, a journal entry) are never refused: a name too long for its form
// is cut on a UTF-8 character boundary, and the cut is followed by "~" and
// a hash of the whole name, so that two long names cut alike stay apart and
// the form (its tail) still says what the file is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// NAME_MAX of every file system Velmora writes to.
inline constexpr std::size_t kLongestName = 255;

// Where ffmpeg writes the converted file: "/x/clip.avi" gives "/x/clip_conv.avi".
[[nodiscard]] std::string outputName(std::string_view input);

// Where the unconverted recording is kept: "/x/clip.avi" gives "/x/clip.avi.bak".
[[nodiscard]] std::string setAsideName(std::string_view input);

// Whether the last part of `path` holds at most kLongestName bytes.
[[nodiscard]] bool nameFits(std::string_view path);

// "." + the last part of `target` + `tail`, in `target`'s folder, cut as
// said above where it would not fit: "/x/clip.avi" and ".velmora" give
// "/x/.clip.avi.velmora".
[[nodiscard]] std::string hiddenNameBeside(std::string_view target, std::string_view tail);

// The files a run makes under a hidden name before they take their own.
enum class WorkKind {
    BackupCopy,   // ".clip_bak.avi.1a2b3c4d5e6f.part" beside "clip_bak.avi"
    PlayableCopy, // ".clip.mp4.1a2b3c4d5e6f.mp4part" beside "clip.mp4"
    RestoreCopy,  // ".clip.avi.restore" beside "clip.avi": one per recording
};

// The hidden name of a file of `kind` in the making beside `target` (the
// name it will take); `token`'s low 48 bits make its tail where the kind
// has one.
[[nodiscard]] std::string workFileName(std::string_view target, WorkKind kind, std::uint64_t token = 0);

// What the file of that name (without folder) is, by its form; nothing for
// a name of no such form. A ".part" whose name ends in ".mp4" is an MP4
// copy left by an earlier version, which gave both kinds that tail.
[[nodiscard]] std::optional<WorkKind> workFileKind(std::string_view name);

// The hidden journal entry beside `path`: "/x/clip_conv.avi" gives
// "/x/.clip_conv.avi.velmora".
[[nodiscard]] std::string journalName(std::string_view path);
// Whether a name (without folder, or a path) has a journal entry's form.
[[nodiscard]] bool isJournalName(std::string_view journal);
// The file a journal entry's name reads as: its target where the name was
// not cut (an entry under a cut name carries its target's name, which
// readJournal gives); empty for a name of no journal entry's form.
[[nodiscard]] std::string journalTarget(std::string_view journal);

} // namespace velmora
