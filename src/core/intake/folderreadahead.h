// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// Lists the folders below `roots` on several threads while a folder scan
// walks them one after the other, so that on a cold disk or a network share
// the scan finds most listings already in the cache instead of waiting for
// each in turn. It only reads listings: it changes nothing, reports nothing,
// and goes into real folders only (no symbolic links, no hidden folders), so
// it ends on any tree. The scan's result does not depend on it. Stops, and
// waits for its threads, when destroyed.
class FolderReadAhead {
public:
    // Below this many open files allowed (plus one per thread), nothing is
    // read ahead: the descriptors are left to the scan.
    static constexpr unsigned kDescriptorsToSpare = 256;

    // WhenAsked: the threads wait for engage() before they list anything.
    enum class Start { Now, WhenAsked };
    FolderReadAhead(const std::vector<std::string> &roots, unsigned threads, Start start = Start::Now);
    ~FolderReadAhead();
    FolderReadAhead(const FolderReadAhead &) = delete;
    FolderReadAhead &operator=(const FolderReadAhead &) = delete;

    // Lets threads that were made to wait start listing.
    void engage();

    // Folders listed so far (for tests).
    [[nodiscard]] std::size_t foldersListed();
    // Waits until every folder below the roots has been listed (for tests).
    void waitUntilDone();
    // Waits until no thread can go on: each waits to be engaged or for a
    // folder to list, or has ended (for tests).
    void waitUntilIdle();

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_queue;
    unsigned m_busy = 0;
    unsigned m_idle = 0; // threads that wait and cannot go on, or have ended
    std::size_t m_listed = 0;
    bool m_stopping = false;
    bool m_engaged = true;
    std::vector<std::thread> m_threads;
};

} // namespace velmora
