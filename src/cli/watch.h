// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli's lines about the watch.
#pragma once

#include "watch/folderwatch.h"

#include <cstddef>

namespace velmora::cli {

// The closing line that tells how many folders could not be watched, as
// text or as one JSON object; nothing when there were none.
void printFoldersNotWatched(std::size_t folders, const watch::SourceTraits &source,
                            const watch::WatchSettings &settings, bool json);

} // namespace velmora::cli
