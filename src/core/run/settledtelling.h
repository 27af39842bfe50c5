// SPDX-License-Identifier: GPL-3.0-or-later
// Results held back until the writes of their stretch are on the disk
// (WriteStretch): for a front end that collects its results itself (the
// watch) rather than through a paced run. Each result is held with the slot
// its work wrote under; when the stretch ends, its writes are waited for and
// flushed, and the results told in the order held, each with what settling
// found for its file.
#pragma once

#include "system/writeback.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace velmora {

template <class Item>
class SettledTelling {
public:
    explicit SettledTelling(WriteStretch &writes) : m_writes(writes) {}

    void hold(std::size_t slot, Item &&item) { m_held.emplace_back(slot, std::move(item)); }
    [[nodiscard]] bool empty() const { return m_held.empty(); }

    // The stretch is over: tell(item, failure) for each result held, once
    // its writes are on the disk (or failed to get there).
    template <class Tell>
    void settle(Tell tell)
    {
        if (m_held.empty())
            return;
        m_writes.settle();
        std::vector<std::pair<std::size_t, Item>> held;
        held.swap(m_held);
        for (auto &[slot, item] : held)
            tell(item, m_writes.takeFailure(slot));
    }

private:
    WriteStretch &m_writes;
    std::vector<std::pair<std::size_t, Item>> m_held;
};

} // namespace velmora
