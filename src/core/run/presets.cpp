// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/presets.h"

#include <array>
#include <string>

namespace velmora {

namespace {

// name, caption, from, to, convert, perFile, automaticFix, suggested, help
constexpr std::array<Preset, 5> kPresets{{
    {"mjpeg", "MJPEG (old)", "qIVG", "MJPG", false, false, true, true, "qIVG -> MJPG (older recordings)"},
    {"mp4", "MP4 (new wo/audio)", "q264", "H264", false, false, true, false, "q264 -> H264 (newer recordings)"},
    {"mp4-audio", "MP4 (new w/audio)", "q264", "H264", true, false, false, true,
     "remux each file through ffmpeg first\n(video copied; the original kept as FILE.bak),\nthen q264 -> H264"},
    {"auto", "", "", "", false, true, false, false,
     "mjpeg or mp4, as each file's own video\nstream header calls for"},
    {"auto-audio", "", "", "", true, true, false, false,
     "auto, and the sound of the H.264\nrecordings converted first, as mp4-audio\nconverts it (the original kept as FILE.bak)"},
}};

// "a, b or c" / "a nor b": the items joined for a sentence.
template <class Pick> std::string joined(Pick pick, std::string_view last)
{
    std::string text;
    std::size_t count = 0, total = 0;
    // The items are counted before any is joined, since the word before the final one can be
    // chosen only once the number of non-empty items is known.
    for (const Preset &p : kPresets)
        total += pick(p).empty() ? 0 : 1;
    for (const Preset &p : kPresets) {
        const std::string item = pick(p);
        if (item.empty())
            continue;
        ++count;
        // With three items and "or", the second gets ", " and the third " or "; with two and
        // "nor", the second gets " nor " at once. A single item gets no separator.
        if (count > 1)
            text += count == total ? std::string(" ") + std::string(last) + " " : std::string(", ");
        text += item;
    }
    return text;
}

} // namespace

std::span<const Preset> presets() { return kPresets; }

// The match is exact, case included. The pointer leads into the constant table, so it stays valid
// for the whole run and the caller must not free it.
const Preset *findPreset(std::string_view name)
{
    for (const Preset &p : kPresets)
        if (p.name == name)
            return &p;
    return nullptr;
}

const Preset *presetWithCaption(std::string_view caption)
{
    // Rows without a button have an empty caption, so without this check an empty argument would
    // find "auto".
    for (const Preset &p : kPresets)
        if (!caption.empty() && p.caption == caption)
            return &p;
    return nullptr;
}

const Preset *presetFixing(const FourCC &format)
{
    // Two rows start from "q264"; `suggested` is set only on "mp4-audio", so that one is found.
    // Were two rows with the same `from` suggested, the earlier would win.
    for (const Preset &p : kPresets)
        if (p.suggested && fourccFromText(p.from) == format)
            return &p;
    return nullptr;
}

const Preset *presetConvertingSound(const FourCC &format)
{
    // "auto-audio" converts too but has no codes to compare, hence the `perFile` test.
    for (const Preset &p : kPresets)
        if (p.convert && !p.perFile && (fourccFromText(p.from) == format || fourccFromText(p.to) == format))
            return &p;
    return nullptr;
}

bool automaticFixWrites(const FourCC &format)
{
    for (const Preset &p : kPresets)
        if (p.automaticFix && fourccFromText(p.to) == format)
            return true;
    return false;
}

std::optional<CodePair> automaticConversionCodes()
{
    for (const Preset &p : kPresets)
        if (p.convert && !p.perFile)
            return CodePair{fourccFromText(p.from), fourccFromText(p.to)};
    return std::nullopt;
}

std::optional<CodePair> automaticCodes(const FourCC &format)
{
    // "q264" is answered by the "mp4" row, as "mp4-audio" leaves `automaticFix` unset.
    for (const Preset &p : kPresets)
        if (p.automaticFix && fourccFromText(p.from) == format)
            return CodePair{format, fourccFromText(p.to)};
    return std::nullopt;
}

const std::string &automaticCodesText()
{
    // Built on the first call and kept, so the returned reference stays good. Rows that give an
    // empty string are dropped by joined().
    static const std::string text = joined(
        [](const Preset &p) { return p.automaticFix ? "\"" + std::string(p.from) + "\"" : std::string(); }, "nor");
    return text;
}

const std::string &presetNamesText()
{
    static const std::string text = joined([](const Preset &p) { return std::string(p.name); }, "or");
    return text;
}

} // namespace velmora
