// SPDX-License-Identifier: GPL-3.0-or-later
// The RIFF header walk on arbitrary bytes: it never reads outside them,
// numbers the streams it reports from 0, reports streams only for files that
// open as AVI, and reading the same bytes from a file gives the same report.
// The whole-file inventory reads the same file without reading outside it,
// finds an AVI only in a file that begins as one, and calls the sizes right
// only when the first RIFF size stays inside the file.
#include "avi/riff.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "riff walk: %s\n", what);
    std::abort();
}

bool sameReport(const velmora::RiffReport &a, const velmora::RiffReport &b)
{
    if (a.outcome != b.outcome || a.streams.size() != b.streams.size())
        return false;
    for (std::size_t i = 0; i < a.streams.size(); ++i) {
        const velmora::StreamCodes &x = a.streams[i];
        const velmora::StreamCodes &y = b.streams[i];
        if (x.index != y.index || x.type != y.type || x.handler != y.handler || x.format != y.format
            || x.length != y.length)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const velmora::RiffReport report = velmora::parseStreamCodes(data, size);
    const bool avi = size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "AVI ", 4) == 0;
    if ((report.outcome == velmora::RiffOutcome::Ok) != avi)
        fail("outcome against the file's first twelve bytes");
    for (std::size_t i = 0; i < report.streams.size(); ++i) {
        if (report.streams[i].index != static_cast<int>(i))
            fail("stream numbering");
        if (report.streams[i].format && report.streams[i].type != velmora::FourCC{'v', 'i', 'd', 's'})
            fail("a compression code for a stream that is not video");
    }

    static const int fd = ::memfd_create("riff", 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        fail("preparing the file");
    const velmora::RiffReport fromFile = velmora::readStreamCodes("/proc/self/fd/" + std::to_string(fd));
    if (!sameReport(fromFile, report))
        fail("the file gives another report than its bytes");

    const velmora::AviInventory inventory = velmora::inspectAvi(fd);
    if (inventory.avi && !avi)
        fail("an inventory for a file that is not AVI");
    if (inventory.sizesAgree) {
        std::uint32_t riff = 0;
        std::memcpy(&riff, data + 4, 4);
        if (size < 8 || std::uint64_t(riff) + 8 > size)
            fail("whole, yet its RIFF size runs past its end");
    }
    return 0;
}
