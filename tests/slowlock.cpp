// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into velmora-cli by a test: every lock that is granted is held a
// few milliseconds longer, so that two workers that could meet on one file
// would meet, instead of slipping past each other by chance.
#include <dlfcn.h>
#include <sys/file.h>
#include <time.h>

extern "C" int flock(int fd, int operation)
{
    using Flock = int (*)(int, int);
    static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
    const int result = real(fd, operation);
    if (result == 0 && !(operation & LOCK_UN)) {
        const timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return result;
}
