// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of the watch's tree on their own: the pairing of a rename's
// halves, the queue of files settling, the folders of the trees over real
// folders, and the work on the pool fed by a made-up watch.
#include "testsupport.h"

#include "watch/dispatch.h"
#include "watch/eventsource.h"
#include "watch/foldertree.h"
#include "watch/renamepairs.h"
#include "watch/settlequeue.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

using namespace testsupport;
using namespace velmora;
using namespace velmora::watch;
using namespace velmora::watch::tree;

namespace {

std::string local(const QString &path) { return QFile::encodeName(path).toStdString(); }

struct stat statOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path), &st) != 0)
        qFatal("cannot stat %s", qPrintable(path));
    return st;
}

// A source whose watches are numbers handed out in turn; what it was told
// to stop watching is kept.
class CountingSource final : public EventSource {
public:
    const SourceTraits &traits() const override { return m_traits; }
    int add(const std::string &, int &error) override
    {
        error = 0;
        return ++m_last;
    }
    void remove(int watch) override { removed.insert(watch); }
    void read(std::vector<Event> &) override {}
    int waitFd() const override { return -1; }
    std::set<int> removed;

private:
    SourceTraits m_traits;
    int m_last = 0;
};

// A watch made up for the work on the pool: the jobs it was given, taken up
// once, and what it was told, in the order told.
class MadeUpHost final : public Dispatch::Host {
public:
    std::vector<Job> jobs;
    std::vector<std::string> told;
    std::mutex mutex;
    std::condition_variable changed;

    std::vector<Job> takeDue(std::size_t limit) override
    {
        std::vector<Job> batch;
        while (!jobs.empty() && batch.size() < limit) {
            batch.push_back(std::move(jobs.front()));
            jobs.erase(jobs.begin());
        }
        return batch;
    }
    bool somethingToTake() override { return !jobs.empty(); }
    void catchUp() override {}
    void readEvents() override {}
    bool tell(const Job &, Taken &&t, bool, bool) override
    {
        if (t.kind != Taken::Kind::Handled)
            return false;
        const std::lock_guard lock(mutex);
        told.push_back(QString::fromStdString(t.result.path).section('/', -1).toStdString() +
                       (t.result.fault.empty() ? "" : " (" + t.result.fault + ")"));
        changed.notify_all();
        return true;
    }
    void afterTold() override {}
    bool meanwhile() override { return false; }
    bool flush() override { return true; }
};

} // namespace

class TestWatchParts : public QObject {
    Q_OBJECT
private slots:
    // A rename's halves: by their cookie among others waiting; from a source
    // that cannot pair them, by what the caller takes for the same thing; a
    // departure whose arrival does not come within its time is over, once.
    void renamePairing()
    {
        const Clock::time_point t0 = Clock::now();
        RenamePairing pairs;
        pairs.depart({7, {}, 1, std::nullopt, false}, t0);
        pairs.depart({9, {}, 2, std::nullopt, false}, t0);
        pairs.depart({0, {}, kNoFolder, Record{42, 0}, true}, t0 + std::chrono::milliseconds(10));
        QCOMPARE(pairs.nextEnd(), std::optional(t0 + RenamePairing::kPairing));

        const std::optional<Departure> nine = pairs.arrive(9);
        QVERIFY(nine);
        QCOMPARE(nine->folder, FolderId(2));
        QVERIFY(!pairs.arrive(9));                 // paired once
        QVERIFY(!pairs.arrive(0));                 // no cookie, nothing to judge by
        const std::optional<Departure> file =
            pairs.arrive(0, [](const Departure &d) { return d.record && d.record->content == 42; });
        QVERIFY(file && file->wasPending);

        QVERIFY(pairs.overdue(t0 + RenamePairing::kPairing - std::chrono::milliseconds(1)).empty());
        const std::vector<Departure> over = pairs.overdue(t0 + RenamePairing::kPairing);
        QCOMPARE(over.size(), std::size_t(1));
        QCOMPARE(over[0].cookie, 7u);
        QVERIFY(pairs.empty());
        QVERIFY(!pairs.nextEnd());
    }

    // Files settling: taken up in the order their time comes, those of one
    // time in the order queued; one queued again goes to its new place; one
    // the taker leaves stays queued, one it drops goes; a file still to
    // settle waits.
    void settleQueueOrder()
    {
        SettleQueue queue;
        const auto key = [](std::uint64_t n) { return tree::FileKey{1, n}; };
        for (std::uint64_t n = 1; n <= 5; ++n)
            queue.enqueue(key(n), "f" + std::to_string(n), std::nullopt, Clock::duration(0), n);
        queue.enqueue(key(6), "young", std::nullopt, std::chrono::hours(1), 6);
        queue.enqueue(key(2), "f2", std::nullopt, Clock::duration(0), 2); // again: after f5
        QCOMPARE(queue.ready, std::size_t(6));
        QVERIFY(queue.queued(key(6)));

        std::vector<std::string> offered;
        const std::size_t taken = queue.takeDue(10, [&](const tree::FileKey &k, SettleQueue::Pending &p) {
            offered.push_back(p.name);
            if (k.name == 3)
                return SettleQueue::Take::Later;
            if (k.name == 4)
                return SettleQueue::Take::Dropped;
            return SettleQueue::Take::Taken;
        });
        QCOMPARE(offered, (std::vector<std::string>{"f1", "f3", "f4", "f5", "f2"}));
        QCOMPARE(taken, std::size_t(3));
        QVERIFY(queue.queued(key(3)) && !queue.queued(key(4)) && !queue.queued(key(1)));

        offered.clear();
        QCOMPARE(queue.takeDue(1, [&](const tree::FileKey &, SettleQueue::Pending &p) {
                     offered.push_back(p.name);
                     return SettleQueue::Take::Taken;
                 }),
                 std::size_t(1));
        QCOMPARE(offered, std::vector<std::string>{"f3"});
        QVERIFY(!queue.somethingDue());
        QVERIFY(queue.nextDue() && *queue.nextDue() > Clock::now());

        // How long a file must still be left alone: nothing once its settle
        // time is over, the whole time for a time in the future, else what
        // is left of it.
        Stamp stamp;
        ::clock_gettime(CLOCK_REALTIME, &stamp.modified);
        stamp.changed = stamp.modified;
        stamp.modified.tv_sec -= 10;
        stamp.changed.tv_sec -= 10;
        QCOMPARE(settleLeft(stamp, 5000), Clock::duration(0));
        const Clock::duration left = settleLeft(stamp, 3600 * 1000);
        QVERIFY(left > Clock::duration(0) && left <= std::chrono::seconds(3590));
        stamp.changed.tv_sec += 3600;
        QCOMPARE(settleLeft(stamp, 300), Clock::duration(std::chrono::milliseconds(300)));
    }

    // The folders of the trees over real folders: a folder moved keeps its
    // records and gives its new path, one moved over another replaces it,
    // and a folder dropped goes with all below it, its watches ended but
    // for one still wanted.
    void folderTreeFollowsMoves()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w + "/a/deep"));
        QVERIFY(QDir().mkpath(w + "/b"));
        CountingSource source;
        FolderTree tree;
        tree.source = &source;
        std::vector<FolderId> forgotten;
        tree.forgotten = [&](FolderId id, const FolderTree::Folder &) { forgotten.push_back(id); };
        tree.keepsWatch = [](int wd) { return wd == 3; };
        const FolderId root = tree.add(kNoFolder, local(w), 0, statOf(w));
        const FolderId a = tree.add(root, "a", 0, statOf(w + "/a"));
        const FolderId deep = tree.add(a, "deep", 0, statOf(w + "/a/deep"));
        const FolderId b = tree.add(root, "b", 0, statOf(w + "/b"));
        int error = 0;
        for (const FolderId id : {root, a, deep, b}) {
            tree.folders.at(id).wd = source.add({}, error);
            tree.byWatch[tree.folders.at(id).wd] = id;
        }
        QCOMPARE(QString::fromStdString(tree.pathOf(deep)), w + "/a/deep");
        QVERIFY(writeAll(w + "/a/deep/x.avi", "x"));
        tree.remember(deep, "x.avi", local(w + "/a/deep/x.avi"));

        QVERIFY(QDir().rename(w + "/a", w + "/c"));
        QVERIFY(!tree.isAt(a, tree.pathOf(a)));
        tree.moveFolder(a, root, "c");
        QVERIFY(tree.isAt(a, tree.pathOf(a)));
        QCOMPARE(QString::fromStdString(tree.pathOf(deep)), w + "/c/deep");
        QCOMPARE(tree.folders.at(deep).handled.count(nameKey("x.avi")), std::size_t(1));
        QCOMPARE(tree.stampIn(deep, "x.avi")->size, off_t(1));

        // b moved over c: c and what was below it go.
        tree.moveFolder(b, root, "c");
        QCOMPARE(forgotten, (std::vector<FolderId>{deep, a}));
        QCOMPARE(source.removed, (std::set<int>{2})); // deep's watch (3) is still wanted
        QCOMPARE(tree.folders.at(root).children, (std::unordered_map<std::string, FolderId>{{"c", b}}));
        QVERIFY(!tree.byWatch.count(2) && !tree.byWatch.count(3));
        tree.drop(root, true);
        QVERIFY(tree.folders.empty() && tree.byWatch.empty());
        QCOMPARE(source.removed, (std::set<int>{1, 2, 4}));
    }

    // The work on the pool: each file told of as soon as it is done, so one
    // that ends while another runs long is told first (the long one gives
    // up after half a minute, as a safety net, and says so); a file whose
    // work throws is told as its fault and the rest go on.
    void dispatchTellsAsDone()
    {
        QTemporaryDir tmp;
        MadeUpHost host;
        for (const char *name : {"slow.avi", "quick.avi", "faulty.avi"}) {
            const QString path = tmp.filePath(name);
            QVERIFY(writeAll(path, "x"));
            const struct stat st = statOf(path);
            Job j;
            j.key = {0, nameKey(name)};
            j.name = name;
            j.path = local(path);
            j.stamp = velmora::stampOf(st); // as queued: settled already
            j.file = fileOf(st.st_dev, st.st_ino);
            host.jobs.push_back(std::move(j));
        }
        std::atomic<bool> gaveUp{false};
        const FolderWatch::Worker work = [&](const std::string &path, const FileLook *) {
            if (path.ends_with("faulty.avi"))
                throw std::runtime_error("made up");
            if (path.ends_with("slow.avi")) {
                std::unique_lock lock(host.mutex);
                if (!host.changed.wait_for(lock, std::chrono::seconds(30), [&] { return host.told.size() == 2; }))
                    gaveUp = true;
            }
            FileResult r;
            r.path = path;
            return r;
        };
        WatchSink sink;
        WatchSettings settings;
        settings.jobs = 3;
        Dispatch dispatch(work, sink, settings);
        const std::atomic<bool> stop{false};
        QCOMPARE(dispatch.handle(stop, host, 16), Dispatch::Handled::Fine);
        QVERIFY2(!gaveUp, "the slow file's work held up the lines of the others");
        QCOMPARE(host.told.size(), std::size_t(3));
        QCOMPARE(host.told.back(), std::string("slow.avi"));
        QCOMPARE(std::set<std::string>(host.told.begin(), host.told.end() - 1),
                 (std::set<std::string>{"quick.avi", "faulty.avi (made up)"}));
        QVERIFY(dispatch.nothingInHand());
    }
};

QTEST_GUILESS_MAIN(TestWatchParts)
#include "test_watchparts.moc"
