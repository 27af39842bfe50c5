// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into velmora-cli by test_cli to send it a signal at a chosen
// moment of a backup copy. VELMORA_STRIKE="SIGNAL:NTH:WHEN": the signal
// SIGNAL (a number) is sent once the NTH hidden backup (or restore) file of the process
// (counted from 1) has at least WHEN bytes in it, after the chunk that brought
// them; WHEN "flush" sends it just before that file is flushed.
// With VELMORA_STRIKE_GROUP set it goes to the process's whole group.
#include "copyhook.h"

#include <sys/stat.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

__attribute__((constructor)) void armStrike()
{
    const char *setting = std::getenv("VELMORA_STRIKE");
    if (!setting)
        return;
    const int signal = std::atoi(setting);
    const char *second = std::strchr(setting, ':');
    const char *third = second ? std::strchr(second + 1, ':') : nullptr;
    if (!third)
        return;
    const int nth = std::atoi(second + 1);
    const bool atFlush = std::strcmp(third + 1, "flush") == 0;
    const unsigned long long bytes = atFlush ? 0 : std::strtoull(third + 1, nullptr, 10);

    struct State {
        ino_t inode = 0;
        int files = 0;
        bool struck = false;
    };
    copyhook::set([=, state = State{}](copyhook::Call call, int fd, std::uint64_t soFar) mutable {
        struct stat st {};
        if (state.struck || ::fstat(fd, &st) != 0)
            return;
        if (st.st_ino != state.inode) {
            state.inode = st.st_ino;
            ++state.files;
        }
        if (state.files != nth)
            return;
        if (atFlush ? call == copyhook::Call::Flush : (call == copyhook::Call::Copy && soFar >= bytes)) {
            state.struck = true;
            // VELMORA_STRIKE_GROUP: to the whole process group, as Ctrl-C at
            // a terminal sends it (to the shell that runs us too).
            if (std::getenv("VELMORA_STRIKE_GROUP"))
                ::kill(0, signal);
            else
                std::raise(signal);
        }
    });
}

} // namespace
