// SPDX-License-Identifier: GPL-3.0-or-later
#include "avi/soundformat.h"

#include <array>
#include <cstdio>

namespace velmora {

namespace {

// Sorts the format tags of AVI audio streams by one fixed table. The name lookup and the recorder
// check both go through find(), and the two report functions rest on that check.
struct Known {
    std::uint16_t tag;
    const char *name;
    bool recorder;
};

// The size must match the rows: a spare element would be zeroed, so tag 0 would match it and hand
// soundFormatName a null name.
constexpr std::array<Known, 20> kKnown{{
    {0x0001, "PCM", true},
    {0x0002, "MS ADPCM", true},
    {0x0003, "float PCM", false},
    {0x0006, "A-law PCM", true},
    {0x0007, "mu-law PCM", true},
    {0x0010, "OKI ADPCM", true},
    {0x0011, "IMA ADPCM", true},
    {0x0014, "G.723 ADPCM", true},
    {0x0017, "Dialogic OKI ADPCM", true},
    {0x0020, "Yamaha ADPCM", true},
    {0x0040, "G.721 ADPCM", true},
    {0x0045, "G.726 ADPCM", true},
    {0x0050, "MPEG audio", false},
    {0x0055, "MP3", false},
    {0x0064, "G.726 ADPCM", true},
    {0x0065, "G.722 ADPCM", true},
    {0x00FF, "AAC", false},
    {0x028F, "G.722 ADPCM", true},
    {0x1610, "AAC", false},
    {0x2000, "AC-3", false},
}};

const Known *find(std::uint16_t tag)
{
    for (const Known &k : kKnown)
        if (k.tag == tag)
            return &k;
    return nullptr;
}

} // namespace

std::string soundFormatName(std::uint16_t tag)
{
    if (const Known *k = find(tag))
        return k->name;
    // The longest text, such as "format 0x1234", takes 14 bytes with its terminator.
    char text[24];
    std::snprintf(text, sizeof text, "format 0x%04x", unsigned(tag));
    return text;
}

bool isRecorderSound(std::uint16_t tag)
{
    const Known *k = find(tag);
    // An unlisted tag is not a recorder's, so soundConverted counts it as converted.
    return k && k->recorder;
}

std::optional<std::uint16_t> recorderSound(const RiffReport &report)
{
    for (const StreamCodes &s : report.streams)
        if (s.soundFormat && isRecorderSound(*s.soundFormat))
            return s.soundFormat;
    return std::nullopt;
}

bool soundConverted(const RiffReport &report)
{
    bool audio = false;
    for (const StreamCodes &s : report.streams) {
        if (s.type != FourCC{'a', 'u', 'd', 's'})
            continue;
        audio = true;
        // One stream decides: MP3 beside PCM gives false, as does an audio stream without a tag.
        if (!s.soundFormat || isRecorderSound(*s.soundFormat))
            return false;
    }
    return audio;
}

} // namespace velmora
