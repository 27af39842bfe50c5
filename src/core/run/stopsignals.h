// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>

namespace velmora {

// While an object of this class lives, SIGINT, SIGTERM and SIGHUP (Ctrl-C, a
// plain kill, a closed terminal or SSH session, the end of a desktop
// session) do not end the process at once: the first of them is remembered
// and raises `stop`, which long work such as a backup copy looks at between
// steps, so it can remove what it has half made. The handler does nothing
// else (it is async-signal-safe) but for waking a poll() through wakeFd().
// The window's runs, velmora-cli and its watch all stop this one way. Only
// one object may live at a time.
class StopSignals {
public:
    explicit StopSignals(std::atomic<bool> &stop);
    ~StopSignals(); // puts the earlier actions back
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The signal that asked to stop, or 0.
    [[nodiscard]] int caught() const;

    // How many stop signals came: a second one asks not to wait any longer
    // (for ffmpeg to end, say).
    [[nodiscard]] int count() const;

    // A descriptor that becomes readable once a stop signal came, for a
    // loop that sleeps in poll(); it stays readable.
    [[nodiscard]] int wakeFd() const;

    // For when the work is over (before a closing box, say): puts the
    // earlier actions back, so that a signal from here on takes its course
    // at once, and sends a signal that came before again, so the process
    // ends the way the sender asked (or an earlier handler sees it). True
    // when one came.
    bool passOn();

private:
    void restore();

    bool m_installed = false;
};

// "SIGINT", "SIGTERM", "SIGHUP"; "signal N" for others.
[[nodiscard]] const char *stopSignalName(int signal);

} // namespace velmora
