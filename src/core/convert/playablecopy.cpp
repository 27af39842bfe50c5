// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/playablecopy.h"

#include "work/workfile.h"

#include "convert/childprocess.h"
#include "convert/conversion.h"
#include "convert/progressreader.h"
#include "system/fileio.h"
#include "system/names.h"
#include "system/pathparts.h"
#include "system/paths.h"
#include "system/flush.h"
#include "system/pipes.h"
#include "system/random.h"
#include "system/renames.h"
#include "system/stamps.h"
#include "system/uniquefd.h"
#include "system/writeactivity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace velmora {

// Turns a surveillance-style AVI recording into an MP4 beside it by running ffmpeg, and also holds
// the helpers that name the copy, parse and print space figures, and check an MP4's boxes.
// planPlayableCopy() and makePlayableCopy() share examine(), which picks the source, tests locks
// and writers, chooses copy or encode, and weighs free space. Only the real run then books that
// space in a process-wide book, lets ffmpeg write a hidden file, inspects the result, and gives it
// its final name last. The source must stay unchanged from the examination to the end, so it is
// checked again after each long wait.
std::string playableCopyName(std::string_view recording)
{
    const std::size_t start = nameStart(recording);
    const std::size_t dot = recording.rfind('.');
    // The dot has to lie after the first character of the name, so a leading dot or one in a
    // folder name is no extension: "/v.1/cam" gives "/v.1/cam.mp4", "/v/.avi" gives "/v/.avi.mp4"
    // and "/v/cam.avi" gives "/v/cam.mp4". A name already ending in ".mp4" comes back unchanged.
    const bool extension = dot != std::string_view::npos && dot > start;
    std::string name(extension ? recording.substr(0, dot) : recording);
    name += ".mp4";
    return name;
}

namespace {

// Compares all four bytes exactly, so upper and lower case spellings have to be listed separately.
// The cast to unsigned keeps bytes above 127 comparable where char is signed.
bool codeIn(const FourCC &code, std::initializer_list<std::string_view> codes)
{
    for (std::string_view c : codes)
        if (c.size() == 4 && std::equal(c.begin(), c.end(), code.begin(), [](char a, unsigned char b) {
                return static_cast<unsigned char>(a) == b;
            }))
            return true;
    return false;
}

std::optional<PlayableVideo> videoByCode(const FourCC &code)
{
    // Recorders write "q264" (and their own variants of the H.264 codes);
    // encoders and other muxers the common ones.
    if (codeIn(code, {"H264", "h264", "X264", "x264", "avc1", "AVC1", "q264", "Q264"}))
        return PlayableVideo::CopyH264;
    if (codeIn(code, {"HEVC", "hevc", "H265", "h265", "X265", "x265", "hvc1", "HVC1", "hev1", "HEV1"}))
        return PlayableVideo::CopyH265;
    return std::nullopt;
}

} // namespace

// The stream's format code is asked first; an absent or unrecognised one falls through to the
// handler code. Encode is the answer when neither is known, as a new encoding depends only on
// ffmpeg being able to decode the stream.
PlayableVideo playableVideoFor(const StreamCodes &video)
{
    if (video.format)
        if (const auto v = videoByCode(*video.format))
            return *v;
    if (const auto v = videoByCode(video.handler))
        return *v;
    return PlayableVideo::Encode;
}

// A fixed byte count wins over the share. The share is rounded up, so a fraction of a byte counts
// in favour of the reserve: 0.25 of 1001 bytes keeps 251.
std::uint64_t SpaceReserve::of(const VolumeSpace &space) const
{
    if (bytes)
        return *bytes;
    return static_cast<std::uint64_t>(std::ceil(static_cast<long double>(space.total) * share));
}

// Accepts a percentage ("25%" gives a share of 0.25), a whole byte count, or a number with a K, M,
// G or T unit in powers of 1024. "1.5G" is read as mantissa 15 over divisor 10, times 1024^3,
// which gives 1610612736 bytes. Signs, spaces and trailing text make it return nothing.
std::optional<SpaceReserve> parseSpaceReserve(std::string_view text)
{
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    std::size_t digits = 0;
    bool point = false;
    // At most one point is taken as part of the number; a second one ends the scan and is then
    // refused as an unknown unit.
    while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || (text[digits] == '.' && !point))) {
        point |= text[digits] == '.';
        ++digits;
    }
    if (digits == 0 || (digits == 1 && point))
        return std::nullopt;
    // The digits as a whole number over a power of ten: one rounding, as
    // from_chars gives (whose floating-point form libc++ 14 lacks).
    std::uint64_t mantissa = 0;
    double divisor = 1;
    for (std::size_t i = 0; i < digits; ++i) {
        if (text[i] == '.')
            continue;
        // Checked before multiplying, so the mantissa stays near 2^53, the range in which a double
        // holds whole numbers exactly, and the 64-bit product cannot wrap.
        if (mantissa > (std::uint64_t{1} << 53) / 10)
            return std::nullopt;
        mantissa = mantissa * 10 + std::uint64_t(text[i] - '0');
        if (point && text.find('.') < i)
            divisor *= 10;
    }
    const double number = double(mantissa) / divisor;
    std::string_view unit = text.substr(digits);
    SpaceReserve reserve;
    if (unit == "%") {
        if (number > 100)
            return std::nullopt;
        reserve.share = number / 100;
        return reserve;
    }
    long double factor = 1;
    if (!unit.empty()) {
        constexpr std::string_view kUnits = "KMGT";
        // Clearing bit 0x20 maps lower case ASCII letters to upper case, so "k" and "K" find the
        // same entry. The position gives the power: K at 0 is 1024^1, T at 3 is 1024^4.
        const std::size_t at = kUnits.find(static_cast<char>(unit.front() & ~0x20));
        if (at != std::string_view::npos) {
            factor = std::pow(1024.0L, static_cast<long double>(at + 1));
            unit.remove_prefix(1);
            if (unit == "iB" || unit == "ib")
                unit = {};
        }
        // Reached with or without a prefix, so "10B", "10KB" and "10KiB" all pass, while "10Ki"
        // leaves an "i" and is refused.
        if (unit == "B" || unit == "b")
            unit = {};
        if (!unit.empty())
            return std::nullopt;
    }
    const long double value = static_cast<long double>(number) * factor;
    // The upper limit keeps the rounded value well inside 64 bits before the cast. A point without
    // a multiplying unit is refused because it would mean a fraction of a byte: "1.5" and "1.5B"
    // fail, "1.5K" gives 1536.
    if (value > 1e18L || (factor == 1 && point))
        return std::nullopt;
    reserve.bytes = static_cast<std::uint64_t>(std::ceil(value));
    return reserve;
}

std::string bytesText(std::uint64_t bytes)
{
    constexpr std::array<const char *, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    long double value = static_cast<long double>(bytes);
    std::size_t unit = 0;
    value /= 1024;
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    char text[48];
    if (value < 10)
        std::snprintf(text, sizeof text, "%.1Lf %s", std::floor(value * 10) / 10, kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.0Lf %s", std::floor(value), kUnits[unit]);
    return text;
}

std::string_view playableCopyReason(PlayableCopyOutcome outcome)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when an outcome is added. The return after the switch serves values outside the enumeration.
    switch (outcome) {
    case PlayableCopyOutcome::Made: return {};
    case PlayableCopyOutcome::AlreadyHasCopy: return "already has a copy";
    case PlayableCopyOutcome::RecordingUnreadable: return "the recording could not be read as an AVI file with video";
    case PlayableCopyOutcome::InUse: return "in use by another program";
    case PlayableCopyOutcome::StillBeingWritten: return "still being written";
    case PlayableCopyOutcome::BelowReserve: return "it would eat into the free space kept for the recorder";
    case PlayableCopyOutcome::CannotCreate: return "the copy could not be created here";
    case PlayableCopyOutcome::FfmpegMissing: return "ffmpeg was not found";
    case PlayableCopyOutcome::NoChild: return "ffmpeg could not be started";
    case PlayableCopyOutcome::FfmpegFailed: return "ffmpeg failed";
    case PlayableCopyOutcome::CopyIncomplete: return "ffmpeg's output was cut short";
    case PlayableCopyOutcome::FramesMissing: return "ffmpeg's output lacks frames";
    case PlayableCopyOutcome::CopyFailed: return "the copy could not be written to the disk";
    case PlayableCopyOutcome::Stopped: return "stopped";
    }
    return {};
}

namespace {

// "2026-12-01T10:00:00.000000Z": the form ffmpeg takes for creation_time.
std::string isoTime(std::time_t t)
{
    // Works in UTC through the reentrant gmtime_r, as copies may be made on several threads. The
    // microseconds are a fixed part of the format string.
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    return text;
}

// Names an inherited descriptor as a file instead of a pipe, so ffmpeg can seek in it; its
// faststart step also opens the output a second time by this name.
std::string fdPath(int fd) { return "file:/dev/fd/" + std::to_string(fd); }

} // namespace

// The order matters to ffmpeg: options before "-i" apply to the input, those after it to the
// output. The descriptor numbers used here must be the ones makePlayableCopy() hands to the child.
std::vector<std::string> playableCopyArguments(PlayableVideo video, bool sound, std::time_t created, bool progress)
{
    // ffmpeg must not read the caller's terminal, and it must overwrite without asking, because
    // the hidden output file already exists when it starts.
    std::vector<std::string> args{"-nostdin", "-y"};
    if (progress)
        args.insert(args.end(), {"-progress", "pipe:" + std::to_string(kCopyProgressFdInChild), "-nostats"});
    // This limit stands before the input and so governs the decoder; the same option further down
    // governs the encoder.
    if (video == PlayableVideo::Encode)
        args.insert(args.end(), {"-threads", std::to_string(kEncodeThreads)});
    // The header reader has found an AVI file: no guess by name or content.
    args.insert(args.end(), {"-f", "avi", "-i", fdPath(kSourceFdInCopy), "-map", "0:v:0"});
    if (sound)
        args.insert(args.end(), {"-map", "0:a:0"});
    // A copied stream keeps its frames, but its tag is rewritten, since recorders' own codes mean
    // nothing to MP4 players; "hvc1" is the HEVC tag Apple players accept.
    switch (video) {
    case PlayableVideo::CopyH264: args.insert(args.end(), {"-c:v", "copy", "-tag:v", "avc1"}); break;
    case PlayableVideo::CopyH265: args.insert(args.end(), {"-c:v", "copy", "-tag:v", "hvc1"}); break;
    case PlayableVideo::Encode:
        // The rate cap is what spaceNeeded() bases its estimate on, so the two have to change
        // together. The buffer holds two seconds at that cap. Key frames are forced at 0, 2, 4
        // seconds and so on to keep seeking quick, and passthrough keeps the frames' own times
        // instead of repeating or dropping frames to reach a steady rate.
        args.insert(args.end(),
                    {"-c:v", "libx264", "-preset", "veryfast", "-crf", std::to_string(kEncodeCrf), "-maxrate",
                     std::to_string(kEncodeMaxRate), "-bufsize", std::to_string(2 * kEncodeMaxRate),
                     "-force_key_frames", "expr:gte(t,n_forced*2)", "-pix_fmt", "yuv420p", "-fps_mode",
                     "passthrough", "-threads", std::to_string(kEncodeThreads), "-tag:v", "avc1"});
        break;
    }
    if (sound)
        // Recorders' G.726 and mu-law streams often carry times that do not
        // match their samples; the samples themselves are the clock.
        args.insert(args.end(), {"-c:a", "aac", "-b:a", std::to_string(kSoundRate), "-af", "asetpts=N/SR/TB"});
    // Faststart moves the index ahead of the media data in a second pass. makePlayableCopy()
    // relies on that and rejects a file whose "moov" does not come first.
    args.insert(args.end(), {"-metadata", "creation_time=" + isoTime(created), "-movflags", "+faststart", "-f", "mp4",
                             fdPath(kCopyFdInChild)});
    return args;
}

// ---------------------------------------------------------------------------
// The MP4 file's boxes

namespace {

// One box as found, with positions counted from the start of whatever was scanned: the file in
// inspectMp4(), the loaded index in videoSamplesIn(). The header grows from 8 to 16 bytes when the
// size is stored in 64 bits.
struct Box {
    std::array<char, 4> type{};
    std::uint64_t start = 0;  // of its header
    std::uint64_t size = 0;   // header included
    std::uint64_t header = 8;
};

std::uint32_t be32(const unsigned char *p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t be64(const unsigned char *p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

bool isType(const Box &b, std::string_view t) { return std::string_view(b.type.data(), 4) == t; }

// The boxes within [begin, end) of `bytes`; false when they do not tile it.
bool boxesIn(const unsigned char *bytes, std::uint64_t begin, std::uint64_t end, std::vector<Box> &out)
{
    std::uint64_t at = begin;
    while (at < end) {
        if (end - at < 8)
            return false;
        Box b;
        b.start = at;
        b.size = be32(bytes + at);
        std::copy_n(bytes + at + 4, 4, b.type.begin());
        // A 32-bit size of 1 announces a 64-bit size after the type, so 16 bytes must be there
        // before it is read.
        if (b.size == 1) {
            if (end - at < 16)
                return false;
            b.size = be64(bytes + at + 8);
            b.header = 16;
        }
        // A size below the header's would stall or reverse the walk, and one beyond the rest would
        // lead past the buffer. Comparing with `end - at` avoids a sum that could wrap.
        if (b.size < b.header || b.size > end - at)
            return false;
        out.push_back(b);
        at += b.size;
    }
    return true;
}

// The first direct child of that type. The whole parent has to tile properly, so damage after the
// wanted box also gives nothing.
std::optional<Box> child(const unsigned char *bytes, const Box &parent, std::string_view type)
{
    std::vector<Box> boxes;
    if (!boxesIn(bytes, parent.start + parent.header, parent.start + parent.size, boxes))
        return std::nullopt;
    for (const Box &b : boxes)
        if (isType(b, type))
            return b;
    return std::nullopt;
}

// The sample count of the first video track in a "moov" held in `bytes`.
std::optional<std::uint64_t> videoSamplesIn(const unsigned char *bytes, const Box &moov)
{
    std::vector<Box> tracks;
    if (!boxesIn(bytes, moov.start + moov.header, moov.start + moov.size, tracks))
        return std::nullopt;
    // Tracks of other kinds or without a readable handler are passed over. Once the video track is
    // found its sample table decides, and a missing table ends the search instead of trying a
    // later track.
    for (const Box &trak : tracks) {
        if (!isType(trak, "trak"))
            continue;
        const auto mdia = child(bytes, trak, "mdia");
        const auto hdlr = mdia ? child(bytes, *mdia, "hdlr") : std::nullopt;
        // version and flags, pre_defined, then the handler type
        if (!hdlr || hdlr->size < hdlr->header + 12
            || std::string_view(reinterpret_cast<const char *>(bytes + hdlr->start + hdlr->header + 8), 4) != "vide")
            continue;
        const auto minf = child(bytes, *mdia, "minf");
        const auto stbl = minf ? child(bytes, *minf, "stbl") : std::nullopt;
        const auto stsz = stbl ? child(bytes, *stbl, "stsz") : std::nullopt;
        // version and flags, the common sample size, then the count
        if (!stsz || stsz->size < stsz->header + 12)
            return std::nullopt;
        return be32(bytes + stsz->start + stsz->header + 8);
    }
    return std::nullopt;
}

} // namespace

// Walks the top-level boxes by reading headers only, so a copy of many gigabytes costs a few small
// reads. Each early return leaves `whole` unset; it is set only when the boxes fill the file
// exactly and both index and media data are among them.
Mp4Inventory inspectMp4(int fd)
{
    Mp4Inventory inv;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0)
        return inv;
    const std::uint64_t length = std::uint64_t(st.st_size);
    std::optional<Box> moov, mdat;
    std::uint64_t at = 0;
    while (at < length) {
        unsigned char head[16];
        const ssize_t got = readAt(fd, head, sizeof head, off_t(at));
        // Fewer than 16 bytes are fine for a short last box; only a box with a 64-bit size needs
        // them all.
        if (got < 8)
            return inv;
        Box b;
        b.start = at;
        b.size = be32(head);
        std::copy_n(head + 4, 4, b.type.begin());
        if (b.size == 1) {
            if (got < 16)
                return inv;
            b.size = be64(head + 8);
            b.header = 16;
        }
        // Size 0 ("to the end") is what a muxer leaves when it never came
        // back to write the real size.
        if (b.size < b.header || b.size > length - at)
            return inv;
        if (isType(b, "moov") && !moov)
            moov = b;
        if (isType(b, "mdat") && !mdat)
            mdat = b;
        at += b.size;
    }
    if (!moov || !mdat)
        return inv;
    inv.whole = true;
    inv.indexFirst = moov->start < mdat->start;
    // Bounds the memory taken by a size read from the file. With a larger index the count stays
    // unset, while `whole` and `indexFirst` still hold.
    constexpr std::uint64_t kLargestIndex = std::uint64_t{256} << 20;
    if (moov->size <= kLargestIndex) {
        std::vector<unsigned char> bytes(moov->size);
        if (readAt(fd, bytes.data(), bytes.size(), off_t(moov->start)) == ssize_t(bytes.size())) {
            Box local = *moov;
            // The buffer begins with the "moov" header itself, so positions within it count from
            // 0, not from the box's place in the file.
            local.start = 0;
            inv.videoSamples = videoSamplesIn(bytes.data(), local);
        }
    }
    return inv;
}

// ---------------------------------------------------------------------------
// The copy

namespace {

// Without a flag the work cannot be stopped. Relaxed order suffices, as no other data is handed
// over through the flag.
bool stopRequested(const std::atomic<bool> *stop) { return stop && stop->load(std::memory_order_relaxed); }

// Uses lstat so that a dangling link counts as taken too. This is only an early look; the
// hand-over at the end reports a name taken in the meantime.
bool entryExists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The space that copies under way in this process will still take, per
// file system: two copies checked at once must not both count on the same
// free space.
class SpaceBook {
public:
    // Books `needed` bytes on `device` when, with what is booked there
    // already, at least `reserve` stay free; false otherwise.
    bool book(dev_t device, std::uint64_t available, std::uint64_t needed, std::uint64_t reserve)
    {
        const std::lock_guard lock(m_mutex);
        std::uint64_t &booked = m_booked[device];
        // With 100 available, 30 booked, 50 needed and a reserve of 20, 70 are free and 20 remain,
        // so the booking succeeds and 80 are booked. A further 10 would leave 10 and is refused.
        // Comparing before each subtraction keeps the unsigned values from wrapping.
        const std::uint64_t free = available > booked ? available - booked : 0;
        if (free < needed || free - needed < reserve)
            return false;
        booked += needed;
        return true;
    }
    void release(dev_t device, std::uint64_t needed)
    {
        const std::lock_guard lock(m_mutex);
        std::uint64_t &booked = m_booked[device];
        // Stops at zero, because a wrapped value would make the volume look full to later copies.
        booked = booked > needed ? booked - needed : 0;
    }
    std::uint64_t booked(dev_t device)
    {
        const std::lock_guard lock(m_mutex);
        return m_booked[device];
    }

private:
    std::mutex m_mutex;
    std::map<dev_t, std::uint64_t> m_booked;
};

// One book for the whole process; initialisation of a local static is thread-safe, so the first
// callers may race for it.
SpaceBook &spaceBook()
{
    static SpaceBook book;
    return book;
}

// Gives booked space back when it goes out of scope, whichever way the copy ends. The constructor
// does not book: SpaceBook::book() must have succeeded for the same device and amount.
class Booking {
public:
    Booking() = default;
    Booking(dev_t device, std::uint64_t bytes) : m_device(device), m_bytes(bytes), m_held(true) {}
    Booking(const Booking &) = delete;
    Booking &operator=(const Booking &) = delete;
    // Swapping leaves the old booking, if there was one, with the temporary, whose destructor
    // releases it. Each booking is thus released once.
    Booking &operator=(Booking &&other) noexcept
    {
        std::swap(m_device, other.m_device);
        std::swap(m_bytes, other.m_bytes);
        std::swap(m_held, other.m_held);
        return *this;
    }
    ~Booking()
    {
        if (m_held)
            spaceBook().release(m_device, m_bytes);
    }

private:
    dev_t m_device = 0;
    std::uint64_t m_bytes = 0;
    bool m_held = false;
};

// What a copy meets before ffmpeg runs; the plan asks the same.
struct Examined {
    PlayableCopyResult result;
    std::optional<PlayableCopyOutcome> stop; // set: nothing is made
    UniqueFd source;
    struct stat status {};
    AviInventory inventory;
    Writers writers = Writers::Unknown;
    Booking booking;
};

// The set-aside original of a converted recording, when one stands there
// that reads as an AVI file with video.
bool setAsideOriginalAt(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const RiffReport report = readStreamCodes(path);
    return report.outcome == RiffOutcome::Ok && firstVideoStream(report);
}

// The space the copy takes: a copied video is no larger than the
// recording (AAC at kSoundRate is no larger than the sound it replaces
// but for G.726 at 16 or 24 kbit/s, which the MP4's smaller index makes
// up for); an encoded one is bounded by its rates.
std::uint64_t spaceNeeded(PlayableVideo video, bool sound, const struct stat &st, std::chrono::microseconds length)
{
    const std::uint64_t size = std::uint64_t(std::max<off_t>(st.st_size, 0));
    // A length of zero or less means the rates cannot be applied, and the recording's size stands
    // in as the estimate.
    if (video != PlayableVideo::Encode || length.count() <= 0)
        return size;
    const std::uint64_t rate = kEncodeMaxRate + (sound ? kSoundRate : 0);
    const long double seconds = static_cast<long double>(length.count()) / 1e6L;
    // The rates are in bits, hence the division by 8, with 1 MiB added on top: 10 seconds at
    // 8000000 bit/s in total come to 10000000 + 1048576 bytes.
    return static_cast<std::uint64_t>(std::ceil(seconds * static_cast<long double>(rate) / 8)) + (std::uint64_t{1} << 20);
}

// Returns at the first obstacle and leaves the reason in `stop`; what was learned until then stays
// in the result. With `looking` set it opens the source without touching it and books nothing, but
// asks whether the folder accepts a new file, which the real run finds out by creating one.
void examine(Examined &e, const std::string &recording, const PlayableCopySettings &settings, bool looking)
{
    PlayableCopyResult &r = e.result;
    // A link stands for the file it leads to: the copy goes beside that file.
    struct stat named {};
    const bool link = ::lstat(recording.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
    const std::string file = link ? fileBehindName(recording) : recording;
    r.copy = playableCopyName(file);
    if (entryExists(r.copy)) {
        e.stop = PlayableCopyOutcome::AlreadyHasCopy;
        return;
    }
    const std::string original = setAsideName(file);
    // After a conversion the recording's own name holds the converted file, so the original that
    // was set aside is preferred as the source.
    r.source = setAsideOriginalAt(original) ? original : file;

    // Non-blocking, so that opening a named pipe cannot hang before the check for a regular file
    // turns it away. Close-on-exec keeps the descriptor from children it is not passed to on
    // purpose.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    e.source = UniqueFd(looking ? openWithoutTouching(r.source, flags) : ::open(r.source.c_str(), flags));
    if (!e.source || ::fstat(e.source.get(), &e.status) != 0 || !S_ISREG(e.status.st_mode)) {
        // Running out of descriptors says nothing about the recording, so it is reported as the
        // failure to start ffmpeg that it would lead to.
        e.stop = e.source || errno != EMFILE ? PlayableCopyOutcome::RecordingUnreadable : PlayableCopyOutcome::NoChild;
        return;
    }
    // A recorder still writing its file may hold a lock on it; never waited for.
    if (!lockWithoutWaiting(e.source.get(), LOCK_SH) && errno == EWOULDBLOCK) {
        // Only a conflicting lock ends up here. Other errors, such as a file system without locks,
        // let the copy go on, and the shared lock leaves room for other readers.
        e.stop = PlayableCopyOutcome::InUse;
        return;
    }
    e.writers = openWriters(e.source.get());
    if (e.writers == Writers::Some) {
        e.stop = PlayableCopyOutcome::StillBeingWritten;
        return;
    }
    // Reads through the descriptor already held, so the codes belong to the file that was locked
    // and stamped even if its name now leads elsewhere.
    const RiffReport report = readStreamCodes(e.source.get());
    const StreamCodes *video = firstVideoStream(report);
    if (report.outcome != RiffOutcome::Ok || !video) {
        // A recorder that has only begun its file is not done with it.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // Within the settling time since its last change an unreadable file counts as unfinished,
        // so it can be tried again later; an older one is reported as unreadable.
        e.stop = between(now, changedTime(e.status)) < settings.settle ? PlayableCopyOutcome::StillBeingWritten
                                                                   : PlayableCopyOutcome::RecordingUnreadable;
        return;
    }
    r.video = playableVideoFor(*video);
    r.sound = std::any_of(report.streams.begin(), report.streams.end(),
                          [](const StreamCodes &s) { return codeIn(s.type, {"auds"}); });
    e.inventory = inspectAvi(e.source.get());
    if (!nameFits(r.copy) || !nameFitsFolder(r.copy) || (looking && !mayCreateIn(r.copy))) {
        e.stop = PlayableCopyOutcome::CannotCreate;
        return;
    }

    r.needed = spaceNeeded(r.video, r.sound, e.status, e.inventory.videoLength);
    const std::string folder = folderOf(r.copy);
    const std::optional<VolumeSpace> space = settings.space ? settings.space(folder) : volumeSpaceOf(folder);
    struct stat where {};
    if (!space || ::stat(folder.c_str(), &where) != 0)
        return; // nothing to weigh against: the write itself will tell
    r.reserve = settings.reserve.of(*space);
    r.available = space->available;
    if (looking) {
        // The same sum as in SpaceBook::book(), but without booking, so a plan does not take space
        // from a copy that is really made.
        const std::uint64_t booked = spaceBook().booked(where.st_dev);
        const std::uint64_t free = r.available > booked ? r.available - booked : 0;
        if (free < r.needed || free - r.needed < r.reserve)
            e.stop = PlayableCopyOutcome::BelowReserve;
        return;
    }
    if (!spaceBook().book(where.st_dev, r.available, r.needed, r.reserve)) {
        e.stop = PlayableCopyOutcome::BelowReserve;
        return;
    }
    // Follows directly on the successful booking, so no return lies between taking the space and
    // having an owner that releases it.
    e.booking = Booking(where.st_dev, r.needed);
}

// Compares the open file with the stamp taken in examine(). When the file can no longer be asked,
// it counts as changed.
bool unchanged(const Examined &e)
{
    const std::optional<FileStamp> now = stampOf(e.source.get());
    return now && *now == stampOf(e.status);
}

} // namespace

PlayableCopyResult planPlayableCopy(const std::string &recording, const PlayableCopySettings &settings)
{
    Examined e;
    examine(e, recording, settings, true);
    // In a plan, Made means that nothing was found to stand in the way.
    e.result.outcome = e.stop.value_or(PlayableCopyOutcome::Made);
    return e.result;
}

PlayableCopyResult makePlayableCopy(const std::string &recording, const PlayableCopySettings &settings)
{
    // Declared before the hidden file and the pipes and so destroyed after them: the space stays
    // booked and the source locked until those are gone.
    Examined e;
    PlayableCopyResult &r = e.result;
    const auto ended = [&](PlayableCopyOutcome outcome) {
        r.outcome = outcome;
        return r;
    };
    if (stopRequested(settings.stop))
        return ended(PlayableCopyOutcome::Stopped);
    // Checked before the recording is opened, so a missing ffmpeg costs no reading and no booking.
    struct stat program {};
    if (settings.ffmpeg.empty() || ::stat(settings.ffmpeg.c_str(), &program) != 0)
        return ended(PlayableCopyOutcome::FfmpegMissing);
    examine(e, recording, settings, false);
    if (e.stop)
        return ended(*e.stop);

    // ffmpeg writes into a file in the making beside the copy's name, marked
    // as this run's work before a byte is in it (work/workfile.h).
    WorkFile hidden;
    // The mask leaves only the read, write and execute bits, so set-user-ID and similar bits do
    // not carry over to the copy.
    if (hidden.create(r.copy, WorkKind::PlayableCopy, e.status.st_mode & ACCESSPERMS) != 0)
        return ended(PlayableCopyOutcome::CannotCreate);
    // Where a lease told that nobody writes it, that is known already.
    const auto settled = e.writers == Writers::None ? std::chrono::steady_clock::now()
                                                     : settledAt(e.status, hidden.fd(), settings.settle);

    std::vector<PassedFd> passed{{e.source.get(), kSourceFdInCopy}, {hidden.fd(), kCopyFdInChild}};
    UniqueFd progressRead, progressWrite;
    if (settings.progress) {
        int ends[2];
        if (!makePipe(ends))
            return ended(PlayableCopyOutcome::NoChild);
        progressRead = UniqueFd(ends[0]);
        progressWrite = UniqueFd(ends[1]);
        passed.push_back({progressWrite.get(), kCopyProgressFdInChild});
    }
    const std::vector<std::string> args = playableCopyArguments(r.video, r.sound, modifiedTime(e.status).tv_sec, bool(settings.progress));
    const Spawned child = spawnChild(settings.ffmpeg, args, passed, kEncodeNiceness);
    // The child has its own copy of the write end. If this one stayed open, the reading side would
    // never see the end of the stream after ffmpeg exits.
    progressWrite.reset();
    if (child.outcome == SpawnOutcome::NoChild)
        return ended(PlayableCopyOutcome::NoChild);
    if (child.outcome == SpawnOutcome::CannotRun)
        return ended(PlayableCopyOutcome::FfmpegFailed);
    std::optional<int> status;
    {
        // The reader lives only in this block, so it is gone before the result is judged or the
        // rest of the settling time is waited out.
        std::optional<ProgressReader> reader;
        if (settings.progress)
            reader.emplace(std::move(progressRead), e.inventory.videoLength, settings.progress);
        const ChildStatus end = waitForChildOrStop(child.pid, settings.stop);
        // A stop wins even when ffmpeg has just finished. Only a child that has not ended is told
        // to end, as the process number of one that has may belong to another process.
        if (stopRequested(settings.stop)) {
            if (!end.ended)
                endChild(child.pid, kChildGrace, settings.hurry);
            return ended(PlayableCopyOutcome::Stopped);
        }
        status = end.exitStatus;
    }
    // Asked before ffmpeg's own verdict, because a source that changed meanwhile explains a
    // failure and makes even a success worthless.
    if (!unchanged(e))
        return ended(PlayableCopyOutcome::StillBeingWritten);
    // An empty status also differs from 0, so a child that left no exit status counts as failed.
    if (status != 0)
        return ended(PlayableCopyOutcome::FfmpegFailed);
    // ffmpeg says 0 after a trailer it could not write: the file tells.
    const Mp4Inventory made = inspectMp4(hidden.fd());
    if (!made.whole || !made.indexFirst)
        return ended(PlayableCopyOutcome::CopyIncomplete);
    // Only a copied stream has to keep the recording's frame count, and only a complete inventory
    // gives a count to hold it to. The first entry is compared because ffmpeg was told to take the
    // first video stream.
    if (r.video != PlayableVideo::Encode && e.inventory.complete() && !e.inventory.videoFrames.empty()
        && made.videoSamples != e.inventory.videoFrames.front())
        return ended(PlayableCopyOutcome::FramesMissing);
    // The rest of the settling time, if ffmpeg was quicker.
    const auto now = std::chrono::steady_clock::now();
    // Rounded up to whole milliseconds so the pause does not end early: 1.2 ms left becomes 2 ms.
    if (now < settled
        && !pauseUnlessStopped(std::chrono::ceil<std::chrono::milliseconds>(settled - now), settings.stop))
        return ended(PlayableCopyOutcome::Stopped);
    // The last look at the source, after the wait, catches a recorder that resumed writing or
    // still has the file open.
    if (!unchanged(e) || openWriters(e.source.get()) == Writers::Some)
        return ended(PlayableCopyOutcome::StillBeingWritten);

    // The recording's date, which people sort by, and its permission bits
    // as the hidden file was made with them (less the umask).
    const std::array<timespec, 2> times{accessedTime(e.status), modifiedTime(e.status)};
    (void)::futimens(hidden.fd(), times.data());
    // Contents and times go to the drive before the file gets its final name; otherwise a power
    // cut could leave that name on an incomplete copy.
    if (!flushToDrive(hidden.fd()))
        return ended(PlayableCopyOutcome::CopyFailed);
    // The last point at which a stop is heeded; from here on the copy gets its name.
    if (stopRequested(settings.stop))
        return ended(PlayableCopyOutcome::Stopped);
    // Another program may have taken the name since examine() looked, and that is reported as an
    // existing copy.
    if (const int error = hidden.handOver(r.copy); error != 0)
        return ended(error == EEXIST ? PlayableCopyOutcome::AlreadyHasCopy : PlayableCopyOutcome::CopyFailed);
    // The new name is an entry in the folder, which needs a sync of its own to outlast a power
    // cut.
    if (!syncFolderOf(r.copy))
        return ended(PlayableCopyOutcome::CopyFailed);
    return ended(PlayableCopyOutcome::Made);
}

} // namespace velmora
