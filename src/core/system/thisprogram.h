// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace velmora {

// A path that opens the running program's own file: on Linux one that still
// does when the program was started through a link or renamed since; empty
// where the system does not tell.
[[nodiscard]] std::string runningProgramFile();

} // namespace velmora
