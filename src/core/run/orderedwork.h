// SPDX-License-Identifier: GPL-3.0-or-later
// Work on many files at once, results in the order of the list.
#pragma once

#include "run/filekey.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {


// Runs work(i) for i in [0, n) on up to `jobs` threads and hands each result
// to deliver(i, result) on the calling thread, strictly in index order. Work may
// run up to `window` items (at least `jobs`) ahead of the output: work on
// item k starts only once deliver(k - window) has returned, so at most `window`
// results are held at any time. Items whose key(i) is equal never run at the
// same time: the later one waits for the earlier one to end. key and work run
// on worker threads and must be safe to run concurrently; deliver never runs
// concurrently with itself.
//
// With jobs <= 1 everything runs on the calling thread, one item after the
// other, and key is never called.
//
// With KeyCost::Cheap, key is called under the pool's lock, as the item is
// claimed (a lookup in memory: one turn of the lock fewer an item); with
// KeyCost::Costly (a system call, say) it is called with the lock free.
//
// An exception from key or work is thrown from runOrdered in place of the
// deliver for that item; an exception from deliver is passed on as it is. Either
// way no item after it is started, the ones in flight are waited for, and
// their results are dropped.
enum class KeyCost { Cheap, Costly };

template <class Result, class KeyFn, class WorkFn, class EmitFn>
void runOrdered(std::size_t n, unsigned jobs, std::size_t window, KeyFn key, WorkFn work, EmitFn deliver,
                KeyCost keyCost = KeyCost::Costly)
{
    if (jobs <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i)
            deliver(i, work(i));
        return;
    }
    using Key = decltype(key(std::size_t{}));
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, n));
    window = std::max<std::size_t>(window, jobs);

    // A worker claims a run of consecutive items in one turn of the lock,
    // works on them one after the other, and hands their results in in one
    // more turn: from the page cache a file takes a few microseconds, and a
    // lock, a wake and a switch of threads for each one cost more than the
    // file itself (with many threads on two processors, a third of a run).
    // A run is as long as takes about kRunTime by the items so far (one item
    // while they are slow: a conversion, a file on a cold disk, so that each
    // result is told of as soon as it is in and the last items spread over
    // every worker), and at most a share of the free part of the window.
    constexpr std::size_t kLongestRun = 32;
    constexpr std::chrono::nanoseconds kRunTime = std::chrono::microseconds(200);
    // Time per item, averaged over the runs so far; the first run is one item.
    std::atomic<std::int64_t> itemTime{kRunTime.count()};
    // The output takes results in bunches of a quarter of the window; one
    // that waits short of that takes what is there after a millisecond, so
    // that no line waits for long on the ones after it.
    const std::size_t bunch = std::max<std::size_t>(1, window / 4);
    constexpr auto kLinger = std::chrono::milliseconds(1);

    struct Slot {
        std::optional<Key> key;      // set once known
        bool done = false;           // result or error is in
        std::optional<Result> result;
        std::exception_ptr error;
    };
    std::vector<Slot> places(window); // item i lives in places[i % window]
    std::mutex mutex;
    // Each kind of waiter has its own condition and is woken only when what
    // it waits for may have changed.
    std::condition_variable claimable;  // a place in the window came free
    std::condition_variable keysKnown;  // a key became known or a run ended
    std::condition_variable ready;      // the output has enough to take
    int waitingForKeys = 0;
    int waitingForRoom = 0;
    bool emitterWaiting = false;
    std::size_t emitterWants = 0;       // the output waits until doneUpTo reaches this
    std::size_t nextToClaim = 0;
    std::size_t nextToEmit = 0;
    std::size_t doneUpTo = 0;           // every item before it has ended
    std::atomic<bool> stopping{false};
    // The items each worker has claimed and not yet handed in, [from, to).
    struct Claimed {
        std::size_t from = 0, to = 0;
    };
    std::vector<Claimed> claimed(jobs);

    // True when every earlier item not yet handed in, outside the caller's
    // own run (which starts at `ownFrom` and goes one after the other), has
    // its key and none has key k. Once true it stays true: earlier items
    // only end.
    const auto mayStart = [&](std::size_t i, const Key &k, std::size_t ownFrom) {
        for (const Claimed &c : claimed)
            for (std::size_t j = c.from; j < c.to && j < i && j < ownFrom; ++j) {
                const Slot &s = places[j % window];
                if (!s.key || *s.key == k)
                    return false;
            }
        return true;
    };

    const auto worker = [&](unsigned self) {
        std::vector<std::optional<Result>> results;
        std::vector<std::exception_ptr> errors;
        results.reserve(kLongestRun);
        errors.reserve(kLongestRun);
        std::unique_lock lock(mutex);
        for (;;) {
            if (!(stopping || nextToClaim >= n || nextToClaim < nextToEmit + window)) {
                ++waitingForRoom;
                if (emitterWaiting)
                    ready.notify_one(); // what is there had better go out now
                claimable.wait(lock, [&] { return stopping || nextToClaim >= n || nextToClaim < nextToEmit + window; });
                --waitingForRoom;
            }
            if (stopping || nextToClaim >= n)
                return;
            const std::size_t free = std::min(n, nextToEmit + window) - nextToClaim;
            const std::size_t from = nextToClaim;
            const auto perItem = std::max<std::int64_t>(1, itemTime.load(std::memory_order_relaxed));
            const std::size_t longest = std::clamp<std::size_t>(std::size_t(kRunTime.count() / perItem), 1, kLongestRun);
            const std::size_t to = from + std::clamp<std::size_t>(free / (2 * std::size_t{jobs}), 1, longest);
            nextToClaim = to;
            claimed[self] = {from, to};
            results.assign(to - from, std::nullopt);
            errors.assign(to - from, nullptr);
            // Items past a failed key or work are not begun.
            std::size_t end = to;
            if (keyCost == KeyCost::Cheap) {
                for (std::size_t i = from; i < to; ++i) {
                    try {
                        places[i % window].key = key(i);
                    } catch (...) {
                        errors[i - from] = std::current_exception();
                        end = i;
                        break;
                    }
                }
            } else {
                std::vector<std::optional<Key>> keys(to - from);
                lock.unlock();
                for (std::size_t i = from; i < to; ++i) {
                    try {
                        keys[i - from] = key(i);
                    } catch (...) {
                        errors[i - from] = std::current_exception();
                        end = i;
                        break;
                    }
                }
                lock.lock();
                for (std::size_t i = from; i < end; ++i)
                    places[i % window].key = std::move(keys[i - from]);
            }
            if (waitingForKeys > 0)
                keysKnown.notify_all();
            // The items that may start now; each one after them waits for
            // its turn when it comes.
            std::size_t clear = from;
            while (clear < end && mayStart(clear, *places[clear % window].key, from))
                ++clear;
            lock.unlock();
            const auto began = std::chrono::steady_clock::now();
            for (std::size_t i = from; i < end; ++i) {
                if (i == clear) {
                    lock.lock();
                    ++waitingForKeys;
                    keysKnown.wait(lock, [&] { return stopping || mayStart(i, *places[i % window].key, from); });
                    --waitingForKeys;
                    while (clear < end && mayStart(clear, *places[clear % window].key, from))
                        ++clear;
                    lock.unlock();
                }
                if (stopping)
                    break;
                try {
                    results[i - from].emplace(work(i));
                } catch (...) {
                    errors[i - from] = std::current_exception();
                    break;
                }
            }
            const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count() / std::int64_t(to - from);
            itemTime.store((3 * itemTime.load(std::memory_order_relaxed) + took) / 4, std::memory_order_relaxed);
            lock.lock();
            for (std::size_t i = from; i < to; ++i) {
                Slot &slot = places[i % window];
                slot.result = std::move(results[i - from]);
                slot.error = errors[i - from];
                slot.done = true;
            }
            claimed[self] = {};
            while (doneUpTo < nextToClaim && places[doneUpTo % window].done)
                ++doneUpTo;
            if (waitingForKeys > 0)
                keysKnown.notify_all();
            if (emitterWaiting && doneUpTo >= emitterWants)
                ready.notify_one();
        }
    };

    std::vector<std::thread> threads;
    // Stops the workers and waits for them on every way out, an exception
    // included.
    struct Joiner {
        std::vector<std::thread> &threads;
        std::mutex &mutex;
        std::condition_variable &claimable;
        std::condition_variable &keysKnown;
        std::atomic<bool> &stopping;
        ~Joiner()
        {
            {
                std::lock_guard guard(mutex);
                stopping = true;
            }
            claimable.notify_all();
            keysKnown.notify_all();
            for (std::thread &t : threads)
                t.join();
        }
    } joiner{threads, mutex, claimable, keysKnown, stopping};
    for (unsigned t = 0; t < jobs; ++t)
        threads.emplace_back(worker, t);

    // The calling thread takes every result that is ready in one turn of
    // the lock and tells of them with the lock free; their places in the
    // window come free once the last of them has been told of.
    std::vector<Result> batch;
    batch.reserve(window);
    for (std::size_t i = 0; i < n;) {
        std::exception_ptr error;
        {
            std::unique_lock lock(mutex);
            const auto wait = [&](std::size_t wanted, bool linger) {
                emitterWants = wanted;
                emitterWaiting = true;
                if (linger)
                    ready.wait_for(lock, kLinger, [&] { return doneUpTo >= wanted || waitingForRoom > 0; });
                else
                    ready.wait(lock, [&] { return doneUpTo >= wanted; });
                emitterWaiting = false;
            };
            if (doneUpTo <= i)
                wait(i + 1, false);
            // A bunch is worth a short wait while the workers have room.
            const std::size_t full = std::min(n, i + bunch);
            if (doneUpTo < full && waitingForRoom == 0)
                wait(full, true);
            for (std::size_t k = i; k < doneUpTo; ++k) {
                Slot &slot = places[k % window];
                if (slot.error) {
                    error = slot.error;
                    break;
                }
                batch.push_back(std::move(*slot.result));
            }
        }
        for (std::size_t k = 0; k < batch.size(); ++k)
            deliver(i + k, std::move(batch[k]));
        if (error)
            std::rethrow_exception(error); // the joiner stops the rest
        {
            std::lock_guard guard(mutex);
            for (std::size_t k = 0; k < batch.size(); ++k)
                places[(i + k) % window] = Slot{};
            nextToEmit = i + batch.size();
            if (waitingForRoom > 0)
                claimable.notify_all();
        }
        i += batch.size();
        batch.clear();
    }
}

} // namespace velmora
