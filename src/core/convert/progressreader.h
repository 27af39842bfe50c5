// SPDX-License-Identifier: GPL-3.0-or-later
// ffmpeg's progress reports ("-progress pipe:N"), read on a thread of their
// own while ffmpeg runs: the conversion and the playable copy both show them.
#pragma once

#include "system/uniquefd.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace velmora {

// Reads ffmpeg's progress reports ("key=value" lines, a block ending in
// "progress=continue" or "progress=end") on a thread of its own, and tells
// each new "out_time_us" to the callback. Ends with the pipe, or with the
// object: a child that left its end open elsewhere holds nothing up.
class ProgressReader {
public:
    ProgressReader(UniqueFd pipe, std::chrono::microseconds length,
                   const std::function<void(std::chrono::microseconds, std::chrono::microseconds)> &tell)
        : m_pipe(std::move(pipe)), m_length(length), m_tell(tell), m_thread([this] { run(); })
    {
    }
    ProgressReader(const ProgressReader &) = delete;
    ProgressReader &operator=(const ProgressReader &) = delete;
    ~ProgressReader()
    {
        m_over = true;
        m_thread.join();
    }

private:
    void run()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd p{m_pipe.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0) {
                if (m_over)
                    return;
                continue;
            }
            const ssize_t got = ::read(m_pipe.get(), buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                return;
            pending.append(buffer, std::size_t(got));
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                line(std::string_view(pending).substr(start, end - start));
            pending.erase(0, start);
            if (pending.size() > 4096) // no line is that long: not ffmpeg's reports
                pending.clear();
        }
    }

    void line(std::string_view text)
    {
        constexpr std::string_view key = "out_time_us=";
        if (!text.starts_with(key))
            return;
        text.remove_prefix(key.size());
        // "N/A" before the first packet, and negative for streams that start
        // before zero: only times that move on are told.
        long long us = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), us);
        if (error != std::errc() || us <= m_last)
            return;
        m_last = us;
        m_tell(std::chrono::microseconds(us), m_length);
    }

    UniqueFd m_pipe;
    const std::chrono::microseconds m_length;
    const std::function<void(std::chrono::microseconds, std::chrono::microseconds)> &m_tell;
    std::atomic<bool> m_over{false};
    long long m_last = -1;
    std::thread m_thread; // last: starts once the rest is in place
};

} // namespace velmora
