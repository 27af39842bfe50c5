// SPDX-License-Identifier: GPL-3.0-or-later
// A small program around the core's conversion and backup, for tests that
// kill it (through the preloaded kill shim) or signal its process group as
// a terminal would. Prints "outcome N" with the outcome's number. With
// VELMORA_TEST_NO_MARKS set, its records go into journal entries only.
//   crashprobe convert FFMPEG PATH SETTLE_MS
//   crashprobe backup SOURCE DESTINATION
//   crashprobe restore PATH -
#include "avi/fourcc.h"
#include "backup/backup.h"
#include "convert/conversion.h"
#include "recovery/restore.h"
#include "work/workrecord.h"
#include "run/stopsignals.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace velmora;

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    // As on a file system that keeps no extended attributes.
    if (std::getenv("VELMORA_TEST_NO_MARKS"))
        detail::pretendNoFileMarks(true);
    std::atomic<bool> stop{false};
    StopSignals signals(stop);
    int outcome = -1;
    if (std::strcmp(argv[1], "convert") == 0 && argc == 5) {
        ConversionSettings settings;
        settings.settle = std::chrono::milliseconds(std::atoi(argv[4]));
        settings.stop = &stop;
        settings.hurry = [&signals] { return signals.count() >= 2; };
        outcome = int(convertRecording(argv[2], argv[3], fourccFromText("q264"), settings));
    } else if (std::strcmp(argv[1], "restore") == 0) {
        outcome = int(restoreRecording(argv[2]).outcome);
    } else if (std::strcmp(argv[1], "backup") == 0) {
        outcome = int(copyForBackup(argv[2], argv[3], &stop));
    } else {
        return 2;
    }
    std::printf("outcome %d\n", outcome);
    return 0;
}
