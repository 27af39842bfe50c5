// SPDX-License-Identifier: GPL-3.0-or-later
// The pairing of a rename's two halves. A source that pairs them gives both
// the same cookie; from one that cannot, an arrival is paired by what
// arrived (the same folder, a handled file of the same content), which the
// caller judges. A departure whose arrival does not come soon left the
// watched trees.
#pragma once

#include "watch/treebasics.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velmora::watch::tree {

// The first half of a rename, waiting for its second.
struct Departure {
    std::uint32_t cookie = 0;
    Clock::time_point until;
    FolderId folder = kNoFolder;   // a folder of the trees that left its parent
    std::optional<Record> record;  // a handled file that left its folder
    bool wasPending = false;       // a file still settling
};

class RenamePairing {
public:
    // The two halves of a rename come one right after the other; a departure
    // whose arrival has not come within this time left the watched trees.
    static constexpr auto kPairing = std::chrono::milliseconds(50);

    // A departure (its `until` set here) waits for its arrival.
    void depart(Departure d, Clock::time_point now = Clock::now());
    // The departure an arrival pairs with: the one with its cookie (0: none),
    // else, where `same` is given (a source that cannot pair the halves),
    // the first that `same` takes for what arrived. It waits no more.
    [[nodiscard]] std::optional<Departure> arrive(std::uint32_t cookie,
                                                  const std::function<bool(const Departure &)> &same = {});
    // The departures whose time is over at `now`, in the order they came;
    // they wait no more.
    [[nodiscard]] std::vector<Departure> overdue(Clock::time_point now);
    // Forgets every departure (events were lost: the trees are looked at
    // whole again).
    void clear() { m_departures.clear(); }
    [[nodiscard]] bool empty() const { return m_departures.empty(); }
    // When the next departure's time is over.
    [[nodiscard]] std::optional<Clock::time_point> nextEnd() const;

private:
    std::vector<Departure> m_departures;
};

} // namespace velmora::watch::tree
