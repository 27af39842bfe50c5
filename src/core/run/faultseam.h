// SPDX-License-Identifier: GPL-3.0-or-later
// A place where a test can make the work on one file fail from inside, at
// a chosen step: `velmora_fault_seam` is left undefined in the programs, and
// a library the tests preload defines it (and throws). Without it the call
// is one test of a null pointer.
#pragma once

#include <string>

extern "C" void velmora_fault_seam(const char *where, const char *path) __attribute__((weak));

namespace velmora {

// `where`: the step about to begin ("take": a worker takes up the file;
// "patch": the job's patch, after its backup and conversion; "restore":
// right before a restore).
inline void faultSeam(const char *where, const std::string &path)
{
    if (velmora_fault_seam)
        velmora_fault_seam(where, path.c_str());
}

} // namespace velmora
