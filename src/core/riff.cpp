// SPDX-License-Identifier: GPL-3.0-or-later
#include "riff.h"

#include "uniquefd.h"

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

std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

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
        if (size > std::size_t(end - body))
            return;
        if (is(p, "LIST") && size >= 4)
            visit(p, body + 4, size - 4, body);
        else
            visit(p, body, size, nullptr);
        p = body + size + (size & 1);
    }
}

} // namespace

RiffReport parseStreamCodes(const unsigned char *data, std::size_t size)
{
    RiffReport report;
    if (size < 12 || !is(data, "RIFF") || !is(data + 8, "AVI "))
        return report;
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
                    haveHeader = true;
                } else if (is(id, "strf") && haveHeader && stream.type == FourCC{'v', 'i', 'd', 's'} &&
                           chunkSize >= 20) {
                    stream.format = code(chunk + 16); // biCompression
                    stream.formatOffset = std::size_t(chunk + 16 - data);
                }
            });
            if (haveHeader)
                report.streams.push_back(stream);
        });
    });
    return report;
}

const StreamCodes *firstVideoStream(const RiffReport &report)
{
    for (const StreamCodes &s : report.streams)
        if (s.type == FourCC{'v', 'i', 'd', 's'})
            return &s;
    return nullptr;
}

int openForLooking(const std::string &path)
{
    // O_NONBLOCK: a named pipe under an AVI name must not block the open.
    // O_NOATIME is refused (EPERM) on files of other owners; then the look
    // is made as any reader's would be.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = ::open(path.c_str(), flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM)
        return fd;
    return ::open(path.c_str(), flags);
}

RiffReport readStreamCodes(const std::string &path)
{
    UniqueFd fd(openForLooking(path));
    if (!fd)
        return {RiffOutcome::CouldNotOpen, {}};
    return readStreamCodes(fd.get());
}

RiffReport readStreamCodes(int fd)
{
    // Only regular files are read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {RiffOutcome::CouldNotOpen, {}};
    unsigned char head[12];
    ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got != ssize_t(sizeof head) || !is(head, "RIFF") || !is(head + 8, "AVI "))
        return {got < 0 ? RiffOutcome::CouldNotOpen : RiffOutcome::NotAvi, {}};

    // Read up to the end of the header list, and no further.
    std::vector<unsigned char> bytes(std::min<std::size_t>(kHeaderReadLimit, 64 * 1024));
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, off_t(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += std::size_t(n);
        if (have < bytes.size())
            continue;
        // Does the first list beyond the RIFF header end inside what we have?
        if (have >= 20 && is(bytes.data() + 12, "LIST") && 20 + std::size_t(le32(bytes.data() + 16)) <= have)
            break;
        if (bytes.size() >= kHeaderReadLimit)
            break;
        bytes.resize(std::min(bytes.size() * 2, kHeaderReadLimit));
    }
    return parseStreamCodes(bytes.data(), have);
}

} // namespace velmora
