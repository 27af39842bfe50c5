// SPDX-License-Identifier: GPL-3.0-or-later
// The sound of a recording, as its audio stream's format tag
// (WAVEFORMATEX.wFormatTag, in the stream's "strf") names it.
#pragma once

#include "avi/riff.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// A person's name for a format tag: "mu-law PCM", "IMA ADPCM", "MP3"; an
// unknown one by its number ("format 0x1234").
[[nodiscard]] std::string soundFormatName(std::uint16_t tag);

// True for the sound recorders write and players of MP4-ready files do not
// take: plain, mu-law and A-law PCM, G.726 and the other ADPCM kinds. The
// converting preset turns it into ffmpeg's default for AVI.
[[nodiscard]] bool isRecorderSound(std::uint16_t tag);

// The format tag of the first audio stream whose sound is a recorder's, or
// nothing.
[[nodiscard]] std::optional<std::uint16_t> recorderSound(const RiffReport &report);

// True when the file has an audio stream and none of them is a recorder's:
// its sound was converted already.
[[nodiscard]] bool soundConverted(const RiffReport &report);

} // namespace velmora
