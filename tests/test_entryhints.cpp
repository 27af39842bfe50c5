// SPDX-License-Identifier: GPL-3.0-or-later
// The hint of a file list entry in the real window on the offscreen
// platform: the pointer rests on an entry and the platform sends the hint
// event to the widget under it, the list's viewport.
#include "testsupport.h"
#include "unit1.h"
#include "windowsupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

using namespace testsupport;

namespace {

// The pointer rests at `at` in the list's viewport: the hint that shows
// then, or nothing.
QString hintAt(TVelmoraForm &form, QPoint at)
{
    QWidget *viewport = form.FileList->viewport();
    QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// The same, on the entry in `row` (near its left end, where its text starts).
QString hintOn(TVelmoraForm &form, int row)
{
    const QRect rect = form.FileList->visualItemRect(form.FileList->item(row));
    return hintAt(form, QPoint(rect.left() + 10, rect.center().y()));
}

// A folder with a long name, so that the list cuts the entries' paths off.
QString deepFolder(const QTemporaryDir &tmp)
{
    const QString folder = tmp.filePath("Front door camera recordings/2024-01-01 morning and afternoon/more");
    QDir().mkpath(folder);
    return folder;
}

} // namespace

class TestEntryHints : public QObject {
    Q_OBJECT
private slots:
    void hintTellsPathAndCode_data()
    {
        QTest::addColumn<QString>("kind"); // how the listed file is made
        QTest::addColumn<QString>("code"); // the hint's second line

        QTest::newRow("recording of an older recorder") << "mjpeg qIVG" << "Code in its header: \"qIVG\"";
        QTest::newRow("recording of a newer recorder") << "h264 q264" << "Code in its header: \"q264\"";
        QTest::newRow("short code padded with zero bytes")
            << "mjpeg MJ" << "Code in its header: \"MJ\\x00\\x00\"";
        QTest::newRow("header without a video stream")
            << "synthetic" << "Code in its header: none, no video stream format was found";
        QTest::newRow("not an AVI file") << "text" << "Code in its header: none, this is not an AVI file";
        QTest::newRow("gone since it was listed")
            << "removed" << "Code in its header: unknown, the file could not be opened";
    }
    void hintTellsPathAndCode()
    {
        QFETCH(QString, kind);
        QFETCH(QString, code);
        QTemporaryDir tmp;
        const QString path = deepFolder(tmp) + "/ch01 2024-01-01 08-00-00.avi";
        if (kind == "mjpeg qIVG")
            QVERIFY(makeMjpegAvi(path, "qIVG"));
        else if (kind == "h264 q264")
            QVERIFY(makeH264Avi(path, "q264"));
        else if (kind == "mjpeg MJ") {
            QVERIFY(makeMjpegAvi(path, "qIVG"));
            QByteArray bytes = readAll(path);
            const qsizetype at = bytes.indexOf("qIVG", bytes.indexOf("strf"));
            QVERIFY(at > 0);
            QVERIFY(writeAll(path, bytes.replace(at, 4, QByteArray("MJ\0\0", 4))));
        } else if (kind == "synthetic")
            QVERIFY(writeAll(path, syntheticAvi("qIVG", "qIVG")));
        else
            QVERIFY(writeAll(path, "not a recording\n"));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        QCOMPARE(form.entryCount(), 1);
        // The list shows the path cut off; the hint shows it whole.
        QVERIFY(form.FileList->visualItemRect(form.FileList->item(0)).right()
                > form.FileList->viewport()->rect().right());
        if (kind == "removed")
            QVERIFY(QFile::remove(path));

        QCOMPARE(hintOn(form, 0), path + "\n" + code);
        QVERIFY(messages.shown.isEmpty());
    }

    // Read when the pointer rests on the entry, not when it was listed: the
    // patch changes what the hint says. Below the entries the list's own
    // hint shows.
    void hintFollowsThePatch()
    {
        QTemporaryDir tmp;
        const QString first = deepFolder(tmp) + "/a.avi";
        const QString second = deepFolder(tmp) + "/b.avi";
        QVERIFY(makeMjpegAvi(first, "qIVG"));
        QVERIFY(makeMjpegAvi(second, "qIVG"));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.FormDropFiles(&form, {QFile::encodeName(first), QFile::encodeName(second)});
        QCOMPARE(hintOn(form, 1), second + "\nCode in its header: \"qIVG\"");

        QVERIFY(input::click(form.btnFixQNAPMJPEG));
        QCOMPARE(messages.texts(), QStringList({"Patched 2 out of 2 video file(s)."}));
        QCOMPARE(hintOn(form, 1), second + "\nCode in its header: \"MJPG\"");
        QCOMPARE(hintOn(form, 0), first + "\nCode in its header: \"MJPG\"");

        const QRect last = form.FileList->visualItemRect(form.FileList->item(1));
        QCOMPARE(hintAt(form, QPoint(10, last.bottom() + 40)), form.FileList->toolTip());
        QCOMPARE(form.FileList->toolTip(), QString("Drag and Drop files that need a FourCC fix"));
    }
};

QTEST_MAIN(TestEntryHints)
#include "test_entryhints.moc"
