// SPDX-License-Identifier: GPL-3.0-or-later
// The backup run of the main window on the offscreen platform: the progress
// bar, the event-processing step after each file and the closing box.
#include "testsupport.h"
#include "unit1.h"
#include "windowsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <csignal>
#include <optional>

using namespace testsupport;

namespace {

QString backupOf(const QString &path)
{
    const int dot = path.lastIndexOf('.');
    return path.left(dot) + "_bak" + path.mid(dot);
}

QByteArrayList native(const QStringList &paths)
{
    QByteArrayList out;
    for (const QString &p : paths)
        out << QFile::encodeName(p);
    return out;
}

const QString kAllDone = QStringLiteral("Backup(s) have been created of your file(s).");

} // namespace

class TestBackupRun : public QObject {
    Q_OBJECT
private slots:
    void everyEntryCopiedWithProgressAfterEachFile()
    {
        QTemporaryDir tmp;
        const QString mjpeg = tmp.filePath("cam 1/old's.avi"), h264 = tmp.filePath("new.AVI"),
                      empty = tmp.filePath("empty.avi");
        QVERIFY(QDir().mkpath(tmp.filePath("cam 1")));
        QVERIFY(makeMjpegAvi(mjpeg));
        QVERIFY(makeH264Avi(h264));
        QVERIFY(writeAll(empty, {}));
        // The same file listed twice is copied twice.
        const QStringList listed{mjpeg, h264, empty, mjpeg};

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        form.FormDropFiles(&form, native(listed));
        QCOMPARE(form.entryCount(), 4);
        form.FileList->setCurrentRow(1); // selection plays no part

        // Runs at every event-processing step: what the bar shows then, and
        // which backups exist by then.
        struct Step {
            int max, position, backups;
            bool operator==(const Step &) const = default;
        };
        QList<Step> steps;
        QTimer ticker;
        ticker.setInterval(0);
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (!form.runInProgress())
                return;
            int backups = 0;
            for (const QString &p : {mjpeg, h264, empty})
                backups += QFile::exists(backupOf(p));
            const Step step{form.ProgressBar->Max(), form.ProgressBar->Position(), backups};
            if (steps.isEmpty() || !(steps.last() == step))
                steps << step;
            // Meanwhile the list stays as it is and no second run starts.
            form.btnClearFileListClick(form.btnClearFileList);
            form.btnBackupFilesClick(form.btnBackupFiles);
        });
        std::optional<int> positionAtBox;
        messages.onShow = [&](const MessageRequest &) { positionAtBox = form.ProgressBar->Position(); };
        ticker.start();
        QVERIFY(input::click(form.btnBackupFiles));
        ticker.stop();

        QCOMPARE(steps, (QList<Step>{{4, 1, 1}, {4, 2, 2}, {4, 3, 3}, {4, 4, 3}}));
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Information);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Done!"));
        QCOMPARE(messages.shown[0].text, kAllDone);
        QCOMPARE(positionAtBox, std::optional<int>(4));
        QCOMPARE(form.ProgressBar->Max(), 4);
        QCOMPARE(form.ProgressBar->Position(), 0);
        QCOMPARE(form.entryCount(), 4);
        for (const QString &p : {mjpeg, h264, empty})
            QCOMPARE(readAll(backupOf(p)), readAll(p));
        QCOMPARE(probeVideoTag(backupOf(mjpeg)), QByteArray("qIVG"));
        QCOMPARE(form.ProgressBar4cc->Position(), 0); // the other bar is not touched
    }

    void emptyListStillEndsWithTheBox()
    {
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.ProgressBar->setMax(7);
        form.ProgressBar->setPosition(3);
        form.btnBackupFilesClick(form.btnBackupFiles);
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Done!"));
        QCOMPARE(messages.shown[0].text, kAllDone);
        QCOMPARE(form.ProgressBar->Max(), 0);
        QCOMPARE(form.ProgressBar->Position(), 0);
    }

    void closingBoxNamesWhatWasNotBackedUp_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::newRow("file deleted after it was listed") << "missing";
        QTest::newRow("file locked exclusively by another process") << "locked";
        QTest::newRow("backup name taken by a folder") << "folder at name";
        QTest::newRow("copy stopped part-way by a file-size limit") << "size limit";
    }
    void closingBoxNamesWhatWasNotBackedUp()
    {
        QFETCH(QString, trouble);
        QTemporaryDir tmp;
        const QString first = tmp.filePath("first.avi"), bad = tmp.filePath("bad.avi"),
                      last = tmp.filePath("last.avi");
        QVERIFY(writeAll(first, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(last, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(bad, syntheticAvi("qIVG", "qIVG", 1024 * 1024)));
        const QByteArray earlier = "earlier backup of bad.avi";
        if (trouble != "folder at name")
            QVERIFY(writeAll(backupOf(bad), earlier));
        else
            QVERIFY(QDir().mkdir(backupOf(bad)));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native({first, bad, last}));
        if (trouble == "missing")
            QVERIFY(QFile::remove(bad));
        std::optional<ForeignLock> lock;
        if (trouble == "locked") {
            lock.emplace(bad, ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        if (trouble == "size limit") {
            rlimit tight = old;
            tight.rlim_cur = 256 * 1024;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
        }
        form.btnBackupFilesClick(form.btnBackupFiles);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &old) == 0);

        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Information);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Done!"));
        QCOMPARE(messages.shown[0].text, QString("Backup(s) have been created of 2 out of 3 file(s).\n\n"
                                                 "These file(s) could not be backed up:\n%1")
                                             .arg(bad));
        QCOMPARE(readAll(backupOf(first)), readAll(first));
        QCOMPARE(readAll(backupOf(last)), readAll(last));
        if (trouble != "folder at name")
            QCOMPARE(readAll(backupOf(bad)), earlier);
        QCOMPARE(form.ProgressBar->Max(), 3);
        QCOMPARE(form.ProgressBar->Position(), 0);
    }

    void longListOfFailuresIsShortened()
    {
        QTemporaryDir tmp;
        const QString good = tmp.filePath("good.avi");
        QVERIFY(writeAll(good, syntheticAvi("qIVG", "qIVG")));
        QStringList listed{good};
        for (int i = 1; i <= 13; ++i)
            listed << tmp.filePath(QString("gone%1.avi").arg(i, 2, 10, QChar('0')));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native(listed));
        QCOMPARE(form.entryCount(), 14);

        form.btnBackupFilesClick(form.btnBackupFiles);
        QString expected = "Backup(s) have been created of 1 out of 14 file(s).\n\n"
                           "These file(s) could not be backed up:";
        for (int i = 1; i <= 10; ++i)
            expected += '\n' + listed[i];
        expected += "\n... and 3 more";
        QCOMPARE(messages.texts(), QStringList({expected}));
        QCOMPARE(readAll(backupOf(good)), readAll(good));
    }
};

QTEST_MAIN(TestBackupRun)
#include "test_backuprun.moc"
