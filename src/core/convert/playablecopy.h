// SPDX-License-Identifier: GPL-3.0-or-later
// An MP4 copy beside a recording, NAME.mp4 beside NAME.avi, that browsers,
// phones and Macs play: no player of theirs opens an AVI file. The recording
// itself is only read.
#pragma once

#include "avi/fourcc.h"
#include "avi/riff.h"
#include "system/space.h"
#include "system/writeactivity.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// "/x/clip.avi" gives "/x/clip.mp4" (the extension replaced, in any letter
// case; a name without one gets ".mp4" added).
[[nodiscard]] std::string playableCopyName(std::string_view recording);

// What becomes of the video. Browsers play H.264 (and, some of them, H.265)
// in MP4; MJPEG and MPEG-4 Part 2 they do not, so those are encoded anew.
enum class PlayableVideo {
    CopyH264, // copied as it is, tagged "avc1"
    CopyH265, // copied as it is, tagged "hvc1"
    Encode,   // encoded to H.264 with libx264
};

// The choice for a video stream, from its header's codes: the format code
// of its bitmap header first, then its stream header's handler. Any code
// not known for H.264 or H.265 is encoded anew (ffmpeg decodes what it can).
[[nodiscard]] PlayableVideo playableVideoFor(const StreamCodes &video);

// The H.264 encoding of MJPEG and MPEG-4 Part 2 recordings, chosen for
// surveillance footage: a fixed camera, mostly still scenes.
//  - CRF 23 with the "veryfast" preset: x264's default quality at about a
//    third of its default preset's work; a still scene costs few bits at
//    any preset, and a recorder's processor is spent on recording.
//  - at most kEncodeMaxRate bits a second (buffer twice that): a burst of
//    motion or noise at night cannot make a copy larger than the space
//    reckoned for it (kEncodeMaxRate is the reckoning).
//  - a key frame at least every 2 seconds, so that a browser seeks in a
//    long recording without decoding minutes of it.
//  - 4:2:0 pictures (MJPEG is often 4:2:2, which browsers do not decode),
//    every frame kept as it came (no frame dropped or repeated).
//  - ffmpeg at nice 10 with kEncodeThreads threads.
inline constexpr int kEncodeCrf = 23;
inline constexpr std::uint64_t kEncodeMaxRate = 4'000'000;
inline constexpr int kEncodeThreads = 2;
inline constexpr int kEncodeNiceness = 10;
// The sound, whatever it was (PCM, G.711 mu-law or A-law, G.726, MP3): AAC
// at this rate (lower where the sample rate allows no more).
inline constexpr std::uint64_t kSoundRate = 64'000;

// How much free space a run leaves the recorder: a share of the file
// system, or a number of bytes.
struct SpaceReserve {
    double share = 0.10;             // used when `bytes` is unset
    std::optional<std::uint64_t> bytes;
    [[nodiscard]] std::uint64_t of(const VolumeSpace &space) const;
};
// "10%", "0", "500M", "2G", "1.5T", "123456" (bytes; K, M, G, T are powers
// of 1024, an optional "B" or "iB" after them); nothing when it reads as
// none of these or a share over 100%.
[[nodiscard]] std::optional<SpaceReserve> parseSpaceReserve(std::string_view text);
// "1.2 GiB", "300 MiB", "512 KiB", "100 bytes".
[[nodiscard]] std::string bytesText(std::uint64_t bytes);

enum class PlayableCopyOutcome {
    Made,               // NAME.mp4 holds a whole copy (or, in a plan, would)
    AlreadyHasCopy,     // something stands at NAME.mp4 already: kept, nothing made
    RecordingUnreadable,// not a file that reads as an AVI file with a video stream
    InUse,              // another program holds the recording locked
    StillBeingWritten,  // a writer holds it open, or it changed within the settling time or meanwhile
    BelowReserve,       // the copy would eat into the free space kept for the recorder
    CannotCreate,       // the hidden file could not be made (no permission, no room, a name too long)
    FfmpegMissing,      // nothing stands at the ffmpeg path
    NoChild,            // no child process could be made
    FfmpegFailed,       // ffmpeg crashed or ended with a status other than 0
    CopyIncomplete,     // ffmpeg's output is not a whole MP4 file (a full disk stops its trailer)
    FramesMissing,      // a copied video holds fewer frames than the recording
    CopyFailed,         // the flush or the rename failed
    Stopped,            // the stop flag was raised: ffmpeg ended, the hidden file removed
};

[[nodiscard]] std::string_view playableCopyReason(PlayableCopyOutcome outcome);

struct PlayableCopySettings {
    std::string ffmpeg;
    SpaceReserve reserve;
    std::chrono::milliseconds settle = kDefaultSettle;
    // Raised from a signal handler or another thread: ffmpeg is ended, the
    // hidden file removed, the outcome Stopped.
    const std::atomic<bool> *stop = nullptr;
    // Asked while ffmpeg is given time to end after a stop: true kills it.
    std::function<bool()> hurry;
    // How far ffmpeg has got and the recording's length (zero when its
    // header gives no rate), as ConversionSettings::progress.
    std::function<void(std::chrono::microseconds done, std::chrono::microseconds length)> progress;
    // The space of a file system; a seam for tests, volumeSpaceOf otherwise.
    std::function<std::optional<VolumeSpace>(const std::string &path)> space;
};

// What a copy is (or would be) made of, and how it ended.
struct PlayableCopyResult {
    PlayableCopyOutcome outcome = PlayableCopyOutcome::RecordingUnreadable;
    std::string source; // the recording, or its set-aside original NAME.avi.bak
    std::string copy;   // NAME.mp4
    PlayableVideo video = PlayableVideo::CopyH264;
    bool sound = false; // the recording has a sound stream (converted to AAC)
    // The reckoning behind BelowReserve (and a plan's), in bytes.
    std::uint64_t needed = 0, available = 0, reserve = 0;
};

// ffmpeg's arguments: the source read from descriptor kSourceFdInCopy as
// AVI, the first video and sound streams, the video copied (tagged) or
// encoded, the sound to AAC with its time taken from its samples, the index
// in front, the creation time `created`, the MP4 written to descriptor
// kCopyFdInChild. `progress` adds the reports on kCopyProgressFdInChild.
inline constexpr int kSourceFdInCopy = 3;
inline constexpr int kCopyFdInChild = 4;
inline constexpr int kCopyProgressFdInChild = 5;
[[nodiscard]] std::vector<std::string> playableCopyArguments(PlayableVideo video, bool sound, std::time_t created,
                                                             bool progress);

// Makes NAME.mp4 beside `recording`: from NAME.avi.bak where that is the
// recording's set-aside original (the MP4 preset's conversion moved it
// there), else from the recording, which is read under a shared lock and
// never changed. Nothing is made when anything stands at NAME.mp4, when
// the recording is still being written, or when the space the copy takes
// (the source's size for a copied video, kEncodeMaxRate over its length for
// an encoded one) would leave less free space than the reserve. The copy is
// written into a hidden file beside (".NAME.mp4.<hex>.part", locked while
// it is written, so a run that finds it unlocked removes it as a
// leftover), checked for a whole MP4 file, given the recording's
// permission bits and times, flushed, and renamed to NAME.mp4 only while
// that name is free. Blocks for the whole copy; ffmpeg is run niced, and
// for an encode with limited threads.
[[nodiscard]] PlayableCopyResult makePlayableCopy(const std::string &recording, const PlayableCopySettings &settings);

// What makePlayableCopy would do, by the same checks, creating nothing.
[[nodiscard]] PlayableCopyResult planPlayableCopy(const std::string &recording, const PlayableCopySettings &settings);

// What a whole MP4 file holds, read from its top-level boxes: whether
// they end exactly at the file's end with "moov" and "mdat" among them,
// the index ("moov") in front of the media data, and the samples of its
// first video track.
struct Mp4Inventory {
    bool whole = false;
    bool indexFirst = false;
    std::optional<std::uint64_t> videoSamples;
};
[[nodiscard]] Mp4Inventory inspectMp4(int fd);

} // namespace velmora
