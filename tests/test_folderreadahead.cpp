// SPDX-License-Identifier: GPL-3.0-or-later
// Listing folders ahead of a scan: every real folder once, never through a
// link, hidden folders left out, and an end on any tree.
#include "intake/folderreadahead.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

using namespace velmora;

class TestFolderReadAhead : public QObject {
    Q_OBJECT
private slots:
    void listsRealFoldersOnce_data()
    {
        QTest::addColumn<unsigned>("threads");
        QTest::newRow("one thread") << 1u;
        QTest::newRow("eight threads") << 8u;
        QTest::newRow("more threads than folders") << 64u;
    }
    void listsRealFoldersOnce()
    {
        QFETCH(unsigned, threads);
        QTemporaryDir tmp;
        const QString root = tmp.filePath("rec");
        // 1 root + 3 days x 4 cameras + 3 days = 16 folders to list.
        for (int day = 0; day < 3; ++day)
            for (int cam = 0; cam < 4; ++cam)
                QVERIFY(QDir().mkpath(root + QString("/day%1/cam%2").arg(day).arg(cam)));
        QVERIFY(QDir().mkpath(root + "/.thumbs/deep")); // hidden: left out
        QVERIFY(QFile::link(root, root + "/day0/loop")); // a link back up: not followed
        QVERIFY(QFile::link(root + "/day1", root + "/day2/cam0/other")); // a link across
        QFile file(root + "/day0/cam0/a.avi");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        FolderReadAhead readAhead({root.toStdString(), (root + "/day0/cam0/a.avi").toStdString(),
                                   tmp.filePath("missing").toStdString()},
                                  threads);
        readAhead.waitUntilDone();
        // Two roots that are no folders count as tried.
        QCOMPARE(readAhead.foldersListed(), std::size_t{16 + 2});
    }

    // Made to wait, it lists nothing until it is asked to, then everything.
    void waitsUntilAsked()
    {
        QTemporaryDir tmp;
        for (int day = 0; day < 3; ++day)
            QVERIFY(QDir().mkpath(tmp.filePath(QString("day%1/cam").arg(day))));
        FolderReadAhead readAhead({tmp.path().toStdString()}, 4, FolderReadAhead::Start::WhenAsked);
        // Once every thread has come to a stop: a thread that did not wait
        // would have listed the whole tree by then.
        readAhead.waitUntilIdle();
        QCOMPARE(readAhead.foldersListed(), std::size_t{0});
        readAhead.engage();
        readAhead.waitUntilDone();
        QCOMPARE(readAhead.foldersListed(), std::size_t{1 + 3 + 3});
    }

    // Under a tight limit on open files the descriptors are left to the scan.
    void tightDescriptorLimitListsNothing()
    {
        QTemporaryDir tmp;
        QVERIFY(QDir().mkpath(tmp.filePath("day/cam")));
        rlimit before {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit tight = before;
        tight.rlim_cur = 64;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::size_t listed = 1;
        {
            FolderReadAhead readAhead({tmp.path().toStdString()}, 4);
            readAhead.waitUntilDone();
            listed = readAhead.foldersListed();
        }
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);
        QCOMPARE(listed, std::size_t{0});
    }

    void noThreadsListsNothing()
    {
        QTemporaryDir tmp;
        FolderReadAhead readAhead({tmp.path().toStdString()}, 0);
        readAhead.waitUntilDone();
        QCOMPARE(readAhead.foldersListed(), std::size_t{0});
    }
};

QTEST_GUILESS_MAIN(TestFolderReadAhead)
#include "test_folderreadahead.moc"
