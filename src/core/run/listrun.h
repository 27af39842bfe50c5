// SPDX-License-Identifier: GPL-3.0-or-later
// A run of the file job over a list, for a front end whose own thread must
// stay free (the window): the files are worked on several at a time on the
// ordered pool, on threads of their own, and the front end takes the
// results one by one in list order, as they are ready. Whatever is ready is
// handed over in one turn of the lock, so the front end pays for a lock and
// a wake per batch, not per file.
#pragma once

#include "run/filejob.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

class ListRun {
public:
    // Starts at once, up to `jobs` files at a time; a run that only patches
    // goes one file per processor while its files come from the page cache
    // (see runQuick). `settings.stop`, when set, is what a close or a stop
    // signal raises; files not begun by then come back not reached. Two
    // paths to one file are never worked on at once.
    //
    // The half-made outputs of killed conversions among the paths are put
    // right before any work begins and come back as leftovers, never worked
    // on (leftoversAmong); a caller that looked for them itself already
    // hands them in as `leftovers`.
    ListRun(std::vector<std::string> paths, unsigned jobs, JobSettings settings, JobMode mode,
            std::optional<std::vector<std::pair<std::size_t, std::vector<std::string>>>> leftovers = std::nullopt);
    // Raises the stop flag (when the run is not over) and waits for the work
    // in hand: a backup copy is broken off and removed.
    ~ListRun();
    ListRun(const ListRun &) = delete;
    ListRun &operator=(const ListRun &) = delete;

    // The next result in list order, waiting at most `wait` for it; nothing
    // when it is not ready yet. Once all are taken, always nothing (see
    // done()). An error from the work is thrown here.
    [[nodiscard]] std::optional<FileResult> next(std::chrono::milliseconds wait);
    [[nodiscard]] bool done() const;

    // Ends the files not begun yet as not reached; the ones in hand finish.
    void stopStarting();

private:
    void hand(FileResult &&r, std::size_t ahead);
    void runStretch(std::size_t start, std::size_t count, unsigned threads, std::size_t window, std::size_t ahead,
                    const std::function<FileResult(std::size_t)> &work);
    void runQuick(unsigned jobs, const std::function<FileResult(std::size_t)> &work);

    std::vector<std::string> m_paths;
    JobSettings m_settings;
    std::map<std::size_t, std::vector<std::string>> m_leftovers; // by place in the list: their lines
    std::atomic<bool> m_ownStop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;    // a result came, or the run ended
    std::condition_variable m_roomCv; // a result was taken, or the run is stopping
    std::deque<FileResult> m_results;  // ready, not yet handed over
    std::deque<FileResult> m_handedOver; // the front end's own: no lock
    std::size_t m_taken = 0;
    bool m_takerWaiting = false;
    bool m_producerWaiting = false;
    bool m_finished = false;
    std::exception_ptr m_error;
    std::thread m_thread;
};

} // namespace velmora
