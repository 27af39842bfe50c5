// SPDX-License-Identifier: GPL-3.0-or-later
#include "avi/riff.h"

#include "system/fileio.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

// The header list sits at the start; recorders pad it with JUNK, OpenDML
// adds index placeholders. More than this is not a header any more.
constexpr std::size_t kHeaderReadLimit = 4u << 20;

// Put together byte by byte, so neither the alignment of `p` nor the byte order of the machine
// matters: 10 01 00 00 (hex) gives 0x110, or 272. Each byte is widened before its shift, which
// keeps a high top byte out of the sign bit.
std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The array type takes only literals of four characters and their closing zero, so a tag of the
// wrong length does not compile. `p` must have four readable bytes.
bool is(const unsigned char *p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

FourCC code(const unsigned char *p) { return {p[0], p[1], p[2], p[3]}; }

// Calls `visit(id, body, bodySize, listType)` for each chunk in [begin, end);
// listType is null for plain chunks. Stops at the first chunk that runs past
// the end.
template <typename Visit> void forEachChunk(const unsigned char *begin, const unsigned char *end, Visit &&visit)
{
    const unsigned char *p = begin;
    while (end - p >= 8) {
        const std::uint32_t size = le32(p + 4);
        const unsigned char *body = p + 8;
        // The size comes from the file, so it is held against the bytes that remain before
        // anything is added to a pointer. A chunk that runs past the end is not visited even in
        // part.
        if (size > std::size_t(end - body))
            return;
        // A list's size includes its four-byte type: a list of size 100 has 96 bytes of chunks
        // after the type. A LIST too short to hold a type is visited as a plain chunk.
        if (is(p, "LIST") && size >= 4)
            visit(p, body + 4, size - 4, body);
        else
            visit(p, body, size, nullptr);
        // Chunks start at even distances, and the pad byte is not part of the size: a body of 5
        // bytes moves on by 6.
        p = body + size + (size & 1);
    }
}

} // namespace

// Three walks, one inside the other: the file's chunks, the lists in "hdrl", and the chunks of
// each "strl". The offsets reported count from `data`, so they are places in the file only when
// `data` holds the file from its first byte, as in readStreamCodes(); patchHandler() writes at
// such an offset.
RiffReport parseStreamCodes(const unsigned char *data, std::size_t size)
{
    RiffReport report;
    if (size < 12 || !is(data, "RIFF") || !is(data + 8, "AVI "))
        return report;
    // Ok says only that the signature fits. A file whose header list is absent or cut off gives Ok
    // with no streams, so callers must be ready for an empty list.
    report.outcome = RiffOutcome::Ok;
    const unsigned char *end = data + size;
    forEachChunk(data + 12, end, [&](const unsigned char *, const unsigned char *body, std::size_t bodySize,
                                     const unsigned char *listType) {
        if (!listType || !is(listType, "hdrl"))
            return;
        forEachChunk(body, body + bodySize, [&](const unsigned char *, const unsigned char *strl, std::size_t strlSize,
                                                const unsigned char *strlType) {
            if (!strlType || !is(strlType, "strl"))
                return;
            StreamCodes stream;
            // The number is the count of streams kept so far. A stream list without a usable
            // "strh" is not kept and takes no number; inspectAvi() matches this number with the
            // one in the chunk ids.
            stream.index = int(report.streams.size());
            bool haveHeader = false;
            forEachChunk(strl, strl + strlSize, [&](const unsigned char *id, const unsigned char *chunk,
                                                    std::size_t chunkSize, const unsigned char *innerList) {
                if (innerList)
                    return;
                // A stream list holds one stream header; a second one in the
                // same list would pair its type with the first one's format.
                if (is(id, "strh") && !haveHeader && chunkSize >= 8) {
                    stream.type = code(chunk);
                    stream.handler = code(chunk + 4);
                    stream.handlerOffset = std::size_t(chunk + 4 - data);
                    // The length field takes bytes 32 to 35, hence 36. A shorter header still
                    // gives its type and handler, and the three numbers keep their defaults.
                    if (chunkSize >= 36) {
                        stream.scale = le32(chunk + 20);
                        stream.rate = le32(chunk + 24);
                        stream.length = le32(chunk + 32);
                    }
                    // The format chunk is read by the stream's type, so a "strf" that comes before
                    // its "strh" is passed over.
                    haveHeader = true;
                } else if (is(id, "strf") && haveHeader && stream.type == FourCC{'v', 'i', 'd', 's'} &&
                           chunkSize >= 20) {
                    stream.format = code(chunk + 16); // biCompression
                    stream.formatOffset = std::size_t(chunk + 16 - data);
                } else if (is(id, "strf") && haveHeader && stream.type == FourCC{'a', 'u', 'd', 's'} &&
                           chunkSize >= 2) {
                    stream.soundFormat = std::uint16_t(chunk[0] | chunk[1] << 8);
                }
            });
            if (haveHeader)
                report.streams.push_back(stream);
        });
    });
    return report;
}

// The pointer goes into `report`, which must outlive it and keep its streams unchanged. Null when
// there is no video stream.
const StreamCodes *firstVideoStream(const RiffReport &report)
{
    for (const StreamCodes &s : report.streams)
        if (s.type == FourCC{'v', 'i', 'd', 's'})
            return &s;
    return nullptr;
}

// Whether the path is a regular file is not checked here; the readers that take a descriptor check
// it with fstat.
int openForLooking(const std::string &path)
{
    // O_NONBLOCK: a named pipe under an AVI name must not block the open.
    return openWithoutTouching(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

RiffReport readStreamCodes(const std::string &path)
{
    UniqueFd fd(openForLooking(path));
    if (!fd)
        return {RiffOutcome::CouldNotOpen, {}};
    return readStreamCodes(fd.get());
}

// Reads by position, so the descriptor's own offset does not move, and leaves it open for the
// caller: patchHandler() goes on to write through the same one, under its lock.
RiffReport readStreamCodes(int fd)
{
    // Only regular files are read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {RiffOutcome::CouldNotOpen, {}};
    unsigned char head[12];
    ssize_t got = ::pread(fd, head, sizeof head, 0);
    // A failed read counts as not opened, while a file shorter than these 12 bytes is simply no
    // AVI.
    if (got != ssize_t(sizeof head) || !is(head, "RIFF") || !is(head + 8, "AVI "))
        return {got < 0 ? RiffOutcome::CouldNotOpen : RiffOutcome::NotAvi, {}};

    // Read up to the end of the header list, and no further.
    std::vector<unsigned char> bytes(std::min<std::size_t>(kHeaderReadLimit, 64 * 1024));
    // Bytes are gathered from the very start of the file, the first 12 once more, so that the
    // parser's offsets are file offsets.
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, off_t(have));
        if (n < 0 && errno == EINTR)
            continue;
        // At the end of the file, or on a read error, what has come so far is parsed.
        if (n <= 0)
            break;
        have += std::size_t(n);
        // The tests below run only on a full buffer. The 20 there is the 12 bytes of RIFF header
        // and the 8 of the list's id and size: a list of 8192 bytes ends at 8212, well inside the
        // first 64 KiB.
        if (have < bytes.size())
            continue;
        // Does the first list beyond the RIFF header end inside what we have?
        if (have >= 20 && is(bytes.data() + 12, "LIST") && 20 + std::size_t(le32(bytes.data() + 16)) <= have)
            break;
        // A header list that ends beyond the limit is cut off here, and the parser then skips it
        // whole.
        if (bytes.size() >= kHeaderReadLimit)
            break;
        bytes.resize(std::min(bytes.size() * 2, kHeaderReadLimit));
    }
    return parseStreamCodes(bytes.data(), have);
}

namespace {

// All or nothing: false when the file ends before `size` bytes as well as on an error, and the
// buffer may then be partly filled.
bool readAt(int fd, void *buffer, std::size_t size, off_t at)
{
    auto *p = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

// "00dc", "01db": a video chunk of stream 0 or 1; -1 for anything else.
int videoChunkStream(const unsigned char *id)
{
    // Two decimal digits keep the stream number within 0 to 99, which also bounds how far the
    // counters below can grow on a damaged file.
    if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9')
        return -1;
    if (!(id[2] == 'd' && (id[3] == 'c' || id[3] == 'b')))
        return -1;
    return (id[0] - '0') * 10 + (id[1] - '0');
}

// Counts the video chunks in [begin, end) of a "movi" list, "rec " lists included.
bool countMoviChunks(int fd, off_t begin, off_t end, std::vector<std::uint64_t> &perStream)
{
    off_t at = begin;
    while (end - at >= 8) {
        unsigned char head[12];
        if (!readAt(fd, head, 8, at))
            return false;
        const std::uint32_t size = le32(head + 4);
        const off_t body = at + 8;
        // Once a size does not fit, the place of the next chunk is unknown, so the count is given
        // up rather than returned short.
        if (off_t(size) > end - body)
            return false;
        if (is(head, "LIST") && size >= 4) {
            if (!readAt(fd, head + 8, 4, body))
                return false;
            // The walk inside starts after the list's four-byte type and adds to the same
            // counters. Other lists are stepped over.
            if (is(head + 8, "rec ") && !countMoviChunks(fd, body + 4, body + off_t(size), perStream))
                return false;
        } else if (const int stream = videoChunkStream(head); stream >= 0 && size > 0) {
            // The counters grow only when a stream turns up, so one without any frames may lie
            // beyond the end; inspectAvi() takes that as 0.
            if (std::size_t(stream) >= perStream.size())
                perStream.resize(std::size_t(stream) + 1);
            ++perStream[std::size_t(stream)];
        }
        // Only chunk heads are read and the frames' data is skipped, so the cost follows the
        // number of chunks and not the size of the recording.
        at = body + off_t(size) + off_t(size & 1);
    }
    return true;
}

// Reads the index in blocks of 4096 entries of 16 bytes: 100000 bytes are 6250 entries, read as
// 4096 and then 2154. A rest shorter than one entry is ignored.
bool countIndexEntries(int fd, off_t begin, std::uint32_t size, std::vector<std::uint64_t> &perStream)
{
    constexpr std::size_t kEntry = 16;
    std::vector<unsigned char> block(kEntry * 4096);
    std::uint64_t left = size / kEntry;
    off_t at = begin;
    while (left > 0) {
        const std::size_t entries = std::size_t(std::min<std::uint64_t>(left, block.size() / kEntry));
        if (!readAt(fd, block.data(), entries * kEntry, at))
            return false;
        for (std::size_t i = 0; i < entries; ++i) {
            const unsigned char *e = block.data() + i * kEntry;
            const int stream = videoChunkStream(e);
            // The entry's last four bytes are the chunk's size. Empty chunks are left out here as
            // in countMoviChunks(), so the first part and the later ones count alike.
            if (stream < 0 || le32(e + 12) == 0)
                continue;
            if (std::size_t(stream) >= perStream.size())
                perStream.resize(std::size_t(stream) + 1);
            ++perStream[std::size_t(stream)];
        }
        left -= entries;
        at += off_t(entries * kEntry);
    }
    return true;
}

} // namespace

// Walks the file part by part: the first RIFF must be "AVI ", the ones after it "AVIX". Frames of
// the first part are counted from its "idx1", those of later parts from their "movi" lists, and
// both go into the same counters. `avi` is set only near the end, so every early return leaves it
// false.
AviInventory inspectAvi(int fd)
{
    AviInventory inventory;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return inventory;
    const off_t fileSize = st.st_size;

    std::vector<std::uint64_t> chunksPerStream; // by the stream number in chunk ids
    std::vector<unsigned char> header;
    bool sizesAgree = true;
    off_t at = 0;
    int part = 0;
    while (at < fileSize) {
        unsigned char head[12];
        // Anything after the last part that is not another "AVIX" part, even a few stray bytes,
        // ends the walk with the sizes in disagreement.
        if (fileSize - at < 12 || !readAt(fd, head, sizeof head, at) || !is(head, "RIFF")
            || !is(head + 8, part == 0 ? "AVI " : "AVIX")) {
            sizesAgree = false;
            break;
        }
        const std::uint32_t size = le32(head + 4);
        off_t end = at + 8 + off_t(size);
        if (size < 4 || end > fileSize) {
            // A file cut off (or never finished): its headers and whatever
            // index it has are still read, but it is not whole.
            sizesAgree = false;
            // A later part that is cut off is not counted at all; the first is walked as far as
            // the file goes.
            if (part > 0)
                break;
            end = fileSize;
        }
        // The chunks of this part.
        off_t c = at + 12;
        while (end - c >= 8) {
            unsigned char chunk[12];
            if (!readAt(fd, chunk, 8, c))
                return inventory;
            const std::uint32_t csize = le32(chunk + 4);
            const off_t body = c + 8;
            // Chunks behind this one cannot be found, an index among them, but what was gathered
            // before it is still reported.
            if (off_t(csize) > end - body) {
                sizesAgree = false;
                break;
            }
            // The list type in chunk + 8 is filled only when this comes out true, so every test of
            // it below must ask `list` first.
            const bool list = is(chunk, "LIST") && csize >= 4 && readAt(fd, chunk + 8, 4, body);
            if (part == 0 && list && is(chunk + 8, "hdrl") && header.empty() && csize <= kHeaderReadLimit) {
                // The header list as a small file of its own for parseStreamCodes().
                header.resize(12 + 8 + csize);
                // The RIFF size stays zero, which parseStreamCodes() does not look at. The list is
                // then copied with its own id and size, hence 8 + csize bytes from `c`.
                std::memcpy(header.data(), "RIFF\0\0\0\0AVI ", 12);
                if (!readAt(fd, header.data() + 12, 8 + csize, c))
                    return inventory;
            } else if (part == 0 && !list && is(chunk, "idx1")) {
                inventory.indexed = true;
                if (!countIndexEntries(fd, body, csize, chunksPerStream))
                    return inventory;
            } else if (part > 0 && list && is(chunk + 8, "movi")) {
                if (!countMoviChunks(fd, body + 4, body + off_t(csize), chunksPerStream))
                    return inventory;
            }
            c = body + off_t(csize) + off_t(csize & 1);
        }
        if (!sizesAgree)
            break;
        // A last part may lack its pad byte.
        at = end + off_t(size & 1);
        // A part at 0 with size 1001 ends at 1009, and its pad byte would bring `at` to 1010. When
        // the file is 1009 bytes long, that still counts as a whole file.
        if (at > fileSize && at - 1 == fileSize)
            at = fileSize;
        ++part;
    }
    // An empty file never enters the loop; without the test of `part` it would pass as whole.
    inventory.sizesAgree = sizesAgree && part > 0 && at == fileSize;

    const RiffReport report = parseStreamCodes(header.data(), header.size());
    if (header.empty() || report.outcome != RiffOutcome::Ok)
        return inventory;
    inventory.avi = true;
    const FourCC video{'v', 'i', 'd', 's'};
    for (const StreamCodes &stream : report.streams) {
        if (stream.type != video)
            continue;
        // Without an index the frames of the first part were not counted, so the length given in
        // the stream header stands in, even when later parts were walked.
        if (inventory.indexed)
            inventory.videoFrames.push_back(std::size_t(stream.index) < chunksPerStream.size()
                                                ? chunksPerStream[std::size_t(stream.index)]
                                                : 0);
        else
            inventory.videoFrames.push_back(stream.length);
        // Only the first video stream gives the length: 250 frames with scale 1 and rate 25 make
        // 10 seconds, or 10000000 microseconds. A zero rate would divide by zero, so the length
        // then keeps its default.
        if (inventory.videoFrames.size() == 1 && stream.scale != 0 && stream.rate != 0) {
            // Every factor comes from the file and may be anything: the
            // length only tells a person how far a conversion has got.
            const long double us = static_cast<long double>(inventory.videoFrames.front()) * stream.scale * 1e6L
                / stream.rate;
            constexpr auto longest = std::chrono::microseconds::max().count();
            // Held to the longest duration first, because converting a floating value that does
            // not fit the integer type is undefined.
            inventory.videoLength = std::chrono::microseconds(
                us >= static_cast<long double>(longest) ? longest : static_cast<std::chrono::microseconds::rep>(us));
        }
    }
    return inventory;
}

} // namespace velmora
