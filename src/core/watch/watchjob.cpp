// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/watchjob.h"

#include "run/session.h"
#include "system/processors.h"

#include <algorithm>

namespace velmora::watch {

WatchSettings settingsFor(const JobSettings &job, std::optional<int> relistSeconds, std::optional<unsigned> jobs)
{
    WatchSettings settings;
    const bool ffmpeg = !job.ffmpeg.empty() || job.playableCopy();
    // One ffmpeg a processor. Every other job ends each file with a flush
    // that waits for the disk, as a plain run's files do: as many at once,
    // so that the waits overlap.
    settings.jobs = ffmpeg ? usableProcessors() : kStorageJobs;
    if (jobs) // a NAS's few processors kept for its recorder, say
        settings.jobs = std::clamp(*jobs, 1u, ffmpeg ? settings.jobs : *jobs);
    settings.lookInWork = job.firstTouchIsPatchOpen();
    settings.relistSeconds = relistSeconds;
    return settings;
}

int endStatus(FolderWatch::End end, bool fellShort)
{
    return end == FolderWatch::End::NothingLeft || fellShort ? 1 : 0;
}

} // namespace velmora::watch
