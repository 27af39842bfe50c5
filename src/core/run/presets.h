// SPDX-License-Identifier: GPL-3.0-or-later
// The quick fixes, in one table: the window's preset buttons and
// velmora-cli's --preset names are rows of it, and so is what a file's own
// video stream header calls for. A new preset is a new row.
#pragma once

#include "avi/fourcc.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

struct Preset {
    std::string_view name;    // velmora-cli's name for it
    std::string_view caption; // the window's button; empty: velmora-cli only
    std::string_view from;    // the code it looks for
    std::string_view to;      // the code it writes
    bool convert = false;     // each file is rewritten through ffmpeg first
    // Per file: the codes come from the file's own video stream header (the
    // "automatic" row, which has no codes of its own).
    bool perFile = false;
    // For a file whose video stream carries `from`: the row an automatic run
    // patches it with, and the row the window suggests for it.
    bool automaticFix = false;
    bool suggested = false;
    std::string_view help; // velmora-cli's --help lines for it
};

[[nodiscard]] std::span<const Preset> presets();
[[nodiscard]] const Preset *findPreset(std::string_view name);
[[nodiscard]] const Preset *presetWithCaption(std::string_view caption);

// The preset the window suggests for a stream format code ("qIVG" gives
// "MJPEG (old)", "q264" the converting "MP4 (new w/audio)"); nothing for any
// other code.
[[nodiscard]] const Preset *presetFixing(const FourCC &format);

// The preset that converts the sound of a recording whose video stream
// carries `format`, before or after its patch ("q264" or "H264" give
// "mp4-audio"); nothing for any other code.
[[nodiscard]] const Preset *presetConvertingSound(const FourCC &format);

// The codes an automatic run writes for a video format code, or nothing:
// "qIVG" gives "qIVG" -> "MJPG", "q264" gives "q264" -> "H264".
struct CodePair {
    FourCC from;
    FourCC to;
};
[[nodiscard]] std::optional<CodePair> automaticCodes(const FourCC &format);

// Whether an automatic run writes this code (a file that carries it was
// fixed already): "MJPG" and "H264".
[[nodiscard]] bool automaticFixWrites(const FourCC &format);

// The codes whose recordings an automatic run that converts (auto-audio)
// has ffmpeg rewrite first, as the converting row with codes of its own
// does: "q264" -> "H264" (the conversion takes recordings already re-tagged
// "H264" whose sound is still the recorder's too).
[[nodiscard]] std::optional<CodePair> automaticConversionCodes();

// The codes an automatic run knows, as a person reads them after "neither":
// "\"qIVG\" nor \"q264\"".
[[nodiscard]] const std::string &automaticCodesText();

// velmora-cli's preset names for a message: "mjpeg, mp4, mp4-audio or auto".
[[nodiscard]] const std::string &presetNamesText();

} // namespace velmora
