// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "convert/childprocess.h"
#include "avi/fourcc.h"
#include "avi/riff.h"
#include "work/workfile.h"
#include "work/workrecord.h"
#include "system/renames.h"
#include "system/uniquefd.h"
#include "system/writeactivity.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

// outputName ("clip_conv.avi") and setAsideName ("clip.avi.bak") are in
// work/names.h, with the other names beside a recording.

// How the conversion of one file ended. Only Converted changes what stands at
// the input path; nothing that was there before is ever deleted.
enum class ConversionOutcome {
    Converted,             // the input path holds ffmpeg's output, the set-aside name the recording
    NotHoldingCode,        // the header does not hold the code the preset replaces: left alone
    SoundConverted,        // its sound is not a recorder's any more (converted already): left alone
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
    Stopped,               // the stop flag was raised: ffmpeg was ended, its output removed, the recording untouched
    StillBeingWritten,     // a writer holds the recording open, or it changed within the settling time, during
                           // ffmpeg's run or right after the swap (which was then undone): left exactly as it is
    SwapFailedOriginalAtOutput, // the converted file stands at the input path, but the recording could not be
                                // given its set-aside name nor be put back: it is at the output name
    NotRecorded,      // the record of the work (the output's mark, the swap's journal entry) could not be
                      // written: nothing was started, or the output was removed
    OwnerNotKept,     // the converted file could not be given the recording's owner, group and permission
                      // bits: it was removed, the recording left as it was
    TimesNotKept,     // the converted file could not be given the recording's times: the swap was undone
    NotFlushed,       // the converted file or its folder could not be flushed to disk: the swap was undone
};

// Why a file was not converted, in a few words ("ffmpeg failed"); empty for
// Converted.
[[nodiscard]] std::string_view conversionFailureReason(ConversionOutcome outcome);

// True when the outcome leaves a whole conversion at the output name, beside
// the recording (a swap that could not be made).
[[nodiscard]] bool conversionLeftBeside(ConversionOutcome outcome);

// What a conversion may be told besides its file.
struct ConversionSettings {
    // The code the run writes over the one it converts ("H264" after
    // "q264"): a recording that carries it already (an earlier run only
    // re-tagged it) is converted too while its sound is still a recorder's.
    std::optional<FourCC> retagged;
    // Told the errno of the call behind an outcome that says something
    // could not be done (the recording opened, the "_conv" file made, the
    // names swapped, ffmpeg started); left alone otherwise.
    int *failure = nullptr;
    // How long the recording must have kept its size and times, counted up
    // to the moment of the swap, before it is taken for finished. The wait
    // runs alongside ffmpeg's: only a conversion quicker than the rest of
    // the settling time waits at its end. A recording whose last change lay
    // this far back when the conversion began waits for nothing.
    std::chrono::milliseconds settle = kDefaultSettle;
    // Raised from a signal handler or another thread: ffmpeg is asked to end
    // (SIGTERM to its process group), its output removed, the recording left
    // as it was, and the outcome is Stopped.
    const std::atomic<bool> *stop = nullptr;
    // Asked while ffmpeg is given time to end after a stop: true (a second
    // stop request) kills it at once, as does the end of kChildGrace.
    std::function<bool()> hurry;
    // Told how far ffmpeg has got, about twice a second and once at its end:
    // the time of the recording converted so far, and the recording's whole
    // length (zero when its header gives no frame rate). Called on a thread
    // of the conversion's own, never after convertRecording has returned.
    // Unset, ffmpeg is not asked for its progress at all.
    std::function<void(std::chrono::microseconds done, std::chrono::microseconds length)> progress;
};

// One conversion under way: the names, the recording held open under an
// exclusive lock, and the empty output file created for ffmpeg, held under
// an exclusive lock for as long as it is written (ffmpeg's copy of the
// descriptor shares it), so that another run knows it for a file in work.
struct ConversionJob {
    std::string input;    // absolute; a link's target, when the path named a symbolic link
    std::string output;   // absolute
    std::string setAside; // absolute
    UniqueFd recording;
    // The output, made and recorded as a file in the making (work/workfile.h).
    WorkFile out;
    struct stat recordingStatus {};
    // A file already at the set-aside name that holds the recording's bytes
    // (the backup a restore copied it from): it gives way to the recording.
    bool setAsideIsCopy = false;
    int *failure = nullptr; // ConversionSettings::failure
    struct stat setAsideStatus {};
    AviInventory recordingInventory;
    // The settling: when the recording has been unchanged long enough, and
    // what may stop the wait for that.
    std::chrono::steady_clock::time_point settledAt{};
    const std::atomic<bool> *stop = nullptr;
    // The swap's record, a journal entry beside the recording.
    JournalWriter swapRecord;
    bool timesKept = true;
    int timesError = 0; // why they were not kept
};

// The descriptor number under which ffmpeg finds its output file.
inline constexpr int kOutputFdInChild = 3;
// ... and the one it writes its progress reports to, when asked for them.
inline constexpr int kProgressFdInChild = 4;

// Checks one recording and makes the empty output file for it:
// only a recording whose header window holds `current` after the tag (the
// patch rule), that no other program holds locked, whose set-aside name is
// and whose output name nothing (not even a dangling link) stands at.
// The output is created with O_EXCL|O_NOFOLLOW, so nothing is written
// through a link planted there. A recording that a writer holds open is
// StillBeingWritten at once. A path that is a symbolic link stands for its
// target: the conversion happens beside the file itself, and the link
// still leads to it afterwards.
[[nodiscard]] std::variant<ConversionOutcome, ConversionJob> prepareConversion(std::string_view input,
                                                                               const FourCC &current);
[[nodiscard]] std::variant<ConversionOutcome, ConversionJob>
prepareConversion(std::string_view input, const FourCC &current, const ConversionSettings &settings);

// What prepareConversion would answer now, by the same checks, creating
// nothing: nothing when the recording would be converted.
[[nodiscard]] std::optional<ConversionOutcome> planConversion(std::string_view input, const FourCC &current,
                                                              const ConversionSettings &settings = {});

// ffmpeg's arguments for a job: no reading of the terminal, every stream,
// the video copied, paths that no name can turn into an option or a
// protocol, and the output written through the descriptor we created.
[[nodiscard]] std::vector<std::string> ffmpegArguments(const ConversionJob &job);
// The same, with ffmpeg's progress reports on kProgressFdInChild when
// `settings.progress` is set.
[[nodiscard]] std::vector<std::string> ffmpegArguments(const ConversionJob &job, const ConversionSettings &settings);

// Renames `from` to `to` only when nothing stands at `to`; never replaces.
using RenameFunction = std::function<bool(const std::string &from, const std::string &to)>;

// The calls the swap makes on names, each returning 0 or the errno value: a
// seam for tests, the system's own calls otherwise.
struct SwapCalls {
    std::function<int(const std::string &from, const std::string &to)> link;       // a second name
    std::function<int(const std::string &a, const std::string &b)> exchange;        // both names at once
    std::function<int(const std::string &from, const std::string &to)> renameOver; // replaces `to`
    std::function<int(const std::string &from, const std::string &to)> renameFree; // only to a free name
};
[[nodiscard]] SwapCalls systemSwapCalls();

// After ffmpeg has ended: `exitStatus` is its status when it ended on its
// own, nothing when it crashed or could not be run. Swaps the output in only
// when ffmpeg ended with status 0 and its output is a complete AVI with as
// many video streams and frames as the recording, which has kept its size
// and times through the settling time and ffmpeg's whole run and that no
// writer holds open. The output then takes the recording's permission bits,
// owner, group and times; where any of them cannot be given to it, nothing
// is swapped (or the swap is undone) and the outcome says which.
//
// The swap leaves the recording's path at every instant either the
// untouched recording or the whole converted file: the recording gets its
// set-aside name as a second (hard) link, then one rename puts the output
// over the recording's path. Where the file system has no hard links (or
// refuses one to a file of another owner) the output and the recording
// exchange their names in one step and the recording then moves on to its
// set-aside name. Where neither can be done the older order is kept: the
// recording is renamed to its set-aside name, then the output to its path.
// The swap is written in a journal entry beside the recording before it
// begins, and the entry removed once it is over, so that a later run can
// tell a swap it must finish from files that only look like one.
// The folder is flushed after the swap; a flush that fails undoes it. The set-aside recording is looked at
// once more then: if it has moved on (a writer kept at it), the swap is
// undone and the outcome is StillBeingWritten.
//
// An output that is not swapped in for a fault of ffmpeg's, or because the
// recording is still being written or a stop was asked for, is removed.
[[nodiscard]] ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus);
[[nodiscard]] ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus,
                                                 const SwapCalls &calls);
// The older order only, through `rename`: the recording to its set-aside
// name, then the output to its path; if the first rename fails no second
// one is made; if the second fails the recording is moved back.
[[nodiscard]] ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus,
                                                 const RenameFunction &rename);

// The whole conversion of one file: prepare, run `ffmpeg`, wait through
// `wait`, finish. With `settings.stop` the waiter must return once the flag
// is raised; without a waiter the conversion waits by itself (and sees the
// flag). The first form waits through `wait` with the default settings and
// no stop flag.
[[nodiscard]] ConversionOutcome convertRecording(const std::string &ffmpeg, std::string_view input,
                                                 const FourCC &current, const ChildWaiter &wait);
[[nodiscard]] ConversionOutcome convertRecording(const std::string &ffmpeg, std::string_view input,
                                                 const FourCC &current, const ConversionSettings &settings,
                                                 const ChildWaiter &wait = {});


} // namespace velmora
