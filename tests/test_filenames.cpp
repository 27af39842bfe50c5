// SPDX-License-Identifier: GPL-3.0-or-later
#include "intake/filenames.h"

#include <QTest>

using namespace velmora;

// Checks how file names are split and rebuilt as plain byte strings, without touching the disk.
// Each test slot runs once per row of its matching _data slot, fetching the columns by name and
// type. One pair covers finding the extension and recognising AVI names, the other inserting a
// suffix before that extension. Both tables hold to the same rule: a dot starts an extension only
// if it is in the last path component and is not that component's first character.
class TestFileNames : public QObject {
    Q_OBJECT
private slots:
    void extensionAndAviName_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("extension");
        QTest::addColumn<bool>("avi");
        QTest::newRow("lower case") << QByteArray("/x/clip.avi") << QByteArray(".avi") << true;
        QTest::newRow("upper case") << QByteArray("clip.AVI") << QByteArray(".AVI") << true;
        QTest::newRow("mixed case") << QByteArray("clip.aVi") << QByteArray(".aVi") << true;
        QTest::newRow("longer extension") << QByteArray("clip.avi2") << QByteArray(".avi2") << false;
        QTest::newRow("partial download") << QByteArray("clip.avi.part") << QByteArray(".part") << false;
        QTest::newRow("no extension") << QByteArray("clip") << QByteArray() << false;
        QTest::newRow("lone dot") << QByteArray("clip.") << QByteArray(".") << false;
        QTest::newRow("hidden name only") << QByteArray(".avi") << QByteArray() << false;
        QTest::newRow("hidden name in folder") << QByteArray("/x/.avi") << QByteArray() << false;
        // The last dot decides: here it is the second character, so ".avi" is an extension, while
        // in ".avi" alone the dot comes first and there is none.
        QTest::newRow("dot dot avi") << QByteArray("..avi") << QByteArray(".avi") << true;
        QTest::newRow("dot in folder only") << QByteArray("movies.avi/clip") << QByteArray() << false;
        QTest::newRow("dot in folder, plain name") << QByteArray("/x/cam.1/clip") << QByteArray() << false;
        // A backslash ends a folder just as a slash does, so the name here is "b", and in the next
        // row ".avi", whose leading dot does not count.
        QTest::newRow("backslash after dot") << QByteArray("/x/a.avi\\b") << QByteArray() << false;
        QTest::newRow("dot after backslash") << QByteArray("/x/a\\.avi") << QByteArray() << false;
        // The two escaped bytes are one accented letter in UTF-8; they must come back unchanged
        // and not match a plain "a".
        QTest::newRow("accented letters untouched") << QByteArray("clip.\xc3\xa1vi") << QByteArray(".\xc3\xa1vi") << false;
        QTest::newRow("empty path") << QByteArray() << QByteArray() << false;
    }
    void extensionAndAviName()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, extension);
        QFETCH(bool, avi);
        // The length is passed explicitly, so the comparison does not depend on a terminating
        // null. QByteArray copies the bytes while the temporary strings still exist.
        QCOMPARE(QByteArray(fileExtension(path.toStdString()).data(), fileExtension(path.toStdString()).size()),
                 extension);
        QCOMPARE(isAviName(path.toStdString()), avi);
    }

    void suffixedNames_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("suffix");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QByteArray("/x/clip.avi") << QByteArray("_bak") << QByteArray("/x/clip_bak.avi");
        QTest::newRow("two dots") << QByteArray("/x/rec.2019.avi") << QByteArray("_bak") << QByteArray("/x/rec.2019_bak.avi");
        QTest::newRow("upper-case extension") << QByteArray("/x/clip.AVI") << QByteArray("_bak") << QByteArray("/x/clip_bak.AVI");
        QTest::newRow("no extension") << QByteArray("/x/clip") << QByteArray("_bak") << QByteArray("/x/clip_bak");
        QTest::newRow("dot in folder") << QByteArray("/x/cam.1/clip") << QByteArray("_bak") << QByteArray("/x/cam.1/clip_bak");
        QTest::newRow("backup of a backup") << QByteArray("/x/clip_bak.avi") << QByteArray("_bak") << QByteArray("/x/clip_bak_bak.avi");
        QTest::newRow("conversion output") << QByteArray("/x/Cam 1/it's here.avi") << QByteArray("_conv") << QByteArray("/x/Cam 1/it's here_conv.avi");
        // With no extension to keep, the suffix goes at the very end.
        QTest::newRow("only dot first") << QByteArray("/x/.avi") << QByteArray("_conv") << QByteArray("/x/.avi_conv");
        QTest::newRow("backslash after dot") << QByteArray("/x/a.b\\c") << QByteArray("_conv") << QByteArray("/x/a.b\\c_conv");
    }
    void suffixedNames()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, suffix);
        QFETCH(QByteArray, expected);
        const std::string result = suffixedName(path.toStdString(), suffix.toStdString());
        QCOMPARE(QByteArray::fromStdString(result), expected);
        // The new name must stay in the same folder as the original, whatever dots or backslashes
        // the path holds.
        QCOMPARE(QByteArray::fromStdString(std::string(folderPart(result))),
                 QByteArray::fromStdString(std::string(folderPart(path.toStdString()))));
    }
};

QTEST_GUILESS_MAIN(TestFileNames)
#include "test_filenames.moc"
