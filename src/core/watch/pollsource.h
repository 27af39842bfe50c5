// SPDX-License-Identifier: GPL-3.0-or-later
// An event source that needs nothing of the kernel: every watched folder is
// looked at (one stat) every short while, and a folder whose times, size or
// link count changed is told as Changed, to be listed again. What the posix
// build gets where no system source is written (the BSDs, Linux when the
// posix side is chosen). Files settle by time; a file written again in place
// changes nothing of its folder, so it is seen at the next full listing
// (WatchSettings::relistSeconds) only.
#pragma once

#include "watch/eventsource.h"

#include <chrono>
#include <memory>

namespace velmora::watch {

// Looks every `every`; a thread of its own does the looking, so that a slow
// file system never holds up the watch.
[[nodiscard]] std::unique_ptr<EventSource> makePollSource(std::chrono::milliseconds every, int &error);

// How often the system's polling source looks: 2 s, or what
// VELMORA_WATCH_POLL_MS says (for tests, and for a person who wants it
// otherwise).
[[nodiscard]] std::chrono::milliseconds pollInterval();

} // namespace velmora::watch
