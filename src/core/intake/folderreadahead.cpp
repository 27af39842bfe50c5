// SPDX-License-Identifier: GPL-3.0-or-later
#include "intake/folderreadahead.h"

#include "intake/folderscan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velmora {

FolderReadAhead::FolderReadAhead(const std::vector<std::string> &roots, unsigned threads, Start start)
{
    // Each thread holds a folder open while it lists it. Those descriptors
    // must never be the ones the scan lacks (it holds one per level, and a
    // folder it cannot open is reported and left out), so under a tight
    // limit on open files nothing is read ahead.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 ||
        (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < kDescriptorsToSpare + threads))
        threads = 0;
    if (threads == 0)
        return;
    m_engaged = start == Start::Now;
    m_queue.assign(roots.begin(), roots.end());
    for (unsigned t = 0; t < threads; ++t)
        m_threads.emplace_back([this] { work(); });
}

FolderReadAhead::~FolderReadAhead()
{
    {
        std::lock_guard guard(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

void FolderReadAhead::engage()
{
    {
        std::lock_guard guard(m_mutex);
        if (m_engaged)
            return;
        m_engaged = true;
    }
    m_changed.notify_all();
}

std::size_t FolderReadAhead::foldersListed()
{
    std::lock_guard guard(m_mutex);
    return m_listed;
}

void FolderReadAhead::waitUntilDone()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_threads.empty() || (m_queue.empty() && m_busy == 0); });
}

void FolderReadAhead::waitUntilIdle()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_idle == m_threads.size(); });
}

void FolderReadAhead::work()
{
    std::unique_lock lock(m_mutex);
    const auto canGoOn = [this] { return m_stopping || (m_engaged && (!m_queue.empty() || m_busy == 0)); };
    for (;;) {
        while (!canGoOn()) {
            ++m_idle;
            m_changed.notify_all();
            m_changed.wait(lock);
            --m_idle;
        }
        if (m_stopping || m_queue.empty()) {
            // Stopped, or nothing left and nobody listing.
            ++m_idle;
            m_changed.notify_all();
            return;
        }
        const std::string folder = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_busy;
        lock.unlock();

        // O_NONBLOCK: a named pipe given as a root must not hang the open.
        std::vector<std::string> children;
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (dir) {
            while (const dirent *entry = ::readdir(dir)) {
                const std::string_view name(entry->d_name);
                if (entry->d_type == DT_DIR && name != "." && name != ".." && !isHiddenName(name))
                    children.push_back(folder + '/' + std::string(name));
            }
            ::closedir(dir);
        } else if (fd >= 0) {
            ::close(fd);
        }

        lock.lock();
        --m_busy;
        ++m_listed;
        for (std::string &child : children)
            m_queue.push_back(std::move(child));
        m_changed.notify_all();
    }
}

} // namespace velmora
