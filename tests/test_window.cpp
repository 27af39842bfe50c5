// SPDX-License-Identifier: GPL-3.0-or-later
// The main window on the offscreen platform: layout, intake, the dialog's
// checks and the patch run, driven through the window's own handlers and
// real events. Keys and clicks go through the window, as the platform
// delivers them (windowsupport.h).
#include "testsupport.h"
#include "unit1.h"
#include "listsupport.h"
#include "windowsupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// Sends the enter and the drop straight to the form, and sendEvent returns once each is handled,
// so the list can be read right after the call. A failed check here returns from this helper and
// not from the test: the failure is recorded, the drop is not sent, and the caller carries on.
void drop(TVelmoraForm &form, const QMimeData &data)
{
    // The enter comes first, as in a real drag: a widget that does not accept it would not be
    // given the drop. Both events live on the stack, which suits sendEvent because it takes no
    // ownership.
    QDragEnterEvent enter(QPoint(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent dropEvent(QPointF(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &dropEvent);
}

// The mime data stays alive on the stack until both events have been handled, since the events
// hold just a pointer to it.
void drop(TVelmoraForm &form, const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    drop(form, data);
}

// Works for names that a QString can hold. A name that is not valid UTF-8 would be altered on the
// way, so the test for such names writes its URI list by hand.
QList<QUrl> urlsOf(const QStringList &paths)
{
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls << QUrl::fromLocalFile(p);
    return urls;
}

// Makes a file that nobody, root included, may write to.
class ReadOnlyFile {
public:
    // Root passes over permission bits, so under root the file gets the immutable flag instead.
    // That may fail, for instance on a file system without such flags, so the result is kept for
    // ok().
    explicit ReadOnlyFile(const QString &path) : m_path(path)
    {
        if (::geteuid() == 0)
            m_ok = run("chattr", {"+i", path}) == 0;
        else
            m_ok = QFile::setPermissions(path, QFile::ReadOwner);
    }
    // The immutable flag has to go before the temporary folder is deleted, so this object must end
    // before its QTemporaryDir. Without root nothing is undone: the file stays read-only, and
    // deleting it depends on the folder's permissions, not on the file's.
    ~ReadOnlyFile()
    {
        if (::geteuid() == 0)
            run("chattr", {"-i", m_path});
    }
    // Check this before relying on the protection; a file that stayed writable would make a test
    // fail for the wrong reason.
    bool ok() const { return m_ok; }

private:
    QString m_path;
    bool m_ok = false;
};

} // namespace

// Each private slot is a test case that Qt Test runs by itself, and a slot ending in _data
// supplies the rows for the slot of the same name. The cases build their own form, recorder and
// temporary folder, so none depends on what another left behind.
class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void startsReady()
    {
        // Declared before the form, here and in the other tests, because the form goes on using
        // the pointer it is given. Locals are destroyed in reverse order, so the recorder outlives
        // the form.
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        QCOMPARE(form.entryCount(), 0);
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 0"));
        QCOMPARE(form.cbCurrentFourCC->currentText(), QString("qIVG"));
        QCOMPARE(form.cbNewFourCC->currentText(), QString("MJPG"));
        // The blanks at the end belong to the caption and the comparison is exact, so trimming the
        // text would fail here.
        QCOMPARE(form.btnBackupFiles->text(), QString("Make a Backup   "));
        QCOMPARE(form.btnChangeFourCC->text(), QString("Change FourCC     "));
        // The form is not shown in this test, so isVisible() would be false for its buttons
        // anyway. isHidden() tells a button that was hidden on purpose from one that merely waits
        // for its window.
        QVERIFY(form.btnFixQNAPMP4->isHidden());
        QVERIFY(!form.btnFixQNAPMP4->isEnabled());
        QVERIFY(form.btnFixQNAPMP4->toolTip().contains("Audio might NOT work"));
        QCOMPARE(form.minimumSize(), QSize(594, 463));
        QVERIFY(form.acceptDrops());
        QCOMPARE(form.OpenDialog.Title, QString("Select AVI File(s)"));
        QVERIFY(form.OpenDialog.InitialDir.isEmpty());
        // The blanks that belong to the long hints survive.
        QVERIFY(form.btnFixQNAPMJPEG->toolTip().contains("recording file \nto be"));
        QVERIFY(form.btnFixQNAPMP4wAudio->toolTip().startsWith(
            "Quick Setting for Foscam or QNAP Surveillance Station Recordings. \n\n"));
        // Building the window must not bring up a box.
        QCOMPARE(messages.shown.size(), 0);
    }

    // Pins the geometry at the smallest size and then checks which controls grow, move or stay
    // when the window gets larger.
    void layoutAtMinimumAndAfterResize()
    {
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.resize(594, 463);
        QCOMPARE(form.size(), QSize(594, 463));
        // Pairs a control with the rectangle it must have, in the form's coordinates.
        struct Place { QWidget *w; QRect r; };
        const QList<Place> top = {
            {form.Image1, {24, 8, 128, 128}},      {form.btnSelectFiles, {17, 144, 169, 30}},
            {form.btnBackupFiles, {17, 172, 169, 30}}, {form.ProgressBar, {18, 200, 167, 12}},
            {form.gbSelectFourCC, {17, 224, 169, 112}}, {form.gbSelectFourCC1, {17, 344, 169, 94}},
            {form.ProgressBar4cc, {17, 444, 169, 10}}, {form.FileList, {200, 16, 380, 416}},
            {form.btnClearFileList, {200, 432, 108, 30}}, {form.btnRemoveFile, {312, 432, 99, 30}},
            {form.BitBtn1, {530, 432, 46, 30}},
        };
        for (const Place &p : top)
            QCOMPARE(p.w->geometry(), p.r);
        // The label is compared by position alone, since its width follows its text.
        QCOMPARE(form.FileCountLabel->pos(), QPoint(424, 439));

        // From 594x463 to 800x600 the window gains 206 in width and 137 in height. The list takes
        // up both, the controls under it move down by 137, BitBtn1 also moves right by 206, and
        // the left column stays where it is.
        form.resize(800, 600);
        QCOMPARE(form.FileList->geometry(), QRect(200, 16, 380 + 206, 416 + 137));
        QCOMPARE(form.btnClearFileList->geometry(), QRect(200, 432 + 137, 108, 30));
        QCOMPARE(form.btnRemoveFile->geometry(), QRect(312, 432 + 137, 99, 30));
        QCOMPARE(form.FileCountLabel->pos(), QPoint(424, 439 + 137));
        QCOMPARE(form.BitBtn1->geometry(), QRect(530 + 206, 432 + 137, 46, 30));
        QCOMPARE(form.ProgressBar4cc->geometry(), QRect(17, 444, 169, 10));
        QCOMPARE(form.gbSelectFourCC->geometry(), QRect(17, 224, 169, 112));

        form.resize(300, 200); // refused below the minimum
        QCOMPARE(form.size(), QSize(594, 463));
    }

    // Walks the focus once round the window and back. Buttons outside the expected list, such as
    // the two under the file list, must not stop the Tab key.
    void tabCyclesThroughTheWorkingControls()
    {
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        // Key presses go to whatever has the focus, so the window has to be active before the
        // first one.
        QVERIFY(input::showActive(form));
        // The first working control has the focus when the window opens.
        QCOMPARE(input::focusedControl(), form.btnSelectFiles);
        // Starts with the control after the focused one and ends with btnSelectFiles, so the sixth
        // Tab also proves that the order wraps round.
        const QList<QWidget *> expected = {form.btnBackupFiles, form.cbCurrentFourCC, form.cbNewFourCC,
                                           form.btnChangeFourCC, form.FileList, form.btnSelectFiles};
        for (QWidget *next : expected) {
            input::key(Qt::Key_Tab);
            QCOMPARE(input::focusedControl(), next);
        }
        // Shift+Tab goes the same way back.
        for (qsizetype i = expected.size() - 2; i >= 0; --i) {
            // After the forward pass the focus is on expected[5], so the first step back must
            // reach expected[4], the file list. The loop ends at expected[0], btnBackupFiles.
            input::key(Qt::Key_Backtab, Qt::ShiftModifier);
            QCOMPARE(input::focusedControl(), expected[i]);
        }
    }

    void keysOnAFocusedButton_data()
    {
        // The column is declared as int and QFETCH must name the same type, hence the casts here
        // and the cast back to Qt::Key at the key press.
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter);
    }
    // Runs the whole path by keyboard: one press on the button focused at the start opens the
    // chooser, four Tabs lead to the change button, and a second press starts the patch run.
    void keysOnAFocusedButton()
    {
        // Space, Return and Enter each press the button that has the focus,
        // as on the desktops this program runs on; Tab alone presses none.
        QFETCH(int, key);
        QTemporaryDir tmp;
        const QString path = tmp.filePath("f.avi");
        QVERIFY(writeAll(path, syntheticAvi("qIVG", "qIVG")));
        RecordingMessages messages;
        ScriptedChooser chooser;
        TVelmoraForm form(&messages, &chooser);
        QVERIFY(input::showActive(form));
        // Set before the key press, because the press opens the chooser and takes this answer
        // before it returns.
        chooser.next = QByteArrayList{QFile::encodeName(path)};
        input::key(Qt::Key(key));
        QCOMPARE(chooser.lastTitle, QString("Select AVI File(s)"));
        QCOMPARE(form.entryCount(), 1);
        // Four steps from btnSelectFiles: btnBackupFiles, cbCurrentFourCC, cbNewFourCC,
        // btnChangeFourCC.
        for (int i = 0; i < 4; ++i)
            input::key(Qt::Key_Tab);
        QCOMPARE(input::focusedControl(), form.btnChangeFourCC);
        // No box may have come from choosing the file or from the Tabs, so the one found below
        // belongs to the key press that follows.
        QCOMPARE(messages.shown.size(), 0);
        input::key(Qt::Key(key));
        QCOMPARE(messages.texts(), QStringList({"Patched 1 out of 1 video file(s)."}));
        QVERIFY(readAll(path).contains("MJPG"));
    }

    void infoBox()
    {
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        // input::click reports whether the click could be made, so a covered or unreachable button
        // shows up here and not as a missing box further down.
        QVERIFY(input::click(form.BitBtn1));
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Info"));
        QCOMPARE(messages.shown[0].kind, MessageKind::Information);
        QVERIFY(messages.shown[0].text.startsWith("Velmora was originally written to \"fix\" QNAP"));
        QVERIFY(messages.shown[0].text.endsWith("Use this application at your own risk!"));
        // Showing the box must leave the list and the chosen code as they were.
        QCOMPARE(form.entryCount(), 0);
        QCOMPARE(form.cbCurrentFourCC->currentText(), QString("qIVG"));
    }

    // Mixes a folder, plain files and names that must be refused in a single drop, then checks
    // order, filtering and the count.
    void dropOfFilesAndFolders()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        QVERIFY(QDir().mkpath(f + "/sub"));
        // Three of these five must be listed: a.avi, b.AVI and sub/e.Avi, because case does not
        // matter in the extension and subfolders are searched. c.mp4 has the wrong extension, and
        // .d.avi is hidden, which counts against it inside a folder.
        for (const char *name : {"a.avi", "b.AVI", "c.mp4", ".d.avi", "sub/e.Avi"})
            touch(f + "/" + name);
        // The link leads from sub back to its own parent. Following it would list the files again
        // or go round in circles, so the exact list of three below also proves that it is not
        // followed.
        QVERIFY(QFile::link(f, f + "/sub/loop"));
        const QString single = tmp.filePath("single.avi");
        touch(single);
        const QString hidden = tmp.filePath(".h.avi");
        touch(hidden);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        // Seven names go in and seven entries come out: three from the folder and four of the
        // single names. clip.mp4 and ".avi" drop out, while "..avi" has a name part in front of
        // its extension and stays.
        drop(form, urlsOf({f, single, tmp.filePath("clip.mp4"), hidden, tmp.filePath("gone.avi"),
                           tmp.filePath(".avi"), tmp.filePath("..avi")}));
        QStringList got = entries(form);
        // The folder's files first, then the dropped files in their order; a
        // hidden file dropped by itself is listed, a name that is only an
        // extension is not, and nothing is checked for existence.
        QCOMPARE(got.mid(3), QStringList({single, hidden, tmp.filePath("gone.avi"), tmp.filePath("..avi")}));
        QStringList fromFolder = got.mid(0, 3);
        // A folder may hand out its files in any order, so this part is sorted before it is
        // compared.
        fromFolder.sort();
        QCOMPARE(fromFolder, QStringList({f + "/a.avi", f + "/b.AVI", f + "/sub/e.Avi"}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 7"));
        QCOMPARE(messages.shown.size(), 0);

        // The same file twice stands twice; a drop of other files changes nothing.
        drop(form, urlsOf({single}));
        QCOMPARE(form.entryCount(), 8);
        drop(form, urlsOf({tmp.filePath("clip.mp4")}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 8"));
    }

    void countLabelFollowsEveryAddition()
    {
        QTemporaryDir tmp;
        for (int i = 0; i < 3; ++i)
            touch(tmp.filePath(QString("c%1.avi").arg(i)));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        QStringList seen;
        // The lambda runs inside the insertion, before the form gets to set the label for the new
        // entry. With three files it therefore sees 0, 1 and 2.
        connect(form.FileList->model(), &QAbstractItemModel::rowsInserted, &form, [&] {
            // The label is set right after each entry, so when the next entry
            // arrives it already shows the one before.
            seen << form.FileCountLabel->text();
        });
        form.FormDropFiles(&form, {QFile::encodeName(tmp.path())});
        // Compared before the large batch, because the lambda stays connected and goes on adding
        // to the list.
        QCOMPARE(seen, QStringList({"File Count: 0", "File Count: 1", "File Count: 2"}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 3"));

        // The label grows with its text by the end of a drop, and shrinks
        // again when the list is cleared.
        const int narrow = form.FileCountLabel->width();
        QByteArrayList many;
        // Together with the three files already listed this makes 100000, so the number grows from
        // one digit to six. The paths need not exist, since intake does not look for them.
        for (int i = 0; i < 99997; ++i)
            many << "/nowhere/" + QByteArray::number(i) + ".avi";
        form.FormDropFiles(&form, many);
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 100000"));
        // The width must fit the final text exactly: a label left at its old width would cut the
        // number off, and one made too wide would fail as well.
        QCOMPARE(form.FileCountLabel->width(), form.FileCountLabel->sizeHint().width());
        QVERIFY(form.FileCountLabel->width() > narrow);
        form.btnClearFileListClick(form.btnClearFileList);
        // The first width was taken at "File Count: 3" and this one at "File Count: 0", both with
        // a single digit.
        QCOMPARE(form.FileCountLabel->width(), narrow);
    }

    // Follows one name through drop, list and patch run. Turning it into text and back at any of
    // these steps would lose bytes and the file could no longer be opened.
    void namesThatAreNotUtf8StayByteExact()
    {
        QTemporaryDir tmp;
        // Neither 0xE9 before a hyphen nor 0xFF is valid UTF-8. A hex escape swallows all hex
        // digits that follow it, so the hyphen and the dot also mark where each escape ends.
        const QByteArray name = QFile::encodeName(tmp.path()) + "/caf\xe9-\xff.avi";
        {
            // Opened through the C library because it takes the raw bytes, where QFile would need
            // the name as a QString.
            FILE *f = ::fopen(name.constData(), "wb");
            QVERIFY(f);
            const QByteArray content = syntheticAvi("qIVG", "qIVG", 600);
            ::fwrite(content.constData(), 1, size_t(content.size()), f);
            ::fclose(f);
        }
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        QMimeData data;
        // Percent encoding carries the raw bytes through the URI, so the name ends in
        // caf%E9-%FF.avi. The slashes are left as they are, and a line of text/uri-list ends with
        // CR LF.
        data.setData("text/uri-list", "file://" + QByteArray(name).toPercentEncoding("/") + "\r\n");
        drop(form, data);
        QCOMPARE(form.entryCount(), 1);
        QCOMPARE(form.entryPath(0), name);
        // The run must open the file by the same bytes; a count of 1 out of 1 shows that it did.
        form.btnChangeFourCCClick(form.btnChangeFourCC);
        QCOMPARE(messages.texts(), QStringList({"Patched 1 out of 1 video file(s)."}));
        QVERIFY(::unlink(name.constData()) == 0); // QTemporaryDir cannot name it
    }

    void removeAndClear()
    {
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        form.FormDropFiles(&form, {"/x/a.avi", "/x/b.avi", "/x/c.avi"});
        QVERIFY(input::click(form.btnRemoveFile)); // nothing selected
        QCOMPARE(form.entryCount(), 3);
        // The row's rectangle is given in the viewport's coordinates, so the click goes to the
        // viewport and not to the list widget around it.
        QVERIFY(input::click(form.FileList->viewport(),
                             form.FileList->visualItemRect(form.FileList->item(1)).center()));
        QCOMPARE(form.FileList->currentRow(), 1);
        QVERIFY(input::click(form.btnRemoveFile));
        QCOMPARE(entries(form), QStringList({"/x/a.avi", "/x/c.avi"}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 2"));
        QVERIFY(input::click(form.btnClearFileList));
        QCOMPARE(form.entryCount(), 0);
        // Clearing must also leave no selection behind, or a later Remove could act on a row that
        // is gone.
        QCOMPARE(form.FileList->selectedItems().size(), 0);
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 0"));
    }

    // Takes the file dialog's answers one after another on the same form: a read-only file, a
    // missing file, a missing folder, a good choice and a cancelled dialog.
    void dialogChecksTheChoice()
    {
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), b = tmp.filePath("b.avi"), c = tmp.filePath("c.avi");
        for (const QString &p : {a, b, c})
            touch(p);
        QVERIFY(QDir().mkpath(tmp.filePath("real")));
        touch(tmp.filePath("real/d.avi"));
        touch(tmp.filePath("real/noext.avi"));
        // Makes "via" a link to the folder "real", so the same file can be reached by two paths.
        QVERIFY(QFile::link(tmp.filePath("real"), tmp.filePath("via")));

        RecordingMessages messages;
        ScriptedChooser chooser;
        TVelmoraForm form(&messages, &chooser);
        form.show();

        // A read-only file among three keeps all three out.
        {
            // The inner block ends the protection of b before the later steps and before the
            // temporary folder is removed.
            ReadOnlyFile readOnly(b);
            QVERIFY(readOnly.ok());
            // The read-only file stands between two good ones, so an intake that added files while
            // it was still checking would leave a.avi in the list.
            chooser.next = QByteArrayList{QFile::encodeName(a), QFile::encodeName(b), QFile::encodeName(c)};
            QVERIFY(input::click(form.btnSelectFiles));
            QCOMPARE(form.entryCount(), 0);
            QCOMPARE(messages.shown.size(), 1);
            QCOMPARE(messages.shown[0].title, QString("File is not writable"));
            QCOMPARE(messages.shown[0].text, QString("The file \"%1\" is not writable.").arg(b));
            QCOMPARE(messages.shown[0].kind, MessageKind::Error);
            QCOMPARE(messages.shown[0].buttons, QList<MessageButton>{MessageButton::Cancel});
        }
        QCOMPARE(chooser.lastTitle, QString("Select AVI File(s)"));
        QCOMPARE(chooser.lastFilter, QString("AVI Video File"));

        messages.shown.clear();
        // The folder exists and the file does not, so the message is about the file. In the next
        // step the folder is missing too, and then the message names the folder alone.
        chooser.next = QByteArrayList{QFile::encodeName(tmp.filePath("missing.avi"))};
        form.btnSelectFilesClick(form.btnSelectFiles);
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].title, QString("File must exist"));
        QCOMPARE(messages.shown[0].text, QString("The file \"%1\" does not exist.").arg(tmp.filePath("missing.avi")));

        messages.shown.clear();
        chooser.next = QByteArrayList{QFile::encodeName(tmp.filePath("nofolder/x.avi"))};
        form.btnSelectFilesClick(form.btnSelectFiles);
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].title, QString("Path must exist"));
        QCOMPARE(messages.shown[0].text, QString("The path \"%1\" does not exist.").arg(tmp.filePath("nofolder")));
        QCOMPARE(form.entryCount(), 0);

        // Links are resolved, a bare name gets ".avi", and the next showing
        // starts in the folder of this choice.
        messages.shown.clear();
        // "via/d.avi" must come out under "real", "real/noext" must find noext.avi, and a.avi is
        // chosen twice to show that duplicates are kept.
        chooser.next = QByteArrayList{QFile::encodeName(tmp.filePath("via/d.avi")),
                                      QFile::encodeName(tmp.filePath("real/noext")), QFile::encodeName(a),
                                      QFile::encodeName(a)};
        form.btnSelectFilesClick(form.btnSelectFiles);
        QCOMPARE(messages.shown.size(), 0);
        // The temporary folder may itself lie behind a link, so the expected paths are resolved in
        // the same way as the listed ones.
        const QString real = QFileInfo(tmp.filePath("real")).canonicalFilePath();
        const QString canonicalA = QFileInfo(a).canonicalFilePath();
        QCOMPARE(entries(form), QStringList({real + "/d.avi", real + "/noext.avi", canonicalA, canonicalA}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 4"));
        // The folder remembered is that of the first chosen file as it was given, before links are
        // resolved: "via" and not "real".
        QCOMPARE(form.OpenDialog.InitialDir, tmp.filePath("via"));

        // Cancelling changes nothing.
        chooser.next.reset();
        form.btnSelectFilesClick(form.btnSelectFiles);
        // The dialog was still offered the remembered folder, so the start folder is passed on
        // before the answer is known.
        QCOMPARE(chooser.lastInitialDir, tmp.filePath("via"));
        QCOMPARE(form.entryCount(), 4);
    }

    // Patches two recordings with different codecs in two runs. The first run's code fits one file
    // and the second run's code fits the other, so both runs must report one hit and one miss.
    void patchRunOnRealRecordings()
    {
        QTemporaryDir tmp;
        // The blank and the apostrophe would break a path that went through a shell without
        // quoting.
        const QString mjpeg = tmp.filePath("cam 1/old's.avi");
        const QString h264 = tmp.filePath("new.avi");
        QVERIFY(QDir().mkpath(tmp.filePath("cam 1")));
        QVERIFY(makeMjpegAvi(mjpeg, "qIVG"));
        QVERIFY(makeH264Avi(h264, "q264"));
        // Kept so that the files can later be compared byte for byte, not just by their tag.
        const QByteArray mjpegBefore = readAll(mjpeg), h264Before = readAll(h264);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        drop(form, urlsOf({mjpeg, h264}));
        QVERIFY(input::click(form.btnChangeFourCC));
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Done"));
        QCOMPARE(messages.shown[0].kind, MessageKind::Information);
        // The H.264 recording did not hold "qIVG"; the box names the button for it.
        QCOMPARE(messages.shown[0].text, QString("Patched 1 out of 2 video file(s).\n1 file(s) did not hold \"qIVG\" "
                                                 "in their header. \"MP4 (new w/audio)\" fits 1 of them."));
        QCOMPARE(probeVideoTag(mjpeg), QByteArray("MJPG"));
        QCOMPARE(readAll(h264), h264Before);

        // The tag to change is the first "qIVG" after "strf", the stream format chunk. The same
        // four letters may also stand earlier, in the stream header, and a search from the start
        // of the file would find those.
        const qsizetype at = mjpegBefore.indexOf("qIVG", mjpegBefore.indexOf("strf"));
        QByteArray expected = mjpegBefore;
        expected.replace(at, 4, "MJPG");
        // Comparing the whole file shows that four bytes were replaced in place, with nothing
        // moved, added or cut off.
        QCOMPARE(readAll(mjpeg), expected);
        // The stream header's handler code before the tag is never touched.
        QCOMPARE(readAll(mjpeg).left(mjpegBefore.indexOf("strf")), mjpegBefore.left(mjpegBefore.indexOf("strf")));

        QCOMPARE(form.FileList->currentRow(), 1);
        // The bar counts from zero, so its maximum is the number of entries less one: two files
        // give 1. The position is back at 0 once the run has ended.
        QCOMPARE(form.ProgressBar4cc->Max(), 1);
        QCOMPARE(form.ProgressBar4cc->Position(), 0);

        messages.shown.clear();
        // The list is kept from the first run, so the roles change: the H.264 file now matches and
        // the MJPEG file, already holding "MJPG", does not.
        form.cbCurrentFourCC->setEditText("q264");
        form.cbNewFourCC->setEditText("H264");
        QVERIFY(input::click(form.btnChangeFourCC));
        QCOMPARE(messages.texts(),
                 QStringList({"Patched 1 out of 2 video file(s).\n1 file(s) did not hold \"q264\" in their header."}));
        QCOMPARE(probeVideoTag(h264), QByteArray("H264"));
        QCOMPARE(differingOffsets(h264Before, readAll(h264)).size(), 1); // q264 -> H264: one byte differs
    }

    void lockedFileIsReportedAndTheRunGoesOn()
    {
        QTemporaryDir tmp;
        QStringList paths;
        for (int i = 1; i <= 3; ++i) {
            paths << tmp.filePath(QString("f%1.avi").arg(i));
            QVERIFY(writeAll(paths.last(), syntheticAvi("qIVG", "qIVG")));
        }
        // The lock is on the second of three files, so the run has to get past a failure and still
        // patch the one behind it.
        ForeignLock lock(paths[1], ForeignLock::Mode::Exclusive);
        QVERIFY(lock.held());
        const QByteArray secondBefore = readAll(paths[1]);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, {QFile::encodeName(paths[0]), QFile::encodeName(paths[1]), QFile::encodeName(paths[2])});
        form.btnChangeFourCCClick(form.btnChangeFourCC);
        // One box comes up during the run for the locked file, and one closes the run with the
        // totals.
        QCOMPARE(messages.shown.size(), 2);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Error"));
        QCOMPARE(messages.shown[0].kind, MessageKind::Error);
        QCOMPARE(messages.shown[0].text, QString("Could not open file \"%1\"").arg(paths[1]));
        // The closing box adds up, names the failure and is an error box.
        QCOMPARE(messages.shown[1].text, QString("Patched 2 out of 3 video file(s).\n1 file(s) could not be opened."));
        QCOMPARE(messages.shown[1].kind, MessageKind::Error);
        QCOMPARE(messages.shown[1].title, QString("Velmora - Error"));
        QVERIFY(messages.shown[1].details.contains("could not open: " + paths[1]));
        // A file that could not be opened must keep its content to the last byte.
        QCOMPARE(readAll(paths[1]), secondBefore);
        QVERIFY(readAll(paths[0]).contains("MJPG"));
        QVERIFY(readAll(paths[2]).contains("MJPG"));
    }

    void longRunTurnsPagesAndPaintsWhereItMatters()
    {
        // More entries than the list shows, with paths wider than the list.
        // None exists, so every entry brings a box, which waits while the
        // list shows the entry revealed before it.
        QTemporaryDir tmp;
        // A folder name of 120 letters makes the paths wider than the list. The folder is not
        // created, so opening any file in it fails.
        const QString folder = tmp.filePath(QString(120, 'd'));
        QByteArrayList paths;
        for (int i = 0; i < 90; ++i)
            paths << QFile::encodeName(QString("%1/f%2.avi").arg(folder).arg(i));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        form.FormDropFiles(&form, paths);

        // Gives the row at the viewport's top left corner, that is, the first row on display.
        const auto topRow = [&form] { return form.FileList->indexAt(QPoint(1, 1)).row(); };
        int boxes = 0;
        int top = 0;
        QList<std::pair<int, int>> turns; // (top row, entry revealed last)
        // Findings are gathered here and compared after the run, because a failed check inside the
        // callback would leave the callback and not the test.
        QStringList failures;
        messages.onShow = [&](const MessageRequest &request) {
            // The closing box with the totals passes through this callback too and must not be
            // counted as an entry.
            if (!request.text.startsWith("Could not open file"))
                return;
            if (!form.FileList->updatesEnabled() || !form.ProgressBar4cc->updatesEnabled())
                failures << QString("box %1: the list or the bar does not paint").arg(boxes);
            // The list trails the box by one entry. The first box gives -1, as nothing has been
            // revealed yet; the sixth box, for entry 5, gives 4, and row 4 must then be in view.
            const int revealed = boxes++ - 1;
            if (revealed < 0)
                return;
            const QRect row = form.FileList->visualItemRect(form.FileList->item(revealed));
            // bottom() is the last pixel row inside the rectangle, so it must stay below the
            // viewport's height for the row to count as fully visible.
            if (row.top() < 0 || row.bottom() >= form.FileList->viewport()->height())
                failures << QString("entry %1 is not fully visible").arg(revealed);
            // The assignment inside the pair also updates the remembered top row, so each turn is
            // recorded once and not again at every later box.
            if (topRow() != top)
                turns << std::pair{top = topRow(), revealed};
        };
        form.btnChangeFourCCClick(form.btnChangeFourCC);
        QCOMPARE(failures, QStringList());
        QCOMPARE(boxes, 90);
        QVERIFY(form.FileList->updatesEnabled());
        QVERIFY(form.ProgressBar4cc->updatesEnabled());

        // An entry that is not fully visible becomes the top row (the last
        // turn stops where the list ends), so the list turns whole pages.
        const int rowsShown = form.FileList->viewport()->height() / form.FileList->visualItemRect(form.FileList->item(0)).height();
        QVERIFY(rowsShown > 3);
        // Leaves room for one row less per page. With 10 rows shown, 90 / 9 + 1 allows 11 turns,
        // while a list that scrolled line by line would need about 80.
        QVERIFY2(!turns.isEmpty() && turns.size() <= 90 / (rowsShown - 1) + 1,
                 qPrintable(QString("%1 turns with %2 rows shown").arg(turns.size()).arg(rowsShown)));
        // Leaves out the last turn: near the end the list cannot scroll far enough to bring the
        // revealed entry to the top.
        for (qsizetype t = 0; t + 1 < turns.size(); ++t)
            QCOMPARE(turns[t].first, turns[t].second);
        QCOMPARE(form.FileList->currentRow(), 89);
    }

    void closingDuringARunStopsItAfterTheFilesInHand()
    {
        // The run looks at pending events only every few milliseconds, not
        // after every file; a close that is already waiting is still seen
        // after the first file. Files are worked on a few at a time, a
        // little ahead of the list: those in hand are finished, no further
        // one is begun.
        QTemporaryDir tmp;
        const QByteArray content = syntheticAvi("qIVG", "qIVG");
        QByteArrayList paths;
        for (int i = 0; i < 200; ++i) {
            paths << QFile::encodeName(tmp.filePath(QString("f%1.avi").arg(i)));
            QVERIFY(writeAll(QFile::decodeName(paths.last()), content));
        }
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        form.FormDropFiles(&form, paths);
        // A timer of zero fires as soon as events are next handled. It is set before the click, so
        // the close is already waiting when the run first looks at its events.
        QTimer::singleShot(0, &form, [&form] { form.close(); }); // the window's close button
        QVERIFY(input::click(form.btnChangeFourCC));
        // A run that was cut short by closing the window must not bring up a box with totals.
        QCOMPARE(messages.shown.size(), 0);
        QVERIFY(readAll(QFile::decodeName(paths[0])).contains("MJPG"));
        // Whole files only, and far from all of them.
        QByteArray patched = content;
        // Builds what a finished file looks like, with the tag after "strf" replaced, to compare
        // each file against.
        patched.replace(patched.indexOf("qIVG", patched.indexOf("strf")), 4, "MJPG");
        int done = 0;
        for (int i = 0; i < paths.size(); ++i) {
            const QByteArray now = readAll(QFile::decodeName(paths[i]));
            // A file has to be either untouched or completely patched; anything else would mean
            // that the close interrupted a write.
            QVERIFY2(now == content || now == patched, qPrintable(QString("file %1").arg(i)));
            done += now == patched ? 1 : 0;
        }
        // How many files are in hand at the close is not fixed, so the check just asks for fewer
        // than 100 of the 200.
        QVERIFY2(done < paths.size() / 2, qPrintable(QString("%1 files patched after the close").arg(done)));
    }

    void refusedRuns()
    {
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        // Values that a run on one file would not leave behind, since it ends with a maximum and a
        // position of 0. If they are still there, the refused run did not touch the bar.
        form.ProgressBar4cc->setMax(7);
        form.ProgressBar4cc->setPosition(3);
        form.btnChangeFourCCClick(form.btnChangeFourCC);
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].title, QString("Velmora - ERROR!"));
        QCOMPARE(messages.shown[0].text,
                 QString("You have not added any files. Please add one or more files to the list and try again."));
        QCOMPARE(form.ProgressBar4cc->Max(), 7); // untouched
        QCOMPARE(form.ProgressBar4cc->Position(), 3);

        QTemporaryDir tmp;
        const QString path = tmp.filePath("f.avi");
        const QByteArray content = syntheticAvi("qIVG", "qIVG");
        QVERIFY(writeAll(path, content));
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        // In each pair the new code is longer than the current one: 5 against 4, 4 against 3, and
        // 1 against 0. The blank after "MJPG" counts, so the text is not trimmed before it is
        // measured.
        const QList<std::pair<QString, QString>> tooLong = {{"qIVG", "MJPG "}, {"qIV", "MJPG"}, {"", "M"}};
        for (const auto &[current, replacement] : tooLong) {
            messages.shown.clear();
            form.cbCurrentFourCC->setEditText(current);
            form.cbNewFourCC->setEditText(replacement);
            form.btnChangeFourCCClick(form.btnChangeFourCC);
            QCOMPARE(messages.texts(),
                     QStringList({"The NEW FourCC code cannot be longer than the CURRENT FourCC. Please correct."}));
            // The refusal must come before anything is written.
            QCOMPARE(readAll(path), content);
        }

        // Longer current text: only its first four bytes are looked for; a
        // shorter new text is padded with zero bytes.
        messages.shown.clear();
        // Two characters against seven passes the length check, which looks at the full text in
        // the boxes and not just at the four bytes searched for.
        form.cbCurrentFourCC->setEditText("qIVGabc");
        form.cbNewFourCC->setEditText("MJ");
        form.btnChangeFourCCClick(form.btnChangeFourCC);
        QCOMPARE(messages.texts(), QStringList({"Patched 1 out of 1 video file(s)."}));
        QVERIFY(readAll(path).contains(QByteArray("strf")));
        // The length is given because a QByteArray made from a plain C string would end at the
        // first zero byte.
        QVERIFY(readAll(path).contains(QByteArray("MJ\0\0", 4)));
        QCOMPARE(form.ProgressBar4cc->Max(), 0);
    }

    // A box shown during a run lets other events through, so the person can still act on the
    // window. This test does so from inside such a box and checks that the run's list does not
    // change under it.
    void listStaysPutWhileARunLasts()
    {
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), missing = tmp.filePath("missing.avi"), c = tmp.filePath("c.avi"),
                      later = tmp.filePath("later.avi");
        QVERIFY(writeAll(a, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(c, syntheticAvi("qIVG", "qIVG")));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        // The missing file stands in the middle, so its box comes up while the run is still going
        // on.
        form.FormDropFiles(&form, {QFile::encodeName(a), QFile::encodeName(missing), QFile::encodeName(c)});
        // A failed check in the callback returns from the callback alone. This flag then stays
        // false and stops the test after the run.
        bool startedAnother = false;
        messages.onShow = [&](const MessageRequest &request) {
            if (!request.text.startsWith("Could not open"))
                return;
            // In the middle of the run: the person drops a file, clears the
            // list and starts another run.
            QVERIFY(form.runInProgress());
            QVERIFY(!form.btnClearFileList->isEnabled());
            // The handlers are called directly, as the clear button is disabled during the run and
            // a click would not reach its handler. The handlers themselves have to refuse as well.
            form.FormDropFiles(&form, {QFile::encodeName(later)});
            form.btnClearFileListClick(form.btnClearFileList);
            form.btnChangeFourCCClick(form.btnChangeFourCC);
            startedAnother = true;
        };
        form.btnChangeFourCCClick(form.btnChangeFourCC);
        QVERIFY(startedAnother);
        // Exactly two boxes: the attempt to start another run adds no message and no second total,
        // and the total still counts three files.
        QCOMPARE(messages.texts(), QStringList({QString("Could not open file \"%1\"").arg(missing),
                                               "Patched 2 out of 3 video file(s).\n1 file(s) could not be opened."}));
        QVERIFY(!form.runInProgress());
        QVERIFY(form.btnClearFileList->isEnabled());
        // The file dropped during the run is listed once the run has ended.
        QTRY_COMPARE(form.entryCount(), 4);
        QCOMPARE(QString::fromUtf8(form.entryPath(3)), later);
    }

    void filesHandedOverByTheDesktop()
    {
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi");
        touch(a);
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        // Passes a file and the folder that holds it, before the window is shown.
        form.handOverFiles({QFile::encodeName(a), QFile::encodeName(tmp.path())});
        // Gives the form a chance to list the files too early, so that the count of 0 means
        // something.
        QCoreApplication::processEvents();
        QCOMPARE(form.entryCount(), 0); // not before the window is up
        form.show();
        // The listing happens later, through the event loop, so the check is repeated until it
        // holds. a.avi stands there twice, once as the file itself and once as found in the
        // folder.
        QTRY_COMPARE(entries(form), QStringList({a, tmp.path() + "/a.avi"}));
    }

    // With seven entries, rows 0, 3 and 6 cover both ends and the middle. The ends matter because
    // a list has to pick another current row when the selected one is taken away.
    void removeTakesTheSelectedEntryOnly_data()
    {
        QTest::addColumn<int>("row");
        QTest::newRow("first") << 0;
        QTest::newRow("middle") << 3;
        QTest::newRow("last") << 6;
    }

    void removeTakesTheSelectedEntryOnly()
    {
        QFETCH(int, row);
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        QStringList paths;
        for (int i = 0; i < 7; ++i)
            paths << QString("/x/%1.avi").arg(i);
        QByteArrayList names;
        for (const QString &p : paths)
            names << p.toUtf8();
        form.FormDropFiles(&form, names);
        form.show();
        // Positions and the widget under a point are dependable once the window has been laid out
        // and shown.
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        // Clicked as a person would: on the row, then on the button, each
        // click going to the widget under the point, so the list's own
        // selection behaviour is in play.
        const auto clickAt = [&form](QWidget *inside, const QPoint &point) {
            // The point is turned into window coordinates, childAt finds the widget there, and the
            // point is turned back into that widget's own coordinates. If something covered the
            // target, the click would land on the cover, as it would for a person.
            const QPoint inWindow = inside->mapTo(&form, point);
            QWidget *target = form.childAt(inWindow);
            QVERIFY(target);
            QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&form, inWindow));
        };
        QListWidgetItem *item = form.FileList->item(row);
        // A row outside the viewport could not be clicked, so it is brought into view before its
        // rectangle is read.
        form.FileList->scrollToItem(item);
        clickAt(form.FileList->viewport(), form.FileList->visualItemRect(item).center());
        QCOMPARE(form.FileList->currentRow(), row);
        clickAt(form.btnRemoveFile, form.btnRemoveFile->rect().center());

        // The same row is taken out of the expected list, so the comparison also shows that the
        // others kept their order.
        paths.removeAt(row);
        QCOMPARE(entries(form), paths);
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 6"));
    }

    // Builds the message without a window or a box, so the exact wording and the order of the
    // buttons can be compared.
    void unhandledErrorText()
    {
        const MessageRequest r = unhandledErrorMessage("Velmora", "Failed to Fork process");
        QCOMPARE(r.title, QString("Velmora"));
        QCOMPARE(r.kind, MessageKind::Error);
        QCOMPARE(r.text, QString("Failed to Fork process.\n\nPress OK to ignore and risk data corruption.\nPress "
                                 "Abort to kill the program."));
        QCOMPARE(r.buttons, QList<MessageButton>({MessageButton::Ok, MessageButton::Abort}));
        // A text that already ends in a full stop gets no second one. The seven characters are
        // "Done." and the two line breaks; the text above had no full stop and was given one.
        QCOMPARE(unhandledErrorMessage("Velmora", "Done.").text.left(7), QString("Done.\n\n"));
    }
};

// Supplies main() with the application object and runs the slots. The moc output is included after
// it because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
