// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's system calls on the posix side: the file system's kind is not
// told, and the watch's events come from looking at its folders every short
// while (watch/pollsource.h), except on macOS, whose FSEvents source is in
// system/macos/.
#include "system/filesystems.h"
#include "watch/eventsource.h"
#include "watch/pollsource.h"

namespace velmora {

FileSystemKind fileSystemOf(const std::string &) { return {"unknown", false}; }

#if !defined(__APPLE__)
namespace watch {

std::unique_ptr<EventSource> systemEventSource(int &error) { return makePollSource(pollInterval(), error); }

} // namespace watch
#endif

} // namespace velmora
