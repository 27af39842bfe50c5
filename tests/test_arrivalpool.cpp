// SPDX-License-Identifier: GPL-3.0-or-later
// The core's pool fed a stream of arrivals: jobs handed over in bunches
// while others are in hand come back in the order handed over; a job whose
// work throws comes back as its fault, and the pool goes on; out of memory
// stops it.
#include "run/orderedwork.h"

#include <QTest>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

struct Result {
    int n = -1;
    std::string fault;
};
using Pool = OrderedPool<Result, int>;

// Hands over `total` jobs (job i is i) in bunches of `bunch` to a run of
// `window`, telling of each as soon as it is done; returns the results in
// the order told, and the error that ended the run, if one did.
std::pair<std::vector<Result>, std::exception_ptr> drive(Pool &pool, std::size_t window, int total,
                                                         std::size_t bunch, std::function<Result(int)> work,
                                                         TellOrder order = TellOrder::Handed,
                                                         std::function<void(const Result &)> heard = {})
{
    pool.start(
        pool.threads(), window, {}, [&](std::size_t i) { return work(int(i)); }, KeyCost::Cheap,
        [](std::size_t i, const char *what) { return Result{int(i), what}; }, order);
    std::vector<Result> told;
    std::size_t next = 0;
    while (next < std::size_t(total) || !pool.idle()) {
        if (next < std::size_t(total) && pool.room() >= bunch) {
            const std::size_t more = std::min(bunch, std::size_t(total) - next);
            pool.hand(more);
            next += more;
        }
        if (pool.idle())
            continue;
        const Pool::Done done = pool.collect();
        for (std::size_t k = 0; k < done.results.size(); ++k) {
            if (done.items[k] != std::size_t(done.results[k].n))
                qFatal("result of item %d handed over as item %zu", done.results[k].n, done.items[k]);
            if (heard)
                heard(done.results[k]);
            told.push_back(std::move(done.results[k]));
        }
        pool.markTold();
        if (done.error) {
            pool.finish();
            return {told, done.error};
        }
        if (done.results.empty())
            (void)pool.await(pool.told() + 4, std::chrono::milliseconds(20));
    }
    pool.finish();
    return {told, nullptr};
}

} // namespace

class TestArrivals : public QObject {
    Q_OBJECT
private slots:
    // Jobs of uneven length on several threads, handed over while others
    // are in hand: told of in the order handed over, each once; one that
    // throws comes back as its fault in its place.
    void inOrderWithFaults_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::addColumn<int>("window");
        QTest::newRow("one thread") << 1u << 8;
        QTest::newRow("four threads") << 4u << 16;
        QTest::newRow("more threads than room") << 8u << 4;
    }
    void inOrderWithFaults()
    {
        QFETCH(unsigned, threads);
        QFETCH(int, window);
        Pool pool(threads);
        // Two runs on the same threads, as the watch's batches go.
        for (int run = 0; run < 2; ++run) {
            const auto [told, error] = drive(pool, std::size_t(window), 200, std::size_t(std::max(1, window / 2)),
                                             [](int n) {
                                                 if (n % 7 == 3)
                                                     throw std::runtime_error("fault " + std::to_string(n));
                                                 // The later ones of a bunch end first.
                                                 std::this_thread::sleep_for(
                                                     std::chrono::microseconds((8 - n % 8) * 100));
                                                 return Result{n, {}};
                                             });
            QCOMPARE(told.size(), std::size_t(200));
            for (int i = 0; i < 200; ++i) {
                QCOMPARE(told[std::size_t(i)].n, i);
                QCOMPARE(QString::fromStdString(told[std::size_t(i)].fault),
                         i % 7 == 3 ? QString("fault %1").arg(i) : QString());
            }
            QVERIFY(!error);
        }
    }

    // Told of as each is done: a job that runs until the ones after it are
    // told of (it gives up after half a minute, as a safety net, saying so)
    // holds none of them up, however many times the window they are; each
    // is told of once, and the pool serves the next run in either order.
    void asDone_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::addColumn<int>("window");
        QTest::newRow("two threads") << 2u << 8;
        QTest::newRow("four threads, window of four") << 4u << 4;
    }
    void asDone()
    {
        QFETCH(unsigned, threads);
        QFETCH(int, window);
        Pool pool(threads);
        // A job a window after the long one waits for it to be told of, so
        // the ones that can go past it are those within the window.
        const int total = window;
        std::mutex mutex;
        std::condition_variable heardAll;
        int others = 0;
        bool gaveUp = false;
        for (int run = 0; run < 2; ++run) {
            others = 0;
            const auto [told, error] = drive(
                pool, std::size_t(window), total, std::size_t(window),
                [&](int n) {
                    if (n == 0) {
                        std::unique_lock lock(mutex);
                        if (!heardAll.wait_for(lock, std::chrono::seconds(30), [&] { return others == total - 1; }))
                            gaveUp = true;
                    }
                    return Result{n, {}};
                },
                TellOrder::AsDone,
                [&](const Result &r) {
                    const std::lock_guard lock(mutex);
                    if (r.n != 0 && ++others == total - 1)
                        heardAll.notify_all();
                });
            QVERIFY2(!gaveUp, "the long job's results held up the ones done after it");
            QCOMPARE(told.size(), std::size_t(total));
            QCOMPARE(told.back().n, 0);
            std::vector<int> seen;
            for (const Result &r : told)
                seen.push_back(r.n);
            std::sort(seen.begin(), seen.end());
            for (int i = 0; i < total; ++i)
                QCOMPARE(seen[std::size_t(i)], i);
            QVERIFY(!error);
        }
        // Many more than the window, handed over in bunches: each once.
        const auto [many, none] = drive(
            pool, std::size_t(window), 500, std::size_t(std::max(1, window / 2)),
            [](int n) {
                std::this_thread::sleep_for(std::chrono::microseconds((8 - n % 8) * 50));
                return Result{n, {}};
            },
            TellOrder::AsDone);
        std::vector<int> seen;
        for (const Result &r : many)
            seen.push_back(r.n);
        std::sort(seen.begin(), seen.end());
        QCOMPARE(seen.size(), std::size_t(500));
        for (int i = 0; i < 500; ++i)
            QCOMPARE(seen[std::size_t(i)], i);
        QVERIFY(!none);
        // And in the order handed over again.
        const auto [ordered, fine] = drive(pool, 16, 40, 8, [](int n) { return Result{n, {}}; });
        for (int i = 0; i < 40; ++i)
            QCOMPARE(ordered[std::size_t(i)].n, i);
        QVERIFY(!fine);
    }

    // Out of memory in one job: the jobs after it are not begun, even
    // with several threads, those before it are told of, and the error is
    // handed to the caller in its place. The pool serves the next run.
    void outOfMemoryStops_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::newRow("one thread") << 1u;
        QTest::newRow("four threads") << 4u;
    }
    void outOfMemoryStops()
    {
        QFETCH(unsigned, threads);
        Pool pool(threads);
        std::mutex mutex;
        std::vector<int> begun;
        const auto [told, error] = drive(pool, 64, 64, 64, [&](int n) {
            {
                const std::lock_guard lock(mutex);
                begun.push_back(n);
            }
            if (n == 5)
                throw std::bad_alloc();
            // The ones before it are still in work when it fails.
            if (n < 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return Result{n, {}};
        });
        QCOMPARE(told.size(), std::size_t(5));
        for (int i = 0; i < 5; ++i)
            QCOMPARE(told[std::size_t(i)].n, i);
        QVERIFY(error != nullptr);
        bool badAlloc = false;
        try {
            std::rethrow_exception(error);
        } catch (const std::bad_alloc &) {
            badAlloc = true;
        }
        QVERIFY(badAlloc);
        // With one thread exactly the ones up to it were begun; with more,
        // others may have begun later ones before it failed.
        if (threads == 1)
            QCOMPARE(begun, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        for (int n = 0; n <= 5; ++n)
            QVERIFY(std::count(begun.begin(), begun.end(), n) == 1);

        const auto [again, none] = drive(pool, 16, 40, 8, [](int n) { return Result{n, {}}; });
        QCOMPARE(again.size(), std::size_t(40));
        QCOMPARE(again.back().n, 39);
        QVERIFY(!none);
    }
};

QTEST_GUILESS_MAIN(TestArrivals)
#include "test_arrivalpool.moc"
