// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli's files as its scan finds them, and the work on them in list
// order on the core's ordered pool while the scan goes on.
#pragma once

#include "intake/folderreadahead.h"
#include "intake/folderscan.h"
#include "recovery/leftovers.h"
#include "run/filekey.h"
#include "run/orderedwork.h"
#include "run/storagepace.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::cli {

// "velmora-cli: cannot read folder X: ..." on standard error.
void reportUnreadable(const std::string &path, int error, const char *what);

// Whether this run only plans: what interrupted runs left is then only said.
extern bool g_planOnly;

// Gathers files exactly as a drop on the window does, except that a path that
// cannot be read, and a folder (or subfolder) that cannot be read whole, are
// reported on standard error and make the run fail. What interrupted runs
// left is put right on the way. True when everything could be read.
bool gather(const std::vector<std::string> &paths,
            const std::function<void(std::string &&, std::optional<ListedIdentity>)> &onFile,
            const std::function<void(const std::string &)> &onFolder = {});

// The files of a run as the scan finds them. The scan goes on on a thread of
// its own while the files found so far are worked on: on a cold disk or a
// share, listing the folders takes a good part of a run.
class FileFeed {
public:
    // `readAheadThreads` > 1 lists the folders below ahead of the scan (with
    // `start` saying when).
    FileFeed(const std::vector<std::string> &paths, unsigned readAheadThreads, FolderReadAhead::Start start)
    {
        m_scan = std::thread([this, paths, readAheadThreads, start] {
            // The scan goes one folder after the other; the folders below are
            // listed ahead of it on other threads, by default only once a
            // folder is slow to list (a cold disk, a network share): from the
            // page cache the scan is quicker on its own.
            FolderReadAhead readAhead(paths, readAheadThreads > 1 ? readAheadThreads : 0, start);
            auto last = std::chrono::steady_clock::now();
            long lastWaits = waitsSoFar();
            const bool complete = gather(
                paths,
                [this](std::string &&file, std::optional<ListedIdentity> identity) {
                    std::lock_guard guard(m_mutex);
                    m_found.push_back(std::move(file));
                    m_foundIdentities.push_back(identity);
                    if (m_wanted && foundSoFar() >= m_wanted)
                        m_more.notify_one();
                },
                [&](const std::string &) {
                    // Slow, and the scan waited (it did not only lose the
                    // processor to the workers or to other programs, as it
                    // does from the page cache).
                    const auto now = std::chrono::steady_clock::now();
                    const long waits = waitsSoFar();
                    if (now - last > std::chrono::milliseconds(1) && waits > lastWaits)
                        readAhead.engage();
                    last = now;
                    lastWaits = waits;
                });
            std::lock_guard guard(m_mutex);
            m_failed = !complete;
            m_ended = true;
            m_more.notify_one();
        });
    }
    ~FileFeed() { m_scan.join(); }
    FileFeed(const FileFeed &) = delete;
    FileFeed &operator=(const FileFeed &) = delete;

    // Waits until `count` files have been found or the scan has ended, and
    // returns how many have been found. `files` and `identities` change only
    // here, on the run's own thread.
    std::size_t take(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        if (foundSoFar() < count && !m_ended) {
            m_wanted = count;
            m_more.wait(lock, [&] { return m_ended || foundSoFar() >= count; });
            m_wanted = 0;
        }
        std::move(m_found.begin(), m_found.end(), std::back_inserter(m_files));
        m_identities.insert(m_identities.end(), m_foundIdentities.begin(), m_foundIdentities.end());
        m_found.clear();
        m_foundIdentities.clear();
        return m_files.size();
    }
    std::size_t takeAll() { return take(SIZE_MAX); }

    [[nodiscard]] const std::vector<std::string> &files() const { return m_files; }

    // Once take() has returned all there is: whether some path or folder
    // could not be read.
    [[nodiscard]] bool failed()
    {
        std::lock_guard guard(m_mutex);
        return m_failed;
    }

    // Files that are one file (two paths to it) are never worked on at once.
    // Where every file in [from, to) came out of a folder listing as a plain
    // file, the listings tell them apart; otherwise (a file named on its own,
    // a symbolic link) each path is looked up, so that only like is compared
    // with like.
    struct Keys {
        std::function<FileKey(std::size_t)> of;
        KeyCost cost;
    };
    [[nodiscard]] Keys keys(std::size_t from, std::size_t to) const
    {
        const bool listed = std::all_of(m_identities.begin() + std::ptrdiff_t(from),
                                        m_identities.begin() + std::ptrdiff_t(to),
                                        [](const std::optional<ListedIdentity> &id) { return id.has_value(); });
        if (listed)
            return {[this](std::size_t i) { return FileKey{m_identities[i]->device, m_identities[i]->inode, {}}; },
                    KeyCost::Cheap};
        return {[this](std::size_t i) { return fileKey(m_files[i]); }, KeyCost::Costly};
    }

private:
    // How many times this thread has waited (for the disk, a lock...) so far.
    static long waitsSoFar()
    {
        rusage usage {};
        return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
    }

    // Files taken and files found since; with the lock held.
    [[nodiscard]] std::size_t foundSoFar() const { return m_files.size() + m_found.size(); }

    std::vector<std::string> m_files;
    std::vector<std::optional<ListedIdentity>> m_identities; // one per file

    std::mutex m_mutex;
    std::condition_variable m_more;
    std::vector<std::string> m_found; // by the scan, not yet taken
    std::vector<std::optional<ListedIdentity>> m_foundIdentities;
    std::size_t m_wanted = 0;
    bool m_ended = false;
    bool m_failed = false;
    std::thread m_scan;
};

// How far the work may run ahead of the output: a few files per worker at
// least, so that one file that waits long for the disk holds up only its own
// line, not every worker (measured with a cold cache: a window of 4 x jobs ran
// 1.5 times as fast as a window of jobs), and from the page cache enough
// that the workers take their files in runs and the output takes the lines in
// bunches instead of waking each other for every file.
inline std::size_t window(unsigned jobs) { return std::max<std::size_t>(std::size_t{4} * jobs, 1024); }

// Works on the files in list order, told of in list order, on up to `jobs`
// threads, taking them from the scan as it finds them. With `adaptive` (no
// --jobs given) the number follows the storage: every so often a few files
// are worked on one after the other and timed; when they did not wait (the
// page cache), the files up to the next look go on `quickThreads` threads
// (one per processor: more threads than processors only take turns, and
// each turn costs more than a file); when they waited for the disk or a
// network share, they go on `jobs` threads, so that the waits overlap.
template <class Result, class Work, class Emit>
void forEachFile(FileFeed &feed, unsigned jobs, bool adaptive, unsigned quickThreads, Work work, Emit emit)
{
    // Files [start, start + count) on `threads` threads. Work on a stretch
    // ends before the next begins, so two paths to one file in different
    // stretches never meet.
    const auto stretch = [&](std::size_t start, std::size_t count, unsigned threads) {
        const FileFeed::Keys keys = feed.keys(start, start + count);
        runOrdered<Result>(
            count, threads, window(threads), [&](std::size_t i) { return keys.of(start + i); },
            [&](std::size_t i) { return work(start + i); },
            [&](std::size_t i, Result &&r) { emit(start + i, std::move(r)); }, keys.cost);
    };
    // Works on [start, end) as the scan delivers it, at least `fewest` files
    // at a time while it is still going; returns where the files ran out.
    const auto upTo = [&](std::size_t start, std::size_t end, unsigned threads, std::size_t fewest) {
        while (start < end) {
            const std::size_t found = feed.take(std::min(end, start + fewest));
            const std::size_t count = std::min(end, found) - start;
            if (count == 0)
                break;
            stretch(start, count, threads);
            start += count;
        }
        return start;
    };
    if (!adaptive || jobs <= 1) {
        upTo(0, SIZE_MAX, jobs, 16 * std::size_t{jobs});
        return;
    }
    // Each look costs its files' overlap and drains the threads, so the
    // files between two looks grow while the storage stays as it was.
    constexpr std::size_t kFirstSpan = 512;
    constexpr std::size_t kLongestSpan = 8192;
    StoragePace pace(jobs, quickThreads, kFirstSpan, kLongestSpan);
    std::size_t start = 0;
    for (;;) {
        const std::size_t looked = std::min(StoragePace::kLook, feed.take(start + StoragePace::kLook) - start);
        if (looked == 0)
            return;
        for (std::size_t i = start; i < start + looked; ++i)
            emit(i, pace.timed([&] { return work(i); }));
        start += looked;
        const auto [threads, span] = pace.next();
        const std::size_t end = start + span;
        // Files that wait for storage are begun while the scan (which waits
        // too) goes on; files from the page cache, which the scan finds
        // several times as fast as they are worked on, a span at a time:
        // every stretch starts and ends its threads, and a scan that fell
        // behind for a moment (the processors lent to other programs) would
        // otherwise cut a span into many.
        start = upTo(start, end, threads, threads == jobs ? 16 * std::size_t{threads} : span);
        if (start < end)
            return;
    }
}

} // namespace velmora::cli
