// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli's options: what the command line asks for, checked whole
// before anything is touched, and the help that describes them.
#pragma once

#include "convert/playablecopy.h"
#include "run/presets.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

enum Exit { kSuccess = 0, kSomeFailed = 1, kUsage = 2 };

struct Options {
    std::optional<std::string> from;
    std::optional<std::string> to;
    const velmora::Preset *preset = nullptr;
    std::optional<std::string> ffmpeg;
    bool backup = false;
    bool list = false;
    bool dryRun = false;
    bool handler = false;
    bool json = false;
    bool watch = false;
    bool restore = false;
    bool keepTimes = false;
    bool mp4 = false;
    bool timestamps = true; // --watch: lines to a pipe or a file start with the time
    std::optional<velmora::SpaceReserve> reserve;
    std::optional<unsigned> settleSeconds;
    std::optional<unsigned> rescanSeconds; // --watch: every folder listed again this often (0: never)
    std::optional<unsigned> jobs;
    std::vector<std::string> paths;

    [[nodiscard]] bool automatic() const { return preset && preset->perFile; }
    [[nodiscard]] bool patching() const { return from.has_value() || automatic(); }
    [[nodiscard]] bool converting() const { return preset && preset->convert; }
};

// The options of the command line. Wrong usage is said and ends the
// program with status 2; --help and --version are answered and end it.
[[nodiscard]] Options parseOptions(int argc, char **argv);

// Says `message` as wrong usage and ends the program with status 2.
[[noreturn]] void usageError(const std::string &message);

// Standard output is checked when it is closed: a full disk or a closed pipe
// behind it makes the run fail, whatever it did to the files. Returns
// `status`, or 1 when the output could not be written.
[[nodiscard]] int finishOutput(int status);

} // namespace velmora::cli
