// SPDX-License-Identifier: GPL-3.0-or-later
// How many threads a run of quick jobs (patches only) should use, found out
// as it goes. Patches touch a few bytes: from the page cache they wait for
// nothing, and threads beyond the processors only take turns (each turn costs
// more than a file); from a disk or a network share they wait, and many at
// once overlap the waits. Every so often a few files are worked on one after
// the other and timed, and what they waited decides the files up to the next
// look. While the answer stays the same the stretches between looks grow.
#pragma once

#include "system/processors.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace velmora {

class StoragePace {
public:
    // Files timed one after the other at each look.
    static constexpr std::size_t kLook = 8;
    // A look whose middle file waited longer than this waited for its
    // storage. A patch from the page cache waits for nothing; one from a
    // disk that is quick (a virtual disk backed by the host's memory) waited
    // some 50 us here, one from a real disk or a network share far longer.
    static constexpr std::chrono::nanoseconds kWaitsLongerThan = std::chrono::microseconds(20);

    // `jobs`: threads for files that wait for their storage; `quickThreads`:
    // for files that do not (one per processor). Stretches start at
    // `firstSpan` files and double up to `longestSpan`.
    StoragePace(unsigned jobs, unsigned quickThreads, std::size_t firstSpan, std::size_t longestSpan)
        : m_jobs(jobs), m_quick(std::clamp(quickThreads, 1u, std::max(1u, jobs))), m_first(firstSpan),
          m_longest(longestSpan), m_span(firstSpan)
    {
        m_waited.reserve(kLook);
    }

    // Runs one file of a look on the calling thread and notes how long it
    // waited (its time less the processor time it used).
    template <class Work>
    auto timed(Work &&work)
    {
        const auto began = std::chrono::steady_clock::now();
        const auto cpuBefore = threadCpuTime();
        auto result = std::forward<Work>(work)();
        waited((std::chrono::steady_clock::now() - began) - (threadCpuTime() - cpuBefore));
        return result;
    }

    // Notes that one file of a look waited `time` for its storage.
    void waited(std::chrono::nanoseconds time) { m_waited.push_back(time); }

    struct Stretch {
        unsigned threads;
        std::size_t span; // files up to the next look
    };
    // After a look (at least one file timed): how to work on the files up to
    // the next one.
    Stretch next()
    {
        const auto middle = m_waited.begin() + std::ptrdiff_t(m_waited.size() / 2);
        std::nth_element(m_waited.begin(), middle, m_waited.end());
        const unsigned threads = *middle > kWaitsLongerThan ? m_jobs : m_quick;
        m_waited.clear();
        m_span = threads == m_before ? std::min(2 * m_span, m_longest) : m_first;
        m_before = threads;
        return {threads, m_span};
    }

private:
    unsigned m_jobs;
    unsigned m_quick;
    std::size_t m_first;
    std::size_t m_longest;
    std::size_t m_span;
    unsigned m_before = 0;
    std::vector<std::chrono::nanoseconds> m_waited;
};

} // namespace velmora
