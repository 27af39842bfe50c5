// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/filejob.h"

#include "run/faultseam.h"

#include "avi/patch.h"
#include "avi/riff.h"
#include "avi/soundformat.h"
#include "work/leftovers.h"
#include "run/presets.h"
#include "system/paths.h"
#include "system/stamps.h"
#include "system/fileio.h"
#include "system/flush.h"
#include "system/text.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <cerrno>
#include <span>

namespace velmora {

namespace {

std::optional<VideoCodes> videoCodes(const RiffReport &report)
{
    const StreamCodes *video = firstVideoStream(report);
    if (!video)
        return std::nullopt;
    VideoCodes codes;
    codes.handler = video->handler;
    // The format is absent when the stream has no "strf" chunk or one under 20 bytes, too short to
    // reach the code at its byte 16; `format` then keeps its default and hasFormat tells the two
    // apart.
    codes.hasFormat = video->format.has_value();
    if (video->format)
        codes.format = *video->format;
    return codes;
}

// One read-only look at a file's header list, through a descriptor that
// changes nothing (not even the access time, where we own the file).
struct Look {
    bool opened = false;
    int error = 0;         // not opened: the errno (kNotRegularFile for a pipe or device)
    bool asked = false;    // `fileLook` was asked
    bool declined = false; // and said not now
    RiffReport report;
};

Look lookAt(const std::string &path, const FileLook *fileLook = nullptr)
{
    Look look;
    const UniqueFd fd(openForLooking(path));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        look.error = errno;
        return look;
    }
    if (!S_ISREG(st.st_mode)) {
        look.error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
        return look;
    }
    if (fileLook && fileLook->opened) {
        look.asked = true;
        if (!fileLook->opened(fd.get(), st, false)) {
            look.declined = true;
            return look;
        }
    }
    look.opened = true;
    look.report = readStreamCodes(fd.get());
    return look;
}

// Picks this file's codes; false (with the patch step set) when an
// automatic run finds none for it.
bool chooseCodes(const JobSettings &settings, const Look &look, FileResult &r)
{
    if (!settings.automatic) {
        r.from = settings.from;
        r.to = settings.to;
        return true;
    }
    if (!look.opened) {
        r.patch = PatchStep::CouldNotOpen;
        r.error = look.error;
        return false;
    }
    r.notAvi = look.report.outcome == RiffOutcome::NotAvi;
    const StreamCodes *video = firstVideoStream(look.report);
    if (video && video->format)
        if (const Preset *converting = presetConvertingSound(*video->format))
            if ((r.soundAsRecorded = recorderSound(look.report)))
                r.soundPreset = converting->name;
    if (video && video->format) {
        if (const std::optional<CodePair> pair = automaticCodes(*video->format)) {
            r.from = pair->from;
            r.to = pair->to;
            return true;
        }
        r.formatSeen = *video->format;
        // Re-tagged before: said as the presets with codes of their own say it.
        r.holdsNew = automaticFixWrites(*video->format);
    }
    r.patch = PatchStep::NoKnownCode;
    return false;
}

PatchStep patchStep(PatchOutcome outcome)
{
    switch (outcome) {
    case PatchOutcome::Patched: return PatchStep::Patched;
    case PatchOutcome::NotFound: return PatchStep::NotFound;
    case PatchOutcome::Empty: return PatchStep::Empty;
    case PatchOutcome::CouldNotOpen: return PatchStep::CouldNotOpen;
    case PatchOutcome::CouldNotRead: return PatchStep::CouldNotRead;
    case PatchOutcome::ChangedByOther: return PatchStep::ChangedByOther;
    case PatchOutcome::CouldNotWrite: return PatchStep::CouldNotWrite;
    case PatchOutcome::WriteNotUndone: return PatchStep::WriteNotUndone;
    case PatchOutcome::Declined: return PatchStep::StillBeingWritten;
    case PatchOutcome::NotAvi: return PatchStep::NotAvi;
    case PatchOutcome::NotFlushed: return PatchStep::NotFlushed;
    }
    return PatchStep::CouldNotOpen;
}

// The backup step; false when the file goes no further.
bool backUp(const JobSettings &settings, const std::string &path, JobMode mode, FileResult &r)
{
    r.backupPath = backupName(path);
    if (mode == JobMode::Plan) {
        const BackupPlan plan = planBackup(path, r.backupPath);
        r.backupOutcome = plan.outcome;
        r.backupError = plan.error;
        r.backup = plan.outcome == BackupOutcome::Copied         ? (plan.replaces ? BackupStep::WouldReplace
                                                                                  : BackupStep::WouldMake)
                   : plan.outcome == BackupOutcome::KeptExisting ? BackupStep::WouldKeep
                                                                 : BackupStep::WouldFail;
    } else {
        CopyProgress progress;
        if (settings.backupProgress)
            progress = [&settings, &path](std::uint64_t copied, std::uint64_t total) {
                settings.backupProgress(path, copied, total);
            };
        const BackupOutcome outcome = copyForBackup(path, r.backupPath, settings.stop, &r.backupError, progress);
        r.backupOutcome = outcome;
        r.backup = outcome == BackupOutcome::Copied || outcome == BackupOutcome::CopiedNotFlushed ? BackupStep::Made
                   : outcome == BackupOutcome::KeptExisting                                      ? BackupStep::Kept
                                                                                                  : BackupStep::Failed;
    }
    if (r.backup != BackupStep::Failed && r.backup != BackupStep::WouldFail)
        return true;
    // No backup, no patch.
    if (settings.patching())
        r.patch = PatchStep::NoBackup;
    return false;
}

// What a conversion and an MP4 copy take alike from the job, both run by
// ffmpeg on `path`: how long the recording must have stayed unchanged, the
// stop and the hurry, and where ffmpeg's progress is told. The settings
// refer to `settings` and `path`, which must outlive them.
template <class FfmpegSettings>
FfmpegSettings ffmpegRunFor(const JobSettings &settings, const std::string &path)
{
    FfmpegSettings run;
    run.settle = settings.settle;
    run.stop = settings.stop;
    run.hurry = settings.hurry;
    if (settings.conversionProgress)
        run.progress = [&settings, &path](std::chrono::microseconds done, std::chrono::microseconds length) {
            settings.conversionProgress(path, done, length);
        };
    return run;
}

// The conversion step: whether the file goes on to its patch. It does not
// when ffmpeg could not be started at all (the run ends there), when a stop
// came meanwhile, or when a recorder still writes the recording: those are
// left exactly as they were.
bool convert(const JobSettings &settings, const std::string &path, JobMode mode, FileResult &r)
{
    if (settings.ffmpeg.empty())
        return true;
    // An automatic run converts the recordings of the converting preset's
    // code; the others go on to their patch as their own code calls for.
    const std::optional<CodePair> codes = settings.from && settings.to ? std::optional<CodePair>({*settings.from, *settings.to})
                                          : settings.automatic          ? automaticConversionCodes()
                                                                        : std::nullopt;
    if (!codes)
        return true;
    // What an interrupted run left around the recording (its half-made
    // output, the recording under its set-aside name) is put right first,
    // so that it is converted now, and never from a set-aside original.
    const std::vector<Leftover> leftovers = recoverRecordingLeftovers(path, mode == JobMode::Plan);
    for (const Leftover &l : leftovers)
        r.recovered.push_back(leftoverLine(l));
    ConversionSettings conversion = ffmpegRunFor<ConversionSettings>(settings, path);
    conversion.retagged = codes->to;
    conversion.failure = &r.conversionError;
    std::optional<ConversionOutcome> outcome;
    if (mode == JobMode::Plan) {
        outcome = planConversion(path, codes->from, conversion);
        // An output an interrupted run left there (no writer holds it)
        // would be removed before the conversion: it is no obstacle.
        if (outcome == ConversionOutcome::OutputInTheWay) {
            const std::string output = outputName(fileBehindName(path));
            for (const Leftover &l : leftovers)
                if (l.kind == LeftoverKind::HalfConversion && l.path == output)
                    outcome = std::nullopt;
        }
        r.conversionOutcome = outcome;
        r.conversion = !outcome                                          ? ConversionStep::WouldConvert
                       : *outcome == ConversionOutcome::NotHoldingCode || *outcome == ConversionOutcome::SoundConverted
                           ? ConversionStep::NotNeeded
                                                                        : ConversionStep::WouldSkip;
    } else {
        outcome = settings.convert ? settings.convert(path, codes->from, conversion)
                                   : convertRecording(settings.ffmpeg, path, codes->from, conversion);
        r.conversionOutcome = outcome;
        if (*outcome == ConversionOutcome::FfmpegMissing || *outcome == ConversionOutcome::NoChild) {
            r.ffmpegCouldNotStart = true;
            r.conversion = ConversionStep::Failed;
            return false;
        }
        // A file without the code is not converted on purpose; its patch
        // line says why.
        r.conversion = *outcome == ConversionOutcome::Converted        ? ConversionStep::Converted
                       : *outcome == ConversionOutcome::NotHoldingCode || *outcome == ConversionOutcome::SoundConverted
                           ? ConversionStep::NotNeeded
                                                                        : ConversionStep::Failed;
    }
    // A recording patched without its conversion would never be converted
    // by a later run (it no longer holds the code): these wait for one.
    if (outcome == ConversionOutcome::StillBeingWritten) {
        r.patch = PatchStep::StillBeingWritten;
        return false;
    }
    if (outcome == ConversionOutcome::Stopped) {
        r.patch = PatchStep::Interrupted;
        return false;
    }
    return true;
}

// A file without the code that is no AVI file at all is said to be none,
// in the words of --list.
void sayWhenNoAvi(const std::string &path, FileResult &r)
{
    if (r.patch != PatchStep::NotFound || r.notAvi)
        return;
    const RiffReport report = readStreamCodes(path);
    r.notAvi = report.outcome == RiffOutcome::NotAvi;
    // One fixed before (or converted after an earlier run re-tagged it).
    const StreamCodes *video = firstVideoStream(report);
    r.holdsNew = r.to && video && video->format == *r.to;
    if (video && video->format)
        r.videoFormat = *video->format;
}

// Whether the patch, or the handler's, would write to the file now.
bool willChange(const JobSettings &settings, const std::string &path, const FourCC &from)
{
    if (planPatch(path, from).outcome == PatchOutcome::Patched)
        return true;
    if (!settings.handler)
        return false;
    const RiffReport report = readStreamCodes(path);
    const StreamCodes *video = firstVideoStream(report);
    return video && video->handler == from;
}

void planHandler(const Look &look, FileResult &r)
{
    const StreamCodes *video = firstVideoStream(look.report);
    r.handler.outcome = HandlerOutcome::NoVideoStream;
    if (!video)
        return;
    r.handler.offset = video->handlerOffset;
    r.handler.before = video->handler;
    // The new code is tested first, so equal `from` and `to` count as AlreadyNew. With "AAAA" to
    // become "BBBB": a handler "BBBB" is AlreadyNew, "AAAA" is Written, "CCCC" is OtherCode.
    r.handler.outcome = video->handler == *r.to     ? HandlerOutcome::AlreadyNew
                        : video->handler == *r.from ? HandlerOutcome::Written
                                                    : HandlerOutcome::OtherCode;
    r.handlerWouldWrite = r.handler.outcome == HandlerOutcome::Written;
}

} // namespace

FileResult runFileJob(const JobSettings &settings, const std::string &path, JobMode mode)
{
    return runFileJob(settings, path, mode, nullptr);
}

namespace {

// The MP4 copy, last: it reads the recording as the other steps left it
// (or its set-aside original), and changes nothing of it.
void copyStep(const JobSettings &settings, const std::string &path, JobMode mode, FileResult &r)
{
    PlayableCopySettings copy = ffmpegRunFor<PlayableCopySettings>(settings, path);
    copy.ffmpeg = settings.playableCopyFfmpeg;
    copy.reserve = settings.reserve;
    PlayableCopyResult made = mode == JobMode::Plan ? planPlayableCopy(path, copy) : makePlayableCopy(path, copy);
    const bool plan = mode == JobMode::Plan;
    // The conversion the plan says would happen sets the original aside
    // first: the copy would be made from there.
    if (plan && r.conversion == ConversionStep::WouldConvert)
        made.source = setAsideName(fileBehindName(path));
    switch (made.outcome) {
    case PlayableCopyOutcome::Made: r.copy = plan ? CopyStep::WouldMake : CopyStep::Made; break;
    case PlayableCopyOutcome::AlreadyHasCopy: r.copy = plan ? CopyStep::WouldKeep : CopyStep::Kept; break;
    default: r.copy = plan ? CopyStep::WouldFail : CopyStep::Failed; break;
    }
    // As for a conversion: no ffmpeg at all ends the run.
    if (made.outcome == PlayableCopyOutcome::FfmpegMissing || made.outcome == PlayableCopyOutcome::NoChild)
        r.ffmpegCouldNotStart = true;
    r.copyResult = made;
}

FileResult runSteps(const JobSettings &settings, const std::string &path, JobMode mode, const FileLook *fileLook);
void runStepsInto(const JobSettings &settings, const std::string &path, JobMode mode, const FileLook *fileLook,
                  FileResult &r);

// Runs a file's steps so that an error they did not foresee ends this file
// alone, as its fault; running out of memory ends the run.
template <class Steps>
void failingAlone(FileResult &r, Steps steps)
{
    try {
        steps();
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        r.fault = *e.what() ? e.what() : "an unknown error";
    } catch (...) {
        r.fault = "an unknown error";
    }
}

// A restore is whole or not begun: the stop is looked at before it only.
// An error it did not foresee ends this file alone, as in runSteps.
FileResult restoreStep(const JobSettings &settings, const std::string &path, JobMode mode)
{
    FileResult r;
    r.path = path;
    r.dryRun = mode == JobMode::Plan;
    if (settings.stop && settings.stop->load()) {
        r.notReached = true;
        return r;
    }
    failingAlone(r, [&] {
        const bool named = std::find(settings.restoreNamed.begin(), settings.restoreNamed.end(), path) !=
                           settings.restoreNamed.end();
        r.restore = named && !recordingOfBackup(path).empty() ? restoreRecordingFrom(path, r.dryRun)
                                                              : restoreRecording(path, r.dryRun);
        if (r.restore->path.empty())
            r.restore->path = path;
    });
    if (!r.fault.empty())
        r.restore.reset();
    return r;
}

} // namespace

FileResult runFileJob(const JobSettings &settings, const std::string &path, JobMode mode, const FileLook *fileLook)
{
    if (settings.restore)
        return restoreStep(settings, path, mode);
    FileResult r = runSteps(settings, path, mode, settings.firstTouchIsPatchOpen() ? fileLook : nullptr);
    // Not after a stop, nor once ffmpeg cannot be started at all.
    if (settings.playableCopy() && !r.notReached && !r.ffmpegCouldNotStart && !r.interrupted())
        copyStep(settings, path, mode, r);
    return r;
}

namespace {

void runStepsInto(const JobSettings &settings, const std::string &path, JobMode mode, const FileLook *fileLook,
                  FileResult &r)
{
    r.path = path;
    r.dryRun = mode == JobMode::Plan;
    r.handlerAsked = settings.handler;
    if (settings.stop && settings.stop->load()) {
        r.notReached = true;
        return;
    }
    // A backup alone copies every file; a run that changes files backs up
    // only those it changes, each right before its change.
    if (!settings.patching()) {
        if (settings.backup)
            (void)backUp(settings, path, mode, r);
        return;
    }
    if (settings.backup)
        r.backup = BackupStep::NotNeeded;

    // The recording's times, which a converted file keeps through its patch
    // and which the patch keeps when asked to.
    struct stat recording {};
    if (mode == JobMode::Work && (!settings.ffmpeg.empty() || settings.keepTimes) &&
        ::stat(path.c_str(), &recording) != 0)
        recording = {};
    if (!convert(settings, path, mode, r))
        return;
    // The original set aside by the conversion is the file's backup.
    if (settings.backup && (r.conversion == ConversionStep::Converted || r.conversion == ConversionStep::WouldConvert)) {
        r.backup = r.conversion == ConversionStep::Converted ? BackupStep::SetAside : BackupStep::WouldSetAside;
        // Beside the file itself when the path is a link; as given otherwise.
        const std::string behind = fileBehindName(path);
        r.backupPath = setAsideName(behind == absolutePath(path) ? path : behind);
    }
    if (r.conversion == ConversionStep::Converted && settings.keepTimes && ::stat(path.c_str(), &recording) != 0)
        recording = {};

    // A look at the header list only where the record needs what it shows:
    // the plain run stays at the patch's own reads.
    Look look;
    if (settings.automatic || settings.wantCodes || (mode == JobMode::Plan && settings.handler)) {
        look = lookAt(path, mode == JobMode::Work ? fileLook : nullptr);
        if (look.declined) {
            r.patch = PatchStep::StillBeingWritten;
            return;
        }
        if (look.opened)
            r.before = videoCodes(look.report);
    }
    if (!chooseCodes(settings, look, r))
        return;

    if (mode == JobMode::Plan) {
        const PatchPlan plan = planPatch(path, *r.from);
        r.patch = patchStep(plan.outcome);
        r.offset = plan.offset;
        r.error = plan.error;
        sayWhenNoAvi(path, r);
        if (settings.handler && (r.patch == PatchStep::Patched || r.patch == PatchStep::NotFound))
            planHandler(look, r);
        if (r.backup == BackupStep::NotNeeded && (r.patch == PatchStep::Patched || r.handlerWouldWrite)) {
            const PatchStep planned = r.patch;
            if (!backUp(settings, path, mode, r))
                return;
            r.patch = planned;
        }
        if (r.before) {
            r.after = r.before;
            const StreamCodes *video = firstVideoStream(look.report);
            if (video && r.offset && video->formatOffset == r.offset)
                r.after->format = *r.to;
            if (r.handlerWouldWrite)
                r.after->handler = *r.to;
        }
        return;
    }

    // Right before the change: the backup of a file the patch (or the
    // handler's) will write, one whose conversion did not happen included.
    if (r.backup == BackupStep::NotNeeded && willChange(settings, path, *r.from) && !backUp(settings, path, mode, r))
        return;

    std::optional<std::size_t> offset;
    FileLook atPatch;
    if (fileLook) {
        if (!look.asked)
            atPatch.opened = fileLook->opened;
        atPatch.written = fileLook->written;
    }
    faultSeam("patch", path);
    r.patch = patchStep(detail::patchFile(path, *r.from, *r.to, {}, &offset, fileLook ? &atPatch : nullptr, &r.error));
    if (r.patch == PatchStep::Patched)
        r.offset = offset;
    sayWhenNoAvi(path, r);
    // The converted file keeps the recording's times through its patch too,
    // and so does any file when asked (the patch otherwise moves its
    // modification time, so that sync tools see the change).
    if ((r.conversion == ConversionStep::Converted || settings.keepTimes) && r.patch == PatchStep::Patched &&
        modifiedTime(recording).tv_sec != 0) {
        const std::array<timespec, 2> times{accessedTime(recording), modifiedTime(recording)};
        // The times are on the disk with the patch, or the file says so.
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        r.timesNotKept = !fd || ::futimens(fd.get(), times.data()) != 0 || !flushToDrive(fd.get());
        if (r.timesNotKept)
            r.timesError = errno;
    }
    if (settings.handler && (r.patch == PatchStep::Patched || r.patch == PatchStep::NotFound))
        r.handler = patchHandler(path, *r.from, *r.to);
    if (settings.wantCodes) {
        const Look after = lookAt(path);
        if (after.opened)
            r.after = videoCodes(after.report);
    }
    return;
}

// An error the steps did not foresee (an exception) ends this file alone:
// the step in hand undid what it had begun as the error passed through it,
// and the steps before it stand as recorded. Out of memory, nothing more
// can be counted on: the caller stops.
FileResult runSteps(const JobSettings &settings, const std::string &path, JobMode mode, const FileLook *fileLook)
{
    FileResult r;
    failingAlone(r, [&] { runStepsInto(settings, path, mode, fileLook, r); });
    return r;
}

} // namespace

void failedOnTheDisk(FileResult &r, const WriteStretch::Failure &failure)
{
    if (failure.code != 0 && r.patch == PatchStep::Patched) {
        r.patch = PatchStep::NotFlushed;
        r.error = failure.code;
    }
    if (failure.handler != 0 && r.handler.outcome == HandlerOutcome::Written) {
        r.handler.outcome = HandlerOutcome::CouldNotWrite;
        r.handler.error = failure.handler;
    }
}

bool FileResult::failed() const
{
    // A copy broken off by a stop signal is not a failure of its own: the run
    // ends with the signal's status.
    if (interrupted() || notReached)
        return false;
    if (!fault.empty())
        return true;
    if (restore)
        return !restoreSucceeded(restore->outcome);
    switch (patch) {
    case PatchStep::CouldNotOpen:
    case PatchStep::CouldNotRead:
    case PatchStep::ChangedByOther:
    case PatchStep::CouldNotWrite:
    case PatchStep::WriteNotUndone:
    case PatchStep::NoBackup:
    case PatchStep::StillBeingWritten:
    case PatchStep::NotFlushed:
        return true;
    default:
        break;
    }
    if (timesNotKept)
        return true;
    if (backup == BackupStep::Failed || backup == BackupStep::WouldFail)
        return true;
    if (conversion == ConversionStep::Failed || conversion == ConversionStep::WouldSkip)
        return true;
    if (copy == CopyStep::Failed || copy == CopyStep::WouldFail)
        return true;
    if (handlerAsked && (patch == PatchStep::Patched || patch == PatchStep::NotFound)) {
        switch (handler.outcome) {
        case HandlerOutcome::CouldNotOpen:
        case HandlerOutcome::ChangedMeanwhile:
        case HandlerOutcome::CouldNotWrite:
            return true;
        default:
            break;
        }
    }
    return false;
}

std::string FileResult::backupWhy() const
{
    // Empty when no backup step ran, as there is no outcome to explain.
    return backupOutcome ? std::string(backupOutcomeReason(*backupOutcome)) : std::string();
}

std::string FileResult::conversionWhy() const
{
    if (!conversionOutcome)
        return {};
    std::string why(conversionFailureReason(*conversionOutcome));
    // The system's reason after a "could not", as cp gives it.
    if (conversionError != 0 && why.find("could not") != std::string::npos)
        why += ": " + errorReason(conversionError);
    return why;
}

std::string FileResult::conversionLeft() const
{
    return conversionOutcome && conversionLeftBeside(*conversionOutcome) ? outputName(path) : std::string();
}

// ---------------------------------------------------------------------------
// One sentence per outcome

namespace {

std::string quoted(const FourCC &code) { return "\"" + printableCode(code) + "\""; }

// Why the copy was not made, with the system's reason where a call failed:
// "cannot read it: No such file or directory", "another program has it
// locked", "the copy stopped short: File too large".
std::string backupFailureWhy(const FileResult &r)
{
    if (r.backupError == 0)
        return r.backupWhy();
    if (r.backupOutcome == BackupOutcome::SourceUnavailable)
        return r.backupError == EWOULDBLOCK ? "another program has it locked"
                                            : "cannot read it: " + errorReason(r.backupError);
    return r.backupWhy() + ": " + errorReason(r.backupError);
}

// The system's reason, as cp gives it: " (Permission denied)".
std::string because(const FileResult &r)
{
    return r.error != 0 ? " (" + errorReason(r.error) + ")" : std::string();
}

std::string notPatchedWhy(const FileResult &r)
{
    switch (r.patch) {
    case PatchStep::NotFound:
        return r.notAvi     ? "not an AVI file"
               : r.holdsNew ? quoted(*r.to) + " in its header already"
                            : "no " + quoted(*r.from) + " in its header";
    case PatchStep::NoKnownCode:
        if (r.notAvi)
            return "not an AVI file";
        if (r.formatSeen && r.holdsNew)
            return quoted(*r.formatSeen) + " in its header already";
        return r.formatSeen ? "its video format code " + quoted(*r.formatSeen) + " is neither " +
                                  automaticCodesText()
                            : "no video format code in its header";
    case PatchStep::Empty: return "empty file";
    case PatchStep::NoBackup: return r.interrupted() ? "interrupted" : "no backup could be made";
    case PatchStep::StillBeingWritten: return "still being written; left as it is";
    case PatchStep::Interrupted: return "interrupted; left as it was";
    case PatchStep::NotAvi: return "not an AVI file";
    default: return {};
    }
}

// What an automatic run left of the recording's sound: "; its sound
// (mu-law PCM) is left as recorded: the mp4-audio preset converts it".
std::string soundNote(const FileResult &r)
{
    if (!r.soundAsRecorded)
        return {};
    return "; its sound (" + soundFormatName(*r.soundAsRecorded) + ") is left as recorded: the " + r.soundPreset +
           " preset converts it";
}

std::string handlerWhy(const FileResult &r)
{
    switch (r.handler.outcome) {
    case HandlerOutcome::AlreadyNew: return "it holds " + quoted(r.handler.before) + " already";
    case HandlerOutcome::OtherCode: return "it holds " + quoted(r.handler.before) + ", not " + quoted(*r.from);
    case HandlerOutcome::NoVideoStream: return "no video stream header";
    case HandlerOutcome::CouldNotOpen:
        return r.handler.error != 0 ? "could not open: " + errorReason(r.handler.error) : "could not open";
    case HandlerOutcome::ChangedMeanwhile: return "another program changed it meanwhile; left as it is";
    case HandlerOutcome::CouldNotWrite:
        return r.handler.error != 0 ? "could not write: " + errorReason(r.handler.error) + "; left as it was"
                                    : "could not write; left as it was";
    case HandlerOutcome::Written: break;
    }
    return {};
}

} // namespace

namespace {

std::string describeSteps(const FileResult &r);

// How the copy is made, for its line: "video copied, sound to AAC".
std::string copyHow(const FileResult &r, const PlayableCopyResult &c)
{
    std::string how;
    if (c.source != r.path && c.source != fileBehindName(r.path))
        how = "from " + printablePath(c.source) + "; ";
    switch (c.video) {
    case PlayableVideo::CopyH264: how += "video copied"; break;
    case PlayableVideo::CopyH265: how += "H.265 video copied"; break;
    case PlayableVideo::Encode: how += "video re-encoded to H.264"; break;
    }
    how += c.sound ? ", sound to AAC" : ", no sound";
    return how;
}

std::string copyWhy(const PlayableCopyResult &c)
{
    std::string why(playableCopyReason(c.outcome));
    if (c.outcome == PlayableCopyOutcome::BelowReserve)
        why += ": it needs " + bytesText(c.needed) + ", " + bytesText(c.available) + " are free and " +
               bytesText(c.reserve) + " are kept free";
    return why;
}

std::string describeCopy(const FileResult &r)
{
    if (r.copy == CopyStep::NotAsked || !r.copyResult)
        return {};
    const PlayableCopyResult &c = *r.copyResult;
    const std::string path = printablePath(r.path);
    const std::string copy = printablePath(c.copy);
    switch (r.copy) {
    case CopyStep::NotAsked: break;
    case CopyStep::Made: return "made a playable copy: " + path + " -> " + copy + " (" + copyHow(r, c) + ")\n";
    case CopyStep::WouldMake: return "would make a playable copy: " + path + " -> " + copy + " (" + copyHow(r, c) + ")\n";
    case CopyStep::Kept: return "already has a copy: " + path + " -> " + copy + " (kept as it is)\n";
    case CopyStep::WouldKeep: return "already has a copy: " + path + " -> " + copy + " (it would be kept)\n";
    case CopyStep::Failed: return "no playable copy: " + path + " (" + copyWhy(c) + ")\n";
    case CopyStep::WouldFail: return "would not make a playable copy: " + path + " (" + copyWhy(c) + ")\n";
    }
    return {};
}

} // namespace

std::string describeFile(const FileResult &r)
{
    if (!r.notBegun.empty())
        return "not begun: " + printablePath(r.path) + " (" + r.notBegun + ")\n";
    if (r.restore && r.fault.empty())
        return describeRestore(*r.restore);
    return describeSteps(r) + describeCopy(r);
}

namespace {

std::string describeSteps(const FileResult &r)
{
    std::string out;
    const auto line = [&](const std::string &text) { out += text + "\n"; };
    // A dry run's front end says what it would put right where it looks
    // at the folders; the record says only what was done.
    if (!r.dryRun || r.leftover)
        for (const std::string &recovered : r.recovered)
            line(recovered);
    if (r.leftover)
        return out;
    const std::string path = printablePath(r.path);
    if (!r.fault.empty()) {
        // What was done before the error still stands.
        if (r.backup == BackupStep::Made)
            line("backed up: " + path + " -> " + printablePath(r.backupPath));
        line("failed: " + path + " (" + r.fault + ")");
        return out;
    }
    const std::string b = printablePath(r.backupPath);
    // The backup's line where it happened: before the conversion, or (a
    // file backed up for its patch after a conversion that did not happen)
    // after it.
    std::string backupLine;
    const auto backupLineOf = [&](const std::string &text) { backupLine = text + "\n"; };
    switch (r.backup) {
    case BackupStep::NotAsked:
    case BackupStep::NotNeeded:
    case BackupStep::SetAside:
    case BackupStep::WouldSetAside: break;
    case BackupStep::Made:
        // Whole at its name; a folder that would not flush is said with it.
        backupLineOf("backed up: " + path + " -> " + b +
                     (r.backupOutcome == BackupOutcome::CopiedNotFlushed ? " (" + backupFailureWhy(r) + ")" : ""));
        break;
    case BackupStep::Kept: backupLineOf("already backed up: " + path + " -> " + b + " (" + r.backupWhy() + ")"); break;
    case BackupStep::WouldKeep:
        backupLineOf("already backed up: " + path + " -> " + b + " (an earlier backup is there and would be kept)");
        break;
    case BackupStep::Failed:
    case BackupStep::WouldFail:
        backupLineOf("could not back up: " + path + " (" + backupFailureWhy(r) + ")");
        break;
    case BackupStep::WouldMake: backupLineOf("would back up: " + path + " -> " + b); break;
    case BackupStep::WouldReplace: backupLineOf("would back up: " + path + " -> " + b + " (replacing the file there)"); break;
    }
    const bool afterConversion = r.conversion == ConversionStep::Failed || r.conversion == ConversionStep::WouldSkip;
    if (!afterConversion)
        out += backupLine;
    switch (r.conversion) {
    case ConversionStep::NotAsked:
    case ConversionStep::NotNeeded: break;
    case ConversionStep::Converted:
        line("converted: " + path);
        if (r.backup == BackupStep::SetAside)
            line("backed up: " + path + " -> " + b + " (the original, set aside by its conversion)");
        break;
    case ConversionStep::Failed:
        line("not converted: " + path + " (" + r.conversionWhy() + ")");
        if (const std::string left = r.conversionLeft(); !left.empty())
            line("left there: " + printablePath(left));
        break;
    case ConversionStep::WouldConvert:
        line("would convert: " + path);
        if (r.backup == BackupStep::WouldSetAside)
            line("would back up: " + path + " -> " + b + " (the original, set aside by its conversion)");
        break;
    case ConversionStep::WouldSkip: line("would not convert: " + path + " (" + r.conversionWhy() + ")"); break;
    }
    if (afterConversion)
        out += backupLine;
    const std::string notPatched = r.dryRun ? "would not patch" : "not patched";
    switch (r.patch) {
    case PatchStep::NotAsked: return out;
    case PatchStep::Patched:
        if (!r.dryRun)
            line("patched: " + path + " (" + quoted(*r.from) + " at byte " + std::to_string(*r.offset) + " -> " +
                 quoted(*r.to) + soundNote(r) + ")");
        else
            line("would patch: " + path + " (" +
                 (r.conversion == ConversionStep::WouldConvert ? "after the conversion; now " : "") + quoted(*r.from) +
                 " at byte " + std::to_string(*r.offset) + " -> " + quoted(*r.to) + soundNote(r) + ")");
        if (r.timesNotKept)
            line("could not keep the times of: " + path +
                 (r.timesError != 0 ? " (" + errorReason(r.timesError) + ")" : std::string()));
        break;
    case PatchStep::CouldNotOpen: line("could not open: " + path + because(r)); return out;
    case PatchStep::CouldNotRead: line("could not read: " + path + because(r)); return out;
    case PatchStep::ChangedByOther:
        line("not patched: " + path + " (changed by another program meanwhile; left as it is)");
        return out;
    case PatchStep::CouldNotWrite: line("could not write: " + path + because(r)); return out;
    case PatchStep::WriteNotUndone:
        line("could not write: " + path + " (stopped part-way and could not be undone; the code is partly changed)");
        return out;
    case PatchStep::NotFlushed:
        line("could not flush: " + path + " (written, but it may not survive a power cut" +
             (r.error != 0 ? ": " + errorReason(r.error) : std::string()) + ")");
        return out;
    case PatchStep::NoKnownCode:
        line(notPatched + ": " + path + " (" + notPatchedWhy(r) + soundNote(r) + ")");
        return out;
    case PatchStep::NoBackup:
    case PatchStep::StillBeingWritten:
    case PatchStep::NotAvi:
    case PatchStep::Interrupted: line(notPatched + ": " + path + " (" + notPatchedWhy(r) + ")"); return out;
    case PatchStep::NotFound:
    case PatchStep::Empty: line(notPatched + ": " + path + " (" + notPatchedWhy(r) + ")"); break;
    }
    if (!r.handlerAsked || r.patch == PatchStep::Empty)
        return out;
    if (r.dryRun) {
        if (r.handlerWouldWrite)
            line("would change handler: " + path + " (" + quoted(r.handler.before) + " at byte " +
                 std::to_string(r.handler.offset) + " -> " + quoted(*r.to) + ")");
        else
            line("would not change handler: " + path + " (" + handlerWhy(r) + ")");
        return out;
    }
    switch (r.handler.outcome) {
    case HandlerOutcome::Written:
        line("handler changed: " + path + " (" + quoted(r.handler.before) + " -> " + quoted(*r.to) + ")");
        break;
    case HandlerOutcome::AlreadyNew:
    case HandlerOutcome::OtherCode:
    case HandlerOutcome::NoVideoStream: line("handler not changed: " + path + " (" + handlerWhy(r) + ")"); break;
    default: line("could not change handler: " + path + " (" + handlerWhy(r) + ")"); break;
    }
    return out;
}

} // namespace

} // namespace velmora
