// SPDX-License-Identifier: GPL-3.0-or-later
// FSEvents' records as a Mac delivers them (coalesced: several changes on one
// record, one record for several writes, a rename as two records without a
// cookie or as one, "must scan subfolders", dropped events, the watched
// folder itself gone), made up here over real folders and fed through the
// real tree of the watch with the real job doing the work.
#include "testsupport.h"
#include "treesupport.h"

#include "watch/fseventsshape.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace testsupport;
using namespace treesupport;
using namespace velmora::watch;
namespace fe = velmora::watch::fsevents;

namespace {

const QByteArray &recording()
{
    static const QByteArray bytes = syntheticAvi("qIVG", "qIVG");
    return bytes;
}

bool rename(const QString &from, const QString &to) { return ::rename(QFile::encodeName(from), QFile::encodeName(to)) == 0; }

// The tree over `root` fed by an FSEvents source the test pushes records to.
struct Fed {
    explicit Fed(const QString &root)
    {
        auto made = std::make_unique<FseventsSource>();
        source = made.get();
        watch = std::make_unique<RunningWatch>(root, std::move(made));
    }
    // Records with ids in order, as one delivery of the stream.
    void push(const std::vector<std::pair<QString, std::uint32_t>> &records)
    {
        std::vector<fe::Record> batch;
        for (const auto &[path, flags] : records)
            batch.push_back({local(path), flags, ++id});
        source->push(std::move(batch));
    }
    FseventsSource *source;
    std::unique_ptr<RunningWatch> watch;
    std::uint64_t id = 0;
};

constexpr std::uint32_t kFile = fe::ItemIsFile, kDir = fe::ItemIsDir;
constexpr std::uint32_t kMade = fe::ItemCreated | fe::ItemModified | fe::ItemIsFile;

using Records = QList<QPair<QString, quint32>>;

// Made-up deliveries: what the test does on disk first, then the records.
struct Step {
    enum Kind { Write, Rename, MakeFolder } kind;
    QString a, b; // relative to the watched folder
};

} // namespace

Q_DECLARE_METATYPE(Step)

class TestFseventsShape : public QObject {
    Q_OBJECT
private slots:
    // Coalesced records for files: whatever a record's flags say happened,
    // what is at its path now is handled once, after settling; a file's
    // rename within the tree is not handled again; records that come again
    // for what was handled (its own patch, written by the job) change
    // nothing. The watched folder is given through a symbolic link, as /tmp
    // is on a Mac: FSEvents reports the resolved path.
    void coalescedFileRecords_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<Records>("records");
        QTest::addColumn<QStringList>("handled");
        QTest::newRow("made, written, renamed: two records")
            << QList<Step>{{Step::Write, "a.avi", {}}, {Step::Rename, "a.avi", "b.avi"}}
            << Records{{"a.avi", kMade | fe::ItemRenamed}, {"b.avi", fe::ItemRenamed | kFile}}
            << QStringList{"b.avi"};
        QTest::newRow("renamed in from outside: one record")
            << QList<Step>{{Step::Write, "../outside.avi", {}}, {Step::Rename, "../outside.avi", "b.avi"}}
            << Records{{"b.avi", fe::ItemRenamed | kFile}} << QStringList{"b.avi"};
        QTest::newRow("one path, several writes, told twice")
            << QList<Step>{{Step::Write, "b.avi", {}}}
            << Records{{"b.avi", kMade}, {"b.avi", kMade | fe::ItemInodeMetaMod}}
            << QStringList{"b.avi"};
        QTest::newRow("removed and made again under one record")
            << QList<Step>{{Step::Write, "b.avi", {}}}
            << Records{{"b.avi", kMade | fe::ItemRemoved}} << QStringList{"b.avi"};
        QTest::newRow("made and gone before the record")
            << QList<Step>{{Step::Write, "gone.avi", {}}, {Step::Rename, "gone.avi", "../gone.avi"}}
            << Records{{"gone.avi", kMade | fe::ItemRenamed}} << QStringList{};
        QTest::newRow("a handled file renamed within the tree")
            << QList<Step>{{Step::Rename, "first.avi", "moved.avi"}}
            << Records{{"first.avi", fe::ItemRenamed | kFile}, {"moved.avi", fe::ItemRenamed | kFile}}
            << QStringList{};
        QTest::newRow("in a folder made, filled and renamed before its records")
            << QList<Step>{{Step::MakeFolder, "tmp", {}}, {Step::Write, "tmp/c.avi", {}}, {Step::Rename, "tmp", "cam"}}
            << Records{{"tmp", fe::ItemCreated | fe::ItemRenamed | kDir},
                                              {"tmp/c.avi", kMade},
                                              {"cam", fe::ItemRenamed | kDir}}
            << QStringList{"cam/c.avi"};
    }
    void coalescedFileRecords()
    {
        QFETCH(QList<Step>, steps);
        QFETCH(Records, records);
        QFETCH(QStringList, handled);
        QTemporaryDir tmp;
        const QString real = tmp.filePath("W"), link = tmp.filePath("L");
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, link));
        QVERIFY(writeAll(real + "/first.avi", recording()));
        Fed fed(link);
        QVERIFY(fed.watch->started());
        QCOMPARE(fed.watch->told(1), QStringList{link + "/first.avi"});

        for (const Step &s : steps) {
            switch (s.kind) {
            case Step::Write: QVERIFY(writeAll(real + "/" + s.a, recording())); break;
            case Step::Rename: QVERIFY(rename(real + "/" + s.a, real + "/" + s.b)); break;
            case Step::MakeFolder: QVERIFY(QDir().mkpath(real + "/" + s.a)); break;
            }
        }
        std::vector<std::pair<QString, std::uint32_t>> batch;
        for (const auto &[path, flags] : records)
            batch.emplace_back(real + "/" + path, flags);
        fed.push(batch);
        // The record of the job's own write to each file, as a Mac sends it.
        QStringList expected{link + "/first.avi"};
        for (const QString &h : handled)
            expected << link + "/" + h;
        QCOMPARE(fed.watch->told(expected.size()), expected);
        std::vector<std::pair<QString, std::uint32_t>> own;
        for (const QString &h : handled)
            own.emplace_back(real + "/" + h, fe::ItemModified | fe::ItemInodeMetaMod | kFile);
        fed.push(own);
        // A last file: once it is told of, every record before it was read.
        QVERIFY(writeAll(real + "/last.avi", recording()));
        fed.push({{real + "/last.avi", kMade}});
        expected << link + "/last.avi";
        QCOMPARE(fed.watch->told(expected.size()), expected);
        QCOMPARE(fed.watch->stop(), FolderWatch::End::Stopped);
        QCOMPARE(fed.watch->told(expected.size()), expected);
        QCOMPARE(fed.watch->said(), QStringList());
    }

    // A folder of the tree renamed (its two records), or moved out (only the
    // first) and another made under its name: what it held is not handled
    // again, what arrives in it is handled under its new path, and the old
    // path serves the new folder.
    // The records come late (FSEvents delivers them after a latency): the
    // new folder may already stand at the old path when the rename's
    // records are read.
    void folderRenamed_data()
    {
        QTest::addColumn<bool>("stays");
        QTest::addColumn<bool>("late");
        QTest::newRow("renamed within the tree") << true << false;
        QTest::newRow("moved out, another made in its place") << false << false;
        QTest::newRow("renamed within the tree, records read late") << true << true;
        QTest::newRow("moved out, records read late") << false << true;
    }
    void folderRenamed()
    {
        QFETCH(bool, stays);
        QFETCH(bool, late);
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w + "/a/deep"));
        QVERIFY(writeAll(w + "/a/deep/x.avi", recording()));
        Fed fed(w);
        QCOMPARE(fed.watch->told(1), QStringList{w + "/a/deep/x.avi"});

        const QString to = stays ? w + "/b" : tmp.filePath("elsewhere");
        QVERIFY(rename(w + "/a", to));
        if (late)
            QVERIFY(QDir().mkpath(w + "/a/deep"));
        if (stays)
            fed.push({{w + "/a", fe::ItemRenamed | kDir}, {w + "/b", fe::ItemRenamed | kDir}});
        else
            fed.push({{w + "/a", fe::ItemRenamed | kDir}});
        QVERIFY(QDir().mkpath(w + "/a/deep"));
        QVERIFY(writeAll(w + "/a/deep/y.avi", recording()));
        if (stays)
            QVERIFY(writeAll(w + "/b/deep/z.avi", recording()));
        fed.push({{w + "/a", fe::ItemCreated | kDir}, {w + "/a/deep", fe::ItemCreated | kDir}, {w + "/a/deep/y.avi", kMade}});
        if (stays)
            fed.push({{w + "/b/deep/z.avi", kMade}});
        QStringList told = fed.watch->told(stays ? 3 : 2);
        std::sort(told.begin() + 1, told.end());
        QStringList expected{w + "/a/deep/x.avi", w + "/a/deep/y.avi"};
        if (stays)
            expected << w + "/b/deep/z.avi";
        QCOMPARE(told, expected);
        QCOMPARE(fed.watch->stop(), FolderWatch::End::Stopped);
        QCOMPARE(fed.watch->told(0).size(), expected.size());
        QCOMPARE(fed.watch->said(), QStringList());
    }

    // "Must scan subfolders": changes coalesced into one record for a folder
    // above them; every folder there is listed again, what arrived is
    // handled and what was handled is not. With events dropped (by the
    // kernel or the stream's reader), every folder of the tree.
    void mustScanSubfolders_data()
    {
        QTest::addColumn<QString>("at");
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<QStringList>("said");
        QTest::newRow("the watched folder") << "" << quint32(fe::MustScanSubDirs) << QStringList();
        QTest::newRow("above the watched folder") << ".." << quint32(fe::MustScanSubDirs) << QStringList();
        QTest::newRow("dropped by the stream's reader")
            << "" << quint32(fe::MustScanSubDirs | fe::UserDropped)
            << QStringList{"too many changes at once for FSEvents (its event queue overflowed); looking at every "
                           "folder again"};
    }
    void mustScanSubfolders()
    {
        QFETCH(QString, at);
        QFETCH(quint32, flags);
        QFETCH(QStringList, said);
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w + "/cam/day"));
        QVERIFY(writeAll(w + "/cam/day/a.avi", recording()));
        Fed fed(w);
        QCOMPARE(fed.watch->told(1), QStringList{w + "/cam/day/a.avi"});
        QVERIFY(writeAll(w + "/cam/day/b.avi", recording()));
        QVERIFY(QDir().mkpath(w + "/new/deeper"));
        QVERIFY(writeAll(w + "/new/deeper/c.avi", recording()));
        fed.push({{QDir::cleanPath(w + "/" + at), flags}});
        QStringList told = fed.watch->told(3);
        std::sort(told.begin() + 1, told.end());
        QCOMPARE(told, (QStringList{w + "/cam/day/a.avi", w + "/cam/day/b.avi", w + "/new/deeper/c.avi"}));
        QCOMPARE(fed.watch->stop(), FolderWatch::End::Stopped);
        QCOMPARE(fed.watch->told(3).size(), 3);
        QCOMPARE(fed.watch->said(), said);
    }

    // The watched folder itself removed (told by its own record, or by the
    // stream's RootChanged) and made again: said, waited for through its
    // parent, looked at when it is back. Then its parent goes too: nothing
    // left to watch.
    void watchedFolderGoneAndBack_data()
    {
        QTest::addColumn<quint32>("flags");
        QTest::newRow("its own record") << quint32(fe::ItemRemoved | kDir);
        QTest::newRow("the stream's root changed") << quint32(fe::RootChanged);
    }
    void watchedFolderGoneAndBack()
    {
        QFETCH(quint32, flags);
        QTemporaryDir tmp;
        const QString parent = tmp.filePath("share"), w = parent + "/W";
        QVERIFY(QDir().mkpath(w));
        QVERIFY(writeAll(w + "/a.avi", recording()));
        Fed fed(w);
        QCOMPARE(fed.watch->told(1), QStringList{w + "/a.avi"});

        QVERIFY(QDir(w).removeRecursively());
        fed.push({{w + "/a.avi", fe::ItemRemoved | kFile}, {w, flags}});
        QCOMPARE(fed.watch->said(1),
                 QStringList{"watched folder " + w + " was removed; waiting for it to come back"});
        QVERIFY(QDir().mkpath(w + "/cam"));
        QVERIFY(writeAll(w + "/cam/b.avi", recording()));
        fed.push({{w, fe::ItemCreated | kDir}, {w + "/cam", fe::ItemCreated | kDir}, {w + "/cam/b.avi", kMade}});
        QCOMPARE(fed.watch->told(2), (QStringList{w + "/a.avi", w + "/cam/b.avi"}));
        QCOMPARE(fed.watch->said(2).value(1), "watching " + w + " again");

        QVERIFY(QDir(parent).removeRecursively());
        fed.push({{w + "/cam/b.avi", fe::ItemRemoved | kFile}, {w + "/cam", fe::ItemRemoved | kDir},
                  {w, fe::ItemRemoved | kDir}, {parent, fe::ItemRemoved | kDir}});
        // Gone with its parent: the root's record says so, waiting is then
        // asked of a parent that is not there.
        QCOMPARE(fed.watch->ended(), FolderWatch::End::NothingLeft);
        QCOMPARE(fed.watch->said().mid(2),
                 (QStringList{"watched folder " + w + " was removed; waiting for it to come back",
                              "cannot wait for " + w + " to come back: " + parent + " was removed or moved away",
                              "nothing left to watch"}));
    }

    // What a stream must cover: the watched folders no other holds, told as
    // changed when a watch added or removed changes them; the same folder
    // under another path is the same watch.
    void coveringPaths()
    {
        QTemporaryDir tmp;
        const QString top = QFileInfo(tmp.path()).canonicalFilePath() + "/top";
        QVERIFY(QDir().mkpath(top + "/a/b"));
        QVERIFY(QDir().mkpath(top + "-x"));
        QVERIFY(QFile::link(top + "/a", tmp.filePath("link")));
        FseventsSource s;
        int error = 0;
        const int a = s.add(local(top + "/a"), error);
        QVERIFY(a > 0);
        QVERIFY(s.takeCoverChanged());
        QVERIFY(s.add(local(top + "/a/b"), error) > 0);
        QVERIFY(!s.takeCoverChanged());
        QCOMPARE(s.add(local(tmp.filePath("link")), error), a);
        QVERIFY(s.add(local(top + "-x"), error) > 0);
        QVERIFY(s.takeCoverChanged());
        const int t = s.add(local(top), error);
        QVERIFY(s.takeCoverChanged());
        QCOMPARE(s.covering(), (std::vector<std::string>{local(top), local(top + "-x")}));
        s.remove(t);
        QVERIFY(s.takeCoverChanged());
        QCOMPARE(s.covering(), (std::vector<std::string>{local(top + "-x"), local(top + "/a")}));
        QCOMPARE(s.add(local(top + "/none"), error), -1);
        QCOMPARE(error, ENOENT);
    }
};

QTEST_GUILESS_MAIN(TestFseventsShape)
#include "test_fseventsshape.moc"
