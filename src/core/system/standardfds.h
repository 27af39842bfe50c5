// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace velmora {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed,
// so that no file the program opens later gets one of those numbers and
// takes in what is written to standard output or error. Call it first thing
// in main(), before any file is opened.
void ensureStandardDescriptors();

} // namespace velmora
