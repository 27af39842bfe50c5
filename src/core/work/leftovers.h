// SPDX-License-Identifier: GPL-3.0-or-later
// What a run that was killed (or lost its power) leaves beside the
// recordings, and how a later run puts it right before it does the work
// anew. Only work a run recorded (workrecord.h: the mark of a file it made,
// the journal entry of a swap) whose run is over is acted on; a file of the
// same name without such a record is the user's and is never removed or
// renamed. A file that a run is still writing is held under a lock by that
// run as well (the output of a conversion and the hidden file of a backup
// copy, the recording itself while it is converted); whatever is found
// under such a lock, or open for writing, is left alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

enum class LeftoverKind {
    HalfConversion,  // "clip_conv.avi" beside its recording, marked by a run that is over: the output of
                     // a conversion that never took the recording's place; removed
    HalfBackup,      // ".clip_bak.avi.<hex>.part" marked by a run that is over: a backup copy that never
                     // got its name; removed
    HalfPlayableCopy, // ".clip.mp4.<hex>.mp4part" marked by a run that is over: an MP4 copy that never
                      // got its name; removed
    HalfRestore,     // ".clip.avi.restore" marked by a run that is over: a restore's copy of the backup
                     // that never took the recording's place; removed
    // By the journal entry of a swap whose run is over:
    SwapLink,        // "clip.avi.bak" as a second name of "clip.avi" itself: a swap stopped before its
                     // rename; the second name removed (the recording keeps its own)
    RecordingPutBack, // "clip.avi" missing, the recording at "clip.avi.bak", the converted file still at
                      // "clip_conv.avi": a swap stopped between its two renames; the recording put back
    SwapCompleted,   // "clip_conv.avi" holds the recording and "clip.avi" the converted file: a swap by
                     // exchange stopped halfway; the recording moved on to "clip.avi.bak"
    // A record of work that another user could have written (system/trust.h): it decides nothing,
    // and nothing it names is touched. Said once in a process; `path` is the record (a journal
    // entry, or the file whose mark did not count).
    RecordLeftAlone,
};

struct Leftover {
    LeftoverKind kind = LeftoverKind::HalfConversion;
    std::string path; // the file removed, or the name the recording now stands at
    std::string from; // RecordingPutBack, SwapCompleted: the name the recording stood at before
    bool done = false; // false: a dry run, or the step failed (error set)
    int error = 0;
};

// Puts right what interrupted runs left around one recording (the path a
// front end was given, or found by a scan; a symbolic link stands for its
// target), as far as a run that is over recorded it: a stopped swap is
// finished or undone by its journal entry (the recording put back under its
// name, never converted from there), a marked half-made conversion output
// beside the recording removed. Nothing is touched while any of
// the names involved is locked by another run (or program). `dryRun` only
// says what would be done. The hidden files of backups are found by
// recoverFolderLeftovers, which lists the folder.
[[nodiscard]] std::vector<Leftover> recoverRecordingLeftovers(std::string_view recording, bool dryRun = false);

// The same for a whole folder (not its subfolders), listed once: every
// recording with a set-aside name or a conversion output beside it, and
// every hidden backup file not locked by its writer (nor empty and made
// in the last few seconds: its writer is about to lock it). A front end calls it
// for each folder it works in before it takes files from there (for a
// folder scan: as the scan enters the folder).
[[nodiscard]] std::vector<Leftover> recoverFolderLeftovers(std::string_view folder, bool dryRun = false);

// The file in the making at `path` (work/workfile.h: a hidden name of its
// form), when a run that is over recorded it and nobody holds it locked or
// open for writing: removed (said, with `dryRun`). Nothing for any other
// file. The folder sweep asks this of every such name it lists; a restore
// of the one beside its recording before it makes its own.
[[nodiscard]] std::optional<Leftover> recoverWorkFile(const std::string &path, bool dryRun = false);

// The recording whose conversion output `path` would be ("/x/clip_conv.avi"
// -> "/x/clip.avi"), or empty where the name is no such output.
[[nodiscard]] std::string recordingOfOutput(std::string_view path);

// Whether `path` (a file a run was given) is the half-made output of a
// conversion an interrupted run left beside its recording. The recording's
// leftovers are put right as recoverRecordingLeftovers does, their lines
// added to `lines`; true when that took the file away (or, with `dryRun`,
// would), so that it is no file of the user's to work on.
[[nodiscard]] bool removedAsLeftover(std::string_view path, bool dryRun, std::vector<std::string> &lines);

// The same for every file of a list, before a run starts on it: the entries
// that were such outputs (by their place in `paths`), each with its lines.
// Done before any work, so that no recording's own job takes the file away
// under the run's feet, and no job works on a file that is gone.
[[nodiscard]] std::vector<std::pair<std::size_t, std::vector<std::string>>>
leftoversAmong(const std::vector<std::string> &paths, bool dryRun);

// One line for a leftover, as both front ends say it:
// "Removed the unfinished conversion left by an interrupted run: /x/clip_conv.avi".
[[nodiscard]] std::string leftoverLine(const Leftover &leftover);

} // namespace velmora
