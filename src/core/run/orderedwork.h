// SPDX-License-Identifier: GPL-3.0-or-later
// Work on many files at once, results in the order of the list.
#pragma once

#include "run/filekey.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {


// Runs work(i) for i in [0, n) on up to `jobs` threads and hands each result
// to emit(i, result) on the calling thread, strictly in index order. Work may
// run up to `window` items (at least `jobs`) ahead of the output: work on
// item k starts only once emit(k - window) has returned, so at most `window`
// results are held at any time. Items whose key(i) is equal never run at the
// same time: the later one waits for the earlier one to end. key and work run
// on worker threads and must be safe to run concurrently; emit never runs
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
// emit for that item; an exception from emit is passed on as it is. Either
// way no item after it is started, the ones in flight are waited for, and
// their results are dropped.
enum class KeyCost { Cheap, Costly };

template <class Result, class KeyFn, class WorkFn, class EmitFn>
void runOrdered(std::size_t n, unsigned jobs, std::size_t window, KeyFn key, WorkFn work, EmitFn emit,
                KeyCost keyCost = KeyCost::Costly)
{
    if (jobs <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i)
            emit(i, work(i));
        return;
    }
    using Key = decltype(key(std::size_t{}));
    jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, n));
    window = std::max<std::size_t>(window, jobs);

    struct Slot {
        std::optional<Key> key;      // set once known
        bool done = false;           // result or error is in
        std::optional<Result> result;
        std::exception_ptr error;
    };
    std::vector<Slot> slots(window); // item i lives in slots[i % window]
    std::mutex mutex;
    // Each kind of waiter has its own condition and is woken only when what
    // it waits for may have changed: with many threads on few cores, waking
    // all of them on every step costs more than the file work itself.
    std::condition_variable claimable;  // a place in the window came free
    std::condition_variable keysKnown;  // a key became known or an item ended
    std::condition_variable ready;      // the item next in line has ended
    int waitingForKeys = 0;
    bool emitterWaiting = false;
    std::size_t nextToClaim = 0;
    unsigned inFlight = 0;
    std::size_t nextToEmit = 0;
    bool stopping = false;

    // True when every earlier item still in the window has its key and none
    // with the same key is unfinished.
    const auto mayStart = [&](std::size_t i, const Key &k) {
        for (std::size_t j = nextToEmit; j < i; ++j) {
            const Slot &s = slots[j % window];
            if (!s.key || (!s.done && *s.key == k))
                return false;
        }
        return true;
    };

    const auto worker = [&] {
        std::unique_lock lock(mutex);
        std::optional<std::size_t> finished; // the item this thread just ended
        std::optional<Result> result;
        std::exception_ptr error;
        for (;;) {
            // Ending one item and claiming the next take one turn of the lock.
            if (finished) {
                Slot &ended = slots[*finished % window];
                ended.result = std::move(result);
                ended.error = error;
                ended.done = true;
                result.reset();
                error = nullptr;
                --inFlight;
                if (waitingForKeys > 0)
                    keysKnown.notify_all();
                if (emitterWaiting && *finished == nextToEmit)
                    ready.notify_one();
                finished.reset();
            }
            claimable.wait(lock, [&] { return stopping || nextToClaim >= n || (nextToClaim < nextToEmit + window && inFlight < jobs); });
            if (stopping || nextToClaim >= n)
                return;
            const std::size_t i = nextToClaim++;
            ++inFlight;
            Slot &slot = slots[i % window];
            const bool keyWithLockFree = keyCost == KeyCost::Costly;
            if (keyWithLockFree)
                lock.unlock();
            try {
                Key k = key(i);
                if (keyWithLockFree)
                    lock.lock();
                slot.key = std::move(k);
                if (waitingForKeys > 0)
                    keysKnown.notify_all();
                if (!mayStart(i, *slot.key)) {
                    ++waitingForKeys;
                    keysKnown.wait(lock, [&] { return stopping || mayStart(i, *slot.key); });
                    --waitingForKeys;
                }
                const bool skip = stopping;
                lock.unlock();
                if (!skip)
                    result.emplace(work(i));
            } catch (...) {
                error = std::current_exception();
            }
            if (!lock.owns_lock())
                lock.lock();
            finished = i;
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
        bool &stopping;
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
        threads.emplace_back(worker);

    // The calling thread takes every result that is ready in one turn of
    // the lock and tells of them with the lock free; their places in the
    // window come free once the last of them has been told of.
    std::vector<Result> batch;
    batch.reserve(window);
    for (std::size_t i = 0; i < n;) {
        std::exception_ptr error;
        {
            std::unique_lock lock(mutex);
            if (!slots[i % window].done) {
                emitterWaiting = true;
                ready.wait(lock, [&] { return slots[i % window].done; });
                emitterWaiting = false;
            }
            for (std::size_t k = i; k < n && k < i + window && slots[k % window].done; ++k) {
                Slot &slot = slots[k % window];
                if (slot.error) {
                    error = slot.error;
                    break;
                }
                batch.push_back(std::move(*slot.result));
            }
        }
        for (std::size_t k = 0; k < batch.size(); ++k)
            emit(i + k, std::move(batch[k]));
        if (error)
            std::rethrow_exception(error); // the joiner stops the rest
        {
            std::lock_guard guard(mutex);
            for (std::size_t k = 0; k < batch.size(); ++k)
                slots[(i + k) % window] = Slot{};
            nextToEmit = i + batch.size();
        }
        i += batch.size();
        batch.clear();
        claimable.notify_all();
    }
}

} // namespace velmora
