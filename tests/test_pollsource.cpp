// SPDX-License-Identifier: GPL-3.0-or-later
// The source that looks at folders on a schedule (what the posix build has
// where the system offers no events) under the real tree of the watch, on a
// short interval: files arriving, folders made, renamed, removed and made
// again, the watched folder gone and back, each file handled once.
#include "testsupport.h"
#include "treesupport.h"

#include "watch/pollsource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace testsupport;
using namespace treesupport;
using namespace velmora::watch;

namespace {

const QByteArray &recording()
{
    static const QByteArray bytes = syntheticAvi("qIVG", "qIVG");
    return bytes;
}

bool rename(const QString &from, const QString &to) { return ::rename(QFile::encodeName(from), QFile::encodeName(to)) == 0; }

std::unique_ptr<EventSource> polling()
{
    int error = 0;
    auto source = makePollSource(std::chrono::milliseconds(50), error);
    if (!source)
        qFatal("no polling source: %s", std::strerror(error));
    return source;
}

// Sorted past the first `from` (files found in one look come in no set order).
QStringList sortedFrom(QStringList list, int from)
{
    std::sort(list.begin() + from, list.end());
    return list;
}

} // namespace

class TestPollSource : public QObject {
    Q_OBJECT
private slots:
    // Files and folders arriving, a folder renamed with what it held, a
    // folder removed and made again under the same name: what arrives is
    // handled, what was handled and only moved is not.
    void followsTheTree()
    {
        QTemporaryDir tmp;
        const QString w = tmp.filePath("W");
        QVERIFY(QDir().mkpath(w + "/cam"));
        QVERIFY(writeAll(w + "/cam/a.avi", recording()));
        RunningWatch watch(w, polling());
        QVERIFY(watch.started());
        QCOMPARE(watch.told(1), QStringList{w + "/cam/a.avi"});

        QVERIFY(writeAll(w + "/b.avi", recording()));
        QVERIFY(QDir().mkpath(w + "/new/deeper"));
        QVERIFY(writeAll(w + "/new/deeper/c.avi", recording()));
        QStringList expected{w + "/cam/a.avi", w + "/b.avi", w + "/new/deeper/c.avi"};
        QCOMPARE(sortedFrom(watch.told(3), 1), sortedFrom(expected, 1));

        QVERIFY(rename(w + "/cam", w + "/cam2"));
        QVERIFY(writeAll(w + "/cam2/d.avi", recording()));
        expected << w + "/cam2/d.avi";
        QCOMPARE(watch.told(4).value(3), w + "/cam2/d.avi");

        QVERIFY(QDir(w + "/new").removeRecursively());
        QVERIFY(QDir().mkpath(w + "/new/deeper"));
        QVERIFY(writeAll(w + "/new/deeper/c.avi", recording()));
        QCOMPARE(watch.told(5).value(4), w + "/new/deeper/c.avi");

        // A last file: once it is told of, the looks that followed the
        // changes above came and went.
        QVERIFY(writeAll(w + "/cam2/last.avi", recording()));
        QCOMPARE(watch.told(6).value(5), w + "/cam2/last.avi");
        QCOMPARE(watch.stop(), FolderWatch::End::Stopped);
        QCOMPARE(watch.told(0).size(), 6);
        QCOMPARE(watch.said(), QStringList());
    }

    // The watched folder removed and made again: the source cannot tell a
    // removal from a rename, so the watch says only that it cannot be read,
    // waits for it through its parent, and looks at it when it is back. With
    // the parent gone too, nothing is left to watch.
    void watchedFolderGoneAndBack()
    {
        QTemporaryDir tmp;
        const QString parent = tmp.filePath("share"), w = parent + "/W";
        QVERIFY(QDir().mkpath(w));
        QVERIFY(writeAll(w + "/a.avi", recording()));
        RunningWatch watch(w, polling());
        QCOMPARE(watch.told(1), QStringList{w + "/a.avi"});

        const QString gone = "watched folder " + w + " cannot be read: " + QString(std::strerror(ENOENT)) +
                             "; waiting for a folder there";
        QVERIFY(QDir(w).removeRecursively());
        QCOMPARE(watch.said(1), QStringList{gone});
        QVERIFY(QDir().mkpath(w + "/cam"));
        QVERIFY(writeAll(w + "/cam/b.avi", recording()));
        QCOMPARE(watch.told(2), (QStringList{w + "/a.avi", w + "/cam/b.avi"}));
        QCOMPARE(watch.said(2).value(1), "watching " + w + " again");

        QVERIFY(QDir(parent).removeRecursively());
        QCOMPARE(watch.ended(), FolderWatch::End::NothingLeft);
        QCOMPARE(watch.said().mid(2),
                 (QStringList{gone, "cannot wait for " + w + " to come back: " + parent + " was removed or moved away",
                              "nothing left to watch"}));
        QCOMPARE(watch.told(0).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestPollSource)
#include "test_pollsource.moc"
