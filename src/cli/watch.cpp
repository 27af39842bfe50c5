// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch.h"

#include "convert/conversion.h"
#include "intake/filenames.h"
#include "intake/folderscan.h"
#include "avi/riff.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

namespace velmora::cli {


namespace {

using Clock = std::chrono::steady_clock;

struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Stamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<Stamp> stampOf(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

enum class Writers { None, Some, Unknown };

// Whether any process holds the file open for writing. A read lease can only
// be taken while nobody does (the kernel refuses it with EAGAIN otherwise),
// and is given back at once. Leases need the file's owner or CAP_LEASE and a
// local file system; elsewhere the answer is Unknown and the settle time is
// all there is to go by.
Writers writersOf(const std::string &path)
{
    UniqueFd fd(openForLooking(path));
    if (!fd)
        return Writers::Unknown;
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return Writers::None;
    }
    return errno == EAGAIN ? Writers::Some : Writers::Unknown;
}

std::string join(const std::string &folder, std::string_view name)
{
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

struct FolderWatch::Impl {
    std::vector<std::string> roots;
    Handler handle;
    ErrorHandler onError;
    WatchSettings settings;
    UniqueFd inotify;
    std::unordered_map<int, std::string> folders; // watch descriptor -> folder path
    bool failed = false;

    struct Pending {
        std::string path;
        Stamp stamp;
        Clock::time_point due;
    };
    std::deque<Pending> pending;
    // What each file looked like right after we handled it (or wrote it, as
    // a backup): an event that finds it so again is our own doing.
    std::map<std::string, Stamp> handled;

    void watchFolder(const std::string &folder)
    {
        const int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), kFolderEvents);
        if (wd < 0) {
            failed = true;
            onError(folder, errno);
            return;
        }
        folders.try_emplace(wd, folder);
    }

    void queue(const std::string &path)
    {
        const std::optional<Stamp> stamp = stampOf(path);
        if (!stamp)
            return;
        const auto due = Clock::now() + std::chrono::milliseconds(settings.settleMs);
        for (Pending &p : pending)
            if (p.path == path) {
                p.stamp = *stamp;
                p.due = due;
                return;
            }
        pending.push_back({path, *stamp, due});
    }

    // Scanned as a drop is; each folder is watched before its entries are
    // read, so a file that arrives during the scan is seen one way or the
    // other (and handled once, see `handled`).
    void scan(const std::string &folder)
    {
        ScanHooks hooks;
        hooks.onFolder = [this](const std::string &f) { watchFolder(f); };
        hooks.onError = [this](const std::string &f, int error) {
            failed = true;
            onError(f, error);
        };
        scanFolder(folder, [this](std::string &&file) { queue(file); }, hooks);
    }

    void remember(const std::string &path)
    {
        if (const std::optional<Stamp> stamp = stampOf(path))
            handled[path] = *stamp;
    }

    // Handles the queued files whose time has come; false when output failed.
    bool handleDue(const std::atomic<bool> &stop)
    {
        for (std::size_t i = 0; i < pending.size() && !stop;) {
            Pending &p = pending[i];
            if (p.due > Clock::now()) {
                ++i;
                continue;
            }
            const std::string path = p.path;
            const std::optional<Stamp> now = stampOf(path);
            const auto seen = handled.find(path);
            if (!now || (seen != handled.end() && seen->second == *now)) {
                pending.erase(pending.begin() + std::ptrdiff_t(i));
                continue;
            }
            if (!(*now == p.stamp)) {
                // Still changing: wait until it has been quiet for a while.
                p.stamp = *now;
                p.due = Clock::now() + std::chrono::milliseconds(settings.settleMs);
                ++i;
                continue;
            }
            pending.erase(pending.begin() + std::ptrdiff_t(i));
            if (writersOf(path) == Writers::Some)
                continue; // its writer's close brings it back
            const FileResult r = handle(path);
            remember(path);
            if (r.backup == BackupStep::Made)
                remember(r.backupPath);
            if (r.conversion != ConversionStep::NotAsked && r.conversion != ConversionStep::NotNeeded)
                remember(outputName(path));
            if (std::fflush(stdout) != 0 || std::ferror(stdout))
                return false;
        }
        return true;
    }

    void readEvents()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (const char *p = buffer; p < buffer + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(p);
                p += sizeof(inotify_event) + e->len;
                event(*e);
            }
        }
    }

    void event(const inotify_event &e)
    {
        if (e.mask & IN_Q_OVERFLOW) {
            // Events were lost: look at everything again; what was handled
            // and has not changed since is passed over.
            for (const std::string &root : roots)
                scan(root);
            return;
        }
        const auto folder = folders.find(e.wd);
        if (folder == folders.end())
            return;
        if (e.mask & IN_IGNORED) {
            folders.erase(folder);
            return;
        }
        if (e.mask & IN_MOVE_SELF) {
            // Its path is not known any more; if it was moved within the
            // watched trees, its new parent reports it and it is watched
            // again under its new path.
            (void)::inotify_rm_watch(inotify.get(), e.wd);
            return;
        }
        if (e.len == 0)
            return;
        const std::string_view name(e.name);
        if (isHiddenName(name))
            return;
        const std::string path = join(folder->second, name);
        if (e.mask & IN_ISDIR) {
            if (e.mask & (IN_CREATE | IN_MOVED_TO))
                scan(path);
        } else if ((e.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && isAviName(name)) {
            queue(path);
        }
    }
};

FolderWatch::FolderWatch(std::vector<std::string> roots, Handler handle, ErrorHandler onError,
                         WatchSettings settings)
    : m_impl(new Impl)
{
    m_impl->roots = std::move(roots);
    m_impl->handle = std::move(handle);
    m_impl->onError = std::move(onError);
    m_impl->settings = settings;
    m_impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!m_impl->inotify)
        m_startError = errno;
}

FolderWatch::~FolderWatch() { delete m_impl; }

bool FolderWatch::start()
{
    for (const std::string &root : m_impl->roots)
        m_impl->scan(root);
    return !m_impl->failed;
}

bool FolderWatch::run(const std::atomic<bool> &stop, int wakeFd)
{
    while (!stop) {
        if (!m_impl->handleDue(stop))
            return false;
        if (stop)
            break;
        int timeoutMs = 1000;
        for (const Impl::Pending &p : m_impl->pending) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - Clock::now()).count();
            timeoutMs = std::clamp<int>(int(left) + 1, 0, timeoutMs);
        }
        pollfd fds[2] = {{m_impl->inotify.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready > 0 && (fds[0].revents & POLLIN))
            m_impl->readEvents();
    }
    return true;
}

} // namespace velmora::cli
