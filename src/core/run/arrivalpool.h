// SPDX-License-Identifier: GPL-3.0-or-later
// Work on a stream of arrivals: threads that live as long as the pool take
// jobs in the order they were handed over, and the caller tells of them in
// that order, each as soon as it and those before it are done. For a watch,
// where files keep coming; a list known whole goes through runOrdered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// The jobs are taken in the order handed over, so that the job to be told
// of next is done early and no worker runs ahead while another holds up the
// line. At most `window` jobs are in hand (handed over and not told of); the
// caller hands over no two jobs that must not run at once. The calling
// thread alone hands over, waits and tells.
template <class Job, class Result>
class ArrivalPool {
public:
    struct Slot {
        Job job;
        Result result;
        std::atomic<bool> done{false};
    };
    // `work` runs on the workers, each job on one; `faulted` gives the
    // result of a job whose work threw (anything but std::bad_alloc, which
    // stops the pool: takeError).
    using Work = std::function<Result(const Job &)>;
    using Faulted = Result (*)(const Job &, const char *what);
    ArrivalPool(unsigned threads, std::size_t window, Work work, Faulted faulted)
        : m_work(std::move(work)), m_faulted(faulted), slots(new Slot[window]), size(window)
    {
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([this] { serve(); });
    }
    ArrivalPool(const ArrivalPool &) = delete;
    ArrivalPool &operator=(const ArrivalPool &) = delete;
    ~ArrivalPool()
    {
        {
            const std::lock_guard lock(mutex);
            closing = true;
        }
        workCame.notify_all();
        for (std::thread &t : workers)
            t.join();
    }

    // Main thread: how many more jobs may be handed over.
    [[nodiscard]] std::size_t room() const { return size - std::size_t(handed - told); }
    [[nodiscard]] bool idle() const { return handed == told; }
    Slot &head() { return slots[told % size]; }

    // `stop` and `halt` are looked at before each job; so is the time:
    // nothing is begun after `until`.
    void begin(const std::atomic<bool> *stopAt, std::chrono::steady_clock::time_point until)
    {
        const std::lock_guard lock(mutex);
        stop = stopAt;
        deadline = until;
        halt = false;
        failed = false;
    }

    void hand(std::vector<Job> &&jobs)
    {
        {
            const std::lock_guard lock(mutex);
            for (Job &j : jobs) {
                Slot &s = slots[handed % size];
                s.job = std::move(j);
                s.result = Result{};
                s.done.store(false, std::memory_order_relaxed);
                ++handed;
            }
            published = handed;
        }
        workCame.notify_all();
    }

    // Waits a while for the head to be done, and for the `ahead` files
    // after it as well (so that the watch's thread, woken once, finds a
    // run of files to tell of); true when the head is done.
    bool awaitHead(std::size_t ahead, std::chrono::milliseconds longest)
    {
        std::uint64_t seq = told + std::min<std::uint64_t>(ahead, handed - told - 1);
        if (slots[seq % size].done.load())
            seq = told; // the files after it are done: only the head holds the line up
        Slot &s = slots[seq % size];
        awaited.store(seq);
        {
            std::unique_lock lock(mutex);
            resultCame.wait_for(lock, longest, [&] { return s.done.load() || failed.load(); });
        }
        awaited.store(kNobody);
        return head().done.load(std::memory_order_acquire);
    }

    void toldOne() { ++told; }

    std::exception_ptr takeError()
    {
        const std::lock_guard lock(mutex);
        return std::exchange(error, nullptr);
    }

    std::atomic<bool> halt{false};

private:
    static constexpr std::uint64_t kNobody = UINT64_MAX;

    void serve()
    {
        for (;;) {
            std::uint64_t seq;
            std::chrono::steady_clock::time_point until;
            const std::atomic<bool> *stopAt = nullptr;
            {
                std::unique_lock lock(mutex);
                workCame.wait(lock, [&] { return closing || taken < published; });
                if (taken == published)
                    return;
                seq = taken++;
                until = deadline;
                stopAt = stop;
            }
            Slot &s = slots[seq % size];
            try {
                if (!failed && !(stopAt && *stopAt) && !halt && std::chrono::steady_clock::now() <= until) {
                    s.result = m_work(s.job);
                }
            } catch (const std::bad_alloc &) {
                // Nothing more can be counted on: the watch stops, the
                // files in hand not reached.
                const std::lock_guard lock(mutex);
                if (!error)
                    error = std::current_exception();
                failed = true;
                halt = true;
            } catch (const std::exception &e) {
                s.result = m_faulted(s.job, e.what());
            } catch (...) {
                s.result = m_faulted(s.job, "");
            }
            s.done.store(true);
            if (awaited.load() == seq || failed) {
                const std::lock_guard lock(mutex);
                resultCame.notify_one();
            }
        }
    }

    Work m_work;
    Faulted m_faulted;
    std::unique_ptr<Slot[]> slots;
    std::size_t size;
    std::uint64_t handed = 0;    // main thread only
    std::uint64_t told = 0;      // main thread only
    std::uint64_t published = 0; // handed, as the workers see it (under the mutex)
    std::uint64_t taken = 0;     // the next job to take up (under the mutex)
    std::mutex mutex;
    std::condition_variable workCame;
    std::condition_variable resultCame;
    std::atomic<std::uint64_t> awaited{kNobody};
    const std::atomic<bool> *stop = nullptr;
    std::chrono::steady_clock::time_point deadline;
    bool closing = false;
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::vector<std::thread> workers;
};

} // namespace velmora
