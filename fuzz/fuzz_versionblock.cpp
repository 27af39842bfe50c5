// SPDX-License-Identifier: GPL-3.0-or-later
// The version-block parser and the executable readers on arbitrary bytes:
// they may refuse anything, but never read outside what they are given, and
// a block they accept reads back the same after it has been written anew.
#include "versionblock.h"
#include "versionreader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "version block: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const unsigned char> bytes(data, size);

    if (const std::optional<velmora::VersionInfo> info = velmora::parseVersionBlock(bytes)) {
        const std::vector<unsigned char> rebuilt = velmora::buildVersionBlock(*info);
        if (!rebuilt.empty()) {
            const std::optional<velmora::VersionInfo> again = velmora::parseVersionBlock(rebuilt);
            if (!again)
                fail("a rebuilt block is refused");
            if (*again != *info)
                fail("a rebuilt block reads back differently");
        }
        (void)velmora::versionString(*info, "ProductName");
        (void)velmora::versionString(*info, "LegalCopyright");
    }

    // The same bytes as a whole executable (ELF, Mach-O or universal file).
    velmora::VersionInfo fromImage;
    const velmora::VersionReadOutcome outcome = velmora::readVersionInfo(bytes, fromImage);
    if (outcome == velmora::VersionReadOutcome::CouldNotOpen)
        fail("an image in memory cannot be unopenable");
    return 0;
}
