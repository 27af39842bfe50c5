// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace velmora::cli {

// "[i/n]" on standard error while a long run goes on, for a person at a
// terminal only.
class Progress {
public:
    Progress() : m_enabled(::isatty(STDERR_FILENO) == 1) {}
    ~Progress()
    {
        if (m_shown)
            std::fprintf(stderr, "\r\033[K");
    }
    // `total`: the files found so far; the scan may still find more.
    void step(std::size_t done, std::size_t total)
    {
        if (!m_enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_start < std::chrono::milliseconds(500) || now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        m_shown = true;
        std::fprintf(stderr, "\r[%zu/%zu]", done, total);
        std::fflush(stderr);
    }

private:
    bool m_enabled;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

} // namespace velmora::cli
