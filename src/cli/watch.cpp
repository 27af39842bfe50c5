// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch.h"

#include <cstdio>

namespace velmora::cli {

void printFoldersNotWatched(std::size_t folders, const watch::SourceTraits &source,
                            const watch::WatchSettings &settings, bool json)
{
    if (folders == 0)
        return;
    if (json)
        std::printf("{\"notWatched\":{\"folders\":%zu,\"limit\":\"%s\",\"rescanSeconds\":%d}}\n", folders,
                    source.watchLimit.c_str(), settings.rescanSeconds);
    else
        std::printf("%zu folder(s) could not be watched (the %s watch limit %s was reached); they were "
                    "looked at every %d s instead.\n",
                    folders, source.name.c_str(), source.watchLimit.c_str(), settings.rescanSeconds);
}

} // namespace velmora::cli
