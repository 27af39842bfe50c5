// SPDX-License-Identifier: GPL-3.0-or-later
// Where the watch hears of changes in folders: one interface over what each
// system tells (inotify first), so that the tree above it (its folders,
// renames, settling, rescans) is written once. A source watches single
// folders, says which folder and which entry each event is about, and says
// through its traits what it cannot tell.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::watch {

// What happened, as bits: a source may tell of several at once.
enum EventKind : std::uint32_t {
    Created = 1u << 0,
    Deleted = 1u << 1,
    MovedFrom = 1u << 2,    // the first half of a rename: `cookie` pairs it with its MovedTo
    MovedTo = 1u << 3,
    ClosedWrite = 1u << 4,  // a file opened for writing was closed
    Modified = 1u << 5,     // written (a source without ClosedWrite tells this instead)
    Changed = 1u << 6,      // something in the folder changed, the source cannot say what
    SelfDeleted = 1u << 7,  // the watched folder itself was removed
    SelfMoved = 1u << 8,    // ... renamed or moved away
    Unmounted = 1u << 9,    // ... its file system unmounted
    WatchEnded = 1u << 10,  // the watch on it ended (after one of the three above)
    Overflow = 1u << 11,    // events were lost: every folder must be looked at again
    IsFolder = 1u << 12,    // the entry is a folder
};

struct Event {
    int watch = -1;           // the watch the event came through (-1: none, as for Overflow)
    std::uint32_t kinds = 0;  // EventKind bits
    std::uint32_t cookie = 0; // MovedFrom/MovedTo: the same for both halves of one rename
    std::string name;         // the entry in the watched folder; empty: the folder itself
};

// What a source cannot do; the tree makes up for each.
struct SourceTraits {
    // Tells when a writer closes a file (ClosedWrite); without it, Created
    // and Modified bring a file up, and settling alone tells it is done.
    bool closeEvents = true;
    // Gives both halves of a rename with one cookie; without it a rename is
    // taken as a removal and a new entry.
    bool pairedRenames = true;
    // Names the entry that changed; without it (Changed) the folder is
    // listed again.
    bool namesEntries = true;
    // How many events it holds until they are read: the watch's own writes
    // must fit (0: no limit worth keeping to).
    std::size_t queueRoom = 0;
    // Its name, and what a person can raise when it runs out of watches (a
    // sysctl's name), as the watch's notices say them.
    std::string name;
    std::string watchLimit;
};

class EventSource {
public:
    virtual ~EventSource() = default;
    [[nodiscard]] virtual const SourceTraits &traits() const = 0;
    // A watch on the folder at `path`, or -1 with an errno value in `error`
    // (ENOENT or ENOTDIR: gone; ENOSPC: out of watches). The same folder
    // watched again, under any path, gives the same watch.
    [[nodiscard]] virtual int add(const std::string &path, int &error) = 0;
    virtual void remove(int watch) = 0;
    // Appends the events that have come, without waiting.
    virtual void read(std::vector<Event> &into) = 0;
    // Readable when events have come (for poll).
    [[nodiscard]] virtual int waitFd() const = 0;
};

// Whether `path` names a folder, as a source's add() must find out first:
// its status in `st`, or false with an errno value in `error` (ENOTDIR for
// anything but a folder).
inline bool statFolder(const std::string &path, struct stat &st, int &error)
{
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    error = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return error == 0;
}

// The system's own source (inotify on Linux), or null with an errno value.
[[nodiscard]] std::unique_ptr<EventSource> systemEventSource(int &error);

} // namespace velmora::watch
