// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded by the tests into velmora-cli: makes the work on one file throw
// at a chosen step, through the programs' fault seam (run/faultseam.h).
//   VELMORA_FAULT_FILE  the file's path
//   VELMORA_FAULT_AT    the step: "take" (a watch worker takes it up),
//                       "patch" (right before the job's patch) or "restore"
//                       (right before a restore)
//   VELMORA_FAULT_KIND  "error" (a std::runtime_error), "bad_alloc", or
//                       "hold": the work on the file waits there, having
//                       made the file VELMORA_FAULT_HELD, until that file
//                       is removed (a test that cuts the power meanwhile)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" void velmora_fault_seam(const char *where, const char *path)
{
    const char *file = std::getenv("VELMORA_FAULT_FILE");
    const char *at = std::getenv("VELMORA_FAULT_AT");
    const char *kind = std::getenv("VELMORA_FAULT_KIND");
    if (!file || !at || !kind || std::strcmp(file, path) != 0 || std::strcmp(at, where) != 0)
        return;
    if (std::strcmp(kind, "hold") == 0) {
        const char *held = std::getenv("VELMORA_FAULT_HELD");
        const int fd = held ? ::open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
        if (fd < 0)
            return;
        ::close(fd);
        for (int i = 0; i < 12000 && ::access(held, F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (std::strcmp(kind, "bad_alloc") == 0)
        throw std::bad_alloc();
    throw std::runtime_error("a fault made by the test");
}
