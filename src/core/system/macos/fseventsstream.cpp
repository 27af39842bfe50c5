// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's events on macOS: one FSEvents stream over the watched folders
// that no other watched folder holds (FSEvents watches whole trees), its
// records handed on a dispatch queue to the FSEvents source of the core
// (watch/fseventsshape.h), which makes them into the tree's events and wakes
// the watch through its pipe. Built on a Mac only; the rest of what it does
// is built and tested everywhere.
#include "watch/fseventsshape.h"

#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace velmora::watch {

namespace {

class StreamSource final : public FseventsSource {
public:
    StreamSource() : m_queue(dispatch_queue_create("org.velmora.watch.fsevents", DISPATCH_QUEUE_SERIAL)) {}
    ~StreamSource() override
    {
        stop();
        dispatch_release(m_queue);
    }

    int add(const std::string &path, int &error) override
    {
        const int watch = FseventsSource::add(path, error);
        if (watch >= 0 && takeCoverChanged() && !restart()) {
            FseventsSource::remove(watch);
            (void)takeCoverChanged();
            error = EIO; // no stream: said as a folder that cannot be watched
            return -1;
        }
        return watch;
    }

    void remove(int watch) override
    {
        FseventsSource::remove(watch);
        if (takeCoverChanged())
            (void)restart();
    }

private:
    static void delivered(ConstFSEventStreamRef, void *info, size_t count, void *paths,
                          const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[])
    {
        const auto *names = static_cast<char *const *>(paths);
        std::vector<fsevents::Record> records;
        records.reserve(count);
        for (size_t i = 0; i < count; ++i)
            records.push_back({names[i], std::uint32_t(flags[i]), std::uint64_t(ids[i])});
        static_cast<StreamSource *>(info)->push(std::move(records));
    }

    void stop()
    {
        if (!m_stream)
            return;
        FSEventStreamStop(m_stream);
        FSEventStreamInvalidate(m_stream);
        FSEventStreamRelease(m_stream);
        m_stream = nullptr;
        // A delivery already running on the queue is let finish.
        dispatch_sync_f(m_queue, nullptr, [](void *) {});
    }

    // A new stream over what is to be covered now, going on from the last
    // record read (or the moment the last stream began), so that nothing
    // between the two is lost; what it tells again, the tree checks against
    // the disk.
    bool restart()
    {
        FSEventStreamEventId since = lastId();
        if (since == 0)
            since = m_stream ? m_startedAt : kFSEventStreamEventIdSinceNow;
        stop();
        const std::vector<std::string> paths = covering();
        if (paths.empty())
            return true;
        CFMutableArrayRef array = CFArrayCreateMutable(nullptr, CFIndex(paths.size()), &kCFTypeArrayCallBacks);
        for (const std::string &p : paths)
            if (CFStringRef s = CFStringCreateWithFileSystemRepresentation(nullptr, p.c_str())) {
                CFArrayAppendValue(array, s);
                CFRelease(s);
            }
        FSEventStreamContext context {0, this, nullptr, nullptr, nullptr};
        m_startedAt = FSEventsGetCurrentEventId();
        // File-level records, the watched folders' own going (RootChanged),
        // and a first record delivered at once rather than after the latency.
        m_stream = FSEventStreamCreate(nullptr, &delivered, &context, array, since, 0.05,
                                       kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagWatchRoot |
                                           kFSEventStreamCreateFlagNoDefer);
        CFRelease(array);
        if (!m_stream)
            return false;
        FSEventStreamSetDispatchQueue(m_stream, m_queue);
        if (!FSEventStreamStart(m_stream)) {
            FSEventStreamInvalidate(m_stream);
            FSEventStreamRelease(m_stream);
            m_stream = nullptr;
            return false;
        }
        return true;
    }

    dispatch_queue_t m_queue;
    FSEventStreamRef m_stream = nullptr;
    FSEventStreamEventId m_startedAt = 0;
};

} // namespace

std::unique_ptr<EventSource> systemEventSource(int &error)
{
    error = 0;
    return std::make_unique<StreamSource>();
}

} // namespace velmora::watch
