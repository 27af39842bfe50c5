// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/writeback.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace velmora {

namespace {

// Gathers small writes and makes them durable together. A Slot sets the stretch and file number
// for its thread; canHoldWrite asks before a write whether its flush may wait, and holdWrite
// afterwards starts the writeback and moves the descriptor into the stretch. settleLocked, reached
// through settle, the destructor or a full list, waits, flushes, closes and notes errors, which
// takeFailure hands out by slot. Without a Slot on the calling thread both free functions answer
// false, and the caller flushes for itself.
thread_local WriteStretch *t_stretch = nullptr;
thread_local std::size_t t_slot = 0;

// A quarter of the descriptor limit: the rest stays for the folders being
// read, ffmpeg's pipes, the window's own, and the threads' files in hand.
std::size_t shareOfDescriptors()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    // A limit of 1024 gives 256 files; a limit of 40 is raised to 16, and a very large one held at
    // 4096.
    return std::clamp<std::size_t>(std::size_t(limit.rlim_cur) / 4, 16, 4096);
}

} // namespace

WriteStretch::WriteStretch(std::size_t mostOpen) : m_mostOpen(mostOpen != 0 ? mostOpen : shareOfDescriptors()) {}

WriteStretch::~WriteStretch() { settle(); }

// Keeping the earlier pair lets Slots nest. Each must end on the thread that made it, in reverse
// order, or the wrong pair is put back.
WriteStretch::Slot::Slot(WriteStretch &stretch, std::size_t slot) : m_before(t_stretch), m_beforeSlot(t_slot)
{
    t_stretch = &stretch;
    t_slot = slot;
}

WriteStretch::Slot::~Slot()
{
    t_stretch = m_before;
    t_slot = m_beforeSlot;
}

void WriteStretch::settle()
{
    std::lock_guard guard(m_mutex);
    settleLocked();
}

WriteStretch::Failure WriteStretch::takeFailure(std::size_t slot)
{
    std::lock_guard guard(m_mutex);
    const auto it = m_failures.find(slot);
    if (it == m_failures.end())
        return {};
    const Failure f = it->second;
    m_failures.erase(it);
    return f;
}

std::size_t WriteStretch::flushes() const
{
    std::lock_guard guard(m_mutex);
    return m_flushes;
}

bool WriteStretch::fileSystemHolds(int fd, dev_t device)
{
    std::lock_guard guard(m_mutex);
    // The file system is asked once per device; a false answer, a failed call's included, is kept
    // as well.
    const auto [it, fresh] = m_kinds.try_emplace(device, false);
    if (fresh)
        it->second = writeback::fileSystemKeepsInPlace(fd);
    return it->second;
}

void WriteStretch::hold(Held &&held)
{
    std::lock_guard guard(m_mutex);
    // Settling comes before adding, so the list never outgrows m_mostOpen. The lock is held
    // throughout, so other threads wait here too.
    if (m_held.size() >= m_mostOpen)
        settleLocked();
    m_held.push_back(std::move(held));
}

void WriteStretch::settleLocked()
{
    if (m_held.empty())
        return;
    std::vector<Held> held;
    held.swap(m_held);
    // Every write's writeback is under way: the waits overlap.
    std::vector<int> error(held.size(), 0);
    for (std::size_t i = 0; i < held.size(); ++i)
        if (!writeback::awaitWritten(held[i].fd.get(), held[i].offset, held[i].length))
            error[i] = errno != 0 ? errno : EIO;
    // One flush of each file system's drive, through a file whose page is
    // known to have reached it; one that refuses the call (EINVAL) has
    // nothing to flush.
    std::unordered_map<dev_t, int> flushed;
    for (std::size_t i = 0; i < held.size(); ++i) {
        // A file whose wait failed is passed over, and the next good one on the same device
        // carries the flush. A failed flush is also recorded, so it is not repeated.
        if (error[i] != 0 || flushed.count(held[i].device))
            continue;
        int failure = 0;
        if (!writeback::flushDriveOf(held[i].fd.get()) && errno != EINVAL)
            failure = errno != 0 ? errno : EIO;
        flushed.emplace(held[i].device, failure);
        ++m_flushes;
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        int failure = error[i];
        // One failed flush counts against every write held on that device, since none of them is
        // known to be on the disk.
        if (failure == 0)
            failure = flushed[held[i].device];
        // The close comes first in the condition, so it happens even after an earlier failure,
        // whose reason is kept.
        if (!held[i].fd.close() && failure == 0)
            failure = errno != 0 ? errno : EIO;
        if (failure == 0)
            continue;
        Failure &f = m_failures[held[i].slot];
        int &noted = held[i].what == HeldWrite::Code ? f.code : f.handler;
        if (noted == 0)
            noted = failure;
    }
}

bool canHoldWrite(int fd, const struct stat &st, off_t offset, std::size_t length)
{
    WriteStretch *stretch = t_stretch;
    return stretch && stretch->fileSystemHolds(fd, st.st_dev) && writeback::blockIsPlain(fd, offset, length);
}

bool holdWrite(UniqueFd &fd, const struct stat &st, off_t offset, std::size_t length, HeldWrite what)
{
    WriteStretch *stretch = t_stretch;
    if (!stretch || !writeback::startWriting(fd.get(), offset, length))
        return false;
    stretch->hold({std::move(fd), st.st_dev, offset, length, t_slot, what});
    return true;
}

} // namespace velmora
