// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/conversion.h"

#include "system/fileio.h"
#include "intake/filenames.h"
#include "system/names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <span>

namespace velmora {

namespace {

bool entryExists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

std::string absolutePath(std::string_view path)
{
    if (!path.empty() && path.front() == '/')
        return std::string(path);
    std::string cwd(4096, '\0');
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE)
            return std::string(path);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    if (cwd.empty() || cwd.back() != '/')
        cwd += '/';
    return cwd + std::string(path);
}

bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// True when `path` still names the file open as `fd`.
bool nameHolds(const std::string &path, int fd)
{
    struct stat byName {}, byFd {};
    return ::lstat(path.c_str(), &byName) == 0 && ::fstat(fd, &byFd) == 0 && byName.st_dev == byFd.st_dev
        && byName.st_ino == byFd.st_ino;
}

// Removes the output we created, and only that: whatever stands at its name
// by now, if it is another file, stays.
void removeOurOutput(ConversionJob &job)
{
    if (job.out && nameHolds(job.output, job.out.get()))
        (void)::unlink(job.output.c_str());
    job.out.reset();
}

bool recordingUnchanged(const ConversionJob &job)
{
    struct stat now {};
    const struct stat &before = job.recordingStatus;
    return ::fstat(job.recording.get(), &now) == 0 && now.st_size == before.st_size
        && sameTime(now.st_mtim, before.st_mtim) && sameTime(now.st_ctim, before.st_ctim)
        && nameHolds(job.input, job.recording.get());
}

// The converted file takes the recording's place as the recording was: its
// permission bits, its owner and group where this process may set them, and
// its times, which people sort their archives by.
void takeOverAttributes(const ConversionJob &job)
{
    const struct stat &st = job.recordingStatus;
    const int fd = job.out.get();
    (void)::fchown(fd, st.st_uid, st.st_gid); // refused to a process that does not own both: kept as it is
    (void)::fchown(fd, uid_t(-1), st.st_gid);
    (void)::fchmod(fd, st.st_mode & 07777); // after chown, which clears set-id bits
    const std::array<timespec, 2> times{st.st_atim, st.st_mtim};
    (void)::futimens(fd, times.data());
}

} // namespace

std::string outputName(std::string_view input)
{
    return suffixedName(input, "_conv");
}

std::string setAsideName(std::string_view input)
{
    std::string name(input);
    name += ".bak";
    return name;
}

namespace {

// Everything prepareConversion checks before it creates the output file:
// the dry run asks the same, so the two cannot tell different stories.
std::optional<ConversionOutcome> examineRecording(ConversionJob &job, std::string_view input, const FourCC &current,
                                                  bool looking = false)
{
    job.input = absolutePath(input);
    job.output = outputName(job.input);
    job.setAside = setAsideName(job.input);

    // A look on behalf of a dry run leaves even the access time as it was.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    job.recording = UniqueFd(looking ? openWithoutTouching(job.input, flags) : ::open(job.input.c_str(), flags));
    if (!job.recording)
        return outOfDescriptors(errno) ? ConversionOutcome::NoChild : ConversionOutcome::RecordingUnreadable;
    if (::fstat(job.recording.get(), &job.recordingStatus) != 0 || !S_ISREG(job.recordingStatus.st_mode))
        return ConversionOutcome::RecordingUnreadable;

    // Only what the patch would change is converted.
    std::array<unsigned char, kHeaderWindowSize> window{};
    const ssize_t got = readAt(job.recording.get(), window.data(), window.size(), 0);
    if (got < 0)
        return ConversionOutcome::RecordingUnreadable;
    if (!findCodeAfterTag(std::span(window.data(), std::size_t(got)), current))
        return ConversionOutcome::NotHoldingCode;

    // A recorder still writing its file holds a lock on it; so may a player.
    // Ours is held until the conversion is over.
    if (::flock(job.recording.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return ConversionOutcome::InUse;

    if (entryExists(job.setAside))
        return ConversionOutcome::SkippedSetAsideExists;

    job.recordingInventory = inspectAvi(job.recording.get());
    if (!job.recordingInventory.avi)
        return ConversionOutcome::RecordingUnreadable;

    // Names the file system cannot hold are refused before ffmpeg runs, not
    // found out at the swap.
    if (!nameFitsFolder(job.output) || !nameFitsFolder(job.setAside))
        return ConversionOutcome::CannotCreateOutput;
    return std::nullopt;
}

} // namespace

std::optional<ConversionOutcome> planConversion(std::string_view input, const FourCC &current)
{
    ConversionJob job;
    if (const std::optional<ConversionOutcome> outcome = examineRecording(job, input, current, true))
        return outcome;
    if (entryExists(job.output))
        return ConversionOutcome::OutputInTheWay;
    if (!mayCreateIn(job.output))
        return ConversionOutcome::CannotCreateOutput;
    return std::nullopt;
}

std::variant<ConversionOutcome, ConversionJob> prepareConversion(std::string_view input, const FourCC &current)
{
    ConversionJob job;
    if (const std::optional<ConversionOutcome> outcome = examineRecording(job, input, current))
        return *outcome;

    // A fresh, empty file that no link leads to; ffmpeg writes into it
    // through the descriptor, never through the name.
    UniqueFd out(::open(job.output.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out) {
        if (errno == EEXIST || errno == ELOOP)
            return ConversionOutcome::OutputInTheWay;
        return outOfDescriptors(errno) ? ConversionOutcome::NoChild : ConversionOutcome::CannotCreateOutput;
    }
    if (out.get() <= kOutputFdInChild) {
        // Above the child's number, so that handing it over makes a new copy.
        UniqueFd higher(::fcntl(out.get(), F_DUPFD_CLOEXEC, kOutputFdInChild + 1));
        if (!higher) {
            const int error = errno;
            job.out = std::move(out);
            removeOurOutput(job);
            return outOfDescriptors(error) ? ConversionOutcome::NoChild : ConversionOutcome::CannotCreateOutput;
        }
        out = std::move(higher);
    }
    job.out = std::move(out);
    return job;
}

std::vector<std::string> ffmpegArguments(const ConversionJob &job)
{
    // "file:" keeps a name such as "-cam1.avi" or "cam1:10-30.avi" a file
    // name; the output has no name of its own here, so its format is given.
    return {"-nostdin", "-y",   "-i",   "file:" + job.input, "-map", "0", "-c:v", "copy",
            "-f",       "avi", "file:/dev/fd/" + std::to_string(kOutputFdInChild)};
}

ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus)
{
    return finishConversion(job, exitStatus, renameNoReplace);
}

ConversionOutcome finishConversion(ConversionJob &job, std::optional<int> exitStatus, const RenameFunction &rename)
{
    if (!exitStatus || *exitStatus != 0) {
        removeOurOutput(job);
        return ConversionOutcome::FfmpegFailed;
    }
    struct stat st {};
    if (::fstat(job.out.get(), &st) != 0 || st.st_size == 0) {
        removeOurOutput(job);
        return ConversionOutcome::NoOutput;
    }
    // ffmpeg says 0 after a trailer it could not write (a full disk): the
    // file itself tells whether it is whole.
    const AviInventory converted = inspectAvi(job.out.get());
    if (!converted.complete()) {
        removeOurOutput(job);
        return ConversionOutcome::OutputIncomplete;
    }
    if (converted.videoFrames != job.recordingInventory.videoFrames) {
        removeOurOutput(job);
        return ConversionOutcome::FramesMissing;
    }
    if (!recordingUnchanged(job)) {
        removeOurOutput(job);
        return ConversionOutcome::RecordingChanged;
    }
    if (!nameHolds(job.output, job.out.get())) {
        job.out.reset(); // someone else's file stands at the name now
        return ConversionOutcome::OutputInTheWay;
    }
    takeOverAttributes(job);
    if (::fsync(job.out.get()) != 0) {
        removeOurOutput(job);
        return ConversionOutcome::OutputIncomplete;
    }
    job.out.reset();

    if (!rename(job.input, job.setAside))
        return ConversionOutcome::SetAsideFailed;
    if (rename(job.output, job.input))
        return ConversionOutcome::Converted;
    if (rename(job.setAside, job.input))
        return ConversionOutcome::SwapFailed;
    return ConversionOutcome::SwapFailedSetAside;
}

ConversionOutcome convertRecording(const std::string &ffmpeg, std::string_view input, const FourCC &current,
                                   const ChildWaiter &wait)
{
    struct stat st {};
    if (ffmpeg.empty() || ::stat(ffmpeg.c_str(), &st) != 0)
        return ConversionOutcome::FfmpegMissing;
    auto prepared = prepareConversion(input, current);
    if (const auto *outcome = std::get_if<ConversionOutcome>(&prepared))
        return *outcome;
    ConversionJob &job = std::get<ConversionJob>(prepared);

    const Spawned child =
        spawnChild(ffmpeg, ffmpegArguments(job), PassedFd{job.out.get(), kOutputFdInChild});
    switch (child.outcome) {
    case SpawnOutcome::NoChild:
        removeOurOutput(job);
        return ConversionOutcome::NoChild;
    case SpawnOutcome::CannotRun:
        return finishConversion(job, std::nullopt);
    case SpawnOutcome::Started:
        break;
    }
    const std::optional<int> status = wait(child.pid);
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
    }
    return {};
}

} // namespace velmora
