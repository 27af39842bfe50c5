// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/watchjob.h"

#include "system/processors.h"

#include <algorithm>

namespace velmora::watch {

WatchSettings settingsFor(const JobSettings &job, std::optional<int> relistSeconds)
{
    WatchSettings settings;
    const bool ffmpeg = !job.ffmpeg.empty() || job.playableCopy();
    settings.jobs = ffmpeg ? usableProcessors() : std::max(2u, usableProcessors());
    settings.lookInWork = job.firstTouchIsPatchOpen();
    settings.relistSeconds = relistSeconds;
    return settings;
}

int endStatus(FolderWatch::End end, bool fellShort)
{
    return end == FolderWatch::End::NothingLeft || fellShort ? 1 : 0;
}

} // namespace velmora::watch
