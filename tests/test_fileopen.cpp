// SPDX-License-Identifier: GPL-3.0-or-later
// Files the desktop asks the running program to open arrive as file-open
// events at the application object (macOS sends one per file dropped on the
// Dock icon or opened from Finder). Sent here by hand on the offscreen
// platform, they must reach the main window and be listed as a drop would.
#include "application.h"
#include "unit1.h"
#include "listsupport.h"
#include "windowsupport.h"

#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace {

// Sends one file-open event for `path` to the application object, as the
// platform does; `asUrl` uses the form that carries a file URL.
bool openWithDesktop(const QString &path, bool asUrl = false)
{
    QFileOpenEvent event = asUrl ? QFileOpenEvent(QUrl::fromLocalFile(path)) : QFileOpenEvent(path);
    return QCoreApplication::sendEvent(qApp, &event);
}

// A folder "Cam" with two AVI files (one in a subfolder), a hidden AVI file
// and a file of another type; plain files beside it.
void makeFixtures(const QDir &root)
{
    QVERIFY(root.mkpath("Cam/night"));
    for (const char *name : {"Cam/day.avi", "Cam/night/late.AVI", "Cam/.hidden.avi", "Cam/notes.txt",
                             "clip.avi", "CLIP2.Avi", "clip.mp4", "clip.avi.part"})
        touch(root.filePath(name));
}

} // namespace

class TestFileOpen : public QObject {
    Q_OBJECT
private slots:
    void openedPathIsTakenAsADrop_data()
    {
        QTest::addColumn<QString>("opened");
        QTest::addColumn<bool>("asUrl");
        QTest::addColumn<QStringList>("listed");

        QTest::newRow("AVI file listed") << "clip.avi" << false << QStringList{"clip.avi"};
        QTest::newRow("AVI file given as URL listed") << "clip.avi" << true << QStringList{"clip.avi"};
        QTest::newRow("upper-case extension listed") << "CLIP2.Avi" << false << QStringList{"CLIP2.Avi"};
        QTest::newRow("folder scanned, hidden and other files left out")
            << "Cam" << false << QStringList{"Cam/day.avi", "Cam/night/late.AVI"};
        QTest::newRow("file of another type ignored") << "clip.mp4" << false << QStringList{};
        QTest::newRow("name that only contains .avi ignored") << "clip.avi.part" << false << QStringList{};
        QTest::newRow("missing AVI file listed unchecked") << "gone.avi" << false << QStringList{"gone.avi"};
    }

    void openedPathIsTakenAsADrop()
    {
        QFETCH(QString, opened);
        QFETCH(bool, asUrl);
        QFETCH(QStringList, listed);

        QTemporaryDir tmp;
        const QDir root(tmp.path());
        makeFixtures(root);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        app()->setMainForm(&form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        QVERIFY(openWithDesktop(root.filePath(opened), asUrl));
        QStringList expected;
        for (const QString &name : listed)
            expected << root.filePath(name);
        // A folder's files come in the order the file system lists them.
        QTRY_COMPARE(sorted(entries(form)), expected);
        // Nothing arrives twice: a file opened afterwards is listed after
        // anything the first one would still bring.
        const QString later = root.filePath("later.avi");
        touch(later);
        QVERIFY(openWithDesktop(later));
        QTRY_COMPARE(entries(form).size() > expected.size() ? entries(form).last() : QString(), later);
        QCOMPARE(entries(form).size(), expected.size() + 1);
        QCOMPARE(form.FileCountLabel->text(), QStringLiteral("File Count: %1").arg(expected.size() + 1));
        QCOMPARE(messages.shown.size(), 0);
    }

    void severalFilesKeepTheDesktopsOrder()
    {
        QTemporaryDir tmp;
        const QDir root(tmp.path());
        makeFixtures(root);
        QVERIFY(root.mkpath("One"));
        touch(root.filePath("One/only.avi"));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        app()->setMainForm(&form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        for (const char *name : {"clip.avi", "One", "clip.mp4", "CLIP2.Avi", "clip.avi"})
            QVERIFY(openWithDesktop(root.filePath(name)));
        QTRY_COMPARE(entries(form), QStringList({root.filePath("clip.avi"), root.filePath("One/only.avi"),
                                                 root.filePath("CLIP2.Avi"), root.filePath("clip.avi")}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 4"));
    }

    // A drop on the icon that starts the program: the files come before the
    // window is up and are listed once it shows.
    void filesOpenedBeforeTheWindowShowsAreListedOnceItDoes()
    {
        QTemporaryDir tmp;
        const QDir root(tmp.path());
        makeFixtures(root);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        app()->setMainForm(&form);
        QVERIFY(openWithDesktop(root.filePath("clip.avi")));
        QVERIFY(openWithDesktop(root.filePath("Cam/night")));
        // The events are taken up in the event loop: once a call queued
        // after them has run, they would have been listed if the window did
        // not wait.
        bool queuedAfter = false;
        QTimer::singleShot(0, &form, [&] { queuedAfter = true; });
        QTRY_VERIFY(queuedAfter);
        QCOMPARE(form.entryCount(), 0);

        form.show();
        QTRY_COMPARE(entries(form), QStringList({root.filePath("clip.avi"), root.filePath("Cam/night/late.AVI")}));
    }

    // Without a main window (the one before is gone) nobody takes the event,
    // and it is left to Qt.
    void withoutAMainWindowTheEventIsNotTaken()
    {
        QTemporaryDir tmp;
        QVERIFY(!openWithDesktop(tmp.filePath("clip.avi")));
    }

private:
    static TVelmoraApplication *app() { return static_cast<TVelmoraApplication *>(qApp); }

    static QStringList sorted(QStringList list)
    {
        list.sort();
        return list;
    }
};

// The application object must be Velmora's own, which QTEST_MAIN would not
// create.
int main(int argc, char **argv)
{
    TVelmoraApplication app(argc, argv);
    TestFileOpen test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_fileopen.moc"
