// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/conversion.h"

#include "avi/patch.h"
#include "avi/soundformat.h"
#include "convert/progressreader.h"

#include "system/fileio.h"
#include "system/filemarks.h"
#include "system/flush.h"
#include "intake/filenames.h"
#include "system/names.h"
#include "system/pathparts.h"
#include "system/paths.h"
#include "system/nameless.h"
#include "system/pipes.h"
#include "system/stamps.h"
#include "system/writeactivity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace velmora {

namespace {

bool entryExists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// `outcome`, with the errno behind it told where it is asked for.
ConversionOutcome failedWith(int *failure, int error, ConversionOutcome outcome)
{
    if (failure)
        *failure = error;
    return outcome;
}

bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool stopRequested(const std::atomic<bool> *stop) { return stop && stop->load(std::memory_order_relaxed); }

// Removes the output we created, and only that: whatever stands at its name
// by now, if it is another file, stays.
void removeOurOutput(ConversionJob &job) { job.out.discard(); }

// The recording has kept its size and times since it was opened.
bool recordingUnchanged(const ConversionJob &job)
{
    const std::optional<FileStamp> now = stampOf(job.recording.get());
    return now && *now == stampOf(job.recordingStatus);
}

// After the swap, renames and links have moved the recording's status
// time; what a writer moves is its size and its modification time.
bool recordingContentUnchanged(const ConversionJob &job)
{
    struct stat now {};
    return ::fstat(job.recording.get(), &now) == 0 && now.st_size == job.recordingStatus.st_size
        && sameTime(modifiedTime(now), modifiedTime(job.recordingStatus));
}

// The converted file takes the recording's place as the recording was: its
// permission bits, and its owner and group where this process may set them.
// False when the file does not end up with all three: a recording its owner
// could no longer read is no conversion.
bool takeOverOwnerAndMode(const ConversionJob &job, int &error)
{
    const struct stat &st = job.recordingStatus;
    const int fd = job.out.fd();
    int refused = 0;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) { // refused without CAP_CHOWN to a file of another owner
        refused = errno;
        (void)::fchown(fd, uid_t(-1), st.st_gid);
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0 && refused == 0) // after chown, which clears set-id bits
        refused = errno;
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    if (now.st_uid == st.st_uid && now.st_gid == st.st_gid && (now.st_mode & 07777) == (st.st_mode & 07777))
        return true;
    error = refused != 0 ? refused : EPERM;
    return false;
}

// ... and its times, which people sort their archives by.
void takeOverTimes(ConversionJob &job)
{
    const std::array<timespec, 2> times{accessedTime(job.recordingStatus), modifiedTime(job.recordingStatus)};
    if (::futimens(job.out.fd(), times.data()) != 0) {
        job.timesKept = false;
        job.timesError = errno != 0 ? errno : EIO;
    }
}

int errorOf(bool done) { return done ? 0 : (errno != 0 ? errno : EIO); }

// Everything prepareConversion checks before it creates the output file:
// the dry run asks the same, so the two cannot tell different stories.
std::optional<ConversionOutcome> examineRecording(ConversionJob &job, std::string_view input, const FourCC &current,
                                                  const ConversionSettings &settings, bool looking)
{
    // A path that is a symbolic link stands for the file it leads to: the
    // conversion works beside that file, so the link leads to the converted
    // file afterwards and a file listed under two names is converted once.
    job.input = fileBehindName(input);
    job.output = outputName(job.input);
    job.setAside = setAsideName(job.input);
    job.failure = settings.failure;

    // A look on behalf of a dry run leaves even the access time as it was.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    job.recording = UniqueFd(looking ? openWithoutTouching(job.input, flags) : ::open(job.input.c_str(), flags));
    if (!job.recording)
        return failedWith(settings.failure, errno,
                          outOfDescriptors(errno) ? ConversionOutcome::NoChild : ConversionOutcome::RecordingUnreadable);
    if (::fstat(job.recording.get(), &job.recordingStatus) != 0)
        return failedWith(settings.failure, errno, ConversionOutcome::RecordingUnreadable);
    if (!S_ISREG(job.recordingStatus.st_mode))
        return failedWith(settings.failure, S_ISDIR(job.recordingStatus.st_mode) ? EISDIR : -1,
                          ConversionOutcome::RecordingUnreadable);

    // Only what the patch would change is converted.
    std::array<unsigned char, kHeaderWindowSize> window{};
    const ssize_t got = readAt(job.recording.get(), window.data(), window.size(), 0);
    if (got < 0)
        return failedWith(settings.failure, errno, ConversionOutcome::RecordingUnreadable);
    const std::span<const unsigned char> header(window.data(), std::size_t(got));
    // A RIFX file or another RIFF form is no recording of ours.
    if (otherRiffForm(header))
        return ConversionOutcome::NotHoldingCode;
    const bool holdsCurrent = findCodeAfterTag(header, current).has_value();
    if (!holdsCurrent && !(settings.retagged && findCodeAfterTag(header, *settings.retagged)))
        return ConversionOutcome::NotHoldingCode;
    // What the conversion is for is the sound: one that is not a recorder's
    // any more is left as it is, and a re-tagged file is converted only for
    // a recorder's.
    const RiffReport streams = readStreamCodes(job.recording.get());
    if (soundConverted(streams))
        return ConversionOutcome::SoundConverted;
    if (!holdsCurrent && !recorderSound(streams))
        return ConversionOutcome::NotHoldingCode;

    // A recorder still writing its file holds a lock on it; so may a player.
    // Ours is held until the conversion is over.
    if (!lockWithoutWaiting(job.recording.get(), LOCK_EX) && errno == EWOULDBLOCK)
        return ConversionOutcome::InUse;
    // One that keeps it open without a lock is found by a lease.
    if (openWriters(job.input) == Writers::Some)
        return ConversionOutcome::StillBeingWritten;

    if (entryExists(job.setAside)) {
        // A restore leaves the backup it copied the recording from: the same
        // bytes, so nothing is lost when the recording takes its name.
        struct stat st {};
        const UniqueFd aside(::lstat(job.setAside.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                                     !sameFile(st, job.recordingStatus)
                                 ? openWithoutTouching(job.setAside, flags)
                                 : -1);
        if (!aside || !sameContents(aside.get(), job.recording.get()))
            return ConversionOutcome::SkippedSetAsideExists;
        job.setAsideIsCopy = true;
        job.setAsideStatus = st;
    }

    job.recordingInventory = inspectAvi(job.recording.get());
    if (!job.recordingInventory.avi) {
        // A recorder that has only begun its file (the header list not yet
        // whole) is not done with it.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (between(now, changedTime(job.recordingStatus)) < settings.settle)
            return ConversionOutcome::StillBeingWritten;
        return ConversionOutcome::RecordingUnreadable;
    }

    // Names the file system cannot hold are refused before ffmpeg runs, not
    // found out at the swap.
    if (!nameFits(job.output) || !nameFits(job.setAside) || !nameFitsFolder(job.output) || !nameFitsFolder(job.setAside))
        return failedWith(settings.failure, ENAMETOOLONG, ConversionOutcome::CannotCreateOutput);
    // ... and so is a swap whose journal entry the folder cannot hold (a
    // name a few bytes short of the limit).
    if (!nameFitsFolder(journalName(job.input)))
        return failedWith(settings.failure, ENAMETOOLONG, ConversionOutcome::NotRecorded);
    return std::nullopt;
}

} // namespace

std::optional<ConversionOutcome> planConversion(std::string_view input, const FourCC &current,
                                                const ConversionSettings &settings)
{
    ConversionJob job;
    if (const std::optional<ConversionOutcome> outcome = examineRecording(job, input, current, settings, true))
        return outcome;
    if (entryExists(job.output))
        return ConversionOutcome::OutputInTheWay;
    if (!mayCreateIn(job.output))
        return failedWith(settings.failure, errno, ConversionOutcome::CannotCreateOutput);
    return std::nullopt;
}

std::variant<ConversionOutcome, ConversionJob> prepareConversion(std::string_view input, const FourCC &current)
{
    return prepareConversion(input, current, ConversionSettings{});
}

std::variant<ConversionOutcome, ConversionJob> prepareConversion(std::string_view input, const FourCC &current,
                                                                 const ConversionSettings &settings)
{
    ConversionJob job;
    if (const std::optional<ConversionOutcome> outcome = examineRecording(job, input, current, settings, false))
        return *outcome;

    // Ours while we (or our ffmpeg) write it, and marked as this run's
    // before a byte is in it: a later run that finds it with the mark of a
    // run that is over, and without its lock, knows it for a leftover. Its
    // descriptor lies above the one the child finds it under, so that
    // handing it over makes a new copy.
    errno = 0;
    switch (job.out.createAt(job.output, 0600, kOutputFdInChild + 1)) {
    case WorkFile::Made::Done: break;
    case WorkFile::Made::InTheWay: return ConversionOutcome::OutputInTheWay;
    case WorkFile::Made::NotRecorded:
        return failedWith(settings.failure, errno != 0 ? errno : EIO, ConversionOutcome::NotRecorded);
    case WorkFile::Made::Failed: {
        const int error = errno != 0 ? errno : EIO;
        return failedWith(settings.failure, error,
                          outOfDescriptors(error) ? ConversionOutcome::NoChild : ConversionOutcome::CannotCreateOutput);
    }
    }
    job.settledAt = settledAt(job.recordingStatus, job.out.fd(), settings.settle);
    job.stop = settings.stop;
    return job;
}

std::vector<std::string> ffmpegArguments(const ConversionJob &job)
{
    // "file:" keeps a name such as "-cam1.avi" or "cam1:10-30.avi" a file
    // name; the output has no name of its own here, so its format is given.
    return {"-nostdin", "-y",   "-i",   "file:" + job.input, "-map", "0", "-c:v", "copy",
            "-f",       "avi", "file:/dev/fd/" + std::to_string(kOutputFdInChild)};
}

std::vector<std::string> ffmpegArguments(const ConversionJob &job, const ConversionSettings &settings)
{
    std::vector<std::string> args = ffmpegArguments(job);
    if (settings.progress) {
        // Global options, so before the input; the statistics line is
        // unwanted as ffmpeg's standard error goes nowhere anyway.
        const std::vector<std::string> progress{"-progress", "pipe:" + std::to_string(kProgressFdInChild),
                                                "-nostats"};
        args.insert(args.begin() + 2, progress.begin(), progress.end());
    }
    return args;
}

namespace {

enum class SwapOrder { Best, OlderOnly };

// The older order: the recording to its set-aside name, then the output to
// its path. Between the two the path names nothing. The first rename takes
// a free name, or (`overTheCopy`) replaces the copy that stood there.
ConversionOutcome swapInOlderOrder(ConversionJob &job, const SwapCalls &calls, bool overTheCopy = false)
{
    const int setAsideError =
        overTheCopy ? calls.renameOver(job.input, job.setAside) : calls.renameFree(job.input, job.setAside);
    if (setAsideError != 0)
        return failedWith(job.failure, setAsideError, ConversionOutcome::SetAsideFailed);
    const int error = calls.renameFree(job.output, job.input);
    if (error == 0)
        return ConversionOutcome::Converted;
    if (calls.renameFree(job.setAside, job.input) == 0)
        return failedWith(job.failure, error, ConversionOutcome::SwapFailed);
    return failedWith(job.failure, error, ConversionOutcome::SwapFailedSetAside);
}

// Puts the output in the recording's place; Converted, or why not.
ConversionOutcome swapIn(ConversionJob &job, const SwapCalls &calls, SwapOrder order)
{
    if (job.setAsideIsCopy) {
        // The copy at the set-aside name gives way to the recording itself,
        // then the output takes the path: the older order, with a rename
        // over the copy. Only while that name still holds the copy we read.
        struct stat st {};
        if (::lstat(job.setAside.c_str(), &st) != 0 || st.st_dev != job.setAsideStatus.st_dev ||
            st.st_ino != job.setAsideStatus.st_ino || st.st_size != job.setAsideStatus.st_size ||
            !sameTime(modifiedTime(st), modifiedTime(job.setAsideStatus)) || !sameTime(changedTime(st), changedTime(job.setAsideStatus)))
            return ConversionOutcome::SetAsideFailed;
        takeOverTimes(job);
        return swapInOlderOrder(job, calls, true);
    }
    if (order == SwapOrder::OlderOnly) {
        takeOverTimes(job);
        return swapInOlderOrder(job, calls);
    }
    // A second name first: the recording stands at both names, then one
    // rename puts the converted file over its path.
    int error = calls.link(job.input, job.setAside);
    if (error == 0) {
        takeOverTimes(job);
        // The rename replaces what stands at the path: only the recording.
        const bool stillThere = nameLeadsTo(job.input, job.recording.get());
        const int renameError = stillThere ? calls.renameOver(job.output, job.input) : 0;
        if (stillThere && renameError == 0)
            return ConversionOutcome::Converted;
        if (nameLeadsTo(job.setAside, job.recording.get()))
            (void)::unlink(job.setAside.c_str());
        return stillThere ? failedWith(job.failure, renameError, ConversionOutcome::SwapFailed)
                          : ConversionOutcome::RecordingChanged;
    }
    if (!notOfferedHere(error))
        return failedWith(job.failure, error, ConversionOutcome::SetAsideFailed);

    // No hard link here: the two names are exchanged in one step, and the
    // recording goes on from the output name to its set-aside name. The
    // converted file takes the recording's times only at the end, so that a
    // run that finds the exchange half done can tell the two files apart by
    // them (the recording is the older one).
    if (entryExists(job.setAside))
        return failedWith(job.failure, EEXIST, ConversionOutcome::SetAsideFailed);
    error = calls.exchange(job.output, job.input);
    if (error == 0) {
        if (const int renameError = calls.renameFree(job.output, job.setAside); renameError != 0) {
            if (calls.exchange(job.output, job.input) == 0)
                return failedWith(job.failure, renameError, ConversionOutcome::SwapFailed);
            return failedWith(job.failure, renameError, ConversionOutcome::SwapFailedOriginalAtOutput);
        }
        takeOverTimes(job);
        return ConversionOutcome::Converted;
    }
    if (!notOfferedHere(error))
        return failedWith(job.failure, error, ConversionOutcome::SwapFailed);
    takeOverTimes(job);
    return swapInOlderOrder(job, calls);
}

ConversionOutcome finish(ConversionJob &job, std::optional<int> exitStatus, const SwapCalls &calls, SwapOrder order)
{
    if (stopRequested(job.stop)) {
        removeOurOutput(job);
        return ConversionOutcome::Stopped;
    }
    // A recording that moved on while ffmpeg read it is still being written,
    // whatever ffmpeg made of it.
    if (!recordingUnchanged(job)) {
        removeOurOutput(job);
        return ConversionOutcome::StillBeingWritten;
    }
    if (!exitStatus || *exitStatus != 0) {
        removeOurOutput(job);
        return ConversionOutcome::FfmpegFailed;
    }
    struct stat st {};
    if (::fstat(job.out.fd(), &st) != 0 || st.st_size == 0) {
        removeOurOutput(job);
        return ConversionOutcome::NoOutput;
    }
    // ffmpeg says 0 after a trailer it could not write (a full disk): the
    // file itself tells whether it is whole.
    const AviInventory converted = inspectAvi(job.out.fd());
    if (!converted.complete()) {
        removeOurOutput(job);
        return ConversionOutcome::OutputIncomplete;
    }
    if (converted.videoFrames != job.recordingInventory.videoFrames) {
        removeOurOutput(job);
        return ConversionOutcome::FramesMissing;
    }
    // The rest of the settling time, if ffmpeg was quicker.
    const auto now = std::chrono::steady_clock::now();
    if (now < job.settledAt
        && !pauseUnlessStopped(std::chrono::ceil<std::chrono::milliseconds>(job.settledAt - now), job.stop)) {
        removeOurOutput(job);
        return ConversionOutcome::Stopped;
    }
    if (!recordingUnchanged(job) || openWriters(job.input) == Writers::Some) {
        removeOurOutput(job);
        return ConversionOutcome::StillBeingWritten;
    }
    if (!nameLeadsTo(job.input, job.recording.get())) {
        removeOurOutput(job);
        return ConversionOutcome::RecordingChanged;
    }
    if (!nameIsFile(job.output, job.out.fd())) {
        job.out.forget(); // someone else's file stands at the name now
        return ConversionOutcome::OutputInTheWay;
    }
    if (int error = 0; !takeOverOwnerAndMode(job, error)) {
        removeOurOutput(job);
        return failedWith(job.failure, error, ConversionOutcome::OwnerNotKept);
    }
    if (!flushToDrive(job.out.fd())) {
        // Whole as ffmpeg left it, but not known to be on the disk: no swap.
        const int error = errno != 0 ? errno : EIO;
        removeOurOutput(job);
        return failedWith(job.failure, error, ConversionOutcome::NotFlushed);
    }
    // The swap is recorded beside the recording before its first step.
    struct stat outStatus {};
    errno = 0;
    if (::fstat(job.out.fd(), &outStatus) != 0
        || !job.swapRecord.write(job.input, "swap",
                                 {{"recording", fileIdText(job.recordingStatus)},
                                  {"output", fileIdText(outStatus)}})) {
        const int error = errno != 0 ? errno : EIO;
        removeOurOutput(job);
        return failedWith(job.failure, error, ConversionOutcome::NotRecorded);
    }

    const ConversionOutcome swapped = swapIn(job, calls, order);
    // The times set last are flushed with the names.
    const bool flushed = flushToDrive(job.out.fd());
    const int flushError = flushed ? 0 : (errno != 0 ? errno : EIO);
    const bool namesFlushed = syncFolderOf(job.input);
    const int namesError = namesFlushed ? 0 : (errno != 0 ? errno : EIO);
    if (swapped == ConversionOutcome::RecordingChanged)
        removeOurOutput(job);
    if (swapped != ConversionOutcome::Converted) {
        if (conversionLeftBeside(swapped) || swapped == ConversionOutcome::SwapFailedOriginalAtOutput) {
            // Files left in an odd state stay recorded: a later run puts
            // them right.
            job.out.leaveStanding();
            job.swapRecord.keep();
        }
        job.out.forget();
        return swapped;
    }
    // The recording, now under its set-aside name, once more: a writer that
    // kept at it meanwhile gets it back under its own name. So does a
    // recording whose converted file would not keep its times, or might not
    // survive a power cut.
    ConversionOutcome undoneAs = ConversionOutcome::Converted;
    if (!recordingContentUnchanged(job) || openWriters(job.setAside) == Writers::Some)
        undoneAs = ConversionOutcome::StillBeingWritten;
    else if (!flushed || !namesFlushed)
        undoneAs = ConversionOutcome::NotFlushed;
    else if (!job.timesKept)
        undoneAs = ConversionOutcome::TimesNotKept;
    if (undoneAs != ConversionOutcome::Converted && calls.renameOver(job.setAside, job.input) == 0) {
        (void)syncFolderOf(job.input);
        job.out.forget(); // renamed over: gone
        job.swapRecord.remove();
        if (undoneAs == ConversionOutcome::NotFlushed)
            return failedWith(job.failure, flushError != 0 ? flushError : namesError, undoneAs);
        if (undoneAs == ConversionOutcome::TimesNotKept)
            return failedWith(job.failure, job.timesError, undoneAs);
        return undoneAs;
    }
    // The converted file is the user's recording now.
    job.out.handedOver();
    job.swapRecord.remove();
    return ConversionOutcome::Converted;
}

} // namespace

SwapCalls systemSwapCalls()
{
    SwapCalls calls;
    calls.link = [](const std::string &from, const std::string &to) {
        return errorOf(::link(from.c_str(), to.c_str()) == 0);
    };
    calls.exchange = [](const std::string &a, const std::string &b) { return errorOf(exchangeNames(a, b)); };
    calls.renameOver = [](const std::string &from, const std::string &to) {
        return errorOf(::rename(from.c_str(), to.c_str()) == 0);
    };
    calls.renameFree = [](const std::string &from, const std::string &to) {
        return errorOf(renameNoReplace(from, to));
    };
    return calls;
}

ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus)
{
    return finish(job, exitStatus, systemSwapCalls(), SwapOrder::Best);
}

ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus, const SwapCalls &calls)
{
    return finish(job, exitStatus, calls, SwapOrder::Best);
}

ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus, const RenameFunction &rename)
{
    SwapCalls calls = systemSwapCalls();
    calls.renameFree = [&rename](const std::string &from, const std::string &to) {
        errno = 0;
        return errorOf(rename(from, to));
    };
    return finish(job, exitStatus, calls, SwapOrder::OlderOnly);
}

ConversionOutcome convertRecording(const std::string &ffmpeg, std::string_view input, const FourCC &current,
                                   const ChildWaiter &wait)
{
    return convertRecording(ffmpeg, input, current, ConversionSettings{}, wait);
}

ConversionOutcome convertRecording(const std::string &ffmpeg, std::string_view input, const FourCC &current,
                                   const ConversionSettings &settings, const ChildWaiter &wait)
{
    struct stat st {};
    if (ffmpeg.empty() || ::stat(ffmpeg.c_str(), &st) != 0)
        return ConversionOutcome::FfmpegMissing;
    auto prepared = prepareConversion(input, current, settings);
    if (const auto *outcome = std::get_if<ConversionOutcome>(&prepared))
        return *outcome;
    ConversionJob &job = std::get<ConversionJob>(prepared);

    std::vector<PassedFd> passed{{job.out.fd(), kOutputFdInChild}};
    UniqueFd progressRead, progressWrite;
    if (settings.progress) {
        int ends[2];
        if (!makePipe(ends)) {
            const int error = errno;
            removeOurOutput(job);
            return failedWith(settings.failure, error, ConversionOutcome::NoChild);
        }
        progressRead = UniqueFd(ends[0]);
        progressWrite = UniqueFd(ends[1]);
        passed.push_back({progressWrite.get(), kProgressFdInChild});
    }
    const Spawned child = spawnChild(ffmpeg, ffmpegArguments(job, settings), passed);
    // ffmpeg holds the only writing end now: the pipe ends with it.
    progressWrite.reset();
    std::optional<ProgressReader> reader;
    if (child.outcome == SpawnOutcome::Started && settings.progress)
        reader.emplace(std::move(progressRead), job.recordingInventory.videoLength, settings.progress);
    switch (child.outcome) {
    case SpawnOutcome::NoChild:
        removeOurOutput(job);
        return failedWith(settings.failure, child.error, ConversionOutcome::NoChild);
    case SpawnOutcome::CannotRun:
        return finishConversion(job, std::nullopt);
    case SpawnOutcome::Started:
        break;
    }
    std::optional<int> status;
    bool reaped = false; // known to have ended and been waited for
    if (wait) {
        status = wait(child.pid);
    } else {
        const ChildStatus ended = waitForChildOrStop(child.pid, settings.stop);
        status = ended.exitStatus;
        reaped = ended.ended;
    }
    if (stopRequested(settings.stop)) {
        if (!reaped)
            endChild(child.pid, kChildGrace, settings.hurry);
        removeOurOutput(job);
        return ConversionOutcome::Stopped;
    }
    return finishConversion(job, status);
}


bool conversionLeftBeside(ConversionOutcome outcome)
{
    return outcome == ConversionOutcome::SetAsideFailed || outcome == ConversionOutcome::SwapFailed
        || outcome == ConversionOutcome::SwapFailedSetAside;
}

std::string_view conversionFailureReason(ConversionOutcome outcome)
{
    switch (outcome) {
    case ConversionOutcome::Converted: return {};
    case ConversionOutcome::NotHoldingCode: return "its header does not hold the code to replace";
    case ConversionOutcome::SoundConverted: return "its sound is converted already";
    case ConversionOutcome::InUse: return "in use by another program";
    case ConversionOutcome::SkippedSetAsideExists: return "a \".bak\" file of the same name already exists";
    case ConversionOutcome::RecordingUnreadable: return "the recording could not be read as an AVI file";
    case ConversionOutcome::OutputInTheWay: return "something already stands at its \"_conv\" name";
    case ConversionOutcome::CannotCreateOutput: return "the \"_conv\" file could not be created";
    case ConversionOutcome::FfmpegMissing: return "ffmpeg was not found";
    case ConversionOutcome::NoChild: return "ffmpeg could not be started";
    case ConversionOutcome::FfmpegFailed: return "ffmpeg failed";
    case ConversionOutcome::NoOutput: return "ffmpeg wrote no output";
    case ConversionOutcome::OutputIncomplete: return "ffmpeg's output was cut short";
    case ConversionOutcome::FramesMissing: return "ffmpeg's output lacks video streams or frames";
    case ConversionOutcome::RecordingChanged: return "the recording changed while ffmpeg read it";
    case ConversionOutcome::SetAsideFailed: return "the original could not be renamed to \".bak\"";
    case ConversionOutcome::SwapFailed: return "the converted file could not be put in place";
    case ConversionOutcome::SwapFailedSetAside:
        return "the original is the \".bak\" file, the converted one the \"_conv\" file";
    case ConversionOutcome::Stopped: return "stopped";
    case ConversionOutcome::StillBeingWritten: return "still being written";
    case ConversionOutcome::SwapFailedOriginalAtOutput:
        return "the converted file is in place, the original is the \"_conv\" file";
    case ConversionOutcome::NotRecorded: return "the record of the work in progress could not be written";
    case ConversionOutcome::OwnerNotKept: return "its owner, group or permissions could not be kept";
    case ConversionOutcome::TimesNotKept: return "its times could not be kept";
    case ConversionOutcome::NotFlushed: return "the converted file could not be flushed to disk";
    }
    return {};
}

} // namespace velmora
