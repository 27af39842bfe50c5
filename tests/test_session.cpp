// SPDX-License-Identifier: GPL-3.0-or-later
// The run every front end drives: what a step that cannot go on does to the
// files after it, and a failure inside a file's work.
#include "run/session.h"
#include "system/filesystems.h"
#include "system/uniquefd.h"
#include "system/writeback.h"
#include "recordsupport.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>

using namespace velmora;
using namespace testsupport;

namespace {

// The sink as a front end would be: what it was told, in order.
struct Told final : SessionSink {
    std::vector<std::string> notices;
    std::vector<FileResult> files;
    void notice(const Notice &n) override { notices.push_back(n.line.empty() ? n.path : n.line); }
    bool file(std::size_t, const FileResult &r) override
    {
        files.push_back(r);
        return true;
    }
};

std::vector<std::string> recordings(const QTemporaryDir &tmp, int n)
{
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        const QString path = tmp.filePath(QString("r%1.avi").arg(i));
        if (!writeAll(path, syntheticAvi("qIVG", "qIVG")))
            return {};
        paths.push_back(path.toStdString());
    }
    return paths;
}

// How many descriptors this process holds open on files under `folder`.
int openUnder(const QTemporaryDir &folder)
{
    int open = 0;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        if (target.rfind(folder.path().toStdString() + "/", 0) == 0)
            ++open;
    }
    return open;
}

// Whether patches in `folder` wait for their stretch's flush at all.
bool stretchesHold(const QTemporaryDir &folder)
{
    const std::string kind = fileSystemOf(folder.path().toStdString()).name;
    return kind == "ext4" || kind == "xfs";
}

// The recordings on the disk, their blocks written, as a recorder leaves them.
bool onTheDisk(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::fsync(fd.get()) != 0)
            return false;
    }
    return true;
}

SessionSettings patchOneAtATime()
{
    SessionSettings s;
    s.job.from = fourccFromText("qIVG");
    s.job.to = fourccFromText("MJPG");
    s.jobs = 1;
    s.adaptive = false;
    return s;
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT

private slots:
    // An error thrown inside one file's work ends that file as failed, with
    // its line, and the run goes on; memory running out ends the run the
    // same clean way: the files after it are not begun and said so.
    void failureInsideTheWork()
    {
        QTemporaryDir tmp;
        const std::vector<std::string> paths = recordings(tmp, 5);
        QCOMPARE(paths.size(), std::size_t(5));
        Session session(patchOneAtATime());
        session.jobForTests = [&](const JobSettings &job, const std::string &path, JobMode mode) -> FileResult {
            if (path == paths[1])
                throw std::runtime_error("the header list ended early");
            if (path == paths[3])
                throw std::bad_alloc();
            return runFileJob(job, path, mode);
        };
        FileFeed feed(paths, false);
        Told told;
        const SessionEnd end = session.run(feed, told);

        QCOMPARE(told.files.size(), std::size_t(5));
        QVERIFY(told.files[0].patched());
        QCOMPARE(describeFile(told.files[1]), "failed: " + paths[1] + " (the header list ended early)\n");
        QVERIFY(told.files[2].patched());
        QCOMPARE(describeFile(told.files[3]), "failed: " + paths[3] + " (memory ran out)\n");
        QVERIFY(told.files[4].notReached);
        QCOMPARE(readAll(QString::fromStdString(paths[4])), syntheticAvi("qIVG", "qIVG"));
        QCOMPARE(end.halt, Halt::OutOfMemory);
        QCOMPARE(end.notBegun, std::size_t(1));
        QCOMPARE(end.status(), 1);
        QCOMPARE(end.summary.failed(), std::size_t(2));
        QCOMPARE(end.haltLine(), std::string("1 file(s) were not begun: memory ran out."));
        const std::vector<std::string> lines = end.summary.failureLines();
        QVERIFY(std::find(lines.begin(), lines.end(),
                          "2 file(s) could not be worked on: an unexpected error stopped their work, and what it "
                          "had begun was undone.") != lines.end());
    }

    // What the listed files' folders held from an interrupted run is put
    // right before the first file there, and told in order with the files.
    void leftoversAreToldBeforeTheirFolder()
    {
        QTemporaryDir tmp;
        const std::vector<std::string> paths = recordings(tmp, 2);
        const QString part = tmp.filePath(".r1_bak.avi.0123456789ab.part");
        QVERIFY(writeAll(part, "half a copy"));
        QVERIFY(markAsLeftBy(part, RunOrigin::Ended));
        Session session(patchOneAtATime());
        FileFeed feed(paths, false);
        Told told;
        const SessionEnd end = session.run(feed, told);
        QCOMPARE(told.notices.size(), std::size_t(1));
        QVERIFY2(told.notices[0].find(part.toStdString()) != std::string::npos, told.notices[0].c_str());
        QVERIFY(!QFile::exists(part));
        QCOMPARE(end.status(), 0);
        QCOMPARE(end.summary.patched(), std::size_t(2));
    }

    // A patch run tells of no file while a patch of its stretch is still
    // held open, waiting for the stretch's flush: every result told is on
    // the disk by then.
    void nothingIsToldBeforeItsStretchIsFlushed()
    {
        QTemporaryDir tmp;
        if (!stretchesHold(tmp))
            QSKIP("patches wait for a stretch's flush on ext4 and xfs only");
        const std::vector<std::string> paths = recordings(tmp, 200);
        QVERIFY(paths.size() == 200 && onTheDisk(paths));
        struct Looking final : SessionSink {
            const QTemporaryDir &tmp;
            explicit Looking(const QTemporaryDir &t) : tmp(t) {}
            std::vector<int> openAtTell;
            std::size_t patched = 0;
            void notice(const Notice &) override {}
            bool file(std::size_t, const FileResult &r) override
            {
                openAtTell.push_back(openUnder(tmp));
                patched += r.patched() ? 1 : 0;
                return true;
            }
        } looking(tmp);
        SessionSettings s = patchOneAtATime();
        s.jobs = 4;
        s.adaptive = true;
        s.firstSpan = 16;
        Session session(s);
        FileFeed feed(paths, false);
        const SessionEnd end = session.run(feed, looking);
        QCOMPARE(looking.patched, std::size_t(200));
        QCOMPARE(end.summary.patched(), std::size_t(200));
        QCOMPARE(std::count(looking.openAtTell.begin(), looking.openAtTell.end(), 0), 200);
    }

    // A stretch holds no more files open than it may: once as many are
    // held, they are waited for and flushed there and then, and the files
    // after them held anew; at its end none is open and each is patched.
    void aStretchKeepsToItsOpenFiles()
    {
        QTemporaryDir tmp;
        if (!stretchesHold(tmp))
            QSKIP("patches wait for a stretch's flush on ext4 and xfs only");
        const std::vector<std::string> paths = recordings(tmp, 7);
        QVERIFY(paths.size() == 7 && onTheDisk(paths));
        WriteStretch writes(3);
        int mostOpen = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const WriteStretch::Slot slot(writes, i);
            QCOMPARE(patchFile(paths[i], fourccFromText("qIVG"), fourccFromText("MJPG")), PatchOutcome::Patched);
            mostOpen = std::max(mostOpen, openUnder(tmp));
        }
        QCOMPARE(mostOpen, 3);
        QCOMPARE(writes.flushes(), std::size_t(2)); // at the fourth file and at the seventh
        writes.settle();
        QCOMPARE(openUnder(tmp), 0);
        QCOMPARE(writes.flushes(), std::size_t(3));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            QVERIFY(!writes.takeFailure(i));
            QVERIFY(readAll(QString::fromStdString(paths[i])).contains("MJPG"));
        }
    }

    // Only a write over a block the file has on the disk, its own and
    // written, waits for the stretch's flush; any other flushes its file on
    // its own (its writeback would change metadata that the stretch's one
    // flush of another file does not cover), and so does any write made
    // outside a stretch.
    void onlyWritesOverPlainBlocksWait_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("inStretch");
        QTest::addColumn<bool>("waits");
        QTest::newRow("written and on the disk") << "plain" << true << true;
        QTest::newRow("written, not yet on the disk") << "unflushed" << true << false;
        QTest::newRow("allocated, never written") << "unwritten" << true << false;
        QTest::newRow("a hole") << "hole" << true << false;
        QTest::newRow("outside a stretch") << "plain" << false << false;
    }
    void onlyWritesOverPlainBlocksWait()
    {
        QFETCH(QString, kind);
        QFETCH(bool, inStretch);
        QFETCH(bool, waits);
        QTemporaryDir tmp;
        if (!stretchesHold(tmp))
            QSKIP("patches wait for a stretch's flush on ext4 and xfs only");
        const std::string path = tmp.filePath("r.avi").toStdString();
        const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        QVERIFY(fd);
        const QByteArray bytes(8192, 'x');
        if (kind == "plain" || kind == "unflushed")
            QVERIFY(::pwrite(fd.get(), bytes.constData(), bytes.size(), 0) == bytes.size());
        if (kind == "plain")
            QVERIFY(::fsync(fd.get()) == 0);
        if (kind == "unwritten")
            QVERIFY(::posix_fallocate(fd.get(), 0, 8192) == 0 && ::fsync(fd.get()) == 0);
        if (kind == "hole")
            QVERIFY(::ftruncate(fd.get(), 8192) == 0 && ::fsync(fd.get()) == 0);
        struct stat st {};
        QVERIFY(::fstat(fd.get(), &st) == 0);
        WriteStretch writes;
        std::optional<WriteStretch::Slot> slot;
        if (inStretch)
            slot.emplace(writes, 0);
        QCOMPARE(canHoldWrite(fd.get(), st, 188, 4), waits);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
