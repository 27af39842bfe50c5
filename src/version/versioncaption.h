// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The version number and the main window's caption, made from the version
// block that the program's executable carries. Every failure to read the
// block turns into a fixed result ("N/A", or an empty caption); nothing is
// shown or logged, and nothing is kept between calls.

#include <string>

namespace velmora {

// Where a caption's inputs come from: the executable file whose block is
// read, and the current year as text.
struct CaptionSource {
    std::string executablePath;
    std::string currentYear;
};

// The running program's own executable and the local date's year, as of now.
[[nodiscard]] CaptionSource runningProgramSource();

// The local date's year written as four digits.
[[nodiscard]] std::string currentLocalYear();

// "major.minor.release", with " (Build n)" appended when `WithBuild`;
// "N/A" when the block cannot be read.
[[nodiscard]] std::string GetVersionText(bool WithBuild);
[[nodiscard]] std::string GetVersionText(bool WithBuild, const std::string &executablePath);

// Product name (or "No Title"), " v" and the version text, " - " and
// `SubTitle` when it is not empty; unless `ShortCaption`, then " - ©" and the
// years (`FirstYear` alone when it equals the current year as text, else
// `FirstYear` "-" current year) and " " plus the copyright holder when there
// is one. Empty when the block cannot be read. UTF-8.
[[nodiscard]] std::string GetCaptionText(const std::string &FirstYear, const std::string &SubTitle,
                                         bool ShortCaption, bool WithBuild);
[[nodiscard]] std::string GetCaptionText(const std::string &FirstYear, const std::string &SubTitle,
                                         bool ShortCaption, bool WithBuild, const CaptionSource &source);

} // namespace velmora
