// SPDX-License-Identifier: GPL-3.0-or-later
// The core's pool for a stream of arrivals: jobs handed over in bunches
// while others are in hand come back in the order handed over; a job whose
// work throws comes back as its fault, and the pool goes on; out of memory
// stops it.
#include "run/arrivalpool.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

struct Job {
    int n = 0;
};
struct Result {
    int n = -1;
    std::string fault;
};

Result faulted(const Job &j, const char *what) { return {j.n, what}; }

// Hands over `total` jobs in bunches of `bunch`, telling of each as soon as
// it is done; returns the results in the order told.
std::vector<Result> drive(ArrivalPool<Job, Result> &pool, int total, std::size_t bunch)
{
    const std::atomic<bool> stop{false};
    pool.begin(&stop, std::chrono::steady_clock::now() + std::chrono::hours(1));
    std::vector<Result> told;
    int next = 0;
    while (next < total || !pool.idle()) {
        if (next < total && pool.room() >= bunch) {
            std::vector<Job> jobs;
            for (std::size_t i = 0; i < bunch && next < total; ++i)
                jobs.push_back({next++});
            pool.hand(std::move(jobs));
        }
        if (pool.idle())
            continue;
        auto &head = pool.head();
        if (head.done.load(std::memory_order_acquire)) {
            told.push_back(std::move(head.result));
            pool.toldOne();
        } else {
            (void)pool.awaitHead(4, std::chrono::milliseconds(20));
        }
    }
    return told;
}

} // namespace

class TestArrivalPool : public QObject {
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
        ArrivalPool<Job, Result> pool(
            threads, std::size_t(window),
            [](const Job &j) {
                if (j.n % 7 == 3)
                    throw std::runtime_error("fault " + std::to_string(j.n));
                // The later ones of a bunch end first.
                std::this_thread::sleep_for(std::chrono::microseconds((8 - j.n % 8) * 100));
                return Result{j.n, {}};
            },
            &faulted);
        const std::vector<Result> told = drive(pool, 200, std::size_t(std::max(1, window / 2)));
        QCOMPARE(told.size(), std::size_t(200));
        for (int i = 0; i < 200; ++i) {
            QCOMPARE(told[std::size_t(i)].n, i);
            QCOMPARE(QString::fromStdString(told[std::size_t(i)].fault),
                     i % 7 == 3 ? QString("fault %1").arg(i) : QString());
        }
        QVERIFY(!pool.takeError());
    }

    // Out of memory in one job: the jobs after it are not begun (their
    // result left empty; one thread, so that none is begun before it), and
    // the error is handed to the caller.
    void outOfMemoryStops()
    {
        std::atomic<int> begun{0};
        ArrivalPool<Job, Result> pool(
            1, 64,
            [&](const Job &j) {
                ++begun;
                if (j.n == 5)
                    throw std::bad_alloc();
                return Result{j.n, {}};
            },
            &faulted);
        const std::vector<Result> told = drive(pool, 64, 64);
        QCOMPARE(told.size(), std::size_t(64));
        for (int i = 0; i < 64; ++i)
            QCOMPARE(told[std::size_t(i)].n, i < 5 ? i : -1);
        QVERIFY(pool.takeError() != nullptr);
        QVERIFY(pool.halt.load());
        QCOMPARE(begun.load(), 6);
    }
};

QTEST_GUILESS_MAIN(TestArrivalPool)
#include "test_arrivalpool.moc"
