// SPDX-License-Identifier: GPL-3.0-or-later
// Work on a run's files in list order, told of in list order, on the core's
// ordered pool, at the pace the storage allows: every so often a few files
// are worked on one after the other and timed (StoragePace); when they did
// not wait (the page cache), the files up to the next look go one per
// processor (more threads than processors only take turns, and each turn
// costs more than a file); when they waited for a disk or a network share,
// on `jobs` threads, so that the waits overlap. Every run of the programs,
// the window's and velmora-cli's, goes through this one loop.
#pragma once

#include "run/filefeed.h"
#include "run/orderedwork.h"
#include "run/storagepace.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

struct Pace {
    unsigned jobs = 1;         // threads for files that wait for storage (or always, when not adaptive)
    bool adaptive = false;     // follow the storage (only for quick jobs: patches)
    unsigned quickThreads = 1; // threads for files from the page cache
    // Files between two looks, doubling while the answer stays the same.
    std::size_t firstSpan = 512;
    std::size_t longestSpan = 8192;
    // How far the work may run ahead of the output, for `threads` threads
    // and a stretch of `count` files.
    std::function<std::size_t(unsigned threads, std::size_t count)> window = [](unsigned threads, std::size_t) {
        return std::max<std::size_t>(std::size_t{4} * threads, 1024);
    };
    // Told the window of each stretch before it starts (a front end that
    // holds results back by as much).
    std::function<void(std::size_t)> onWindow;
    // Set: the results of each stretch (a look's few files included) are
    // held until its work is over, then this is called, then they are told
    // (a run whose patches are made durable a stretch at a time).
    std::function<void()> settle;
};

// Works on feed's files, taking them as the scan finds them, and hands each
// result to deliver(i, result) on the calling thread in list order.
template <class Result, class Work, class Emit>
void runPaced(FileFeed &feed, const Pace &pace, Work work, Emit deliver)
{
    // Files [start, start + count) on `threads` threads of one pool whose
    // threads serve every stretch (a stretch starts none). Work on a stretch
    // ends before the next begins, so two paths to one file in different
    // stretches never meet.
    std::optional<OrderedPool<Result, FileKey>> pool;
    std::vector<std::optional<FileKey>> looked; // a stretch's keys, looked up before it starts
    // A stretch's results held until it is settled, then told in order.
    std::vector<Result> held;
    const auto settled = [&](std::size_t start) {
        if (!pace.settle)
            return;
        pace.settle();
        for (std::size_t i = 0; i < held.size(); ++i)
            deliver(start + i, std::move(held[i]));
        held.clear();
    };
    const auto stretch = [&](std::size_t start, std::size_t count, unsigned threads) {
        const FileFeed::Keys keys = feed.keys(start, start + count);
        const std::size_t window = pace.window(threads, count);
        if (pace.onWindow)
            pace.onWindow(window);
        const auto tell = [&](std::size_t i, Result &&r) {
            if (pace.settle)
                held.push_back(std::move(r));
            else
                deliver(start + i, std::move(r));
        };
        if (threads <= 1 || count <= 1) {
            for (std::size_t i = 0; i < count; ++i)
                tell(i, work(start + i));
            settled(start);
            return;
        }
        if (!pool)
            pool.emplace(std::max(pace.jobs, pace.quickThreads));
        const unsigned used = unsigned(std::min<std::size_t>(threads, count));
        if (keys.cost == KeyCost::Cheap) {
            pool->run(
                count, used, window, [&](std::size_t i) { return keys.of(start + i); },
                [&](std::size_t i) { return work(start + i); }, tell, KeyCost::Cheap);
        } else {
            // Keys that take a lookup (a list without the folders' listings:
            // the window's, or files named on their own) are looked up for
            // the whole stretch first, on the stretch's threads at once. Were
            // each worker to look up its own as it claims them, no item could
            // start before every earlier claimed one's key is known, and the
            // workers would spend the stretch waking each other.
            looked.assign(count, std::nullopt);
            pool->each(count, used, [&](std::size_t i) {
                try {
                    looked[i] = keys.of(start + i);
                } catch (...) {
                    // Looked up again as the item is claimed, where its
                    // exception is that item's result.
                }
            });
            pool->run(
                count, used, window,
                [&](std::size_t i) { return looked[i] ? *looked[i] : keys.of(start + i); },
                [&](std::size_t i) { return work(start + i); }, tell, KeyCost::Cheap);
        }
        settled(start);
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
    if (!pace.adaptive || pace.jobs <= 1) {
        upTo(0, SIZE_MAX, pace.jobs, 16 * std::size_t{pace.jobs});
        return;
    }
    // Each look costs its files' overlap and drains the threads, so the
    // files between two looks grow while the storage stays as it was.
    StoragePace storage(pace.jobs, pace.quickThreads, pace.firstSpan, pace.longestSpan);
    std::size_t start = 0;
    for (;;) {
        const std::size_t looked = std::min(StoragePace::kLook, feed.take(start + StoragePace::kLook) - start);
        if (looked == 0)
            return;
        if (pace.onWindow)
            pace.onWindow(StoragePace::kLook);
        for (std::size_t i = start; i < start + looked; ++i) {
            Result r = storage.timed([&] { return work(i); });
            if (pace.settle)
                held.push_back(std::move(r));
            else
                deliver(i, std::move(r));
        }
        settled(start);
        start += looked;
        const auto [threads, span] = storage.next();
        const std::size_t end = start + span;
        // Files that wait for storage are begun while the scan (which waits
        // too) goes on; files from the page cache, which the scan finds
        // several times as fast as they are worked on, a span at a time:
        // every stretch drains the pool, and a scan that fell behind for a
        // moment (the processors lent to other programs) would otherwise cut
        // a span into many.
        start = upTo(start, end, threads, threads == pace.jobs ? 16 * std::size_t{threads} : span);
        if (start < end)
            return;
    }
}

} // namespace velmora
