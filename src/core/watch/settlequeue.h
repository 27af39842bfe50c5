// SPDX-License-Identifier: GPL-3.0-or-later
// Settling: the files of the trees waiting to be taken up, each once it has
// been left alone for the settle time (a writer that closes and opens again
// is waited for), in the order their times come, those of one time in the
// order they were queued.
#pragma once

#include "watch/treebasics.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::watch::tree {

// How long a file that looks so must still be left alone before it counts
// as settled. A time in the future (a clock that differs) counts as just
// now.
[[nodiscard]] Clock::duration settleLeft(const Stamp &stamp, int settleMs);

class SettleQueue {
public:
    struct Pending {
        std::string name;
        std::optional<Stamp> stamp; // as it was when queued; unset: found in a listing, not looked at
        std::uint64_t file = 0;     // fileOf: two names of one file are never worked on at once
        bool again = false;         // not found when taken up once: looked for once more, then given up
        Clock::time_point due;
        std::uint64_t turn = 0;
    };

    // Queues the file `name` (again: what was queued of it before is
    // replaced) to be taken up once `wait` is over.
    void enqueue(FileKey key, std::string_view name, const std::optional<Stamp> &stamp, Clock::duration wait,
                 std::uint64_t file, bool again = false);

    enum class Take {
        Taken,   // taken up: no longer queued
        Later,   // stays queued, for a later look (in hand under this or another name)
        Dropped, // no longer queued, not taken up either (its folder left the trees)
    };
    // Offers the queued files whose time has come to `take`, in their order,
    // until it has taken `limit` of them; returns how many it took.
    std::size_t takeDue(std::size_t limit, const std::function<Take(const FileKey &, Pending &)> &take);

    [[nodiscard]] bool somethingDue() const { return !m_dues.empty() && m_dues.top().due <= Clock::now(); }
    // When the first queued file's time comes.
    [[nodiscard]] std::optional<Clock::time_point> nextDue() const
    {
        return m_dues.empty() ? std::nullopt : std::optional(m_dues.top().due);
    }
    [[nodiscard]] bool empty() const { return m_dues.empty(); }
    [[nodiscard]] bool queued(const FileKey &key) const { return m_pending.count(key) != 0; }
    void forget(const FileKey &key) { m_pending.erase(key); }
    // After a burst: gives the queue's room back once nothing is queued.
    void shrinkWhenEmpty();

    // Files queued to be taken up at once since this was last set to 0 (a
    // first pass looks through a few folders before it takes up their
    // files together).
    std::size_t ready = 0;

private:
    struct Due {
        Clock::time_point due;
        std::uint64_t turn;
        FileKey key;
        bool operator>(const Due &o) const { return due != o.due ? due > o.due : turn > o.turn; }
    };
    std::unordered_map<FileKey, Pending, FileKeyHash> m_pending;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> m_dues;
    std::uint64_t m_turns = 0;
};

} // namespace velmora::watch::tree
