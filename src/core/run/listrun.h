// SPDX-License-Identifier: GPL-3.0-or-later
// A run over a list for a front end whose own thread must stay free (the
// window): the run's Session works on the files on a thread of its own, and
// the front end takes the results one by one in list order, as they are
// ready. Whatever is ready is handed over in one turn of the lock, so the
// front end pays for a lock and a wake per batch, not per file.
#pragma once

#include "run/filejob.h"
#include "run/session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

class ListRun {
public:
    // Starts at once, up to `jobs` files at a time; a run that only patches
    // goes one file per processor while its files come from the page cache.
    // `settings.stop`, when set, is what a close or a stop signal raises;
    // files not begun by then come back not reached. Two paths to one file
    // are never worked on at once.
    //
    // What interrupted runs left is put right as every run puts it right
    // (FileFeed's list form): the half-made outputs of killed conversions
    // among the paths come back as leftovers, never worked on; what was put
    // right in the folders of the list is said in `recovered` of the first
    // result after it.
    ListRun(std::vector<std::string> paths, unsigned jobs, JobSettings settings, JobMode mode);
    // Raises the stop flag (when the run is not over) and waits for the work
    // in hand: a backup copy is broken off and removed.
    ~ListRun();
    ListRun(const ListRun &) = delete;
    ListRun &operator=(const ListRun &) = delete;

    // The next result in list order, waiting at most `wait` for it; nothing
    // when it is not ready yet. Once all are taken, always nothing (see
    // done()). An error from the run itself is thrown here.
    [[nodiscard]] std::optional<FileResult> next(std::chrono::milliseconds wait);
    [[nodiscard]] bool done() const;

    // Ends the files not begun yet as not reached; the ones in hand finish.
    void stopStarting();

    // How the run ended (its halt, the files not begun), once done().
    [[nodiscard]] const SessionEnd &end() const { return m_end; }

private:
    class Handover;
    void hand(FileResult &&r);

    std::size_t m_count;
    std::atomic<bool> m_ownStop{false};
    std::atomic<std::size_t> m_ahead{8};
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;  // a result came, or the run ended
    std::condition_variable m_roomCv; // a result was taken, or the run is stopping
    std::deque<FileResult> m_results;   // ready, not yet handed over
    std::deque<FileResult> m_handedOver; // the front end's own: no lock
    std::size_t m_taken = 0;
    bool m_takerWaiting = false;
    bool m_producerWaiting = false;
    bool m_finished = false;
    SessionEnd m_end;
    std::exception_ptr m_error;
    std::thread m_thread;
};

} // namespace velmora
