// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Where ffmpeg writes the converted file: "/x/clip.avi" gives "/x/clip_conv.avi".
[[nodiscard]] std::string outputName(std::string_view input);

// Where the unconverted recording is kept: "/x/clip.avi" gives "/x/clip.avi.bak".
[[nodiscard]] std::string setAsideName(std::string_view input);

// How the conversion of one file ended. Only Converted changes what stands at
// the input path; nothing that was there before is ever deleted.
enum class ConversionOutcome {
    Converted,             // the input path holds ffmpeg's output, the set-aside name the recording
    SkippedSetAsideExists, // something already stood at the set-aside name: ffmpeg was not started
    FfmpegFailed,          // ffmpeg crashed, ended with a status other than 0, or could not be run
    OutputInTheWay,        // a file stood at the output name before the run and was not replaced
    NoOutput,              // ffmpeg ended well but left no file, or an empty one, at the output name
    SetAsideFailed,        // the recording could not be moved aside; it is still at its path
    SwapFailed,            // the output could not take the recording's place; the recording was moved back
    SwapFailedSetAside,    // as SwapFailed, but moving back failed too: the recording is at the set-aside name
};

// Why a file was not converted, in a few words ("ffmpeg failed"); empty for
// Converted.
[[nodiscard]] std::string_view conversionFailureReason(ConversionOutcome outcome);

// Enough of a file's status to tell whether it was rewritten in between.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// Taken before ffmpeg starts: the names, and what already stands at them.
struct ConversionPlan {
    std::string input;
    std::string output;
    std::string setAside;
    std::optional<FileStamp> outputBefore;     // a file left at the output name by someone else
    std::optional<ConversionOutcome> skip;     // set: do not start ffmpeg; this is the file's outcome
};

// Looks at the output and set-aside names of `input`. A set-aside name that is
// taken (by a recording set aside earlier, or the same file listed twice)
// makes the plan a skip, so that earlier recording can never be overwritten.
[[nodiscard]] ConversionPlan planConversion(std::string_view input);

// Renames `from` to `to` only when nothing stands at `to`; never replaces.
using RenameFunction = std::function<bool(const std::string &from, const std::string &to)>;

// After ffmpeg has ended: `exitStatus` is its status when it ended on its
// own, nothing when it crashed or could not be run. Swaps the output in only
// when ffmpeg ended with status 0 and left a fresh regular file of at least
// one byte: the recording goes to its set-aside name, then the output to the
// recording's path. If the first rename fails no second one is made; if the
// second fails the recording is moved back.
[[nodiscard]] ConversionOutcome finishConversion(const ConversionPlan &plan, std::optional<int> exitStatus);
[[nodiscard]] ConversionOutcome finishConversion(const ConversionPlan &plan, std::optional<int> exitStatus,
                                                 const RenameFunction &rename);

// A rename that cannot replace an existing file: renameat2 with
// RENAME_NOREPLACE, or link() and unlink() where the file system lacks it.
[[nodiscard]] bool renameNoReplace(const std::string &from, const std::string &to);

namespace detail {
// The link() + unlink() form, for file systems without RENAME_NOREPLACE.
[[nodiscard]] bool renameNoReplaceByLink(const std::string &from, const std::string &to);
} // namespace detail

} // namespace velmora
