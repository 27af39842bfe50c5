// SPDX-License-Identifier: GPL-3.0-or-later
// What happens to one listed file, the same for the window and for
// velmora-cli: its backup, its conversion through ffmpeg, the patch of its
// code and of its stream header's handler, its MP4 copy, in that order, each step with an
// outcome of its own. A dry run is the same job asked to plan: it goes
// through the same checks each step makes and stops before each change.
#pragma once

#include "avi/fourcc.h"
#include "avi/handlerpatch.h"
#include "avi/patch.h"
#include "backup/backup.h"
#include "convert/childprocess.h"
#include "convert/conversion.h"
#include "convert/playablecopy.h"
#include "recovery/restore.h"
#include "system/writeactivity.h"
#include "system/writeback.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// What a run does to each file, fixed for the whole run.
struct JobSettings {
    // The codes to replace; unset for a backup alone. With `automatic` the
    // codes are chosen per file from its own video stream header instead.
    std::optional<FourCC> from;
    std::optional<FourCC> to;
    bool automatic = false;
    bool backup = false;
    bool handler = false;   // also write the new code into the stream header's handler
    bool wantCodes = false; // read the codes before and after (for JSON records)
    // Set: remux through this ffmpeg before the patch (an automatic run: the
    // recordings of automaticConversionCodes alone).
    std::string ffmpeg;
    // Set: each conversion goes through this, on the worker's thread, in
    // place of convertRecording(ffmpeg, path, current, settings) (a front
    // end's own conversion step that ends in it).
    std::function<ConversionOutcome(const std::string &path, const FourCC &current,
                                    const ConversionSettings &settings)>
        convert;
    // Raised by a stop signal or a closed window: a backup copy in hand is
    // broken off and removed, ffmpeg is ended and the recording left as it
    // was, and files not begun are not reached.
    const std::atomic<bool> *stop = nullptr;
    // Asked while ffmpeg is given time to end after a stop: true (a second
    // signal) ends it at once.
    std::function<bool()> hurry;
    // How long a recording must have kept its size and times before it is
    // converted (where no lease tells that no writer holds it).
    std::chrono::milliseconds settle = kDefaultSettle;
    // The patch keeps the file's modification and access times.
    bool keepTimes = false;
    // Set: after the other steps, an MP4 copy beside each recording
    // (makePlayableCopy) made with this ffmpeg, leaving `reserve` free.
    std::string playableCopyFfmpeg;
    SpaceReserve reserve;
    // Each recording is put back from its backup (restoreRecording) instead;
    // no other step goes with it.
    bool restore = false;
    // The paths the user named, as named: one among them that is a
    // backup's name ("clip_bak.avi", "clip.avi.bak") puts its recording back
    // from that very file, whoever owns it (restoreRecordingFrom).
    std::vector<std::string> restoreNamed;
    // Told how far ffmpeg has got with `path` (ConversionSettings::progress),
    // on a thread of the conversion's or the copy's own; unset, ffmpeg is
    // not asked.
    std::function<void(const std::string &path, std::chrono::microseconds done, std::chrono::microseconds length)>
        conversionProgress;
    // Told how far the backup copy of `path` has got (copyForBackup's
    // progress), on the thread that copies; unset, nothing is told.
    std::function<void(const std::string &path, std::uint64_t copied, std::uint64_t total)> backupProgress;

    [[nodiscard]] bool patching() const { return from.has_value() || automatic; }
    [[nodiscard]] bool playableCopy() const { return !playableCopyFfmpeg.empty(); }
    // Whether the job only reads and patches headers (no copy, no ffmpeg):
    // such files go one per processor while they come from the page cache.
    [[nodiscard]] bool quick() const { return ffmpeg.empty() && !playableCopy() && !backup && !restore; }
    // Whether the work's own first open of a file can serve for a look at it
    // just before (runFileJob's FileLook): a job that patches alone, with
    // no backup, no conversion, no handler, the times not kept.
    [[nodiscard]] bool firstTouchIsPatchOpen() const
    {
        return patching() && !backup && ffmpeg.empty() && !handler && !keepTimes && !playableCopy() && !restore;
    }
};

enum class JobMode {
    Work, // do it
    Plan, // say what doing it would do, changing nothing
};

enum class PatchStep {
    NotAsked,       // no patch was asked for (a backup alone)
    Patched,        // the new code went over the first match after "strf" (or would)
    NotFound,       // the header holds no match (after the first "strf"): left unchanged
    NoKnownCode,    // automatic: the video stream carries no code a preset fixes
    Empty,          // nothing could be read
    CouldNotOpen,   // missing, not writable, not a regular file, or locked
    CouldNotRead,   // reading the header failed (an I/O error)
    ChangedByOther, // another program changed the code or the file meanwhile: left as it left it
    CouldNotWrite,  // the write failed; the file keeps its old bytes
    WriteNotUndone, // the write stopped part-way and could not be undone
    NoBackup,       // a backup was asked for and could not be made: left alone
    StillBeingWritten, // a recorder is still writing it: left exactly as it is, for a later run
    Interrupted,    // a stop came while its conversion ran: left exactly as it was
    NotAvi,         // not an AVI file (a RIFX file, another RIFF form): left alone
    NotFlushed,     // written, but the flush to the disk failed: it may not survive a power cut
};

enum class BackupStep {
    NotAsked,
    NotNeeded,    // asked for, but the run does not change the file: no copy
    Made,
    SetAside,     // the conversion kept the original as NAME.avi.bak: that is its backup
    WouldSetAside,
    Kept,         // an earlier backup stood at the backup name and was kept
    Failed,
    WouldMake,
    WouldKeep,    // an earlier backup stands there and would be kept
    WouldReplace, // a link stands at the backup name and would be replaced
    WouldFail,
};

enum class ConversionStep {
    NotAsked,
    NotNeeded, // the header does not hold the code the preset replaces: not converted, on purpose
    Converted,
    Failed,
    WouldConvert,
    WouldSkip,
};

enum class CopyStep {
    NotAsked,
    Made,
    Kept, // something stood at NAME.mp4 already and was kept
    Failed,
    WouldMake,
    WouldKeep,
    WouldFail,
};

// The video stream's two codes as the header list holds them.
struct VideoCodes {
    FourCC format{};
    bool hasFormat = false;
    FourCC handler{};
};

struct FileResult {
    std::string path;
    bool dryRun = false;

    PatchStep patch = PatchStep::NotAsked;
    std::optional<std::size_t> offset; // where the code was (or would be) replaced
    std::optional<FourCC> from, to;    // the codes used for this file
    std::optional<VideoCodes> before, after;
    std::optional<FourCC> formatSeen;  // automatic: the format code that matched no preset
    std::optional<FourCC> videoFormat; // not found: the video stream's format code (which preset fits)
    bool notAvi = false;               // the file does not start as an AVI file does (said instead of the code)
    bool holdsNew = false;             // not found: its video format code is the new code already;
                                       // no known code: it is one an automatic run writes
    int error = 0;                     // errno of the open, read or write that could not be done
    // automatic: the sound is a recorder's (its format tag), left as it was
    // recorded; `soundPreset` names the preset that converts it.
    std::optional<std::uint16_t> soundAsRecorded;
    std::string soundPreset;

    BackupStep backup = BackupStep::NotAsked;
    std::string backupPath;
    std::optional<BackupOutcome> backupOutcome; // what the copy ended with (or would)
    int backupError = 0;                        // errno of the copy's call that failed

    ConversionStep conversion = ConversionStep::NotAsked;
    std::optional<ConversionOutcome> conversionOutcome; // what the conversion ended with (or would)
    int conversionError = 0;                            // errno of the call behind a failed conversion
    bool ffmpegCouldNotStart = false; // no ffmpeg could be run at all: the file is left as it is
    std::vector<std::string> recovered; // what an interrupted run had left around it, put right first
    bool notReached = false;          // not worked on: the run was stopped before this file
    // Not reached because the run halted before it (ffmpeg could not be
    // started): why, as the halt's line says it ("ffmpeg could not be
    // started: ffmpeg was not found"); empty otherwise.
    std::string notBegun;
    bool leftover = false;            // the half-made output of an interrupted conversion, removed
                                      // (or to be, in a dry run) as `recovered` says: no file of the
                                      // user's (ListRun's results; runFileJob never sets it)

    // The work failed inside (an error the job did not foresee), after its
    // step in hand was undone: what went wrong.
    std::string fault;

    CopyStep copy = CopyStep::NotAsked;
    std::optional<PlayableCopyResult> copyResult; // what the MP4 copy ended with (or would)
    std::optional<RestoreResult> restore; // a restore run: what became of the recording (or would)
    bool timesNotKept = false; // the times it was to keep could not be set again (or flushed)
    int timesError = 0;        // why (an errno value)

    bool handlerAsked = false;
    HandlerPatch handler;           // outcome, offset and what it held
    bool handlerWouldWrite = false; // dry run

    // Whether this file counts as a failure (velmora-cli's exit status, the
    // closing box's kind).
    [[nodiscard]] bool failed() const;
    [[nodiscard]] bool patched() const { return patch == PatchStep::Patched; }
    [[nodiscard]] bool interrupted() const
    {
        return backupOutcome == BackupOutcome::Cancelled || patch == PatchStep::Interrupted
               || (copyResult && copyResult->outcome == PlayableCopyOutcome::Stopped);
    }
    // Why the backup was not made, or empty.
    [[nodiscard]] std::string backupWhy() const;
    // Why the conversion did not happen, or empty.
    [[nodiscard]] std::string conversionWhy() const;
    // The whole conversion left beside the recording when its swap failed.
    [[nodiscard]] std::string conversionLeft() const;
};

// Does (Work) or plans (Plan) everything the run asks for one file: backup,
// conversion, patch, handler, MP4 copy, in that order. A file not reached (the stop
// flag raised before it began) comes back with notReached set.
[[nodiscard]] FileResult runFileJob(const JobSettings &settings, const std::string &path, JobMode mode);
// The same with `look` asked at the job's first open of the file and told
// how the patch left it (FileLook), for a caller that looks at each file
// just before its work without a descriptor of its own. Only for jobs whose
// first touch of the file is that open (JobSettings::firstTouchIsPatchOpen);
// for any other the look is not asked. A look that says not now leaves the
// file alone, its patch step StillBeingWritten.
[[nodiscard]] FileResult runFileJob(const JobSettings &settings, const std::string &path, JobMode mode,
                                    const FileLook *look);

// A file whose written patch (or handler) was held for its stretch's flush
// (WriteStretch) and whose wait or flush then failed: not patched after
// all, as far as the disk goes, with the system's reason.
void failedOnTheDisk(FileResult &r, const WriteStretch::Failure &failure);

// What happened to one file (or would), one sentence a line, each line
// ending in "\n": "backed up: a.avi -> a_bak.avi", "patched: a.avi (\"qIVG\"
// at byte 188 -> \"MJPG\")". Paths are written as printablePath gives them.
[[nodiscard]] std::string describeFile(const FileResult &r);

} // namespace velmora
