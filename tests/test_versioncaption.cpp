// SPDX-License-Identifier: GPL-3.0-or-later
// The version text and the window caption, read from real executable files:
// copies of this test program whose version section binutils has replaced
// or removed, and this program itself, which carries the real block.
#include "versioncaption.h"
#include "versionblock.h"
#include "versionreader.h"

#include "testsupport.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;

// Test columns carry values by meta-type, so addColumn and QFETCH in unreadableBlock need
// VersionReadOutcome declared. The macro specializes a Qt template and so must stand outside the
// anonymous namespace.
Q_DECLARE_METATYPE(velmora::VersionReadOutcome)

namespace {

const QByteArray kCopyright = "\xc2\xa9"; // U+00A9 in UTF-8
// The holder comes from a build definition. The made blocks, the expected captions and the check
// of the real block share this one value, so they cannot drift apart.
const std::string kHolder = VELMORA_TEST_LEGAL_COPYRIGHT;

// Builds the description that buildVersionBlock turns into bytes. For the two optional strings,
// std::nullopt leaves the key out of the table, while an empty string writes the key with an empty
// value; the caption cases test both. The product version keeps its default.
VersionInfo blockInfo(VersionNumber version, std::optional<std::string> productName,
                      std::optional<std::string> holder)
{
    VersionInfo info;
    info.fileVersion = version;
    // The pair must match the name of the table below: language 0x0409 gives "0409", and code page
    // 1252 is 0x04E4 (4*256 + 14*16 + 4), which gives "04E4".
    info.translations = {{0x0409, 1252}};
    VersionStringTable table{"040904E4", {{"FileDescription", "Fix QNAP FourCC codes"}}};
    if (productName)
        table.values.push_back({"ProductName", *productName});
    if (holder)
        table.values.push_back({"LegalCopyright", *holder});
    info.stringTables = {table};
    return info;
}

// The blocks the caption cases read, by name.
VersionInfo namedBlock(const QString &name)
{
    // The four numbers differ in their last two places, so a caption that mixed up the third
    // number and the build would show: 2.2.1 is the version, 12 the build.
    const VersionNumber own{2, 2, 1, 12};
    if (name == "own")
        return blockInfo(own, "Velmora", kHolder);
    if (name == "10.0.3.7")
        return blockInfo({10, 0, 3, 7}, "Velmora", kHolder);
    // 65535 is the largest 16-bit value. A reader that took it as signed would print -1.
    if (name == "largest numbers")
        return blockInfo({65535, 0, 65535, 65535}, "Velmora", kHolder);
    if (name == "empty product name")
        return blockInfo(own, "", kHolder);
    if (name == "no product name")
        return blockInfo(own, std::nullopt, kHolder);
    if (name == "empty holder")
        return blockInfo(own, "Velmora", "");
    if (name == "no holder")
        return blockInfo(own, "Velmora", std::nullopt);
    // The strings are UTF-8 bytes. A hex escape swallows any hex digits that follow it, so the
    // letter after one must not be 0-9 or a-f; "r", "q" and "V" are fine here.
    if (name == "non-ASCII")
        return blockInfo(own, "Velm\xc3\xb6ra", "\xc3\x89quipe \xe2\x80\x9cVelmora\xe2\x80\x9d");
    if (name == "two tables") {
        VersionInfo info = blockInfo(own, "Velmora", "Translation's holder");
        // The extra table goes in front, yet the translation list still names only 0409/1252. Code
        // that simply took the first table would answer "First table" and "First holder" rather
        // than the strings of 040904E4.
        info.stringTables.insert(info.stringTables.begin(),
                                 {"041104B0", {{"ProductName", "First table"}, {"LegalCopyright", "First holder"}}});
        return info;
    }
    // qFatal does not return, so a mistyped block name in a data row ends the program instead of
    // testing some other block, and no return value is needed after it.
    qFatal("unknown block %s", qPrintable(name));
}

// Copies the bytes, so the result outlives a temporary vector. The size is passed because a block
// holds zero bytes, at which a plain C string would end.
QByteArray bytesOf(const std::vector<unsigned char> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<qsizetype>(v.size()));
}

QString objcopy() { return QStringLiteral(VELMORA_TEST_OBJCOPY); }

} // namespace

// Each executable under test starts as this very program: initTestCase strips its version section
// once, and executableWith adds a chosen section to that stripped copy. The files live in m_dir
// and go when it is destroyed.
class TestVersionCaption : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_stripped; // this program without its version section
    // Block name to the path of the executable made for it, so that rows sharing a block, such as
    // "own", run objcopy once.
    QHash<QString, QString> m_fixtures;
    int m_counter = 0;

    // A copy of this program whose version section holds `section`.
    QString executableWith(const QByteArray &section)
    {
        // A fresh number per call keeps an earlier executable, whose path may be in m_fixtures,
        // from being overwritten.
        const QString n = QString::number(++m_counter);
        const QString data = m_dir.filePath("section" + n);
        const QString out = m_dir.filePath("program" + n);
        // A failed write or a failed objcopy gives an empty path. Callers check for that, so a
        // broken fixture is not mistaken for a result of the reader.
        if (!testsupport::writeAll(data, section))
            return {};
        // Adding to the stripped copy, not to the program itself, leaves the output with just the
        // section given here and no trace of the real one.
        if (testsupport::run(objcopy(), {"--add-section", QString::fromLatin1(kElfVersionSection.data()) + '=' + data,
                                         m_stripped, out})
            != 0)
            return {};
        return out;
    }

    QString fixtureFor(const QString &block)
    {
        // A failure is remembered too: the empty path is stored, and later rows with the same
        // block fail at their own check without another try.
        if (!m_fixtures.contains(block))
            m_fixtures.insert(block, executableWith(bytesOf(buildVersionBlock(namedBlock(block)))));
        return m_fixtures.value(block);
    }

private slots:
    // Qt Test runs this before the test functions and skips them if it fails. That order matters,
    // since the fixtures are made from m_stripped.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_stripped = m_dir.filePath("stripped");
        QCOMPARE(testsupport::run(objcopy(), {"--remove-section", QString::fromLatin1(kElfVersionSection.data()),
                                              QCoreApplication::applicationFilePath(), m_stripped}),
                 0);
    }

    void caption_data()
    {
        // Rows are filled by position, so the values streamed below must keep this order and these
        // types. A bare literal becomes a QString, which suits "block"; the other texts must be
        // QByteArray, either wrapped or made by joining with c or holder.
        QTest::addColumn<QString>("block");
        QTest::addColumn<QByteArray>("firstYear");
        QTest::addColumn<QByteArray>("subTitle");
        QTest::addColumn<bool>("shortCaption");
        QTest::addColumn<bool>("withBuild");
        QTest::addColumn<QByteArray>("year");
        QTest::addColumn<QByteArray>("caption");
        QTest::addColumn<QByteArray>("version");

        // The space belongs to the holder, so the rows without a holder expect a caption that ends
        // right after the years, with no trailing space.
        const QByteArray holder = QByteArray::fromStdString(" " + kHolder);
        const QByteArray c = " - " + kCopyright;
        QTest::newRow("clock in the first year: no range")
            << "own" << QByteArray("2014") << QByteArray() << false << false << QByteArray("2014")
            << "Velmora v2.2.1" + c + "2014" + holder << QByteArray("2.2.1");
        QTest::newRow("later year: range")
            << "own" << QByteArray("2014") << QByteArray() << false << false << QByteArray("2026")
            << "Velmora v2.2.1" + c + "2014-2026" + holder << QByteArray("2.2.1");
        // The years are compared for being different, not for their order, so 2014 with a clock at
        // 2013 gives "2014-2013".
        QTest::newRow("clock before the first year: range, earlier year last")
            << "own" << QByteArray("2014") << QByteArray() << false << false << QByteArray("2013")
            << "Velmora v2.2.1" + c + "2014-2013" + holder << QByteArray("2.2.1");
        QTest::newRow("two-digit first year never equals the year")
            << "own" << QByteArray("14") << QByteArray() << false << false << QByteArray("2014")
            << "Velmora v2.2.1" + c + "14-2014" + holder << QByteArray("2.2.1");
        // The comparison is of text, not of numbers: "02014" and "2014" are the same number but
        // still give the range "02014-2014".
        QTest::newRow("first year with a leading zero is another text")
            << "own" << QByteArray("02014") << QByteArray() << false << false << QByteArray("2014")
            << "Velmora v2.2.1" + c + "02014-2014" + holder << QByteArray("2.2.1");
        QTest::newRow("empty first year")
            << "own" << QByteArray() << QByteArray() << false << false << QByteArray("2014")
            << "Velmora v2.2.1" + c + "-2014" + holder << QByteArray("2.2.1");
        QTest::newRow("with build")
            << "own" << QByteArray("2014") << QByteArray() << false << true << QByteArray("2026")
            << "Velmora v2.2.1 (Build 12)" + c + "2014-2026" + holder << QByteArray("2.2.1 (Build 12)");
        QTest::newRow("subtitle between version and years")
            << "own" << QByteArray("2014") << QByteArray("Beta") << false << false << QByteArray("2026")
            << "Velmora v2.2.1 - Beta" + c + "2014-2026" + holder << QByteArray("2.2.1");
        QTest::newRow("short caption ends after the version")
            << "own" << QByteArray("2014") << QByteArray() << true << false << QByteArray("2026")
            << QByteArray("Velmora v2.2.1") << QByteArray("2.2.1");
        QTest::newRow("short caption ends after the subtitle")
            << "own" << QByteArray("2014") << QByteArray("Beta") << true << true << QByteArray("2026")
            << QByteArray("Velmora v2.2.1 (Build 12) - Beta") << QByteArray("2.2.1 (Build 12)");
        QTest::newRow("version 10.0.3.7")
            << "10.0.3.7" << QByteArray("2014") << QByteArray() << false << false << QByteArray("2026")
            << "Velmora v10.0.3" + c + "2014-2026" + holder << QByteArray("10.0.3");
        QTest::newRow("version 10.0.3.7 with build")
            << "10.0.3.7" << QByteArray("2014") << QByteArray() << true << true << QByteArray("2026")
            << QByteArray("Velmora v10.0.3 (Build 7)") << QByteArray("10.0.3 (Build 7)");
        QTest::newRow("largest numbers are unsigned")
            << "largest numbers" << QByteArray("2014") << QByteArray() << true << true << QByteArray("2026")
            << QByteArray("Velmora v65535.0.65535 (Build 65535)") << QByteArray("65535.0.65535 (Build 65535)");
        QTest::newRow("empty product name: No Title")
            << "empty product name" << QByteArray("2014") << QByteArray() << false << false << QByteArray("2026")
            << "No Title v2.2.1" + c + "2014-2026" + holder << QByteArray("2.2.1");
        QTest::newRow("missing product name: No Title")
            << "no product name" << QByteArray("2014") << QByteArray() << true << false << QByteArray("2026")
            << QByteArray("No Title v2.2.1") << QByteArray("2.2.1");
        QTest::newRow("empty holder: ends with the years")
            << "empty holder" << QByteArray("2014") << QByteArray() << false << false << QByteArray("2026")
            << "Velmora v2.2.1" + c + "2014-2026" << QByteArray("2.2.1");
        // Three rules at once: the subtitle stays, equal years collapse to "2014", and nothing
        // follows them without a holder.
        QTest::newRow("missing holder: ends with the years")
            << "no holder" << QByteArray("2014") << QByteArray("Beta") << false << false << QByteArray("2014")
            << "Velmora v2.2.1 - Beta" + c + "2014" << QByteArray("2.2.1");
        QTest::newRow("non-ASCII names come through as UTF-8")
            << "non-ASCII" << QByteArray("2014") << QByteArray("\xc3\xa9t\xc3\xa9") << false << false
            << QByteArray("2026")
            << "Velm\xc3\xb6ra v2.2.1 - \xc3\xa9t\xc3\xa9" + c + "2014-2026 \xc3\x89quipe \xe2\x80\x9cVelmora\xe2\x80\x9d"
            << QByteArray("2.2.1");
        QTest::newRow("strings from the first translation's table")
            << "two tables" << QByteArray("2014") << QByteArray() << false << false << QByteArray("2026")
            << "Velmora v2.2.1" + c + "2014-2026 Translation's holder" << QByteArray("2.2.1");
    }
    void caption()
    {
        QFETCH(QString, block);
        QFETCH(QByteArray, firstYear);
        QFETCH(QByteArray, subTitle);
        QFETCH(bool, shortCaption);
        QFETCH(bool, withBuild);
        QFETCH(QByteArray, year);
        QFETCH(QByteArray, caption);
        QFETCH(QByteArray, version);

        const QString path = fixtureFor(block);
        QVERIFY(!path.isEmpty());
        // The source fixes both the file and the year, so the expected captions do not depend on
        // the day the test runs.
        const CaptionSource source{path.toStdString(), year.toStdString()};
        QCOMPARE(QByteArray::fromStdString(GetCaptionText(firstYear.toStdString(), subTitle.toStdString(),
                                                          shortCaption, withBuild, source)),
                 caption);
        // The version text takes neither subtitle nor years, so rows that differ only in those
        // expect the same version.
        QCOMPARE(QByteArray::fromStdString(GetVersionText(withBuild, source.executablePath)), version);
    }

    void unreadableBlock_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<VersionReadOutcome>("outcome");
        QTest::newRow("no version section") << "stripped" << VersionReadOutcome::NoBlock;
        QTest::newRow("truncated block") << "truncated" << VersionReadOutcome::Malformed;
        QTest::newRow("wrong signature") << "signature" << VersionReadOutcome::Malformed;
        QTest::newRow("length beyond the section") << "length" << VersionReadOutcome::Malformed;
        // Here the section exists with no bytes in it, which counts as malformed; only a file
        // without the section gives NoBlock.
        QTest::newRow("empty section") << "empty" << VersionReadOutcome::Malformed;
        QTest::newRow("not an executable") << "text" << VersionReadOutcome::NotExecutable;
        QTest::newRow("missing file") << "missing" << VersionReadOutcome::CouldNotOpen;
        QTest::newRow("a folder") << "folder" << VersionReadOutcome::CouldNotOpen;
    }
    void unreadableBlock()
    {
        QFETCH(QString, kind);
        QFETCH(VersionReadOutcome, outcome);
        // A fresh copy of a good block for each row, damaged below in one place, so the cached
        // fixtures stay intact.
        QByteArray block = bytesOf(buildVersionBlock(namedBlock("own")));
        QString path;
        if (kind == "stripped") {
            path = m_stripped;
        } else if (kind == "truncated") {
            path = executableWith(block.left(block.size() / 2));
        } else if (kind == "signature") {
            // The fixed part begins at byte 40: three 16-bit fields (6 bytes), then
            // "VS_VERSION_INFO" with its terminator in UTF-16 (32 bytes), padded from 38 to a
            // multiple of four. The signature 0xFEEF04BD is stored low byte first, so BD becomes
            // BE.
            block[40] = char(0xBE); // the first byte of the fixed part's signature
            path = executableWith(block);
        } else if (kind == "length") {
            // The block opens with its own length as a 16-bit little-endian number. Raising the
            // high byte by one claims 256 bytes more than the section holds.
            block[1] = char(block[1] + 1);
            path = executableWith(block);
        } else if (kind == "empty") {
            path = executableWith(QByteArray());
        } else if (kind == "text") {
            path = m_dir.filePath("notes.txt");
            QVERIFY(testsupport::writeAll(path, "Velmora v2.2.1\n"));
        } else if (kind == "missing") {
            path = m_dir.filePath("no such program");
        } else {
            path = m_dir.path();
        }
        QVERIFY(!path.isEmpty());

        VersionInfo info;
        // The reader tells the causes apart; the two text functions below do not, and answer the
        // same empty caption and "N/A" for each.
        QCOMPARE(readVersionInfo(path.toStdString(), info), outcome);
        const CaptionSource source{path.toStdString(), "2026"};
        QCOMPARE(GetCaptionText("2014", "", false, false, source), std::string());
        QCOMPARE(GetCaptionText("2014", "Beta", true, true, source), std::string());
        QCOMPARE(GetVersionText(false, source.executablePath), std::string("N/A"));
        QCOMPARE(GetVersionText(true, source.executablePath), std::string("N/A"));
    }

    // One path holds three different programs in turn. An answer remembered by path would show the
    // older version.
    void readsAfreshOnEveryCall()
    {
        const QString path = m_dir.filePath("changing");
        QVERIFY(QFile::copy(fixtureFor("own"), path));
        const CaptionSource source{path.toStdString(), "2026"};
        QCOMPARE(GetVersionText(false, source.executablePath), std::string("2.2.1"));
        // QFile::copy refuses to replace an existing file, so the old one has to go first.
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::copy(fixtureFor("10.0.3.7"), path));
        QCOMPARE(GetVersionText(false, source.executablePath), std::string("10.0.3"));
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::copy(m_stripped, path));
        QCOMPARE(GetCaptionText("2014", "", true, false, source), std::string());
    }

    void ownExecutableCarriesTheRealBlock()
    {
        VELMORA_LINUX_ONLY("/proc/self/exe to find the running program's file");
        // The block this program was built with, read back from its file.
        VersionInfo info;
        QCOMPARE(readVersionInfo(runningExecutablePath(), info), VersionReadOutcome::Read);
        // The extra parentheses keep the preprocessor from splitting the braced list into several
        // macro arguments at its commas.
        QVERIFY((info.fileVersion == VersionNumber{2, 2, 1, 12}));
        QVERIFY((info.productVersion == VersionNumber{0, 0, 0, 0}));
        QVERIFY((info.translations == std::vector<VersionTranslation>{{0x0409, 1252}}));
        QCOMPARE(info.stringTables.size(), std::size_t(1));
        QCOMPARE(info.stringTables[0].name, std::string("040904E4"));
        // Vectors compare in order, so this pins the order of the strings as well as their values.
        // Comments and ProductVersion must be present though empty.
        const std::vector<std::pair<std::string, std::string>> expected{
            {"ProductName", "Velmora"},
            {"FileVersion", "2.2.1.12"},
            {"FileDescription", "Fix QNAP FourCC codes"},
            {"InternalName", "Velmora"},
            {"OriginalFilename", "Velmora"},
            {"Comments", ""},
            {"ProductVersion", ""},
            {"CompanyName", VELMORA_TEST_COMPANY_NAME},
            {"LegalCopyright", kHolder},
            {"LegalTrademarks", VELMORA_TEST_LEGAL_TRADEMARKS},
        };
        QVERIFY(info.stringTables[0].values == expected);
        // The makers are named, not left blank.
        QVERIFY(!kHolder.empty());
        QVERIFY(!std::string(VELMORA_TEST_COMPANY_NAME).empty());
    }

    void ownCaptionUsesTheLocalYear()
    {
        VELMORA_LINUX_ONLY("/proc/self/exe to find the running program's file");
        // Retried across a change of year between the two reads of the clock.
        for (;;) {
            const int before = QDate::currentDate().year();
            const std::string caption = GetCaptionText("2014", "", false, false);
            const std::string version = GetVersionText(true);
            // If the year changed between the two reads, the caption may carry either one, so the
            // round is thrown away and done again.
            if (QDate::currentDate().year() != before)
                continue;
            // Pads the year to four digits, as the caption's text has it: 2026 stays "2026", and
            // 814 would become "0814".
            const std::string year = QString::number(before).rightJustified(4, '0').toStdString();
            const std::string years = year == "2014" ? year : "2014-" + year;
            QCOMPARE(caption, "Velmora v2.2.1 - \xc2\xa9" + years + " " + kHolder);
            QCOMPARE(version, std::string("2.2.1 (Build 12)"));
            QCOMPARE(currentLocalYear(), year);
            break;
        }
        const CaptionSource source = runningProgramSource();
        // Both paths are resolved through symbolic links first, so two spellings of the same file
        // compare equal.
        QCOMPARE(QFileInfo(QString::fromStdString(source.executablePath)).canonicalFilePath(),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    }

    void ownExecutableWithoutTheSection()
    {
        const CaptionSource source{m_stripped.toStdString(), currentLocalYear()};
        QCOMPARE(GetCaptionText("2014", "", false, false, source), std::string());
        QCOMPARE(GetVersionText(false, source.executablePath), std::string("N/A"));
        // Only the section went: the copy is otherwise the same program.
        QByteArray sections;
        QCOMPARE(testsupport::run(QStringLiteral(VELMORA_TEST_READELF), {"-SW", m_stripped}, &sections), 0);
        // Finding .text shows that readelf really listed the sections; without it, an empty
        // listing would pass the next check.
        QVERIFY(sections.contains(".text"));
        QVERIFY(!sections.contains(kElfVersionSection.data()));
    }
};

// Supplies a main with a QCoreApplication and no GUI; initTestCase needs that object for
// applicationFilePath.
QTEST_GUILESS_MAIN(TestVersionCaption)
#include "test_versioncaption.moc"
