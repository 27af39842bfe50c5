// SPDX-License-Identifier: GPL-3.0-or-later
// The core's one worker pool: work on many files at once, results in the
// order the files were handed over, for a list known whole (a run's
// stretches) and for a stream of arrivals (the watch) alike.
#pragma once

#include "run/filekey.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// With KeyCost::Cheap, key is called under the pool's lock, as the item is
// claimed (a lookup in memory: one turn of the lock fewer an item); with
// KeyCost::Costly (a system call, say) it is called with the lock free.
enum class KeyCost { Cheap, Costly };

// In which order a run's results are taken: in the order the items were
// handed over (a list, whose lines keep its order), or each as soon as it is
// done (a stream of arrivals, where a quick item is not to wait behind a
// long one).
enum class TellOrder { Handed, AsDone };

// Threads that live as long as the pool work on runs of items. A run is
// begun with start(), its items are handed over with hand() (all at once for
// a list, in bunches as they come for a stream), and the one thread that
// owns the run takes their results in the order handed over: await() for
// them, collect() what is done, markTold() once it has told of it, finish()
// to end the run. Between two runs no work is in flight, so items of
// different runs never meet.
//
// Within a run, work may run up to `window` items (at least the run's
// threads) ahead of the output: work on item k starts only once the caller
// has told of item k - window (markTold), so at most `window` results are
// held at any time. Items whose key(i) is equal never run at the same time: the later
// one waits for the earlier one to end (a run without a key function has
// none: its caller hands over no two that must not run at once). key and
// work run on the workers and must be safe to run concurrently.
//
// An exception from key or work is the result of that item, handed to the
// caller by collect() in its place; no item after it is begun. With a
// `faulted` function, an exception from work other than std::bad_alloc is
// turned into that item's result instead, faulted(i, what), and the run
// goes on (a stream where one file's fault is its own line); out of memory
// still ends it.
//
// With TellOrder::AsDone, collect() hands over every result that is done,
// whatever its place, each with its item's number; told() still counts the
// items told of without a gap from the first, so the window and room() are
// as above (a long item holds up the start of the one `window` after it, no
// other). await() then waits for a number of results, wherever they are.
template <class Result, class Key>
class OrderedPool {
public:
    using KeyFn = std::function<Key(std::size_t)>;
    using WorkFn = std::function<Result(std::size_t)>;
    using FaultedFn = std::function<Result(std::size_t, const char *what)>;

    explicit OrderedPool(unsigned threads) : m_claimed(std::max(1u, threads))
    {
        for (unsigned t = 0; t < m_claimed.size(); ++t)
            m_threads.emplace_back([this, t] { serve(t); });
    }
    OrderedPool(const OrderedPool &) = delete;
    OrderedPool &operator=(const OrderedPool &) = delete;
    ~OrderedPool()
    {
        finish();
        {
            const std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        wakeAll();
        for (std::thread &t : m_threads)
            t.join();
    }

    [[nodiscard]] unsigned threads() const { return unsigned(m_claimed.size()); }

    // Begins a run on up to `threads` of the pool's threads; its items are
    // numbered from 0 in the order handed over.
    void start(unsigned threads, std::size_t window, KeyFn key, WorkFn work, KeyCost keyCost = KeyCost::Costly,
               FaultedFn faulted = {}, TellOrder order = TellOrder::Handed)
    {
        finish();
        const std::lock_guard lock(m_mutex);
        m_active = std::clamp(threads, 1u, unsigned(m_claimed.size()));
        m_window = std::max<std::size_t>(window, m_active);
        if (m_places.size() != m_window)
            m_places.assign(m_window, Slot{}); // as finish() left them otherwise
        m_key = std::move(key);
        m_work = std::move(work);
        m_faulted = std::move(faulted);
        m_keyCost = keyCost;
        m_order = order;
        m_handed = m_nextToClaim = m_nextToEmit = m_doneUpTo = 0;
        m_doneCount = m_toldAhead = 0;
        m_failedIn = false;
        m_failedAt.store(SIZE_MAX);
        m_itemTime.store(kRunTime.count(), std::memory_order_relaxed);
        m_bunch = std::max<std::size_t>(1, m_window / 4);
        m_stopping = false;
        m_running = true;
        ++m_runs;
        // Every thread looks again at what it waits for: it may take part
        // in this run, or no longer.
        wakeAll();
    }

    // Hands over `count` more items (the caller keeps handed() - told()
    // within the window: room()).
    void hand(std::size_t count)
    {
        m_handedSeen += count;
        bool wake;
        {
            const std::lock_guard lock(m_mutex);
            m_handed += count;
            wake = m_waitingForWork > 0;
        }
        if (wake)
            m_workCame.notify_all();
    }

    // The calling thread's view: how many are handed over, told of, and
    // how many more may be handed over.
    [[nodiscard]] std::size_t handed() const { return m_handedSeen; }
    [[nodiscard]] std::size_t told() const { return m_toldSeen; }
    [[nodiscard]] bool idle() const { return m_handedSeen == m_toldSeen; }
    [[nodiscard]] std::size_t room() const { return m_window - (m_handedSeen - m_toldSeen); }

    // Waits until every item before `upTo` (as far as handed over) is done,
    // or one has failed; for at most `longest` when given, and with
    // `whileRoomLasts` no longer than until a worker waits for room (what
    // is there had better go out then). True when the next item to tell of
    // is done. With TellOrder::AsDone: until upTo - told() results are done
    // and not told of yet (or as many as are outstanding), wherever they
    // are; true when one is.
    bool await(std::size_t upTo, std::optional<std::chrono::nanoseconds> longest = std::nullopt,
               bool whileRoomLasts = false)
    {
        std::unique_lock lock(m_mutex);
        if (m_order == TellOrder::Handed) {
            m_emitterWants = std::min(upTo, m_handed);
        } else {
            const std::size_t outstanding = m_handed - m_nextToEmit - m_toldAhead;
            m_emitterWants = std::min(upTo > m_nextToEmit ? upTo - m_nextToEmit : 0, outstanding);
        }
        const auto reached = [&] { return outputReady() || (whileRoomLasts && m_waitingForRoom > 0); };
        m_emitterWaiting = true;
        if (longest)
            m_ready.wait_for(lock, *longest, reached);
        else
            m_ready.wait(lock, reached);
        m_emitterWaiting = false;
        return m_order == TellOrder::Handed ? m_doneUpTo > m_nextToEmit : doneNotTold() > 0;
    }

    // The results of the items done, in order from the next one to tell
    // of, up to the first that failed; `error` is that one's exception.
    // With TellOrder::AsDone: every result done and not told of yet, in the
    // order of their items, and the error of one that failed, if one did.
    // `items` holds each result's item number. Their places stay taken
    // until markTold().
    struct Done {
        std::vector<Result> &results;
        std::vector<std::size_t> &items;
        std::exception_ptr error;
    };
    Done collect()
    {
        m_batch.clear();
        m_batchItems.clear();
        std::exception_ptr error;
        const std::lock_guard lock(m_mutex);
        const std::size_t end = m_order == TellOrder::Handed ? m_doneUpTo : m_nextToClaim;
        for (std::size_t k = m_nextToEmit; k < end; ++k) {
            Slot &slot = m_places[k % m_window];
            if (!slot.done || slot.told)
                continue; // AsDone: still in work, or told of already
            if (slot.error) {
                error = slot.error;
                if (m_order == TellOrder::Handed)
                    break;
                continue;
            }
            if (!slot.result)
                continue; // not begun, past an item that failed
            m_batch.push_back(std::move(*slot.result));
            m_batchItems.push_back(k);
        }
        return {m_batch, m_batchItems, error};
    }

    // The results collected were told of: their places come free.
    void markTold()
    {
        bool wake;
        {
            const std::lock_guard lock(m_mutex);
            if (m_order == TellOrder::Handed) {
                for (std::size_t k = 0; k < m_batch.size(); ++k)
                    m_places[(m_nextToEmit + k) % m_window] = Slot{};
                m_nextToEmit += m_batch.size();
            } else {
                // Told of out of order: a place comes free once every item
                // before it is told of too.
                for (const std::size_t k : m_batchItems) {
                    Slot &slot = m_places[k % m_window];
                    slot.told = true;
                    slot.result.reset();
                }
                m_toldAhead += m_batchItems.size();
                while (m_nextToEmit < m_doneUpTo && m_places[m_nextToEmit % m_window].told) {
                    m_places[m_nextToEmit % m_window] = Slot{};
                    ++m_nextToEmit;
                    --m_toldAhead;
                }
            }
            m_toldSeen = m_nextToEmit;
            wake = m_waitingForRoom > 0;
        }
        m_batch.clear();
        m_batchItems.clear();
        if (wake)
            m_roomCame.notify_all();
    }

    // Ends the run: nothing more is begun, and the work in flight is waited
    // for (its results dropped).
    void finish()
    {
        std::unique_lock lock(m_mutex);
        if (!m_running)
            return;
        m_stopping = true;
        lock.unlock();
        m_keysKnown.notify_all();
        lock.lock();
        m_drained.wait(lock, [&] { return m_busy == 0; });
        m_running = false;
        // The results of work still in flight are dropped; the places are
        // kept for the next run (the watch starts one a batch).
        for (Slot &slot : m_places)
            slot = Slot{};
        m_key = {};
        m_work = {};
        m_faulted = {};
        m_handedSeen = m_toldSeen = 0;
    }

    // Calls fn(i) for every i in [0, n) on up to `threads` threads (the
    // pool's and the calling thread), in any order, and returns once every
    // call has returned; no run may be in flight (it finishes one). fn must
    // not throw. Items are taken a few at a time: for work as small as a
    // lookup of a file (the keys of a stretch, looked up before it starts)
    // a turn of the lock each would cost more than the item.
    void each(std::size_t n, unsigned threads, const std::function<void(std::size_t)> &fn)
    {
        finish();
        threads = std::clamp<unsigned>(threads, 1u, unsigned(m_claimed.size()) + 1);
        std::unique_lock lock(m_mutex);
        m_side = &fn;
        m_sideCount = n;
        m_sideNext = 0;
        m_sideLeft = n;
        m_sideThreads = threads - 1; // the calling thread is one of them
        m_sideChunk = std::clamp<std::size_t>(n / (4 * std::size_t{threads}), 1, kLongestRun);
        if (m_sideThreads > 0) {
            ++m_runs; // every waiting thread looks again
            lock.unlock();
            wakeAll();
            lock.lock();
        }
        while (m_sideNext < m_sideCount)
            sideChunk(lock);
        m_sideDone.wait(lock, [&] { return m_sideLeft == 0; });
        m_side = nullptr;
        m_sideThreads = 0;
    }

    // Works on n items known whole and hands each result to deliver(i,
    // result) on the calling thread, strictly in index order, taking them
    // in bunches (one that waits short of a bunch takes what is there after
    // a millisecond, so that no line waits for long on the ones after it).
    // An exception from key or work is thrown in place of the deliver for
    // that item; an exception from deliver is passed on as it is; either
    // way the run is finished first.
    template <class Emit>
    void run(std::size_t n, unsigned threads, std::size_t window, KeyFn key, WorkFn work, Emit deliver,
             KeyCost keyCost = KeyCost::Costly)
    {
        start(threads, window, std::move(key), std::move(work), keyCost);
        struct Finisher {
            OrderedPool &pool;
            ~Finisher() { pool.finish(); }
        } finisher{*this};
        hand(n);
        constexpr auto kLinger = std::chrono::milliseconds(1);
        for (std::size_t i = 0; i < n;) {
            (void)await(i + 1);
            // A bunch is worth a short wait while the workers have room.
            (void)await(i + m_bunch, kLinger, true);
            const Done done = collect();
            for (std::size_t k = 0; k < done.results.size(); ++k)
                deliver(i + k, std::move(done.results[k]));
            if (done.error)
                std::rethrow_exception(done.error);
            i += done.results.size();
            markTold();
        }
    }

private:
    // A worker claims a run of consecutive items in one turn of the lock,
    // works on them one after the other, and hands their results in in one
    // more turn: from the page cache a file takes a few microseconds, and a
    // lock, a wake and a switch of threads for each one cost more than the
    // file itself (with many threads on two processors, a third of a run).
    // A run is as long as takes about kRunTime by the items so far (one item
    // while they are slow: a conversion, a file on a cold disk, so that each
    // result is told of as soon as it is in and the last items spread over
    // every worker), and at most a share of the free part of the window.
    static constexpr std::size_t kLongestRun = 32;
    static constexpr std::chrono::nanoseconds kRunTime = std::chrono::microseconds(200);

    struct Slot {
        std::optional<Key> key;      // set once known
        bool done = false;           // result or error is in
        bool told = false;           // AsDone: told of, ahead of an item before it
        std::optional<Result> result;
        std::exception_ptr error;
    };
    // The items a worker has claimed and not yet handed in, [from, to).
    struct Claimed {
        std::size_t from = 0, to = 0;
    };

    // True when every earlier item not yet handed in, outside the caller's
    // own run (which starts at `ownFrom` and goes one after the other), has
    // its key and none has key k. Once true it stays true: earlier items
    // only end.
    bool mayStart(std::size_t i, const Key &k, std::size_t ownFrom) const
    {
        for (const Claimed &c : m_claimed)
            for (std::size_t j = c.from; j < c.to && j < i && j < ownFrom; ++j) {
                const Slot &s = m_places[j % m_window];
                if (!s.key || *s.key == k)
                    return false;
            }
        return true;
    }

    bool claimable(unsigned self) const
    {
        return m_running && !m_stopping && self < m_active && m_nextToClaim < m_handed &&
               m_nextToClaim < m_nextToEmit + m_window && m_nextToClaim <= failedAt();
    }
    // Work is handed over but the window is full: the output holds it up.
    bool roomWanted() const
    {
        return m_nextToClaim < m_handed && m_nextToClaim >= m_nextToEmit + m_window && m_nextToClaim <= failedAt();
    }

    void serve(unsigned self)
    {
        std::vector<std::optional<Result>> results;
        std::vector<std::exception_ptr> errors;
        std::vector<std::optional<Key>> keys;
        results.reserve(kLongestRun);
        errors.reserve(kLongestRun);
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_closing && sideWork(self)) {
                sideChunk(lock);
                continue;
            }
            if (!m_closing && !claimable(self)) {
                // Each kind of waiter is woken only by what it waits for:
                // a thread the run does not use by the next run, one that
                // has claimed everything handed over by more, one whose
                // window is full by the output.
                const std::uint64_t run = m_runs;
                if (!m_running || m_stopping || self >= m_active) {
                    m_benched.wait(lock, [&] { return m_closing || m_runs != run; });
                } else if (roomWanted()) {
                    ++m_waitingForRoom;
                    if (m_emitterWaiting)
                        m_ready.notify_one(); // what is there had better go out now
                    m_roomCame.wait(lock, [&] { return m_closing || m_runs != run || !roomWanted(); });
                    --m_waitingForRoom;
                } else {
                    ++m_waitingForWork;
                    m_workCame.wait(lock, [&] {
                        return m_closing || m_runs != run || claimable(self) || roomWanted();
                    });
                    --m_waitingForWork;
                }
                continue;
            }
            if (m_closing)
                return;
            const std::size_t free = std::min(m_handed, m_nextToEmit + m_window) - m_nextToClaim;
            const std::size_t from = m_nextToClaim;
            const auto perItem = std::max<std::int64_t>(1, m_itemTime.load(std::memory_order_relaxed));
            const std::size_t longest = std::clamp<std::size_t>(std::size_t(kRunTime.count() / perItem), 1, kLongestRun);
            const std::size_t to = from + std::clamp<std::size_t>(free / (2 * std::size_t{m_active}), 1, longest);
            m_nextToClaim = to;
            m_claimed[self] = {from, to};
            ++m_busy;
            results.assign(to - from, std::nullopt);
            errors.assign(to - from, nullptr);
            // Items past a failed key or work are not begun.
            std::size_t end = to;
            if (m_key && m_keyCost == KeyCost::Cheap) {
                for (std::size_t i = from; i < to; ++i) {
                    try {
                        m_places[i % m_window].key = m_key(i);
                    } catch (...) {
                        errors[i - from] = std::current_exception();
                        end = i;
                        break;
                    }
                }
            } else if (m_key) {
                keys.assign(to - from, std::nullopt);
                lock.unlock();
                for (std::size_t i = from; i < to; ++i) {
                    try {
                        keys[i - from] = m_key(i);
                    } catch (...) {
                        errors[i - from] = std::current_exception();
                        end = i;
                        break;
                    }
                }
                lock.lock();
                for (std::size_t i = from; i < end; ++i)
                    m_places[i % m_window].key = std::move(keys[i - from]);
            }
            if (end < to)
                noteFailed(end);
            if (m_waitingForKeys > 0)
                m_keysKnown.notify_all();
            // The items that may start now; each one after them waits for
            // its turn when it comes.
            std::size_t clear = m_key ? from : end;
            while (clear < end && mayStart(clear, *m_places[clear % m_window].key, from))
                ++clear;
            lock.unlock();
            const auto began = std::chrono::steady_clock::now();
            for (std::size_t i = from; i < end; ++i) {
                if (i == clear) {
                    lock.lock();
                    ++m_waitingForKeys;
                    m_keysKnown.wait(lock, [&] {
                        return m_stopping || i > failedAt() || mayStart(i, *m_places[i % m_window].key, from);
                    });
                    --m_waitingForKeys;
                    while (clear < end && mayStart(clear, *m_places[clear % m_window].key, from))
                        ++clear;
                    lock.unlock();
                }
                // Nothing is begun once the run ends, nor past an item that
                // failed (an earlier one may still be in another's hands).
                if (m_stopping.load(std::memory_order_relaxed) || i > failedAt())
                    break;
                try {
                    results[i - from].emplace(m_work(i));
                } catch (const std::bad_alloc &) {
                    errors[i - from] = std::current_exception();
                    noteFailed(i);
                    break;
                } catch (const std::exception &e) {
                    if (!m_faulted) {
                        errors[i - from] = std::current_exception();
                        noteFailed(i);
                        break;
                    }
                    results[i - from].emplace(m_faulted(i, e.what()));
                } catch (...) {
                    if (!m_faulted) {
                        errors[i - from] = std::current_exception();
                        noteFailed(i);
                        break;
                    }
                    results[i - from].emplace(m_faulted(i, ""));
                }
            }
            const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - began)
                                          .count() / std::int64_t(to - from);
            m_itemTime.store((3 * m_itemTime.load(std::memory_order_relaxed) + took) / 4, std::memory_order_relaxed);
            lock.lock();
            for (std::size_t i = from; i < to; ++i) {
                Slot &slot = m_places[i % m_window];
                slot.result = std::move(results[i - from]);
                slot.error = errors[i - from];
                slot.done = true;
                if (slot.result || slot.error)
                    ++m_doneCount;
                if (slot.error)
                    m_failedIn = true;
            }
            m_claimed[self] = {};
            while (m_doneUpTo < m_nextToClaim && m_places[m_doneUpTo % m_window].done)
                ++m_doneUpTo;
            if (--m_busy == 0 && m_stopping)
                m_drained.notify_all();
            if (m_waitingForKeys > 0)
                m_keysKnown.notify_all();
            if (m_emitterWaiting && outputReady())
                m_ready.notify_one();
        }
    }

    // each(): whether thread `self` takes part and items are left.
    bool sideWork(unsigned self) const { return m_side && self < m_sideThreads && m_sideNext < m_sideCount; }
    // Takes the next few items of each() and calls fn on them with the lock
    // free (held on entry and on return).
    void sideChunk(std::unique_lock<std::mutex> &lock)
    {
        const std::size_t from = m_sideNext;
        const std::size_t to = std::min(m_sideCount, from + m_sideChunk);
        m_sideNext = to;
        const std::function<void(std::size_t)> *fn = m_side;
        lock.unlock();
        for (std::size_t i = from; i < to; ++i)
            (*fn)(i);
        lock.lock();
        m_sideLeft -= to - from;
        if (m_sideLeft == 0)
            m_sideDone.notify_all();
    }

    void wakeAll()
    {
        m_benched.notify_all();
        m_workCame.notify_all();
        m_roomCame.notify_all();
    }

    // Whether the output has what await() waits for (under the lock).
    bool outputReady() const
    {
        if (m_order == TellOrder::Handed)
            return m_doneUpTo >= m_emitterWants || failedAt() < m_doneUpTo;
        return doneNotTold() >= m_emitterWants || m_failedIn;
    }
    // AsDone: results in and not told of yet (under the lock).
    std::size_t doneNotTold() const { return m_doneCount - (m_nextToEmit + m_toldAhead); }

    // The first item whose key or work failed; kept apart from the lock,
    // since the workers look at it before each item.
    std::size_t failedAt() const { return m_failedAt.load(std::memory_order_relaxed); }
    void noteFailed(std::size_t i)
    {
        std::size_t seen = m_failedAt.load();
        while (i < seen && !m_failedAt.compare_exchange_weak(seen, i)) {
        }
    }

    std::mutex m_mutex;
    // Each kind of waiter has its own condition and is woken only when what
    // it waits for may have changed.
    std::condition_variable m_benched;   // a run began, or the pool closes
    std::condition_variable m_workCame;  // more items were handed over
    std::condition_variable m_roomCame;  // a place in the window came free
    std::condition_variable m_keysKnown; // a key became known or a run ended
    std::condition_variable m_ready;     // the output has enough to take
    std::condition_variable m_drained;   // the last worker in a run handed in
    std::condition_variable m_sideDone;  // each(): the last item is done
    std::vector<Claimed> m_claimed;      // one a thread
    std::vector<std::thread> m_threads;
    bool m_closing = false;
    bool m_running = false;
    std::uint64_t m_runs = 0; // runs begun
    std::atomic<bool> m_stopping{false};
    unsigned m_active = 1;
    int m_busy = 0;
    int m_waitingForKeys = 0;
    int m_waitingForRoom = 0;
    int m_waitingForWork = 0;
    bool m_emitterWaiting = false;
    std::size_t m_emitterWants = 0; // the output waits until m_doneUpTo reaches this
    // each()'s, between runs: its items [m_sideNext, m_sideCount) are left,
    // m_sideLeft not yet done.
    const std::function<void(std::size_t)> *m_side = nullptr;
    std::size_t m_sideCount = 0;
    std::size_t m_sideNext = 0;
    std::size_t m_sideLeft = 0;
    std::size_t m_sideChunk = 1;
    unsigned m_sideThreads = 0;
    // The run's.
    std::size_t m_window = 1;
    std::size_t m_bunch = 1;
    std::vector<Slot> m_places; // item i lives in m_places[i % m_window]
    KeyFn m_key;
    WorkFn m_work;
    FaultedFn m_faulted;
    KeyCost m_keyCost = KeyCost::Costly;
    TellOrder m_order = TellOrder::Handed;
    std::size_t m_handed = 0;
    std::size_t m_nextToClaim = 0;
    std::size_t m_nextToEmit = 0;
    std::size_t m_doneUpTo = 0; // every item before it has ended
    std::size_t m_doneCount = 0; // results and errors in, wherever they are
    std::size_t m_toldAhead = 0; // AsDone: told of past m_nextToEmit
    bool m_failedIn = false;     // an error is in
    std::atomic<std::size_t> m_failedAt{SIZE_MAX};
    // Time per item, averaged over the runs so far; the first run is one item.
    std::atomic<std::int64_t> m_itemTime{kRunTime.count()};
    // The calling thread's alone.
    std::size_t m_handedSeen = 0;
    std::size_t m_toldSeen = 0;
    std::vector<Result> m_batch;
    std::vector<std::size_t> m_batchItems;
};

// Runs work(i) for i in [0, n) on up to `jobs` threads of a pool of its own
// and hands each result to deliver(i, result) on the calling thread,
// strictly in index order (OrderedPool::run). With jobs <= 1 everything runs
// on the calling thread, one item after the other, and key is never called.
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
    OrderedPool<Result, Key> pool(jobs);
    pool.run(n, jobs, window, std::move(key), std::move(work), std::move(deliver), keyCost);
}

} // namespace velmora
