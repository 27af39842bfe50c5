// SPDX-License-Identifier: GPL-3.0-or-later
// The ordered worker pool: results in list order, items of one key never at
// once, a bounded window of work ahead of the output, errors carried over.
#include "run/filefeed.h"
#include "run/orderedwork.h"
#include "run/pacedrun.h"
#include "run/storagepace.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

using namespace velmora;

Q_DECLARE_METATYPE(velmora::KeyCost)

namespace {

// What the workers saw, written under one lock.
struct Journal {
    std::mutex mutex;
    std::map<int, int> runningPerKey;
    std::map<int, std::vector<std::size_t>> startsPerKey;
    int running = 0;
    int mostRunning = 0;
    bool sameKeyAtOnce = false;
    bool aheadOfOutput = false;
    bool offCallingThread = false;
    std::atomic<std::size_t> emitted{0};
    std::atomic<int> keyCalls{0};
};

struct Row {
    const char *name;
    std::size_t items;
    unsigned jobs;
    std::size_t window; // how far work may run ahead of the output
    int distinctKeys; // 0: every item its own key
    int maxDelayUs;   // work sleeps a random time up to this
    int emitDelayUs;  // emit sleeps this long, so the workers run ahead
};

constexpr Row kRows[] = {
    {"no items", 0, 8, 8, 0, 0, 0},
    {"one item, many jobs", 1, 8, 8, 0, 0, 0},
    {"one job runs on the calling thread", 50, 1, 4, 3, 200, 0},
    {"two jobs, random delays", 200, 2, 2, 0, 300, 0},
    {"eight jobs, random delays", 300, 8, 8, 0, 300, 0},
    {"eight jobs, window of 32", 300, 8, 32, 0, 300, 0},
    {"window smaller than jobs counts as jobs", 100, 8, 2, 0, 300, 0},
    {"more jobs than items", 5, 64, 256, 0, 300, 0},
    {"slow output bounds the work ahead", 100, 4, 4, 0, 50, 500},
    {"slow output bounds a wider window", 100, 4, 12, 0, 50, 500},
    {"one key for all: one after the other", 60, 8, 32, 1, 200, 0},
    {"three keys among eight jobs", 200, 8, 8, 3, 200, 0},
    {"three keys, window of 32", 200, 8, 32, 3, 200, 0},
    {"repeats among many keys", 300, 16, 64, 40, 100, 0},
    {"many jobs", 400, 256, 1024, 0, 100, 0},
    // Quick items are claimed in runs of many: a key met again in another
    // worker's run must still wait for the earlier one.
    {"quick items in runs, keys repeated across runs", 3000, 4, 512, 7, 0, 0},
    {"quick items in runs, slow output", 1000, 4, 64, 0, 0, 20},
};

} // namespace

class TestOrderedWork : public QObject {
    Q_OBJECT
private slots:
    void resultsInOrder_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<KeyCost>("keyCost");
        for (int i = 0; i < static_cast<int>(std::size(kRows)); ++i) {
            QTest::addRow("%s", kRows[i].name) << i << KeyCost::Costly;
            QTest::addRow("%s, keys under the lock", kRows[i].name) << i << KeyCost::Cheap;
        }
    }
    void resultsInOrder()
    {
        QFETCH(int, row);
        QFETCH(KeyCost, keyCost);
        const Row &r = kRows[row];
        Journal journal;
        const auto caller = std::this_thread::get_id();
        const auto keyOf = [&](std::size_t i) { return r.distinctKeys ? static_cast<int>(i) % r.distinctKeys : static_cast<int>(i); };
        std::vector<int> delays;
        std::mt19937 random(static_cast<unsigned>(row) + 1);
        for (std::size_t i = 0; i < r.items; ++i)
            delays.push_back(r.maxDelayUs ? static_cast<int>(random() % static_cast<unsigned>(r.maxDelayUs)) : 0);

        std::vector<std::size_t> order;
        std::vector<std::string> results;
        runOrdered<std::string>(
            r.items, r.jobs, r.window,
            [&](std::size_t i) {
                ++journal.keyCalls;
                return keyOf(i);
            },
            [&](std::size_t i) {
                const int k = keyOf(i);
                {
                    std::lock_guard guard(journal.mutex);
                    if (std::this_thread::get_id() != caller)
                        journal.offCallingThread = true;
                    // Work on item i may start once the output of item
                    // i - window is done.
                    const std::size_t window = std::max<std::size_t>(r.window, r.jobs);
                    if (i >= window && journal.emitted.load() < i - window + 1)
                        journal.aheadOfOutput = true;
                    if (++journal.runningPerKey[k] > 1)
                        journal.sameKeyAtOnce = true;
                    journal.startsPerKey[k].push_back(i);
                    journal.mostRunning = std::max(journal.mostRunning, ++journal.running);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(delays[i]));
                {
                    std::lock_guard guard(journal.mutex);
                    --journal.runningPerKey[k];
                    --journal.running;
                }
                return "result " + std::to_string(i);
            },
            [&](std::size_t i, std::string &&result) {
                QCOMPARE(std::this_thread::get_id(), caller);
                order.push_back(i);
                results.push_back(std::move(result));
                if (r.emitDelayUs)
                    std::this_thread::sleep_for(std::chrono::microseconds(r.emitDelayUs));
                ++journal.emitted;
            },
            keyCost);

        QCOMPARE(order.size(), r.items);
        for (std::size_t i = 0; i < r.items; ++i) {
            QCOMPARE(order[i], i);
            QCOMPARE(results[i], "result " + std::to_string(i));
        }
        QVERIFY(!journal.sameKeyAtOnce);
        QVERIFY(!journal.aheadOfOutput);
        QVERIFY(journal.mostRunning <= static_cast<int>(r.jobs));
        for (const auto &[key, starts] : journal.startsPerKey)
            QVERIFY2(std::is_sorted(starts.begin(), starts.end()), qPrintable(QString("key %1").arg(key)));
        if (r.jobs == 1) {
            QVERIFY(!journal.offCallingThread);
            QCOMPARE(journal.keyCalls.load(), 0);
        }
    }

    // Items of different keys really overlap: each of four waits until all
    // four have started, which only happens when they run at once.
    void itemsRunAtOnce()
    {
        constexpr int kItems = 4;
        std::mutex mutex;
        std::condition_variable allIn;
        int started = 0;
        bool met = true;
        std::vector<std::size_t> order;
        runOrdered<bool>(
            kItems, kItems, kItems, [](std::size_t i) { return i; },
            [&](std::size_t) {
                std::unique_lock lock(mutex);
                ++started;
                allIn.notify_all();
                // Bounded so that a pool that runs them one by one fails
                // instead of hanging.
                return allIn.wait_for(lock, std::chrono::seconds(60), [&] { return started == kItems; });
            },
            [&](std::size_t i, bool together) {
                met = met && together;
                order.push_back(i);
            });
        QVERIFY(met);
        QCOMPARE(order, (std::vector<std::size_t>{0, 1, 2, 3}));
    }

    void errorsReachTheCaller_data()
    {
        QTest::addColumn<unsigned>("jobs");
        QTest::addColumn<bool>("inEmit");
        QTest::newRow("work, one job") << 1u << false;
        QTest::newRow("work, eight jobs") << 8u << false;
        QTest::newRow("emit, one job") << 1u << true;
        QTest::newRow("emit, eight jobs") << 8u << true;
    }
    void errorsReachTheCaller()
    {
        QFETCH(unsigned, jobs);
        QFETCH(bool, inEmit);
        constexpr std::size_t kFailing = 5;
        std::vector<std::size_t> order;
        std::atomic<std::size_t> lastStarted{0};
        QString caught;
        try {
            runOrdered<std::size_t>(
                100, jobs, 2 * jobs, [](std::size_t i) { return i; },
                [&](std::size_t i) {
                    lastStarted = std::max(lastStarted.load(), i);
                    if (!inEmit && i == kFailing)
                        throw std::runtime_error("work failed");
                    return i;
                },
                [&](std::size_t i, std::size_t) {
                    if (inEmit && i == kFailing)
                        throw std::runtime_error("emit failed");
                    order.push_back(i);
                });
        } catch (const std::runtime_error &e) {
            caught = e.what();
        }
        QCOMPARE(caught, QString(inEmit ? "emit failed" : "work failed"));
        QCOMPARE(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
        // Nothing past the window of work in flight was started.
        QVERIFY(lastStarted.load() < kFailing + 2 * jobs + 1);
    }

    // One pool serves run after run, as runPaced's stretches: each run
    // takes no more threads than it asks for, keeps its order and keys,
    // and a run that ends in an error (work still in flight) leaves the
    // pool whole for the next.
    void onePoolManyRuns()
    {
        OrderedPool<std::string, int> pool(6);
        struct Run {
            unsigned threads;
            std::size_t items, window;
            int keys;
            bool failInDeliver;
        };
        const Run runs[] = {{6, 300, 32, 5, false}, {2, 200, 8, 0, false}, {6, 400, 64, 3, true},
                            {4, 300, 16, 7, false}, {6, 1, 4, 0, false}};
        for (const Run &r : runs) {
            Journal journal;
            std::vector<std::size_t> order;
            bool caught = false;
            try {
                pool.run(
                    r.items, r.threads, r.window, [&](std::size_t i) { return r.keys ? int(i) % r.keys : int(i); },
                    [&](std::size_t i) {
                        const int k = r.keys ? int(i) % r.keys : int(i);
                        {
                            std::lock_guard guard(journal.mutex);
                            if (++journal.runningPerKey[k] > 1)
                                journal.sameKeyAtOnce = true;
                            journal.mostRunning = std::max(journal.mostRunning, ++journal.running);
                        }
                        std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 100));
                        std::lock_guard guard(journal.mutex);
                        --journal.runningPerKey[k];
                        --journal.running;
                        return std::to_string(i);
                    },
                    [&](std::size_t i, std::string &&result) {
                        if (r.failInDeliver && i == r.items / 2)
                            throw std::runtime_error("deliver failed");
                        QCOMPARE(result, std::to_string(i));
                        order.push_back(i);
                    },
                    KeyCost::Cheap);
            } catch (const std::runtime_error &) {
                caught = true;
            }
            QCOMPARE(caught, r.failInDeliver);
            const std::size_t told = r.failInDeliver ? r.items / 2 : r.items;
            QCOMPARE(order.size(), told);
            for (std::size_t i = 0; i < told; ++i)
                QCOMPARE(order[i], i);
            QVERIFY(!journal.sameKeyAtOnce);
            QVERIFY(journal.mostRunning <= int(r.threads));
            QCOMPARE(journal.running, 0); // nothing of the run goes on after it
        }
    }

    // each() between two runs of one pool: every item once, on several
    // threads at once (four calls wait for each other, which only ends when
    // four threads are in), and the runs around it keep their order.
    void eachBetweenRuns()
    {
        OrderedPool<std::size_t, std::size_t> pool(6);
        const auto aRun = [&] {
            std::vector<std::size_t> order;
            pool.run(
                200, 6, 16, [](std::size_t i) { return i % 5; }, [](std::size_t i) { return i; },
                [&](std::size_t i, std::size_t r) {
                    QCOMPARE(r, i);
                    order.push_back(i);
                },
                KeyCost::Cheap);
            QCOMPARE(order.size(), std::size_t{200});
        };
        aRun();
        for (int round = 0; round < 3; ++round) {
            constexpr std::size_t kItems = 1000;
            constexpr unsigned kThreads = 4;
            std::vector<std::atomic<int>> calls(kItems);
            std::mutex mutex;
            std::condition_variable allIn;
            std::set<std::thread::id> in;
            bool together = true;
            pool.each(kItems, kThreads, [&](std::size_t i) {
                ++calls[i];
                std::unique_lock lock(mutex);
                if (in.insert(std::this_thread::get_id()).second)
                    allIn.notify_all();
                // Bounded, and only once, so that a pool that calls them on
                // one thread fails instead of hanging.
                if (together && !allIn.wait_for(lock, std::chrono::seconds(60), [&] { return in.size() >= kThreads; }))
                    together = false;
            });
            QVERIFY(together);
            QCOMPARE(in.size(), std::size_t{kThreads}); // no more threads than asked for
            for (std::size_t i = 0; i < kItems; ++i)
                QCOMPARE(calls[i].load(), 1);
            aRun();
        }
    }

    // A list without the folders' listings (the window's) has its keys
    // looked up a stretch at a time before the stretch starts: two names
    // of one file (a hard link, the same path twice) are still never worked
    // on at once, and the earlier one in the list goes first.
    void keysOfAListLookedUpFirst()
    {
        QTemporaryDir tmp;
        constexpr int kFiles = 24;
        std::vector<std::string> list;
        for (int f = 0; f < kFiles; ++f) {
            const std::string a = tmp.filePath(QString("f%1.avi").arg(f)).toStdString();
            const std::string b = tmp.filePath(QString("f%1_link.avi").arg(f)).toStdString();
            ::close(::open(a.c_str(), O_CREAT | O_WRONLY, 0644));
            QCOMPARE(::link(a.c_str(), b.c_str()), 0);
            list.push_back(a);
            list.push_back(b);
            list.push_back(a);
        }
        std::vector<ino_t> inodes;
        for (const std::string &p : list) {
            struct stat st {};
            QCOMPARE(::stat(p.c_str(), &st), 0);
            inodes.push_back(st.st_ino);
        }
        FileFeed feed(list, false);
        Pace pace;
        pace.jobs = 8;
        std::mutex mutex;
        std::map<ino_t, int> running;
        std::map<ino_t, std::vector<std::size_t>> started;
        bool atOnce = false;
        std::vector<std::size_t> order;
        runPaced<std::size_t>(
            feed, pace,
            [&](std::size_t i) {
                {
                    std::lock_guard guard(mutex);
                    if (++running[inodes[i]] > 1)
                        atOnce = true;
                    started[inodes[i]].push_back(i);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                std::lock_guard guard(mutex);
                --running[inodes[i]];
                return i;
            },
            [&](std::size_t i, std::size_t r) {
                QCOMPARE(r, i);
                order.push_back(i);
            });
        QCOMPARE(order.size(), list.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            QCOMPARE(order[i], i);
        QVERIFY(!atOnce);
        for (const auto &[inode, starts] : started)
            QVERIFY(std::is_sorted(starts.begin(), starts.end()));
    }

    void keysOfFiles()
    {
        QTemporaryDir tmp;
        const std::string a = tmp.filePath("a.avi").toStdString(), b = tmp.filePath("b.avi").toStdString();
        for (const std::string &p : {a, b})
            ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
        const std::string linked = tmp.filePath("link.avi").toStdString();
        QCOMPARE(::link(a.c_str(), linked.c_str()), 0);
        const std::string dotted = tmp.filePath(".").toStdString() + "/./a.avi";
        const std::string missing = tmp.filePath("missing.avi").toStdString();

        QCOMPARE(fileKey(linked), fileKey(a));
        QCOMPARE(fileKey(dotted), fileKey(a));
        QVERIFY(!(fileKey(b) == fileKey(a)));
        QCOMPARE(fileKey(missing).path, missing);
        // One path is one key even when another file took its name since
        // (a conversion swaps the converted file in under it).
        const FileKey before = fileKey(a);
        QCOMPARE(::rename(b.c_str(), a.c_str()), 0);
        QCOMPARE(fileKey(a), before);
        QVERIFY(!(fileKey(missing) == fileKey(tmp.filePath("other.avi").toStdString())));
    }

    // How many threads quick jobs get: files that waited for their storage
    // get `jobs` threads so that the waits overlap, files that did not one
    // per processor; the stretches between looks double while the answer
    // stays, up to their longest, and start again from the first when it
    // changes. A look's waits are its middle file's: one slow file among
    // quick ones does not turn the answer. The waits are given as they would
    // have been measured.
    void storagePace()
    {
        using namespace std::chrono_literals;
        constexpr std::chrono::nanoseconds kAtThreshold = StoragePace::kWaitsLongerThan;
        StoragePace pace(16, 2, 64, 256);
        // `slow` files of the look waited `slowWait`, the rest nothing.
        const auto look = [&](std::size_t slow, std::chrono::nanoseconds slowWait = 2ms) {
            for (std::size_t i = 0; i < StoragePace::kLook; ++i)
                pace.waited(i < slow ? slowWait : 0ns);
            const StoragePace::Stretch s = pace.next();
            return std::pair{s.threads, s.span};
        };
        using P = std::pair<unsigned, std::size_t>;
        QCOMPARE(look(0), (P{2, 64}));
        QCOMPARE(look(0), (P{2, 128}));
        QCOMPARE(look(1), (P{2, 256}));
        QCOMPARE(look(0), (P{2, 256}));
        QCOMPARE(look(8), (P{16, 64}));
        QCOMPARE(look(5), (P{16, 128}));
        QCOMPARE(look(4), (P{16, 256})); // the middle one counts from the quicker half up
        QCOMPARE(look(3), (P{2, 64}));
        QCOMPARE(look(8, kAtThreshold), (P{2, 128}));
        QCOMPARE(look(8, kAtThreshold + 1ns), (P{16, 64}));
        QCOMPARE(look(8, 50us), (P{16, 128})); // a quick virtual disk
        // A look of fewer files than kLook (the run's last files).
        pace.waited(0ns);
        QCOMPARE(pace.next().threads, 2u);
        // Never more quick threads than jobs.
        StoragePace few(1, 4, 8, 8);
        few.waited(0ns);
        QCOMPARE(few.next().threads, 1u);
    }

    // A file of a look is worked on where it is timed and its result kept;
    // a file that sleeps (as one waits for a disk) counts as waiting. A
    // slower machine only makes the sleep longer.
    void storagePaceTimesEachFile()
    {
        StoragePace pace(16, 2, 64, 256);
        for (std::size_t i = 0; i < StoragePace::kLook; ++i)
            QCOMPARE(pace.timed([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                return int(i);
            }),
                     int(i));
        QCOMPARE(pace.next().threads, 16u);
    }
};

QTEST_GUILESS_MAIN(TestOrderedWork)
#include "test_orderedwork.moc"
