// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "convert/childprocess.h"
#include "avi/fourcc.h"
#include "avi/riff.h"
#include "system/renames.h"
#include "system/uniquefd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

// Where ffmpeg writes the converted file: "/x/clip.avi" gives "/x/clip_conv.avi".
[[nodiscard]] std::string outputName(std::string_view input);

// Where the unconverted recording is kept: "/x/clip.avi" gives "/x/clip.avi.bak".
[[nodiscard]] std::string setAsideName(std::string_view input);

// How the conversion of one file ended. Only Converted changes what stands at
// the input path; nothing that was there before is ever deleted.
enum class ConversionOutcome {
    Converted,             // the input path holds ffmpeg's output, the set-aside name the recording
    NotHoldingCode,        // the header does not hold the code the preset replaces: left alone
    InUse,                 // another program holds a lock on the recording
    SkippedSetAsideExists, // something already stood at the set-aside name: ffmpeg was not started
    RecordingUnreadable,   // the recording could not be opened or its structure read
    OutputInTheWay,        // something (a link included) already stood at the output name
    CannotCreateOutput,    // the output file could not be created (no room, no permission)
    FfmpegMissing,         // nothing stands at the ffmpeg path
    NoChild,               // no child process could be made
    FfmpegFailed,          // ffmpeg crashed, ended with a status other than 0, or could not be run
    NoOutput,              // ffmpeg ended well but left its output empty
    OutputIncomplete,      // the output is cut short: its RIFF sizes disagree with its length, or no index
    FramesMissing,         // the output holds fewer video streams or frames than the recording
    RecordingChanged,      // the recording was written to while ffmpeg read it
    SetAsideFailed,        // the recording could not be moved aside; it is still at its path
    SwapFailed,            // the output could not take the recording's place; the recording was moved back
    SwapFailedSetAside,    // as SwapFailed, but moving back failed too: the recording is at the set-aside name
};

// Why a file was not converted, in a few words ("ffmpeg failed"); empty for
// Converted.
[[nodiscard]] std::string_view conversionFailureReason(ConversionOutcome outcome);

// True when the outcome leaves a whole conversion at the output name, beside
// the recording (a swap that could not be made).
[[nodiscard]] bool conversionLeftBeside(ConversionOutcome outcome);

// One conversion under way: the names, the recording held open under an
// exclusive lock, and the empty output file created for ffmpeg.
struct ConversionJob {
    std::string input;    // absolute
    std::string output;   // absolute
    std::string setAside; // absolute
    UniqueFd recording;
    UniqueFd out;
    struct stat recordingStatus {};
    AviInventory recordingInventory;
};

// The descriptor number under which ffmpeg finds its output file.
inline constexpr int kOutputFdInChild = 3;

// Checks one recording and makes the empty output file for it:
// only a recording whose header window holds `current` after the tag (the
// patch rule), that no other program holds locked, whose set-aside name is
// free, and whose output name nothing (not even a dangling link) stands at.
// The output is created with O_EXCL|O_NOFOLLOW, so nothing is written
// through a link planted there.
[[nodiscard]] std::variant<ConversionOutcome, ConversionJob> prepareConversion(std::string_view input,
                                                                               const FourCC &current);

// What prepareConversion would answer now, by the same checks, creating
// nothing: nothing when the recording would be converted.
[[nodiscard]] std::optional<ConversionOutcome> planConversion(std::string_view input, const FourCC &current);

// ffmpeg's arguments for a job: no reading of the terminal, every stream,
// the video copied, paths that no name can turn into an option or a
// protocol, and the output written through the descriptor we created.
[[nodiscard]] std::vector<std::string> ffmpegArguments(const ConversionJob &job);

// Renames `from` to `to` only when nothing stands at `to`; never replaces.
using RenameFunction = std::function<bool(const std::string &from, const std::string &to)>;

// After ffmpeg has ended: `exitStatus` is its status when it ended on its
// own, nothing when it crashed or could not be run. Swaps the output in only
// when ffmpeg ended with status 0 and its output is a complete AVI with as
// many video streams and frames as the recording, which has not changed
// meanwhile. The output then takes the recording's permission bits, owner
// and group (where allowed) and times; the recording goes to its set-aside
// name, then the output to the recording's path. If the first rename fails
// no second one is made; if the second fails the recording is moved back.
// An output that is not swapped in for a fault of ffmpeg's is removed.
[[nodiscard]] ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus);
[[nodiscard]] ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus,
                                                 const RenameFunction &rename);

// The whole conversion of one file: prepare, run `ffmpeg`, wait through
// `wait`, finish.
[[nodiscard]] ConversionOutcome convertRecording(const std::string &ffmpeg, std::string_view input,
                                                 const FourCC &current, const ChildWaiter &wait);


} // namespace velmora
