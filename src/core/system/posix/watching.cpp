// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's system calls where no event source is written yet (FSEvents on
// macOS is to come): velmora-cli --watch says it cannot watch.
#include "system/filesystems.h"
#include "watch/eventsource.h"

#include <cerrno>

namespace velmora {

FileSystemKind fileSystemOf(const std::string &) { return {"unknown", false}; }

namespace watch {

std::unique_ptr<EventSource> systemEventSource(int &error)
{
    error = ENOSYS;
    return nullptr;
}

} // namespace watch

} // namespace velmora
