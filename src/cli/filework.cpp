// SPDX-License-Identifier: GPL-3.0-or-later
#include "filework.h"

#include "avi/patch.h"
#include "backup/backup.h"
#include "convert/conversion.h"
#include "system/fileio.h"
#include "intake/filenames.h"
#include "avi/riff.h"
#include "convert/childprocess.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace velmora::cli {

namespace {

// Rewrites one file through ffmpeg (video copied) and swaps the result in
// with the same safeguards as the window: the core's conversion, the one
// place that runs ffmpeg.
ConversionOutcome convert(const std::string &ffmpeg, const std::string &file, const FourCC &current)
{
    return convertRecording(ffmpeg, file, current, blockUntilEnded);
}


std::optional<VideoCodes> videoCodes(const RiffReport &report)
{
    const StreamCodes *video = firstVideoStream(report);
    if (!video)
        return std::nullopt;
    VideoCodes codes;
    codes.handler = video->handler;
    codes.hasFormat = video->format.has_value();
    if (video->format)
        codes.format = *video->format;
    return codes;
}

// One read-only look at a file: its header list and its header window, taken
// through one descriptor that changes nothing (not even the access time,
// where we own the file).
struct Look {
    bool opened = false;
    RiffReport report;
    std::array<unsigned char, kHeaderWindowSize> window{};
    std::size_t windowSize = 0;
    bool readFailed = false;
};

Look lookAt(const std::string &path, UniqueFd *keep = nullptr)
{
    Look look;
    UniqueFd fd(openForLooking(path));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return look;
    look.opened = true;
    look.report = readStreamCodes(fd.get());
    const ssize_t got = readAt(fd.get(), look.window.data(), look.window.size(), 0);
    look.readFailed = got < 0;
    look.windowSize = look.readFailed ? 0 : std::size_t(got);
    if (keep)
        *keep = std::move(fd);
    return look;
}

// Picks this file's codes for an automatic run; false when it has none.
bool chooseCodes(const Job &job, const Look &look, FileResult &r)
{
    if (!job.automatic) {
        r.from = job.from;
        r.to = job.to;
        return true;
    }
    if (!look.opened) {
        r.outcome = Outcome::CouldNotOpen;
        return false;
    }
    r.notAvi = look.report.outcome == RiffOutcome::NotAvi;
    const StreamCodes *video = firstVideoStream(look.report);
    if (video && video->format) {
        if (const auto pair = automaticCodes(*video->format)) {
            r.from = pair->from;
            r.to = pair->to;
            return true;
        }
        r.formatSeen = *video->format;
    }
    r.outcome = Outcome::NoKnownCode;
    return false;
}

// What copyForBackup would find: the backup name taken or not, its folder
// writable or not, the source readable and not locked against sharing.
void predictBackup(const std::string &path, int fd, FileResult &r)
{
    r.backupPath = backupName(path);
    struct stat st {};
    const std::string folder = [&] {
        const std::string_view f = folderPart(path);
        return f.empty() ? std::string(".") : std::string(f);
    }();
    if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        r.backup = BackupStep::WouldFail;
        r.backupWhy = "cannot read it, or another program has it locked";
    } else if (::lstat(r.backupPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        r.backup = BackupStep::WouldFail;
        r.backupWhy = "cannot create the backup file";
    } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        r.backup = BackupStep::WouldFail;
        r.backupWhy = "cannot create the backup file";
    } else if (::lstat(r.backupPath.c_str(), &st) != 0) {
        r.backup = BackupStep::WouldMake;
    } else {
        // An earlier backup is kept; a link, or a second name of the
        // recording itself, is no backup and would be replaced.
        struct stat source {};
        const bool sameFile = fd >= 0 && ::fstat(fd, &source) == 0 && source.st_dev == st.st_dev &&
                              source.st_ino == st.st_ino;
        r.backup = S_ISLNK(st.st_mode) || sameFile ? BackupStep::WouldReplace : BackupStep::WouldKeep;
    }
    if (fd >= 0)
        (void)::flock(fd, LOCK_UN);
}

// What a conversion would meet, found without creating or changing
// anything: the same checks the conversion makes before ffmpeg starts.
std::optional<ConversionOutcome> predictConversion(const std::string &path, int fd, const Look &look,
                                                   const FourCC &current)
{
    struct stat st {};
    if (!look.opened || look.readFailed)
        return ConversionOutcome::RecordingUnreadable;
    if (!findCodeAfterTag(std::span(look.window.data(), look.windowSize), current))
        return ConversionOutcome::NotHoldingCode;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return ConversionOutcome::InUse;
    (void)::flock(fd, LOCK_UN);
    if (::lstat(setAsideName(path).c_str(), &st) == 0)
        return ConversionOutcome::SkippedSetAsideExists;
    if (::lstat(outputName(path).c_str(), &st) == 0)
        return ConversionOutcome::OutputInTheWay;
    return std::nullopt;
}

FileResult lookOnly(const Job &job, const std::string &path)
{
    FileResult r;
    r.path = path;
    r.dryRun = true;
    r.handlerAsked = job.handler;
    UniqueFd fd;
    const Look look = lookAt(path, &fd);
    if (look.opened)
        r.before = videoCodes(look.report);

    if (job.backup) {
        predictBackup(path, fd.get(), r);
        if (r.backup == BackupStep::WouldFail) {
            r.outcome = Outcome::NoBackup;
            return r;
        }
    }
    if (!job.from && !job.automatic)
        return r;
    if (!job.ffmpeg.empty() && job.from) {
        const std::optional<ConversionOutcome> skip = predictConversion(path, fd.get(), look, *job.from);
        r.conversion = !skip                                         ? ConversionStep::WouldConvert
                       : *skip == ConversionOutcome::NotHoldingCode ? ConversionStep::NotNeeded
                                                                     : ConversionStep::WouldSkip;
        if (skip)
            r.conversionWhy = std::string(conversionFailureReason(*skip));
    }
    // The patch opens the file for writing under an exclusive lock that it
    // does not wait for; both are tried here without writing a byte.
    if (!look.opened || ::access(path.c_str(), W_OK) != 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        r.outcome = Outcome::CouldNotOpen;
        return r;
    }
    (void)::flock(fd.get(), LOCK_UN);
    if (!chooseCodes(job, look, r))
        return r;
    if (look.windowSize == 0) {
        r.outcome = Outcome::Empty;
        return r;
    }
    r.offset = findCodeAfterTag(std::span(look.window.data(), look.windowSize), *r.from);
    r.outcome = r.offset ? Outcome::Patched : Outcome::NotFound;

    const StreamCodes *video = firstVideoStream(look.report);
    if (job.handler) {
        r.handler.outcome = HandlerOutcome::NoVideoStream;
        if (video) {
            r.handler.offset = video->handlerOffset;
            r.handler.before = video->handler;
            r.handler.outcome = video->handler == *r.to     ? HandlerOutcome::AlreadyNew
                                : video->handler == *r.from ? HandlerOutcome::Written
                                                            : HandlerOutcome::OtherCode;
            r.handlerWouldWrite = r.handler.outcome == HandlerOutcome::Written;
        }
    }
    if (r.before) {
        r.after = r.before;
        if (video && r.offset && video->formatOffset == r.offset)
            r.after->format = *r.to;
        if (r.handlerWouldWrite)
            r.after->handler = *r.to;
    }
    return r;
}

} // namespace

std::optional<CodePair> automaticCodes(const FourCC &format)
{
    if (format == FourCC{'q', 'I', 'V', 'G'})
        return CodePair{format, {'M', 'J', 'P', 'G'}};
    if (format == FourCC{'q', '2', '6', '4'})
        return CodePair{format, {'H', '2', '6', '4'}};
    return std::nullopt;
}

bool FileResult::failed() const
{
    switch (outcome) {
    case Outcome::CouldNotOpen:
    case Outcome::CouldNotRead:
    case Outcome::ChangedByOther:
    case Outcome::CouldNotWrite:
    case Outcome::WriteNotUndone:
    case Outcome::NoBackup:
        return backupOutcome != BackupOutcome::Cancelled;
    default:
        break;
    }
    // A copy broken off by a stop signal is not a failure of its own: the run
    // ends with the signal's status.
    if (backupOutcome == BackupOutcome::Cancelled)
        return false;
    if (backup == BackupStep::Failed || backup == BackupStep::WouldFail)
        return true;
    if (conversion == ConversionStep::Failed || conversion == ConversionStep::WouldSkip)
        return true;
    if (handlerAsked && (outcome == Outcome::Patched || outcome == Outcome::NotFound)) {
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

FileResult workOnFile(const Job &job, const std::string &path)
{
    if (job.dryRun)
        return lookOnly(job, path);

    FileResult r;
    r.path = path;
    r.handlerAsked = job.handler;
    if (job.backup) {
        r.backupPath = backupName(path);
        const BackupOutcome outcome = copyForBackup(path, r.backupPath, job.stop);
        r.backupOutcome = outcome;
        r.backupWhy = std::string(backupOutcomeReason(outcome));
        r.backup = outcome == BackupOutcome::Copied         ? BackupStep::Made
                   : outcome == BackupOutcome::KeptExisting ? BackupStep::Kept
                                                            : BackupStep::Failed;
        if (r.backup == BackupStep::Failed) {
            if (!job.from && !job.automatic)
                return r;
            r.backup = BackupStep::Failed;
            r.outcome = Outcome::NoBackup;
            return r;
        }
    }
    if (!job.from && !job.automatic)
        return r;

    struct stat recording {};
    bool converted = false;
    if (!job.ffmpeg.empty() && job.from) {
        if (::stat(path.c_str(), &recording) != 0)
            recording = {};
        const ConversionOutcome outcome = convert(job.ffmpeg, path, *job.from);
        if (outcome == ConversionOutcome::FfmpegMissing || outcome == ConversionOutcome::NoChild) {
            // Nothing was done to the file; the run ends here.
            r.ffmpegCouldNotStart = true;
            r.conversionWhy = std::string(conversionFailureReason(outcome));
            return r;
        }
        converted = outcome == ConversionOutcome::Converted;
        // A file without the code is not converted on purpose; its patch
        // line says why.
        r.conversion = converted                                         ? ConversionStep::Converted
                       : outcome == ConversionOutcome::NotHoldingCode ? ConversionStep::NotNeeded
                                                                       : ConversionStep::Failed;
        r.conversionWhy = std::string(conversionFailureReason(outcome));
        if (conversionLeftBeside(outcome))
            r.conversionLeft = outputName(path);
    }

    // A look before the patch, only where the record needs what it shows:
    // the plain run stays at the patch's own reads.
    Look look;
    if (job.automatic || job.wantCodes) {
        look = lookAt(path);
        if (look.opened)
            r.before = videoCodes(look.report);
    }
    if (!chooseCodes(job, look, r))
        return r;
    if (look.windowSize > 0)
        r.offset = findCodeAfterTag(std::span(look.window.data(), look.windowSize), *r.from);

    switch (patchFile(path, *r.from, *r.to)) {
    case PatchOutcome::Patched: r.outcome = Outcome::Patched; break;
    case PatchOutcome::NotFound: r.outcome = Outcome::NotFound; break;
    case PatchOutcome::Empty: r.outcome = Outcome::Empty; break;
    case PatchOutcome::CouldNotOpen: r.outcome = Outcome::CouldNotOpen; break;
    case PatchOutcome::CouldNotRead: r.outcome = Outcome::CouldNotRead; break;
    case PatchOutcome::ChangedByOther: r.outcome = Outcome::ChangedByOther; break;
    case PatchOutcome::CouldNotWrite: r.outcome = Outcome::CouldNotWrite; break;
    case PatchOutcome::WriteNotUndone: r.outcome = Outcome::WriteNotUndone; break;
    }
    if (r.outcome != Outcome::Patched)
        r.offset.reset();
    // The converted file keeps the recording's times through its patch too.
    if (converted && r.outcome == Outcome::Patched && recording.st_mtim.tv_sec != 0) {
        const timespec times[2] = {recording.st_atim, recording.st_mtim};
        (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    if (job.handler && (r.outcome == Outcome::Patched || r.outcome == Outcome::NotFound))
        r.handler = patchHandler(path, *r.from, *r.to);
    if (job.wantCodes) {
        const Look after = lookAt(path);
        if (after.opened)
            r.after = videoCodes(after.report);
    }
    return r;
}

} // namespace velmora::cli
