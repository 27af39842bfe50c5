// SPDX-License-Identifier: GPL-3.0-or-later
// The work on one file, as a plain record. Doing the work and telling of it
// are separate steps: the record is printed (as text or JSON) afterwards, in
// the order the files were gathered.
#pragma once

#include "backup/backup.h"
#include "avi/fourcc.h"
#include "avi/handlerpatch.h"

#include <atomic>
#include <optional>
#include <string>

namespace velmora::cli {

// What a run does to each file, fixed for the whole run.
struct Job {
    // The codes to replace; unset for --backup alone. With `automatic` the
    // codes are chosen per file from its own video stream header instead.
    std::optional<FourCC> from;
    std::optional<FourCC> to;
    bool automatic = false;
    bool backup = false;
    bool handler = false;  // also write the new code into the stream header's handler
    bool dryRun = false;   // look only: say what would happen, change nothing
    bool wantCodes = false; // read the codes before and after (for --json)
    std::string ffmpeg;    // set: remux through this ffmpeg before the patch
    const std::atomic<bool> *stop = nullptr; // set: breaks off a backup copy in hand
};

enum class Outcome {
    Patched,       // the new code went over the first match after "strf"
    NotFound,      // no match after the first "strf": left unchanged
    NoKnownCode,   // automatic: the video stream carries neither recorder code
    Empty,         // nothing could be read
    CouldNotOpen,  // missing, not writable, not a regular file, or locked
    CouldNotRead,  // reading the header failed (an I/O error)
    ChangedByOther, // another program changed the code or the file meanwhile: left as it left it
    CouldNotWrite, // the write failed; the file keeps its old bytes
    WriteNotUndone, // the write stopped part-way and could not be undone
    NoBackup,      // a backup was asked for and could not be made: left alone
    NotAsked,      // no patch was asked for (--backup alone)
};

enum class BackupStep {
    NotAsked,
    Made,
    Kept,         // an earlier backup stood at the backup name and was kept
    Failed,
    WouldMake,
    WouldKeep,    // dry run: an earlier backup stands there and would be kept    // dry run
    WouldReplace, // dry run: a link stands at the backup name and would be replaced
    WouldFail,    // dry run
};

enum class ConversionStep {
    NotAsked,
    NotNeeded, // the header does not hold the code the preset replaces: not converted, on purpose
    Converted,
    Failed,
    WouldConvert,
    WouldSkip,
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

    Outcome outcome = Outcome::NotAsked;
    std::optional<std::size_t> offset; // where the code was (or would be) replaced
    std::optional<FourCC> from, to;    // the codes used for this file
    std::optional<VideoCodes> before, after;
    std::optional<FourCC> formatSeen;  // automatic: the format code that matched no preset
    bool notAvi = false;               // automatic: the file does not start as an AVI file does

    BackupStep backup = BackupStep::NotAsked;
    std::string backupPath;
    std::string backupWhy;
    std::optional<BackupOutcome> backupOutcome; // what the copy ended with (not in a dry run)

    ConversionStep conversion = ConversionStep::NotAsked;
    std::string conversionWhy;
    std::string conversionLeft; // a whole conversion left beside the recording (its swap failed)
    bool ffmpegCouldNotStart = false; // no ffmpeg could be run at all: the file is left as it is
    bool notReached = false;          // not worked on: the run was stopped before this file

    bool handlerAsked = false;
    HandlerPatch handler;                  // outcome, offset and what it held
    bool handlerWouldWrite = false;        // dry run

    // Whether this file counts as a failure for the exit status.
    [[nodiscard]] bool failed() const;
    [[nodiscard]] bool patched() const { return outcome == Outcome::Patched; }
};

// Does (or with job.dryRun, looks at) everything the run asks for one file:
// backup, conversion, patch, handler, in that order.
[[nodiscard]] FileResult workOnFile(const Job &job, const std::string &path);

// The codes an automatic run writes for a video format code, or nothing:
// "qIVG" gives "qIVG" -> "MJPG", "q264" gives "q264" -> "H264".
struct CodePair {
    FourCC from;
    FourCC to;
};
[[nodiscard]] std::optional<CodePair> automaticCodes(const FourCC &format);

} // namespace velmora::cli
