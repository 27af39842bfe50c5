// SPDX-License-Identifier: GPL-3.0-or-later
#include "conversion.h"

#include "filenames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora {

namespace {

std::optional<FileStamp> stampOf(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFileUnchanged(const FileStamp &a, const FileStamp &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && sameTime(a.modified, b.modified)
        && sameTime(a.changed, b.changed);
}

bool entryExists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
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

ConversionPlan planConversion(std::string_view input)
{
    ConversionPlan plan;
    plan.input = std::string(input);
    plan.output = outputName(input);
    plan.setAside = setAsideName(input);
    plan.outputBefore = stampOf(plan.output);
    if (entryExists(plan.setAside))
        plan.skip = ConversionOutcome::SkippedSetAsideExists;
    return plan;
}

ConversionOutcome finishConversion(const ConversionPlan &plan, std::optional<int> exitStatus)
{
    return finishConversion(plan, exitStatus, renameNoReplace);
}

ConversionOutcome finishConversion(const ConversionPlan &plan, std::optional<int> exitStatus,
                                   const RenameFunction &rename)
{
    if (plan.skip)
        return *plan.skip;

    const std::optional<FileStamp> after = stampOf(plan.output);
    // A file that was there before and is the same now was not written by
    // this run: with its input on the null device ffmpeg declines to
    // overwrite it and fails, and it must never pass for this run's output.
    const bool leftOver = plan.outputBefore && after && sameFileUnchanged(*plan.outputBefore, *after);

    if (!exitStatus)
        return ConversionOutcome::FfmpegFailed;
    if (*exitStatus != 0)
        return leftOver ? ConversionOutcome::OutputInTheWay : ConversionOutcome::FfmpegFailed;
    if (leftOver)
        return ConversionOutcome::OutputInTheWay;

    struct stat st;
    if (::lstat(plan.output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return ConversionOutcome::NoOutput;

    if (!rename(plan.input, plan.setAside))
        return ConversionOutcome::SetAsideFailed;
    if (rename(plan.output, plan.input))
        return ConversionOutcome::Converted;
    if (rename(plan.setAside, plan.input))
        return ConversionOutcome::SwapFailed;
    return ConversionOutcome::SwapFailedSetAside;
}

bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only a file system (or kernel) that does not know the flag gets the
    // fallback; every other error is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    return detail::renameNoReplaceByLink(from, to);
}

namespace detail {

bool renameNoReplaceByLink(const std::string &from, const std::string &to)
{
    // link() fails with EEXIST when the name is taken, which is the point.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    if (::unlink(from.c_str()) != 0) {
        // Leave the file under its old name only, as before the attempt.
        const int saved = errno;
        (void)::unlink(to.c_str());
        errno = saved;
        return false;
    }
    return true;
}

} // namespace detail

std::string_view conversionFailureReason(ConversionOutcome outcome)
{
    switch (outcome) {
    case ConversionOutcome::Converted: return {};
    case ConversionOutcome::SkippedSetAsideExists: return "a \".bak\" file of the same name already exists";
    case ConversionOutcome::FfmpegFailed: return "ffmpeg failed";
    case ConversionOutcome::OutputInTheWay: return "an older \"_conv\" file is in the way";
    case ConversionOutcome::NoOutput: return "ffmpeg wrote no output";
    case ConversionOutcome::SetAsideFailed: return "the original could not be renamed to \".bak\"";
    case ConversionOutcome::SwapFailed: return "the converted file could not be put in place";
    case ConversionOutcome::SwapFailedSetAside:
        return "the original is the \".bak\" file, the converted one the \"_conv\" file";
    }
    return {};
}

} // namespace velmora
