// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/settlequeue.h"

#include <time.h>

#include <algorithm>

namespace velmora::watch::tree {

// Keeps what is queued in a map by file and the order of times in a heap, tied together by a turn
// number. Queueing a file again replaces its map entry but leaves the old heap entry behind, which
// takeDue passes over because its turn no longer matches. settleLeft measures age by the wall
// clock, as file times are, while the queue's own times run on the steady clock.
Clock::duration settleLeft(const Stamp &stamp, int settleMs)
{
    timespec wall {};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t latest = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
    const auto age = std::chrono::nanoseconds(nanoseconds(wall) - latest);
    const auto settle = std::chrono::milliseconds(settleMs);
    if (age >= settle)
        return Clock::duration(0);
    // With settleMs 2000 and a last change 500 ms ago, 1500 ms are left.
    if (age >= std::chrono::nanoseconds(0))
        return std::chrono::duration_cast<Clock::duration>(settle - age);
    return settle;
}

void SettleQueue::enqueue(FileKey key, std::string_view name, const std::optional<Stamp> &stamp, Clock::duration wait,
                          std::uint64_t file, bool again)
{
    const auto now = Clock::now();
    const auto due = now + wait;
    const std::uint64_t turn = ++m_turns;
    auto [it, added] = m_pending.try_emplace(key);
    if (added)
        it->second.name = std::string(name);
    it->second.stamp = stamp;
    it->second.file = file;
    it->second.again = again;
    it->second.due = due;
    it->second.turn = turn;
    m_dues.push({due, turn, key});
    if (wait == Clock::duration(0))
        ++ready;
}

std::size_t SettleQueue::takeDue(std::size_t limit, const std::function<Take(const FileKey &, Pending &)> &take)
{
    std::size_t taken = 0;
    std::vector<Due> later;
    const auto now = Clock::now();
    while (!m_dues.empty() && taken < limit) {
        const Due d = m_dues.top();
        if (d.due > now)
            break;
        m_dues.pop();
        const auto it = m_pending.find(d.key);
        if (it == m_pending.end() || it->second.turn != d.turn)
            continue; // queued again later, or gone
        // The iterator is used again after the call, so `take` must not queue or forget files
        // itself.
        switch (take(d.key, it->second)) {
        case Take::Taken:
            ++taken;
            m_pending.erase(it);
            break;
        // Put back only after the loop: pushed at once, it would still be due and come up again
        // without end.
        case Take::Later: later.push_back(d); break;
        case Take::Dropped: m_pending.erase(it); break;
        }
    }
    for (const Due &d : later)
        m_dues.push(d);
    return taken;
}

void SettleQueue::shrinkWhenEmpty()
{
    if (m_pending.empty() && m_dues.empty() && m_pending.bucket_count() > 1024) {
        m_pending = {};
        m_dues = {};
    }
}

} // namespace velmora::watch::tree
