// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "system/text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::cli {

// "m:ss", or "h:mm:ss" from an hour on.
inline std::string playingTime(std::chrono::microseconds t)
{
    const long long s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
    char text[48];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// One updating line on standard error while a long run goes on, for a
// person at a terminal only: "[i/n]", and while ffmpeg converts a recording
// how far it has got ("[3/20] converting clip.avi: 0:42 of 5:00"). Reports
// come from the worker threads; the run's own lines go out through
// whileCleared(), so that they never land on the progress line.
class Progress {
public:
    Progress() : m_enabled(::isatty(STDERR_FILENO) == 1) {}
    ~Progress()
    {
        const std::lock_guard guard(m_mutex);
        clear();
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    [[nodiscard]] bool enabled() const { return m_enabled; }

    // `total`: the files found so far; the scan may still find more.
    void step(std::size_t done, std::size_t total)
    {
        if (!m_enabled)
            return;
        const std::lock_guard guard(m_mutex);
        m_done = done;
        m_total = total;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_start < std::chrono::milliseconds(500) || now - m_last < std::chrono::milliseconds(100))
            return;
        draw(now);
    }

    // From ffmpeg's progress reports, on any thread. The line follows the
    // conversion that began first of those under way.
    void converting(const std::string &path, std::chrono::microseconds done, std::chrono::microseconds length)
    {
        if (!m_enabled)
            return;
        const std::lock_guard guard(m_mutex);
        auto [entry, added] = m_conversions.try_emplace(path);
        if (added)
            entry->second.order = m_nextOrder++;
        entry->second.done = done;
        entry->second.length = length;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::milliseconds(100))
            return;
        draw(now);
    }

    // The conversion of `path` is over (the line shows it no more once it
    // is next drawn).
    void converted(const std::string &path)
    {
        if (!m_enabled)
            return;
        const std::lock_guard guard(m_mutex);
        m_conversions.erase(path);
    }

    // Runs `print` (which writes the run's own lines) with the progress
    // line cleared; it comes back with the next report.
    template <typename Print> auto whileCleared(Print &&print)
    {
        const std::lock_guard guard(m_mutex);
        clear();
        return print();
    }

private:
    struct Conversion {
        std::uint64_t order = 0;
        std::chrono::microseconds done{0};
        std::chrono::microseconds length{0};
    };

    void clear()
    {
        if (!m_shown)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_shown = false;
    }

    void draw(std::chrono::steady_clock::time_point now)
    {
        std::string text;
        if (m_total > 0)
            text = "[" + std::to_string(m_done) + "/" + std::to_string(m_total) + "]";
        const Conversion *first = nullptr;
        const std::string *path = nullptr;
        for (const auto &[p, c] : m_conversions)
            if (!first || c.order < first->order) {
                first = &c;
                path = &p;
            }
        if (first) {
            const std::string shown = printablePath(*path);
            const std::size_t slash = shown.rfind('/');
            if (!text.empty())
                text += ' ';
            text += "converting " + (slash == std::string::npos ? shown : shown.substr(slash + 1)) + ": "
                + playingTime(first->done);
            if (first->length.count() > 0)
                text += " of " + playingTime(first->length);
        }
        if (text.empty())
            return;
        fitToTerminal(text);
        m_last = now;
        m_shown = true;
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        std::fflush(stderr);
    }

    // A line longer than the terminal is wide would wrap, and "\r" would
    // no longer bring the cursor back to its start.
    static void fitToTerminal(std::string &text)
    {
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2)
            return;
        std::size_t columns = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
                continue; // within a character
            if (++columns == size.ws_col) {
                text.resize(i);
                return;
            }
        }
    }

    const bool m_enabled;
    std::mutex m_mutex;
    bool m_shown = false;
    std::size_t m_done = 0;
    std::size_t m_total = 0;
    std::map<std::string, Conversion> m_conversions;
    std::uint64_t m_nextOrder = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

} // namespace velmora::cli
