// SPDX-License-Identifier: GPL-3.0-or-later
// A watch of folders that does a run's job to each file as it arrives: how
// it goes about it follows from the job, as a run's pace does, and how it
// ended gives its exit status; the front ends only wire it up.
#pragma once

#include "run/filejob.h"
#include "watch/folderwatch.h"

#include <optional>

namespace velmora::watch {

// 16 files at a time (each ends with a flush that waits for the disk), one
// ffmpeg a processor, or at most `jobs` as the user gave it; the work's own
// first open serves for the look before it where the job's first touch of a
// file is that open. `relistSeconds` as the user gave it.
[[nodiscard]] WatchSettings settingsFor(const JobSettings &job, std::optional<int> relistSeconds = std::nullopt,
                                        std::optional<unsigned> jobs = std::nullopt);

// A watch ends when it is told to; what went wrong with single files was
// said with them. It fails (1) when part of the trees went unread or
// unwatched, or when nothing was left to watch; else 0.
[[nodiscard]] int endStatus(FolderWatch::End end, bool fellShort);

} // namespace velmora::watch
