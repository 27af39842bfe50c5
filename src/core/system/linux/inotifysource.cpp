// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's events from inotify.
#include "watch/eventsource.h"

#include "system/uniquefd.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace velmora::watch {

namespace {

// Every folder is watched for the same events, so that one watch can serve
// a folder of the tree and a root's parent at once (inotify keeps one mask
// per folder). Not asked for: reads, opens and plain writes (IN_MODIFY), so
// a file being written costs one event, its close.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::uint32_t kindsOf(std::uint32_t mask)
{
    static constexpr std::pair<std::uint32_t, std::uint32_t> kMap[] = {
        {IN_CREATE, Created},         {IN_DELETE, Deleted},       {IN_MOVED_FROM, MovedFrom},
        {IN_MOVED_TO, MovedTo},       {IN_CLOSE_WRITE, ClosedWrite}, {IN_MODIFY, Modified},
        {IN_DELETE_SELF, SelfDeleted}, {IN_MOVE_SELF, SelfMoved}, {IN_UNMOUNT, Unmounted},
        {IN_IGNORED, WatchEnded},     {IN_Q_OVERFLOW, Overflow},  {IN_ISDIR, IsFolder},
    };
    std::uint32_t kinds = 0;
    for (const auto &[bit, kind] : kMap)
        if (mask & bit)
            kinds |= kind;
    return kinds;
}

class InotifySource final : public EventSource {
public:
    explicit InotifySource(UniqueFd fd) : m_fd(std::move(fd))
    {
        m_traits.name = "inotify";
        m_traits.watchLimit = "fs.inotify.max_user_watches";
        m_traits.queueRoom = 16384;
        if (std::FILE *limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "re")) {
            long events = 0;
            if (std::fscanf(limit, "%ld", &events) == 1 && events > 0)
                m_traits.queueRoom = std::size_t(events);
            std::fclose(limit);
        }
    }

    const SourceTraits &traits() const override { return m_traits; }

    int add(const std::string &path, int &error) override
    {
        const int wd = ::inotify_add_watch(m_fd.get(), path.c_str(), kFolderEvents);
        error = wd < 0 ? errno : 0;
        return wd;
    }

    void remove(int watch) override { (void)::inotify_rm_watch(m_fd.get(), watch); }

    void read(std::vector<Event> &into) override
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            // The kernel pads every event's name to the alignment of the next.
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                Event &out = into.emplace_back();
                out.watch = e->wd;
                out.kinds = kindsOf(e->mask);
                out.cookie = e->cookie;
                if (e->len > 0)
                    out.name.assign(e->name);
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
    }

    int waitFd() const override { return m_fd.get(); }

private:
    UniqueFd m_fd;
    SourceTraits m_traits;
};

} // namespace

std::unique_ptr<EventSource> systemEventSource(int &error)
{
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<InotifySource>(std::move(fd));
}

} // namespace velmora::watch
