// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/renamepairs.h"

#include <algorithm>
#include <cstddef>

namespace velmora::watch::tree {

// Keeps the first halves of renames in the order they came until an arrival claims them or their
// time runs out. Nothing happens by itself when a time passes: nextEnd tells when overdue has
// something to take out, and until that call arrive can still pair a late departure.
void RenamePairing::depart(Departure d, Clock::time_point now)
{
    d.until = now + kPairing;
    m_departures.push_back(std::move(d));
}

std::optional<Departure> RenamePairing::arrive(std::uint32_t cookie, const std::function<bool(const Departure &)> &same)
{
    auto it = std::find_if(m_departures.begin(), m_departures.end(),
                           [&](const Departure &d) { return cookie != 0 && d.cookie == cookie; });
    // A cookie that matched nothing comes here too, not only cookie 0.
    if (it == m_departures.end() && same && !m_departures.empty())
        it = std::find_if(m_departures.begin(), m_departures.end(), same);
    if (it == m_departures.end())
        return std::nullopt;
    Departure d = std::move(*it);
    m_departures.erase(it);
    return d;
}

std::vector<Departure> RenamePairing::overdue(Clock::time_point now)
{
    std::vector<Departure> over;
    for (std::size_t i = 0; i < m_departures.size();) {
        if (m_departures[i].until > now) {
            ++i;
            continue;
        }
        over.push_back(std::move(m_departures[i]));
        // The next departure moves into place i, so i stays.
        m_departures.erase(m_departures.begin() + std::ptrdiff_t(i));
    }
    return over;
}

std::optional<Clock::time_point> RenamePairing::nextEnd() const
{
    std::optional<Clock::time_point> next;
    for (const Departure &d : m_departures)
        if (!next || d.until < *next)
            next = d.until;
    return next;
}

} // namespace velmora::watch::tree
