// SPDX-License-Identifier: GPL-3.0-or-later
// FSEvents' records made into the watch's events, in plain C++ so that it
// is built and tested everywhere; only the stream that hands the records
// over (system/macos/) needs a Mac. FSEvents watches whole trees by path and
// coalesces: one record may carry several changes to one path, a rename is
// two records without a cookie (or one, when it crosses the tree's edge),
// and its flags are hints of what happened, not of what is there. So each
// record is checked against the disk: what is at the path now decides.
#pragma once

#include "watch/eventsource.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::watch {

// The bits of FSEventStreamEventFlags, as macOS's headers number them.
namespace fsevents {
enum Flag : std::uint32_t {
    MustScanSubDirs = 0x00000001,
    UserDropped = 0x00000002,
    KernelDropped = 0x00000004,
    EventIdsWrapped = 0x00000008,
    HistoryDone = 0x00000010,
    RootChanged = 0x00000020,
    Mount = 0x00000040,
    Unmount = 0x00000080,
    ItemCreated = 0x00000100,
    ItemRemoved = 0x00000200,
    ItemInodeMetaMod = 0x00000400,
    ItemRenamed = 0x00000800,
    ItemModified = 0x00001000,
    ItemFinderInfoMod = 0x00002000,
    ItemChangeOwner = 0x00004000,
    ItemXattrMod = 0x00008000,
    ItemIsFile = 0x00010000,
    ItemIsDir = 0x00020000,
    ItemIsSymlink = 0x00040000,
};

struct Record {
    std::string path;       // absolute, as FSEvents gives it (symbolic links resolved)
    std::uint32_t flags = 0;
    std::uint64_t id = 0;   // the stream's event id
};
} // namespace fsevents

// An event source fed with FSEvents' records from any thread (push); they
// are made into events when the watch reads them. Watches are kept by the
// folder's identity, as inotify keeps them, under its path with symbolic
// links resolved, the form FSEvents reports.
class FseventsSource : public EventSource {
public:
    FseventsSource();
    ~FseventsSource() override;

    const SourceTraits &traits() const override { return m_traits; }
    int add(const std::string &path, int &error) override;
    void remove(int watch) override;
    void read(std::vector<Event> &into) override;
    int waitFd() const override { return m_wake[0]; }

    // Hands over records as the stream delivers them; any thread.
    void push(std::vector<fsevents::Record> records);

    // The watched folders that no other watched folder holds: what a stream
    // must cover. Changes after an add or remove that changed it; the id of
    // the last record read lets a new stream go on from there.
    [[nodiscard]] std::vector<std::string> covering() const;
    [[nodiscard]] bool takeCoverChanged();
    [[nodiscard]] std::uint64_t lastId() const;

private:
    struct Watched {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };

    void translate(const fsevents::Record &r, std::vector<Event> &into);
    int watchAt(const std::string &path) const;
    // The watches at `path` and below it.
    std::vector<int> watchesUnder(const std::string &path) const;
    void forget(int watch);
    void moveWatches(const std::string &from, const std::string &to);
    bool coveredByOther(const std::string &path) const;

    SourceTraits m_traits;
    int m_wake[2] = {-1, -1};
    mutable std::mutex m_mutex; // the records pushed and the flag of the pipe
    std::vector<fsevents::Record> m_records;
    bool m_woken = false;

    // Touched on the watch's thread only (add, remove, read), but read by
    // covering() from the stream's owner there too.
    std::unordered_map<int, Watched> m_watches;
    std::map<std::string, int> m_byPath;
    std::map<std::pair<dev_t, ino_t>, int> m_byIdentity;
    int m_next = 1;
    bool m_coverChanged = false;
    std::uint64_t m_lastId = 0;
};

} // namespace velmora::watch
