// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/stopsignals.h"

#include "system/pipes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace velmora {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The caller's flag, reached through a global because a signal handler gets no object; null while
// no handler is installed.
std::atomic<std::atomic<bool> *> g_stop{nullptr};
volatile sig_atomic_t g_caught = 0;
volatile sig_atomic_t g_count = 0;
// Written once by the first signal; made once and kept for the process.
int g_wake[2] = {-1, -1};
// Earlier actions, at the same index as their signal in kSignals.
struct sigaction g_earlier[std::size(kSignals)];

static_assert(std::atomic<std::atomic<bool> *>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only use lock-free atomics");

extern "C" void onStopSignal(int signal)
{
    // write() may change errno, and the code interrupted here may be about to read it.
    const int saved = errno;
    if (g_caught == 0) {
        g_caught = signal;
        const char c = 's';
        if (g_wake[1] >= 0)
            (void)!::write(g_wake[1], &c, 1);
    }
    // The cap keeps the counter from overflowing, however many signals come.
    if (g_count < 1000)
        g_count = g_count + 1;
    if (std::atomic<bool> *stop = g_stop.load())
        stop->store(true);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(std::atomic<bool> &stop)
{
    g_caught = 0;
    g_count = 0;
    if (g_wake[0] < 0 && !makePipe(g_wake, true))
        g_wake[0] = g_wake[1] = -1;
    // Drain what an earlier object's signal left.
    char drain[16];
    while (g_wake[0] >= 0 && ::read(g_wake[0], drain, sizeof drain) > 0) {
    }
    g_stop.store(&stop);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int s : kSignals)
        sigaddset(&action.sa_mask, s);
    // Interrupted system calls go on: the flag is looked at between steps,
    // and no caller has to be ready for EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &action, &g_earlier[i]);
    m_installed = true;
}

StopSignals::~StopSignals() { restore(); }

void StopSignals::restore()
{
    // Lets passOn() and then the destructor both call this; the second call must not put the
    // earlier actions back again over newer ones.
    if (!m_installed)
        return;
    m_installed = false;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &g_earlier[i], nullptr);
    // Cleared only after the actions are back, so that the handler has the flag for as long as it
    // is installed.
    g_stop.store(nullptr);
}

int StopSignals::caught() const { return g_caught; }

int StopSignals::count() const { return g_count; }

int StopSignals::wakeFd() const { return g_wake[0]; }

bool StopSignals::passOn()
{
    // The earlier actions first: a signal after them is theirs, one before
    // them is caught and sent on, and none falls between the two.
    restore();
    const int signal = g_caught;
    if (signal != 0)
        ::raise(signal);
    return signal != 0;
}

const char *stopSignalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    }
    // One buffer per thread: the text for an unlisted signal lasts until the same thread asks for
    // another.
    static thread_local char text[32];
    std::snprintf(text, sizeof text, "signal %d", signal);
    return text;
}

} // namespace velmora
