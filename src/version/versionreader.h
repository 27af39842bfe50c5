// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finds the version block inside an executable file and reads it. On Linux
// the block is a section of its own in the ELF file; on macOS a section of
// the Mach-O file (thin 64-bit, or the first slice of a universal file that
// holds it).

#include "versionblock.h"

#include <span>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kElfVersionSection = "velmora_version";
inline constexpr std::string_view kMachOVersionSegment = "__DATA";
inline constexpr std::string_view kMachOVersionSection = "__velmora_ver";

enum class VersionReadOutcome {
    Read,          // the block was found and parsed
    CouldNotOpen,  // missing, unreadable, or not a regular file
    NotExecutable, // neither ELF nor Mach-O, or its headers point outside the file
    NoBlock,       // a sound executable without the version section
    Malformed,     // the section is there but holds no parsable block
};

// Reads the version block of the executable file at `path`.
[[nodiscard]] VersionReadOutcome readVersionInfo(const std::string &path, VersionInfo &info);

// The same for an executable image already in memory.
[[nodiscard]] VersionReadOutcome readVersionInfo(std::span<const unsigned char> image, VersionInfo &info);

// The file of the running program (system/thisprogram.h); empty where the
// system does not tell.
[[nodiscard]] std::string runningExecutablePath();

} // namespace velmora
