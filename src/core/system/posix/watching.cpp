// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's system calls on the posix side: the file system's kind where
// the system tells it (macOS and the BSDs name it in statfs; elsewhere it is
// not told), and the watch's events from looking at its folders every short
// while (watch/pollsource.h), except on macOS, whose FSEvents source is in
// system/macos/.
#include "system/filesystems.h"
#include "watch/eventsource.h"
#include "watch/pollsource.h"

#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__)
#include <sys/param.h>
#include <sys/mount.h>
#endif

namespace velmora {

#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__)
// A share a Mac has mounted (smbfs, nfs, afpfs, webdav) is not local, and
// FSEvents tells nothing of what other machines write there; neither does a
// FUSE mount (macfuse's and the BSDs' fusefs) of what its server changes.
FileSystemKind fileSystemOf(const std::string &path)
{
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0)
        return {"unknown", false};
    std::string name(fs.f_fstypename);
    const bool fuse = name.find("fuse") != std::string::npos;
    return {name, fuse || (fs.f_flags & MNT_LOCAL) == 0};
}
#else
FileSystemKind fileSystemOf(const std::string &) { return {"unknown", false}; }
#endif

#if !defined(__APPLE__)
namespace watch {

std::unique_ptr<EventSource> systemEventSource(int &error) { return makePollSource(pollInterval(), error); }

} // namespace watch
#endif

} // namespace velmora
