// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's tree in the core, driven by made-up event streams over real
// folders (a rename's two halves in either order, a folder gone before its
// watch is added, a queue overflow, sources that cannot tell everything),
// with the real job doing the work.
#include "testsupport.h"

#include "avi/fourcc.h"
#include "run/filejob.h"
#include "watch/eventsource.h"
#include "watch/folderwatch.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace testsupport;
using namespace velmora;
using namespace velmora::watch;

namespace {

std::string local(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Events as a test makes them up; watches as inotify gives them: one per
// folder (by its device and inode), whatever path it is added under.
class MadeUpSource final : public EventSource {
public:
    explicit MadeUpSource(SourceTraits traits) : m_traits(std::move(traits)), m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        m_traits.name = "the made-up source";
    }
    ~MadeUpSource() override { ::close(m_fd); }

    const SourceTraits &traits() const override { return m_traits; }
    int add(const std::string &path, int &error) override
    {
        const std::lock_guard lock(m_mutex);
        struct stat st {};
        if (m_goneAtAdd.count(path) || ::stat(path.c_str(), &st) != 0) {
            error = ENOENT;
            return -1;
        }
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        const auto [it, added] = m_watches.try_emplace(key, int(m_watches.size()) + 1);
        error = 0;
        return it->second;
    }
    void remove(int) override {}
    void read(std::vector<Event> &into) override
    {
        std::uint64_t n = 0;
        (void)::read(m_fd, &n, sizeof n);
        const std::lock_guard lock(m_mutex);
        for (Event &e : m_queue)
            into.push_back(std::move(e));
        m_queue.clear();
    }
    int waitFd() const override { return m_fd; }

    // The watch on the folder at `path` (added by the watch before).
    int watchOf(const QString &path)
    {
        const std::lock_guard lock(m_mutex);
        struct stat st {};
        if (::stat(local(path).c_str(), &st) != 0)
            return -1;
        const auto it = m_watches.find({st.st_dev, st.st_ino});
        return it == m_watches.end() ? -1 : it->second;
    }
    void send(std::vector<Event> events)
    {
        {
            const std::lock_guard lock(m_mutex);
            for (Event &e : events)
                m_queue.push_back(std::move(e));
        }
        const std::uint64_t one = 1;
        (void)::write(m_fd, &one, sizeof one);
    }
    // The folder at `path` is gone by the time its watch is asked for.
    void goneAtAdd(const QString &path)
    {
        const std::lock_guard lock(m_mutex);
        m_goneAtAdd.insert(local(path));
    }

private:
    SourceTraits m_traits;
    int m_fd;
    std::mutex m_mutex;
    std::vector<Event> m_queue;
    std::map<std::pair<dev_t, ino_t>, int> m_watches;
    std::set<std::string> m_goneAtAdd;
};

// A watch over one folder on a thread of its own, patching qIVG to MJPG.
class Running {
public:
    Running(const QString &root, SourceTraits traits = {}, std::optional<int> relistSeconds = std::nullopt,
            unsigned jobs = 2)
    {
        auto source = std::make_unique<MadeUpSource>(std::move(traits));
        m_source = source.get();
        m_job.from = fourccFromText("qIVG");
        m_job.to = fourccFromText("MJPG");
        WatchSettings settings;
        settings.settleMs = 50;
        settings.relistSeconds = relistSeconds;
        settings.jobs = jobs;
        WatchSink sink;
        sink.told = [this](const FileResult &r, const std::string &) {
            const std::lock_guard lock(m_mutex);
            m_told.push_back(r);
            m_changed.notify_all();
        };
        sink.unreadable = [this](const std::string &folder, int error) {
            const std::lock_guard lock(m_mutex);
            m_said.push_back("unreadable " + folder + ": " + std::to_string(error));
        };
        sink.notice = [this](const std::string &line) {
            const std::lock_guard lock(m_mutex);
            m_said.push_back(line);
        };
        sink.flush = [] { return true; };
        m_watch = std::make_unique<FolderWatch>(
            std::vector<std::string>{local(root)},
            [this](const std::string &path, const FileLook *look) { return runFileJob(m_job, path, JobMode::Work, look); },
            std::move(sink), settings, std::move(source));
        m_started = m_watch->start();
        m_thread = std::thread([this] { m_end = m_watch->run(m_stop, m_wake); });
    }
    ~Running() { stop(); ::close(m_wake); }

    bool started() const { return m_started; }
    MadeUpSource &source() { return *m_source; }

    // The paths of the first `n` files told of, waiting for them (two
    // minutes at most, as a safety net only).
    QStringList told(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_told.size() >= n; });
        QStringList paths;
        for (const FileResult &r : m_told)
            paths << QString::fromStdString(r.path) + (r.patched() ? "" : " (not patched)");
        return paths;
    }
    QStringList said()
    {
        const std::lock_guard lock(m_mutex);
        QStringList lines;
        for (const std::string &s : m_said)
            lines << QString::fromStdString(s);
        return lines;
    }
    FolderWatch::End stop()
    {
        if (m_thread.joinable()) {
            m_stop = true;
            const std::uint64_t one = 1;
            (void)::write(m_wake, &one, sizeof one);
            m_thread.join();
        }
        return m_end;
    }

private:
    MadeUpSource *m_source = nullptr;
    JobSettings m_job;
    std::unique_ptr<FolderWatch> m_watch;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    int m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FolderWatch::End m_end = FolderWatch::End::Stopped;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<FileResult> m_told;
    std::vector<std::string> m_said;
    std::thread m_thread;
};

Event made(int watch, std::uint32_t kinds, const QString &name = {}, std::uint32_t cookie = 0)
{
    return Event{watch, kinds, cookie, local(name)};
}

const QByteArray &recording()
{
    static const QByteArray bytes = syntheticAvi("qIVG", "qIVG");
    return bytes;
}

bool rename(const QString &from, const QString &to) { return ::rename(QFile::encodeName(from), QFile::encodeName(to)) == 0; }

} // namespace

class TestFolderWatch : public QObject {
    Q_OBJECT
private slots:
    // A folder renamed within the tree, its rename's halves in either order
    // (or never paired, from a source that cannot pair them): what arrives
    // in it is handled under its new path, and what it held is not handled
    // again.
    void folderRenamed_data()
    {
        QTest::addColumn<bool>("departureFirst");
        QTest::addColumn<bool>("paired");
        QTest::newRow("departure first") << true << true;
        QTest::newRow("arrival first") << false << true;
        QTest::newRow("halves not paired") << true << false;
    }
    void folderRenamed()
    {
        QFETCH(bool, departureFirst);
        QFETCH(bool, paired);
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w + "/a"));
        QVERIFY(writeAll(w + "/a/x.avi", recording()));
        SourceTraits traits;
        traits.pairedRenames = paired;
        Running watch(w, traits);
        QVERIFY(watch.started());
        QCOMPARE(watch.told(1), QStringList{w + "/a/x.avi"});

        QVERIFY(rename(w + "/a", w + "/b"));
        const int root = watch.source().watchOf(w);
        const std::uint32_t cookie = paired ? 7 : 0;
        std::vector<Event> halves{made(root, MovedFrom | IsFolder, "a", cookie),
                                  made(root, MovedTo | IsFolder, "b", cookie)};
        if (!departureFirst)
            std::swap(halves[0], halves[1]);
        watch.source().send(halves);
        QVERIFY(writeAll(w + "/b/y.avi", recording()));
        watch.source().send({made(watch.source().watchOf(w + "/b"), ClosedWrite, "y.avi")});
        QCOMPARE(watch.told(2), (QStringList{w + "/a/x.avi", w + "/b/y.avi"}));
        QCOMPARE(watch.stop(), FolderWatch::End::Stopped);
        QCOMPARE(watch.told(2).size(), 2);
        QCOMPARE(watch.said(), QStringList());
    }

    // A folder made and gone again before its watch could be added (renamed
    // at once): nothing failed, nothing is said, and the watch goes on.
    void folderGoneBeforeItsWatch()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w + "/new"));
        Running watch(w);
        QVERIFY(watch.started());
        QVERIFY(writeAll(w + "/ready.avi", recording()));
        const int root = watch.source().watchOf(w);
        watch.source().send({made(root, ClosedWrite, "ready.avi")});
        QCOMPARE(watch.told(1), QStringList{w + "/ready.avi"});

        QVERIFY(QDir().mkpath(w + "/cam"));
        watch.source().goneAtAdd(w + "/cam");
        QVERIFY(writeAll(w + "/cam/lost.avi", recording()));
        QVERIFY(QDir().mkpath(w + "/cam2"));
        QVERIFY(writeAll(w + "/cam2/z.avi", recording()));
        watch.source().send({made(root, Created | IsFolder, "cam"), made(root, Created | IsFolder, "cam2")});
        QCOMPARE(watch.told(2), (QStringList{w + "/ready.avi", w + "/cam2/z.avi"}));
        QCOMPARE(watch.stop(), FolderWatch::End::Stopped);
        QCOMPARE(watch.said(), QStringList());
    }

    // Events lost (the source's queue overflowed): every folder is looked
    // at again, what arrived meanwhile is handled and what was handled and
    // has not changed is not.
    void queueOverflow()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w + "/cam"));
        QVERIFY(writeAll(w + "/a.avi", recording()));
        Running watch(w);
        QCOMPARE(watch.told(1), QStringList{w + "/a.avi"});
        QVERIFY(writeAll(w + "/cam/b.avi", recording()));
        QVERIFY(QDir().mkpath(w + "/later"));
        QVERIFY(writeAll(w + "/later/c.avi", recording()));
        watch.source().send({made(-1, Overflow)});
        QStringList told = watch.told(3);
        std::sort(told.begin() + 1, told.end());
        QCOMPARE(told, (QStringList{w + "/a.avi", w + "/cam/b.avi", w + "/later/c.avi"}));
        QCOMPARE(watch.stop(), FolderWatch::End::Stopped);
        QCOMPARE(watch.told(3).size(), 3);
        QCOMPARE(watch.said(), QStringList{"too many changes at once for the made-up source (its event queue "
                                           "overflowed); looking at every folder again"});
    }

    // Folders whose changes no event tells of (a network share's server
    // writes to it) are listed again on a schedule: what arrived there is
    // handled, what was handled is not handled again, and a folder that went
    // is forgotten (a file arriving under its name later is found again).
    void listedAgainOnASchedule()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w + "/cam"));
        QVERIFY(writeAll(w + "/cam/a.avi", recording()));
        Running watch(w, {}, 1);
        QCOMPARE(watch.told(1), QStringList{w + "/cam/a.avi"});
        QVERIFY(writeAll(w + "/cam/b.avi", recording()));
        QVERIFY(QDir().mkpath(w + "/new"));
        QVERIFY(writeAll(w + "/new/c.avi", recording()));
        QStringList told = watch.told(3);
        std::sort(told.begin() + 1, told.end());
        QCOMPARE(told, (QStringList{w + "/cam/a.avi", w + "/cam/b.avi", w + "/new/c.avi"}));
        QVERIFY(QDir(w + "/cam").removeRecursively());
        QVERIFY(QDir().mkpath(w + "/cam"));
        QVERIFY(writeAll(w + "/cam/a.avi", recording()));
        QCOMPARE(watch.told(4).value(3), w + "/cam/a.avi");
        QCOMPARE(watch.stop(), FolderWatch::End::Stopped);
        QCOMPARE(watch.told(4).size(), 4);
        QCOMPARE(watch.said(), QStringList());
    }

    // The first pass takes each folder's entries in name order, as bytes
    // (capitals before small letters, a name in UTF-8 after plain ones),
    // files and folders alike, each folder's files in its place; with one
    // file at a time, that is the order they are told of in.
    void firstPassInNameOrder()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        // Made in another order than the names', so that the order the
        // file system keeps is not the one looked for.
        const QStringList made{"é.avi", "c.avi", "a/y.avi", "b.avi", "a/sub/x.avi", "B/z.avi", "a.avi", "a/w.avi"};
        for (const QString &file : made) {
            QVERIFY(QDir().mkpath(QFileInfo(w + "/" + file).path()));
            QVERIFY(writeAll(w + "/" + file, recording()));
        }
        // Settled before the watch starts (a young file waits its turn).
        const QDateTime settled = QFileInfo(w + "/a/w.avi").metadataChangeTime().addMSecs(200);
        while (QDateTime::currentDateTime() < settled)
            QThread::msleep(20);
        Running watch(w, {}, std::nullopt, 1);
        QStringList expected;
        for (const char *file : {"B/z.avi", "a/sub/x.avi", "a/w.avi", "a/y.avi", "a.avi", "b.avi", "c.avi", "é.avi"})
            expected << w + "/" + QString::fromUtf8(file);
        QCOMPARE(watch.told(std::size_t(expected.size())), expected);
        QCOMPARE(watch.stop(), FolderWatch::End::Stopped);
        QCOMPARE(watch.said(), QStringList());
    }

    // Sources that cannot tell everything: without close events a file
    // comes up as it is made and is handled once settled; a source that
    // names no entries has its folder listed again.
    void sourcesThatTellLess_data()
    {
        QTest::addColumn<bool>("closeEvents");
        QTest::addColumn<bool>("namesEntries");
        QTest::addColumn<std::uint32_t>("kinds");
        QTest::newRow("no close events") << false << true << std::uint32_t(Created);
        QTest::newRow("no entries named") << true << false << std::uint32_t(Changed);
    }
    void sourcesThatTellLess()
    {
        QFETCH(bool, closeEvents);
        QFETCH(bool, namesEntries);
        QFETCH(std::uint32_t, kinds);
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w));
        QVERIFY(writeAll(w + "/a.avi", recording()));
        SourceTraits traits;
        traits.closeEvents = closeEvents;
        traits.namesEntries = namesEntries;
        Running watch(w, traits);
        QCOMPARE(watch.told(1), QStringList{w + "/a.avi"});
        QVERIFY(writeAll(w + "/b.avi", recording()));
        watch.source().send({made(watch.source().watchOf(w), kinds, namesEntries ? "b.avi" : "")});
        QCOMPARE(watch.told(2), (QStringList{w + "/a.avi", w + "/b.avi"}));
        QCOMPARE(watch.stop(), FolderWatch::End::Stopped);
        QCOMPARE(watch.told(2).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestFolderWatch)
#include "test_folderwatch.moc"
