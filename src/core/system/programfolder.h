// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// What the program-folder lookup reads from the process besides argument 0.
// Kept apart so the lookup can be run against made-up surroundings.
struct LookupEnvironment {
    std::optional<std::string> path; // "PATH"; nothing when it is not set
    std::optional<std::string> home; // "HOME"; nothing when it is not set
    std::string cwd;                 // the current folder, absolute
};

// "PATH", "HOME" and the current folder of this process. When the current
// folder cannot be found out, "/" stands in for it.
[[nodiscard]] LookupEnvironment processEnvironment();

// The folder that holds the program started as `argv0`, absolute, with every
// symbolic link on the way followed and ending in a separator:
//  1. a name without a folder part is looked up in the folders of "PATH"
//     (empty entries skipped, relative ones taken from the current folder);
//     when no folder holds it the path is empty;
//  2. symbolic links along the path are followed, chains included; when a
//     link cannot be read the path is used as it stands;
//  3. the path is cut after its last '/' or '\\', a leading "~/" (or a lone
//     "~") stands for "HOME", anything else relative counts from the current
//     folder, and ".", ".." and runs of '/' are normalised away.
[[nodiscard]] std::string programFolder(std::string_view argv0, const LookupEnvironment &env);

// The same for this process.
[[nodiscard]] std::string programFolder(std::string_view argv0);

// Where ffmpeg is expected: in the program's own folder.
[[nodiscard]] std::string ffmpegBeside(std::string_view argv0);

} // namespace velmora
