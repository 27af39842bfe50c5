// SPDX-License-Identifier: GPL-3.0-or-later
// The two code boxes: the catalogue they offer, and completion by real key
// events in the second box only. Keys go where a keyboard's go: to the focus
// widget of the active window.
#include "testsupport.h"
#include "unit1.h"
#include "windowsupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

using namespace testsupport;

namespace {
QStringList items(const QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}
} // namespace

class TestCatalogue : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_messages.shown.clear();
        m_form = std::make_unique<TVelmoraForm>(&m_messages);
        QVERIFY(input::showActive(*m_form));
    }

    // Clicks into a code box, as a person does before typing, and selects
    // its whole text with the keyboard.
    void clickIntoAndSelectAll(QComboBox *box)
    {
        QVERIFY(input::click(box->lineEdit()));
        QCOMPARE(input::focusedControl(), box);
        input::key(Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(box->lineEdit()->selectedText(), box->currentText());
    }
    void cleanup() { m_form.reset(); }

    void bothBoxesOfferTheCatalogue()
    {
        const QStringList current = items(m_form->cbCurrentFourCC);
        const QStringList offered = items(m_form->cbNewFourCC);
        QCOMPARE(current.size(), 382);
        QCOMPARE(current.mid(0, 3), QStringList({"", "", "3IV1"}));
        QCOMPARE(current.count("IV32"), 2);
        QCOMPARE(current.indexOf("IV32") + 1, current.lastIndexOf("IV32"));
        QCOMPARE(current.last(), QString("ZYYY"));
        for (const char *code : {"qIVG", "MJPG", "q264", "H264"})
            QVERIFY(current.contains(code));
        // Ascending without regard to letter case, so the two lower-case
        // codes sit among the P and Q entries.
        QCOMPARE(current.mid(current.indexOf("PVW2"), 4), QStringList({"PVW2", "q264", "qIVG", "QPEG"}));
        for (int i = 3; i < current.size(); ++i)
            QVERIFY2(current[i - 1].compare(current[i], Qt::CaseInsensitive) <= 0, qPrintable(current[i]));

        QCOMPARE(offered.size(), 380);
        QCOMPARE(offered.count(""), 1);
        QCOMPARE(offered.count("IV32"), 1);
        QStringList withoutRepeats = current;
        withoutRepeats.removeDuplicates();
        QCOMPARE(offered, withoutRepeats);

        for (QComboBox *box : {m_form->cbCurrentFourCC, m_form->cbNewFourCC}) {
            QVERIFY(box->isEditable());
            QCOMPARE(box->maxVisibleItems(), 15);
            QCOMPARE(box->view()->sizeHintForRow(5), 19);
        }
    }

    void completionInTheNewCodeBox_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("selected");
        QTest::newRow("M J completes to the first match") << "MJ" << "MJ2C" << "2C";
        QTest::newRow("M J P") << "MJP" << "MJPG" << "G";
        QTest::newRow("lower-case q i takes the entry's case") << "qi" << "qIVG" << "VG";
        QTest::newRow("h 2 6") << "h26" << "H260" << "0";
        QTest::newRow("no entry begins so") << "9z" << "9z" << "";
        QTest::newRow("the entry's case stays after completion") << "zz" << "Zz" << "";
        QTest::newRow("more than four characters") << "MJPGX" << "MJPGX" << "";
    }
    void completionInTheNewCodeBox()
    {
        QFETCH(QString, keys);
        QFETCH(QString, text);
        QFETCH(QString, selected);
        clickIntoAndSelectAll(m_form->cbNewFourCC);
        input::type(keys);
        QCOMPARE(m_form->cbNewFourCC->currentText(), text);
        QCOMPARE(m_form->cbNewFourCC->lineEdit()->selectedText(), selected);
    }

    void backspaceAndDeleteStillDelete()
    {
        QLineEdit *edit = m_form->cbNewFourCC->lineEdit();
        clickIntoAndSelectAll(m_form->cbNewFourCC);
        input::type("mj");
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("MJ2C"));
        // Backspace takes the completed tail, and then one letter at a time.
        input::key(Qt::Key_Backspace);
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("MJ"));
        input::key(Qt::Key_Backspace);
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("M"));
        QCOMPARE(edit->selectedText(), QString());
        // Delete in front of the caret, with nothing completed back.
        input::type("j");
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("MJ2C"));
        input::key(Qt::Key_Delete);
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("MJ"));
        input::key(Qt::Key_Home);
        input::key(Qt::Key_Delete);
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("J"));
        // A character typed anywhere but at the end is not completed.
        input::type("x");
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("xJ"));
        QCOMPARE(edit->cursorPosition(), 1);
    }

    void noCompletionInTheCurrentCodeBox()
    {
        clickIntoAndSelectAll(m_form->cbCurrentFourCC);
        input::type("mjpg");
        QCOMPARE(m_form->cbCurrentFourCC->currentText(), QString("mjpg"));
        input::type("MJ");
        QCOMPARE(m_form->cbCurrentFourCC->currentText(), QString("mjpgMJ"));
        QCOMPARE(m_form->cbCurrentFourCC->count(), 382); // nothing typed was added
    }

    void arrowKeysDoNotStepThroughTheNewCodeBox()
    {
        clickIntoAndSelectAll(m_form->cbNewFourCC);
        input::key(Qt::Key_Down);
        input::key(Qt::Key_Up);
        input::key(Qt::Key_Down);
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("MJPG"));
        // Alt with an arrow still opens the list, as in every drop-down box.
        input::key(Qt::Key_Down, Qt::AltModifier);
        QTRY_VERIFY(m_form->cbNewFourCC->view()->isVisible());
        input::key(Qt::Key_Escape);
        QTRY_VERIFY(!m_form->cbNewFourCC->view()->isVisible());
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("MJPG"));
        // They do in the other box.
        clickIntoAndSelectAll(m_form->cbCurrentFourCC);
        const int row = m_form->cbCurrentFourCC->currentIndex();
        input::key(Qt::Key_Down);
        QCOMPARE(m_form->cbCurrentFourCC->currentIndex(), row + 1);
        QCOMPARE(m_form->cbCurrentFourCC->currentText(), m_form->cbCurrentFourCC->itemText(row + 1));
    }

    void emptyRowsAreRefusedBeforeAnyFile()
    {
        // Picking the empty rows empties both texts. A blank new code would
        // write four zero bytes that no player knows: the run is refused
        // before any file is touched, in the box of the other input errors.
        m_form->cbCurrentFourCC->setCurrentIndex(1);
        m_form->cbNewFourCC->setCurrentIndex(0);
        QCOMPARE(m_form->cbCurrentFourCC->currentText(), QString());
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString());
        QTemporaryDir tmp;
        const QString path = tmp.filePath("zero.avi");
        const QByteArray content = syntheticAvi("qIVG", QByteArray(4, '\0'));
        QVERIFY(writeAll(path, content));
        m_form->FormDropFiles(m_form.get(), {QFile::encodeName(path)});
        m_form->btnChangeFourCCClick(m_form->btnChangeFourCC);
        QCOMPARE(m_messages.texts(), QStringList({"The NEW FourCC code cannot be empty. Please correct."}));
        QCOMPARE(m_messages.shown[0].title, QString("Velmora - ERROR!"));
        QCOMPARE(m_messages.shown[0].kind, MessageKind::Error);
        QCOMPARE(readAll(path), content);
        // A blank new code is refused whatever the current code is.
        m_messages.shown.clear();
        const QString other = tmp.filePath("other.avi");
        const QByteArray qivg = syntheticAvi("qIVG", "qIVG");
        QVERIFY(writeAll(other, qivg));
        m_form->FormDropFiles(m_form.get(), {QFile::encodeName(other)});
        m_form->cbCurrentFourCC->setEditText("qIVG");
        QVERIFY(m_form->cbNewFourCC->currentText().isEmpty());
        m_form->btnChangeFourCCClick(m_form->btnChangeFourCC);
        QCOMPARE(m_messages.texts(), QStringList({"The NEW FourCC code cannot be empty. Please correct."}));
        QCOMPARE(readAll(other), qivg);
    }

    void typedCodesReTagAFile()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(path, "qIVG"));
        m_form->FormDropFiles(m_form.get(), {QFile::encodeName(path)});
        clickIntoAndSelectAll(m_form->cbCurrentFourCC);
        input::type("qIVG");
        // Tab selects the next box's whole text, so typing replaces it.
        input::key(Qt::Key_Tab);
        QCOMPARE(input::focusedControl(), m_form->cbNewFourCC);
        input::type("xvi"); // completes to XVID
        QCOMPARE(m_form->cbNewFourCC->currentText(), QString("XVID"));
        QVERIFY(input::click(m_form->btnChangeFourCC));
        QCOMPARE(m_messages.texts(), QStringList({"Patched 1 out of 1 video file(s)."}));
        QCOMPARE(probeVideoTag(path), QByteArray("XVID"));
    }

private:
    RecordingMessages m_messages;
    std::unique_ptr<TVelmoraForm> m_form;
};

QTEST_MAIN(TestCatalogue)
#include "test_catalogue.moc"
