// SPDX-License-Identifier: GPL-3.0-or-later
// The MP4 check that stands between ffmpeg's word and a copy's name, on
// arbitrary bytes in a file: it never reads outside them, and calls a file
// whole only when a model of its top-level boxes, written apart from it,
// finds them ending exactly at the file's end with "moov" and "mdat"
// among them; the index counts as in front only in a whole file, and as
// in front exactly when the model finds "moov" before "mdat".
#include "convert/playablecopy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "mp4 check: %s\n", what);
    std::abort();
}

struct Model {
    bool tiles = true;
    long moov = -1, mdat = -1; // the first of each, by its place among the boxes
};

Model model(const std::uint8_t *data, std::size_t size)
{
    Model m;
    std::uint64_t at = 0;
    for (long n = 0; at < size; ++n) {
        if (size - at < 8)
            return Model{false, -1, -1};
        std::uint64_t box = 0, header = 8;
        for (int i = 0; i < 4; ++i)
            box = box << 8 | data[at + i];
        if (box == 1) {
            if (size - at < 16)
                return Model{false, -1, -1};
            box = 0;
            for (int i = 8; i < 16; ++i)
                box = box << 8 | data[at + i];
            header = 16;
        }
        if (box < header || box > size - at)
            return Model{false, -1, -1};
        if (m.moov < 0 && std::memcmp(data + at + 4, "moov", 4) == 0)
            m.moov = n;
        if (m.mdat < 0 && std::memcmp(data + at + 4, "mdat", 4) == 0)
            m.mdat = n;
        at += box;
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int fd = ::memfd_create("mp4", 0);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        fail("preparing the file");
    const velmora::Mp4Inventory inv = velmora::inspectMp4(fd);
    const Model m = model(data, size);
    const bool whole = size > 0 && m.tiles && m.moov >= 0 && m.mdat >= 0;
    if (inv.whole != whole)
        fail("whole against the model of its boxes");
    if (inv.indexFirst && !inv.whole)
        fail("an index in front of a file that is not whole");
    if (inv.whole && inv.indexFirst != (m.moov < m.mdat))
        fail("the index's place against the model");
    if (inv.videoSamples && !inv.whole)
        fail("a sample count from a file that is not whole");
    return 0;
}
