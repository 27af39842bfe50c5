// SPDX-License-Identifier: GPL-3.0-or-later
// The run every front end drives: what a step that cannot go on does to the
// files after it, and a failure inside a file's work.
#include "run/session.h"
#include "recordsupport.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <new>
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
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
