// SPDX-License-Identifier: GPL-3.0-or-later
#include "versioncaption.h"

#include "versionreader.h"

#include <cstdio>
#include <ctime>
#include <optional>

namespace velmora {

namespace {

// Builds the version text and the window caption from the version block of an executable. The
// shorter overloads fill in the running program's path, and for the caption the local year, then
// hand over to the overloads that take them as arguments, so those can work on another file or
// year. readBlock reduces each failed read to an empty optional, which becomes "N/A" or an empty
// caption.
std::optional<VersionInfo> readBlock(const std::string &executablePath)
{
    VersionInfo info;
    if (readVersionInfo(executablePath, info) != VersionReadOutcome::Read)
        return std::nullopt;
    return info;
}

std::string versionText(const VersionNumber &v, bool withBuild)
{
    std::string text = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.release);
    if (withBuild)
        text += " (Build " + std::to_string(v.build) + ')';
    return text;
}

} // namespace

std::string currentLocalYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills a local struct instead of one shared by the process. On failure the
    // year is empty.
    if (!localtime_r(&now, &local))
        return {};
    char year[16];
    // tm_year counts from 1900, so 125 is written as 2025.
    std::snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
    return year;
}

CaptionSource runningProgramSource()
{
    return {runningExecutablePath(), currentLocalYear()};
}

std::string GetVersionText(bool WithBuild)
{
    return GetVersionText(WithBuild, runningExecutablePath());
}

std::string GetVersionText(bool WithBuild, const std::string &executablePath)
{
    const std::optional<VersionInfo> info = readBlock(executablePath);
    if (!info)
        return "N/A";
    return versionText(info->fileVersion, WithBuild);
}

std::string GetCaptionText(const std::string &FirstYear, const std::string &SubTitle, bool ShortCaption,
                           bool WithBuild)
{
    return GetCaptionText(FirstYear, SubTitle, ShortCaption, WithBuild, runningProgramSource());
}

std::string GetCaptionText(const std::string &FirstYear, const std::string &SubTitle, bool ShortCaption,
                           bool WithBuild, const CaptionSource &source)
{
    // One read serves the name, the number and the holder, so they cannot
    // come from two different states of the file.
    const std::optional<VersionInfo> info = readBlock(source.executablePath);
    if (!info)
        return {};

    std::string caption = versionString(*info, "ProductName");
    // A missing name and an empty one look the same here, and both get the placeholder.
    if (caption.empty())
        caption = "No Title";
    caption += " v" + versionText(info->fileVersion, WithBuild);
    if (!SubTitle.empty())
        caption += " - " + SubTitle;
    if (ShortCaption)
        return caption;

    // Years are compared as texts: a clock behind FirstYear still shows a range.
    caption += " - \xC2\xA9"; // U+00A9 COPYRIGHT SIGN in UTF-8
    // "2019" with the current year "2025" gives "2019-2025".
    caption += source.currentYear == FirstYear ? FirstYear : FirstYear + '-' + source.currentYear;

    const std::string holder = versionString(*info, "LegalCopyright");
    if (!holder.empty())
        caption += ' ' + holder;
    return caption;
}

} // namespace velmora
