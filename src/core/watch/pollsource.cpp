// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/pollsource.h"

#include "system/names.h"
#include "system/pipes.h"
#include "system/stamps.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace velmora::watch {

namespace {

// What of a folder changes when an entry is made, removed or renamed in it.
struct FolderStamp {
    // Writing into an entry that is already there leaves all four fields as they are, so a change
    // of content alone does not show in the stamp.
    timespec modified {};
    timespec changed {};
    off_t size = 0;
    nlink_t links = 0;

    static FolderStamp of(const struct stat &st)
    {
        return {modifiedTime(st), changedTime(st), st.st_size, st.st_nlink};
    }
    bool operator==(const FolderStamp &o) const
    {
        // The nanoseconds count too: two changes within one second differ wherever the file system
        // keeps finer times.
        return modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec && size == o.size &&
               links == o.links;
    }
    // Changed so lately that another change within the file system's time
    // granularity (a second, two on FAT) would leave it as it is: the folder
    // is told again at the next look all the same.
    bool recent(const timespec &now) const
    {
        // With a last change at second 100, a look at 102 still finds it recent (102 >= 102) and
        // one at 103 does not. A time ahead of the clock stays recent until the clock has passed
        // it.
        return std::max(modified.tv_sec, changed.tv_sec) + 2 >= now.tv_sec;
    }
};

bool isBelow(const std::string &path, const std::string &folder)
{
    if (folder == "/")
        return path.size() > 1 && path[0] == '/';
    // The character after the prefix must be a slash: "/a/b" is below "/a", "/ab" is not, and a
    // folder is not below itself.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A thread of its own compares each watched folder with its last stamp and queues Changed events;
// the watch's thread fetches them with read() once the pipe is readable.
class PollSource final : public EventSource {
public:
    PollSource(std::chrono::milliseconds every, const int wake[2]) : m_every(every), m_wake{wake[0], wake[1]}
    {
        m_traits.name = "folder polling";
        m_traits.closeEvents = false;
        m_traits.pairedRenames = false;
        // Events carry an empty name: a stamp tells that a folder changed, not which entry did.
        m_traits.namesEntries = false;
        // Started last, since look() uses the other members at once.
        m_thread = std::thread([this] { look(); });
    }
    ~PollSource() override
    {
        {
            // Raised under the mutex, so that look() cannot miss it between testing the flag and
            // going to sleep. The lock is gone again before the join, as look() needs it to
            // finish; the pipe is closed only when nobody can write to it any more.
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_stopping.notify_all();
        m_thread.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    const SourceTraits &traits() const override { return m_traits; }

    int add(const std::string &path, int &error) override
    {
        struct stat st {};
        if (!statFolder(path, st, error))
            return -1;
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::lock_guard lock(m_mutex);
        if (const auto known = m_byIdentity.find({st.st_dev, st.st_ino}); known != m_byIdentity.end()) {
            // The same folder under a new path (renamed: its parent's listing
            // found it there), unless it is still at the old one as well (a
            // link to it), where it stays.
            Watched &w = m_watches.at(known->second);
            struct stat there {};
            if (w.path != path && !(::stat(w.path.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
                                    there.st_ino == st.st_ino))
                moveWatches(w.path, path);
            return known->second;
        }
        // A path leads to one watch only, so a different folder formerly known here loses its
        // watch, without an event.
        if (const auto taken = m_byPath.find(path); taken != m_byPath.end())
            forget(taken->second);
        // Numbers are not used again, so an id noted by look() before it let go of the lock cannot
        // come to mean another folder.
        const int id = m_next++;
        const FolderStamp stamp = FolderStamp::of(st);
        m_watches.emplace(id, Watched{path, st.st_dev, st.st_ino, stamp, stamp.recent(now)});
        m_byPath[path] = id;
        m_byIdentity[{st.st_dev, st.st_ino}] = id;
        return id;
    }

    void remove(int watch) override
    {
        const std::lock_guard lock(m_mutex);
        forget(watch);
    }

    void read(std::vector<Event> &into) override
    {
        const std::lock_guard lock(m_mutex);
        char drain[64];
        while (::read(m_wake[0], drain, sizeof drain) > 0) {
        }
        // Emptying the pipe, clearing the flag and taking the events happen under one lock: a byte
        // written later stands for events not yet taken.
        m_woken = false;
        for (Event &e : m_events)
            into.push_back(std::move(e));
        m_events.clear();
    }

    int waitFd() const override { return m_wake[0]; }

private:
    struct Watched {
        std::string path;
        dev_t device;
        ino_t inode;
        FolderStamp stamp;
        bool recent;
    };

    void forget(int watch)
    {
        const auto it = m_watches.find(watch);
        // An unknown id is passed over, so removing a watch that add() already dropped does no
        // harm.
        if (it == m_watches.end())
            return;
        if (const auto p = m_byPath.find(it->second.path); p != m_byPath.end() && p->second == watch)
            m_byPath.erase(p);
        if (const auto i = m_byIdentity.find({it->second.device, it->second.inode});
            i != m_byIdentity.end() && i->second == watch)
            m_byIdentity.erase(i);
        m_watches.erase(it);
    }

    // A folder renamed takes the folders below it along.
    void moveWatches(const std::string &from, const std::string &to)
    {
        // Moving "/a" to "/c" turns "/a/b" into "/c" plus "/b". Entries are taken out first and
        // put back afterwards, so the walk does not meet its own insertions. `from` may refer to
        // the path of a watch being moved, so it must not be read once the second loop starts
        // changing those paths.
        std::vector<std::pair<std::string, int>> moved;
        for (auto it = m_byPath.lower_bound(from); it != m_byPath.end();) {
            if (it->first == from || isBelow(it->first, from)) {
                moved.emplace_back(to + it->first.substr(from.size()), it->second);
                it = m_byPath.erase(it);
            } else if (it->first.compare(0, from.size(), from) == 0) {
                ++it; // "a-b" sorts between "a" and "a/b"
            } else {
                break;
            }
        }
        for (auto &[path, id] : moved) {
            if (const auto taken = m_byPath.find(path); taken != m_byPath.end())
                forget(taken->second);
            m_watches.at(id).path = path;
            m_byPath[path] = id;
        }
    }

    void look()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // The pause starts after a look has ended, so slow file systems stretch the interval.
            if (m_stopping.wait_for(lock, m_every, [this] { return m_stop; }))
                return;
            std::vector<std::pair<int, std::string>> todo;
            todo.reserve(m_watches.size());
            for (const auto &[id, w] : m_watches)
                todo.emplace_back(id, w.path);
            // The folders are examined without the lock, so that a slow disk or share does not
            // hold up add(), remove() and read().
            lock.unlock();
            std::vector<std::optional<struct stat>> found(todo.size());
            for (std::size_t i = 0; i < todo.size(); ++i) {
                struct stat st {};
                if (::stat(todo[i].second.c_str(), &st) == 0)
                    found[i] = st;
            }
            timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            lock.lock();

            std::vector<int> changed, gone;
            for (std::size_t i = 0; i < todo.size(); ++i) {
                const auto it = m_watches.find(todo[i].first);
                if (it == m_watches.end() || it->second.path != todo[i].second)
                    continue; // removed or moved meanwhile
                Watched &w = it->second;
                const std::optional<struct stat> &st = found[i];
                // Another folder at the same path counts as gone too. The watch is kept and told
                // at each look until it is moved or removed.
                if (!st || !S_ISDIR(st->st_mode) || st->st_dev != w.device || st->st_ino != w.inode) {
                    gone.push_back(todo[i].first);
                    continue;
                }
                const FolderStamp stamp = FolderStamp::of(*st);
                // A folder changed at 100 and added at 101 is recent: the look at 103 tells it
                // although its stamp is the same, and the one at 105 stays quiet.
                if (!(stamp == w.stamp) || w.recent)
                    changed.push_back(todo[i].first);
                w.stamp = stamp;
                w.recent = stamp.recent(now);
            }
            // A folder gone from its path: its parent is listed first, so
            // that a rename is found there (and what the folder held keeps
            // its records), then the folder itself, forgotten if it is gone
            // for good.
            for (const int id : gone) {
                // If "/a" (1) and "/a/b" (2) are both gone and "/" is not watched, 1 is told as
                // parent, then 1 and 2 as gone.
                const auto parent = m_byPath.find(folderOf(m_watches.at(id).path));
                if (parent != m_byPath.end() && std::find(changed.begin(), changed.end(), parent->second) == changed.end())
                    changed.push_back(parent->second);
            }
            for (const int id : changed)
                m_events.push_back({id, Changed, 0, {}});
            for (const int id : gone)
                m_events.push_back({id, Changed, 0, {}});
            // One byte serves until read() clears the flag. If the write fails, the events stay
            // queued and the next look tries again.
            if (!m_events.empty() && !m_woken) {
                const char one = 1;
                m_woken = ::write(m_wake[1], &one, 1) == 1;
            }
        }
    }

    SourceTraits m_traits;
    const std::chrono::milliseconds m_every;
    const int m_wake[2];
    // Guards the maps, the events and both flags; the traits, the interval and the descriptors
    // stay fixed once the thread runs.
    std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stop = false;
    bool m_woken = false;
    std::vector<Event> m_events;
    std::map<int, Watched> m_watches;
    // Must stay sorted: moveWatches() relies on paths with a common beginning lying together.
    std::map<std::string, int> m_byPath;
    std::map<std::pair<dev_t, ino_t>, int> m_byIdentity;
    int m_next = 1;
    std::thread m_thread;
};

} // namespace

std::unique_ptr<EventSource> makePollSource(std::chrono::milliseconds every, int &error)
{
    int wake[2];
    if (!makePipe(wake, true)) {
        error = errno;
        return nullptr;
    }
    error = 0;
    // The source owns both ends of the pipe from here on and closes them.
    return std::make_unique<PollSource>(every, wake);
}

std::chrono::milliseconds pollInterval()
{
    // "250" gives 250 ms, "5" is raised to 10 and "700000" lowered to 600000; zero, negative
    // numbers and plain words fall through to two seconds.
    if (const char *ms = std::getenv("VELMORA_WATCH_POLL_MS"); ms && std::atoi(ms) > 0)
        return std::chrono::milliseconds(std::clamp(std::atoi(ms), 10, 600000));
    return std::chrono::seconds(2);
}

} // namespace velmora::watch
