// SPDX-License-Identifier: GPL-3.0-or-later
// What happens to the listed files, the same for the window and for
// velmora-cli: which paths make the list, the quick-fix presets, where
// ffmpeg is, and the convert-then-patch step for one file.
#pragma once

#include "convert/childprocess.h"
#include "convert/conversion.h"
#include "avi/fourcc.h"
#include "avi/patch.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One quick fix: the code it looks for, the code it writes, and whether each
// file is rewritten through ffmpeg first.
struct Preset {
    std::string_view name;    // velmora-cli's name for it
    std::string_view caption; // the window's button
    std::string_view from;
    std::string_view to;
    bool convert;
};

[[nodiscard]] std::span<const Preset> presets();
[[nodiscard]] const Preset *findPreset(std::string_view name);

// The preset whose current code a stream format code is ("qIVG" gives
// "MJPEG (old)", "q264" the converting "MP4 (new w/audio)"); nothing for any
// other code.
[[nodiscard]] const Preset *presetFixing(const FourCC &format);

// The files a list of paths stands for, as a drop on the window takes them,
// handed to `onFile` one by one as they are found: a folder gives the AVI
// files found in it, an empty path nothing, any other path itself when it
// has an AVI name. `onSkipped` hears of each other path.
void filesFromPaths(std::span<const std::string> paths, const std::function<void(std::string &&)> &onFile,
                    const std::function<void(const std::string &)> &onSkipped = {});

// Where ffmpeg is expected: in the program's own folder.
[[nodiscard]] std::string ffmpegBeside(std::string_view argv0);

// How one file of a run went.
struct FileStepResult {
    std::optional<ConversionOutcome> conversion; // set when the run converts
    std::optional<PatchOutcome> patch;           // not set when the conversion could not start at all
};

// Converts one file of a converting run; the front end's way of running
// convertRecording() (how it waits for ffmpeg, what it raises).
using ConvertFunction = std::function<ConversionOutcome(const std::string &path)>;

// One file of a run: converted first through `convert` when given, then
// patched; a converted file keeps the recording's times through the patch.
// When ffmpeg is missing or no child can be made (FfmpegMissing, NoChild)
// the file is not patched: the run ends there.
[[nodiscard]] FileStepResult convertAndPatch(const std::string &path, const FourCC &current,
                                             const FourCC &replacement, const ConvertFunction &convert);

} // namespace velmora
