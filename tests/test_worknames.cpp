// SPDX-License-Identifier: GPL-3.0-or-later
// The names Velmora gives beside a recording, at the lengths where the
// 255-byte rule starts to cut them, and a journal entry whose name was cut.
#include "work/names.h"
#include "work/workrecord.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <string>

using namespace velmora;

namespace {

// A name of `bytes` bytes ending in ".avi", of two-byte letters where it
// can, so that most cuts fall inside a character.
std::string recordingName(int bytes, char fill)
{
    std::string name;
    const int stem = bytes - 4;
    if (fill == 'e') {
        while (int(name.size()) + 2 <= stem)
            name += "\xc3\xa9";
    }
    while (int(name.size()) < stem)
        name += fill == 'e' ? 'x' : fill;
    return name + ".avi";
}

// Whether the bytes are whole UTF-8 characters.
bool wholeUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

std::string_view lastPart(std::string_view path) { return path.substr(path.rfind('/') + 1); }

} // namespace

class TestWorkNames : public QObject {
    Q_OBJECT
private slots:
    void hiddenNamesFitAndKeepTheirForm_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<char>("fill");
        QTest::addColumn<bool>("journalCut");
        // ".NAME.velmora" is 9 bytes more than the name: 246 is the longest
        // that stands whole.
        QTest::newRow("short") << 8 << 'a' << false;
        QTest::newRow("200 bytes") << 200 << 'a' << false;
        QTest::newRow("246 bytes: the journal name is 255") << 246 << 'a' << false;
        QTest::newRow("247 bytes: the journal name is cut") << 247 << 'a' << true;
        QTest::newRow("250 bytes") << 250 << 'a' << true;
        QTest::newRow("250 bytes of two-byte letters") << 250 << 'e' << true;
        QTest::newRow("255 bytes") << 255 << 'a' << true;
        QTest::newRow("255 bytes of two-byte letters") << 255 << 'e' << true;
    }
    void hiddenNamesFitAndKeepTheirForm()
    {
        QFETCH(int, bytes);
        QFETCH(char, fill);
        QFETCH(bool, journalCut);
        const std::string recording = "/x/" + recordingName(bytes, fill);
        QCOMPARE(int(lastPart(recording).size()), bytes);
        const std::string backup = "/x/" + std::string(lastPart(recording)).insert(bytes - 4, "_bak");
        const std::string copy = recording.substr(0, recording.size() - 4) + ".mp4";
        struct Hidden {
            std::string name;
            std::string_view tail;
        };
        const Hidden hidden[] = {
            {journalName(recording), ".velmora"},
            {journalName(outputName(recording)), ".velmora"},
            {workFileName(backup, WorkKind::BackupCopy, 0x1a2b3c4d5e6full), ".1a2b3c4d5e6f.part"},
            {workFileName(copy, WorkKind::PlayableCopy, 0x1a2b3c4d5e6full), ".1a2b3c4d5e6f.mp4part"},
            {workFileName(recording, WorkKind::RestoreCopy), ".restore"},
        };
        for (const Hidden &h : hidden) {
            const std::string_view name = lastPart(h.name);
            QVERIFY2(name.size() <= kLongestName, h.name.c_str());
            QVERIFY2(h.name.starts_with("/x/."), h.name.c_str());
            QVERIFY2(name.ends_with(h.tail), h.name.c_str());
            QVERIFY2(wholeUtf8(name), h.name.c_str());
        }
        // Each says what it is by its form alone.
        QCOMPARE(workFileKind(lastPart(hidden[2].name)), std::optional(WorkKind::BackupCopy));
        QCOMPARE(workFileKind(lastPart(hidden[3].name)), std::optional(WorkKind::PlayableCopy));
        QCOMPARE(workFileKind(lastPart(hidden[4].name)), std::optional(WorkKind::RestoreCopy));
        QVERIFY(!workFileKind(lastPart(hidden[0].name)));
        QVERIFY(isJournalName(hidden[0].name));
        // A name that stands whole gives its target back; a cut one cannot
        // (its entry carries the target's name).
        QCOMPARE(journalTarget(hidden[0].name) == recording, !journalCut);
        QCOMPARE(lastPart(hidden[0].name) == "." + std::string(lastPart(recording)) + ".velmora", !journalCut);
        // Two long names alike up to the cut stay apart.
        std::string other = recording;
        other[other.size() - 5] = other[other.size() - 5] == 'z' ? 'y' : 'z';
        QVERIFY(journalName(other) != hidden[0].name);
    }

    void visibleNamesFitUpTo255Bytes_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("backupFits");     // "_bak": 4 more
        QTest::addColumn<bool>("outputFits");     // "_conv": 5 more
        QTest::addColumn<bool>("setAsideFits");   // ".bak": 4 more
        QTest::addColumn<bool>("beforeRestoreFits"); // ".before-restore": 15 more
        QTest::newRow("240 bytes") << 240 << true << true << true << true;
        QTest::newRow("241 bytes") << 241 << true << true << true << false;
        QTest::newRow("250 bytes") << 250 << true << true << true << false;
        QTest::newRow("251 bytes") << 251 << true << false << true << false;
        QTest::newRow("252 bytes") << 252 << false << false << false << false;
    }
    void visibleNamesFitUpTo255Bytes()
    {
        QFETCH(int, bytes);
        QFETCH(bool, backupFits);
        QFETCH(bool, outputFits);
        QFETCH(bool, setAsideFits);
        QFETCH(bool, beforeRestoreFits);
        const std::string recording = "/x/" + recordingName(bytes, 'a');
        std::string backup = recording;
        backup.insert(backup.size() - 4, "_bak");
        QCOMPARE(nameFits(recording), true);
        QCOMPARE(nameFits(backup), backupFits);
        QCOMPARE(nameFits(outputName(recording)), outputFits);
        QCOMPARE(nameFits(setAsideName(recording)), setAsideFits);
        QCOMPARE(nameFits(recording + ".before-restore"), beforeRestoreFits);
    }

    // A journal entry under a cut name carries its target, and is read back
    // for that file alone.
    void cutJournalNameFindsItsTarget()
    {
        QTemporaryDir tmp;
        const std::string folder = QFile::encodeName(tmp.path()).toStdString();
        const std::string target = folder + "/" + recordingName(250, 'e');
        const std::string entry = journalName(target);
        QVERIFY(lastPart(entry).size() <= kLongestName);
        JournalWriter writer;
        QVERIFY(writer.write(target, "made", {{"file", "1:2"}}));
        const std::optional<JournalEntry> read = readJournal(entry);
        QVERIFY(read);
        QCOMPARE(read->target, target);
        QCOMPARE(read->field("file"), std::string("1:2"));
        writer.remove();
        QVERIFY(!QFile::exists(QFile::decodeName(entry.c_str())));
    }
};

QTEST_GUILESS_MAIN(TestWorkNames)
#include "test_worknames.moc"
