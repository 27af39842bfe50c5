// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The version information block in the standard Windows version-resource
// layout (VS_VERSIONINFO): a fixed part with the four-number file and product
// versions, string tables of key/value pairs, and the translation list that
// says which table to prefer. Velmora carries one such block in its own
// executable file; these functions write it at build time and read it back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct VersionNumber {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t release = 0;
    std::uint16_t build = 0;

    friend bool operator==(const VersionNumber &, const VersionNumber &) = default;
};

// One language/code-page pair of the translation list.
struct VersionTranslation {
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;

    friend bool operator==(const VersionTranslation &, const VersionTranslation &) = default;
};

// A string table, named by eight hex digits (language, then code page), with
// its key/value pairs in stored order. Keys and values are UTF-8 here; the
// block stores them as UTF-16LE.
struct VersionStringTable {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;

    friend bool operator==(const VersionStringTable &, const VersionStringTable &) = default;
};

struct VersionInfo {
    VersionNumber fileVersion;
    VersionNumber productVersion;
    std::vector<VersionStringTable> stringTables;
    std::vector<VersionTranslation> translations;

    friend bool operator==(const VersionInfo &, const VersionInfo &) = default;
};

// The signature that opens the fixed part.
inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;

// The table name for a translation entry: "040904E4" for 0x0409/1252.
[[nodiscard]] std::string versionTableName(VersionTranslation translation);

// Serialises `info` into a VS_VERSIONINFO block. Empty when the block would
// not fit the format's 16-bit lengths (64 KiB).
[[nodiscard]] std::vector<unsigned char> buildVersionBlock(const VersionInfo &info);

// Parses a VS_VERSIONINFO block that starts at the first byte of `bytes`
// (bytes after the block's own length are ignored). Nothing when the block is
// truncated, has lengths that do not nest, lacks the fixed part or its
// signature. Never reads outside `bytes`.
[[nodiscard]] std::optional<VersionInfo> parseVersionBlock(std::span<const unsigned char> bytes);

// The value of `key` in the string table named after the first translation
// entry, or in the first table when none has that name (or there is no
// translation entry). A missing key, or no table at all, gives "".
[[nodiscard]] std::string versionString(const VersionInfo &info, std::string_view key);

} // namespace velmora
