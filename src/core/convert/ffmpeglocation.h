// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "system/programfolder.h"

#include <string>
#include <string_view>

namespace velmora {

// Where the program started as `argv0` finds ffmpeg:
//  1. beside the program (its program folder followed by "ffmpeg"), when
//     anything reachable stands there: the one delivered with the program;
//  2. otherwise the first executable regular file "ffmpeg" in a folder of
//     "PATH", as the path found there (links on the way are not followed).
//     Only absolute folders count: an empty or relative entry would make the
//     answer depend on the folder the program happens to be started in;
//  3. otherwise the path beside the program, so that what is reported names
//     the place where ffmpeg is expected first.
// A program copied or moved without its ffmpeg thus still finds the
// system's.
[[nodiscard]] std::string findFfmpeg(std::string_view argv0, const LookupEnvironment &env);

// The same for this process.
[[nodiscard]] std::string findFfmpeg(std::string_view argv0);

} // namespace velmora
