// SPDX-License-Identifier: GPL-3.0-or-later
// The version block's layout (checked against blocks GNU windres made from
// resource scripts), the string lookup rule, refusal of damaged blocks, and
// finding the block inside ELF and Mach-O files.
#include "versionblock.h"
#include "versionreader.h"

#include "testsupport.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

#include <functional>

using namespace velmora;

// Builds version blocks and small executable images in memory, feeds them to the block writer, the
// block parser and the executable reader, and compares the results with known values.
// programInfo() is the shared reference: its bytes must equal a block from another tool, and the
// same bytes are then embedded in ELF and Mach-O images by the writers below. Damaged inputs start
// from a good block or image with one field changed or the end cut off, so each row aims at one
// check in the reader. The outcome enum is registered as a metatype so that data tables can carry
// it as a column.
Q_DECLARE_METATYPE(velmora::VersionReadOutcome)

namespace {

// Made by `x86_64-w64-mingw32-windres -O res` from this script, then taken out
// of the .res file's resource entry:
//   1 VERSIONINFO
//   FILEVERSION 2,2,1,12
//   PRODUCTVERSION 0,0,0,0
//   FILEFLAGSMASK 0x3f
//   FILEFLAGS 0
//   FILEOS 0x4
//   FILETYPE 0x1
//   FILESUBTYPE 0
//   BEGIN
//     BLOCK "StringFileInfo"
//     BEGIN
//       BLOCK "040904E4"
//       BEGIN
//         VALUE "ProductName", "Velmora"
//         VALUE "FileVersion", "2.2.1.12"
//         VALUE "FileDescription", "Fix QNAP FourCC codes"
//         VALUE "InternalName", "Velmora"
//         VALUE "OriginalFilename", "Velmora"
//         VALUE "Comments", ""
//         VALUE "ProductVersion", ""
//         VALUE "CompanyName", "The Velmora developers"
//         VALUE "LegalCopyright", "The Velmora developers"
//         VALUE "LegalTrademarks", "The Velmora developers"
//       END
//     END
//     BLOCK "VarFileInfo"
//     BEGIN
//       VALUE "Translation", 0x409, 1252
//     END
//   END
const QByteArray kWindresProgramBlock = QByteArray::fromHex(
    "3c0334000000560053005f00560045005200530049004f004e005f0049004e0046004f0000000000bd04effe00000100"
    "020002000c00010000000000000000003f0000000000000004000000010000000000000000000000000000009a020000"
    "010053007400720069006e006700460069006c00650049006e0066006f00000076020000010030003400300039003000"
    "3400450034000000300008000100500072006f0064007500630074004e0061006d00650000000000560065006c006d00"
    "6f00720061000000320009000100460069006c006500560065007200730069006f006e000000000032002e0032002e00"
    "31002e003100320000000000540016000100460069006c0065004400650073006300720069007000740069006f006e00"
    "00000000460069007800200051004e0041005000200046006f007500720043004300200063006f006400650073000000"
    "30000800010049006e007400650072006e0061006c004e0061006d0065000000560065006c006d006f00720061000000"
    "3800080001004f0072006900670069006e0061006c00460069006c0065006e0061006d0065000000560065006c006d00"
    "6f007200610000001a000100010043006f006d006d0065006e0074007300000000000000260001000100500072006f00"
    "6400750063007400560065007200730069006f006e000000000000004e001700010043006f006d00700061006e007900"
    "4e0061006d006500000000005400680065002000560065006c006d006f0072006100200064006500760065006c006f00"
    "7000650072007300000000005200170001004c006500670061006c0043006f0070007900720069006700680074000000"
    "5400680065002000560065006c006d006f0072006100200064006500760065006c006f00700065007200730000000000"
    "5600170001004c006500670061006c00540072006100640065006d00610072006b007300000000005400680065002000"
    "560065006c006d006f0072006100200064006500760065006c006f007000650072007300000000004400000001005600"
    "61007200460069006c00650049006e0066006f00000000002400040000005400720061006e0073006c00610074006900"
    "6f006e00000000000904e404");

// The same tool, from a script with two tables (the first one not the one the
// first translation names, whose name is in lower case) and two translations:
//   1 VERSIONINFO
//   FILEVERSION 10,0,3,7
//   PRODUCTVERSION 1,2,3,4
//   BEGIN
//     BLOCK "StringFileInfo"
//     BEGIN
//       BLOCK "041104B0"
//       BEGIN
//         VALUE "ProductName", "Other"
//       END
//       BLOCK "040904e4"
//       BEGIN
//         VALUE "ProductName", "Named"
//         VALUE "LegalCopyright", "Holder"
//       END
//     END
//     BLOCK "VarFileInfo"
//     BEGIN
//       VALUE "Translation", 0x409, 1252, 0x411, 1200
//     END
//   END
const QByteArray kWindresTwoTablesBlock = QByteArray::fromHex(
    "840134000000560053005f00560045005200530049004f004e005f0049004e0046004f0000000000bd04effe00000100"
    "00000a0007000300020001000400030000000000000000000000000000000000000000000000000000000000de000000"
    "010053007400720069006e006700460069006c00650049006e0066006f00000044000000010030003400310031003000"
    "34004200300000002c0006000100500072006f0064007500630074004e0061006d006500000000004f00740068006500"
    "720000007600000001003000340030003900300034006500340000002c0006000100500072006f006400750063007400"
    "4e0061006d006500000000004e0061006d006500640000003200070001004c006500670061006c0043006f0070007900"
    "72006900670068007400000048006f006c0064006500720000000000480000000100560061007200460069006c006500"
    "49006e0066006f00000000002800080000005400720061006e0073006c006100740069006f006e00000000000904e404"
    "1104b004");

// The decoded form of kWindresProgramBlock. The two must change together: one test compares the
// built bytes with the hex and another compares the parsed hex with this value. The order of the
// strings counts as well, because the comparison is byte for byte.
VersionInfo programInfo()
{
    VersionInfo info;
    // In the block each pair of numbers is a little-endian 32-bit word with the first number in
    // its upper half. 2,2,1,12 is therefore 0x00020002 and 0x0001000C, seen in the hex as 02000200
    // 0c000100.
    info.fileVersion = {2, 2, 1, 12};
    info.productVersion = {0, 0, 0, 0};
    // The pair has to agree with the table name below it: 0x0409 gives "0409" and 1252 is 0x04E4,
    // which together make "040904E4".
    info.translations = {{0x0409, 1252}};
    info.stringTables = {{"040904E4",
                          {{"ProductName", "Velmora"},
                           {"FileVersion", "2.2.1.12"},
                           {"FileDescription", "Fix QNAP FourCC codes"},
                           {"InternalName", "Velmora"},
                           {"OriginalFilename", "Velmora"},
                           {"Comments", ""},
                           {"ProductVersion", ""},
                           {"CompanyName", "The Velmora developers"},
                           {"LegalCopyright", "The Velmora developers"},
                           {"LegalTrademarks", "The Velmora developers"}}}};
    return info;
}

QByteArray toBytes(const std::vector<unsigned char> &bytes)
{
    // The explicit length matters because the block is full of zero bytes; without it the copy
    // would end at the first one.
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

std::optional<VersionInfo> parse(const QByteArray &bytes)
{
    // An exactly sized heap copy, so that a read past the end is a read past
    // an allocation (which sanitizers catch) rather than into a QByteArray's
    // spare room.
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    return parseVersionBlock(copy);
}

// Overwrites two bytes in place, low byte first, so 0x0300 is stored as 00 03. Both at and at + 1
// must already lie inside the array. The order suits version blocks and little-endian images, not
// the big-endian ones.
void put16(QByteArray &b, qsizetype at, quint16 v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

// ---- a small ELF writer, independent of the reader -------------------------

struct TestSection {
    // The bare name without a closing NUL; elfImage adds that when it builds the name table.
    QByteArray name;
    QByteArray data;
    quint32 type = 1; // SHT_PROGBITS
};

// A growing byte buffer with a fixed byte order for numbers. Writing past the end extends it with
// zeros, and writing inside it overwrites, so callers can reserve a record first and fill in its
// fields in any order.
class Writer {
public:
    explicit Writer(bool big) : m_big(big) {}
    void put(qsizetype at, quint64 v, int n)
    {
        // The gap up to the new end becomes zero. Callers use this to reserve a whole record by
        // writing a single zero to its last byte.
        if (m_bytes.size() < at + n)
            m_bytes.resize(at + n, '\0');
        for (int i = 0; i < n; ++i) {
            // Big-endian puts the highest byte first: for n = 4 the shifts run 24, 16, 8, 0, so
            // 0xCAFEBABE becomes CA FE BA BE. Little-endian runs 0, 8, 16, 24.
            const int shift = m_big ? 8 * (n - 1 - i) : 8 * i;
            m_bytes[at + i] = char((v >> shift) & 0xFF);
        }
    }
    // Adds at the current end, so the place where the bytes land depends on how far earlier put()
    // calls have extended the buffer.
    void append(const QByteArray &b) { m_bytes += b; }
    void alignTo(int n)
    {
        // Adds nothing when the size is already a multiple of n; n must not be zero.
        while (m_bytes.size() % n)
            m_bytes += '\0';
    }
    qsizetype size() const { return m_bytes.size(); }
    QByteArray bytes() const { return m_bytes; }

private:
    bool m_big;
    QByteArray m_bytes;
};

// Says where an ELF image records its section count and the index of its name table: in the file
// header, or in the size and link fields of the null section's entry. ELF uses the second form for
// counts too large for the header's 16-bit field.
enum class Count { InHeader, InFirstSection };

// Header, section contents, name table, then the section header table with a
// null section first and the name table last.
QByteArray elfImage(bool wide, bool big, const QList<TestSection> &sections, Count count = Count::InHeader)
{
    Writer w(big);
    // The fixed record sizes of the format: 64-byte header and 64-byte section entries for 64-bit
    // files, 52 and 40 for 32-bit ones.
    const int headerSize = wide ? 64 : 52;
    const int entrySize = wide ? 64 : 40;
    // The buffer is one byte long after this, which is why the appended letters land at offsets 1
    // to 3.
    w.put(0, 0x7F, 1);
    w.append("ELF");
    w.put(4, wide ? 2 : 1, 1);
    w.put(5, big ? 2 : 1, 1);
    w.put(6, 1, 1);
    // Reserves the full header before any contents are appended. Without it the first section
    // would start inside the header and be overwritten by the header fields filled in at the end.
    w.put(headerSize - 1, 0, 1);
    w.put(16, 2, 2);                // executable
    w.put(18, wide ? 62 : 3, 2);    // x86-64 / i386, which nothing here looks at
    w.put(20, 1, 4);

    QList<qsizetype> offsets;
    for (const TestSection &s : sections) {
        // Aligning comes before the offset is noted, so the offset points at the data and not at
        // the padding. In the 64-bit programElf(), .text takes 64 to 101 and the version section
        // starts at 104.
        w.alignTo(4);
        offsets << w.size();
        w.append(s.data);
    }
    // The table opens with a NUL so that name offset 0, used by the null section, is the empty
    // name. The length is given because the literal would otherwise count as empty.
    QByteArray names("\0", 1);
    QList<qsizetype> nameAt;
    for (const TestSection &s : sections) {
        // The offset is taken before the name is added, so it marks the name's first character.
        nameAt << names.size();
        names += s.name + '\0';
    }
    const qsizetype namesName = names.size();
    names += QByteArray(".shstrtab") + '\0';
    const qsizetype namesOffset = w.size();
    w.append(names);
    w.alignTo(8);

    const qsizetype tableOffset = w.size();
    // Two more than the caller's sections: the null entry in front and the name table behind.
    // Three sections give five entries with the name table at index 4.
    const quint64 sectionCount = quint64(sections.size()) + 2;
    const quint64 namesIndex = sectionCount - 1;
    // Fills one section header. The layouts differ by class: offset, size and link sit at 0x18,
    // 0x20 and 0x28 in 64-bit entries and at 0x10, 0x14 and 0x18 in 32-bit ones. Fields not
    // written here, such as flags and address, stay zero.
    auto entry = [&](quint64 index, quint64 name, quint64 type, quint64 offset, quint64 size, quint64 link) {
        const qsizetype at = tableOffset + qsizetype(index) * entrySize;
        // Reserves the whole entry, so the image ends exactly at the end of the last one. The
        // truncation tests depend on this: cutting even one byte damages the table.
        w.put(at + entrySize - 1, 0, 1);
        w.put(at, name, 4);
        w.put(at + 4, type, 4);
        w.put(at + (wide ? 0x18 : 0x10), offset, wide ? 8 : 4);
        w.put(at + (wide ? 0x20 : 0x14), size, wide ? 8 : 4);
        w.put(at + (wide ? 0x28 : 0x18), link, 4);
    };
    const bool inFirst = count == Count::InFirstSection;
    // With the count in the first entry, its size field holds the number of sections and its link
    // field the name table's index. Otherwise both stay zero, as in an ordinary null section.
    entry(0, 0, 0, 0, inFirst ? sectionCount : 0, inFirst ? namesIndex : 0);
    for (qsizetype i = 0; i < sections.size(); ++i)
        entry(quint64(i) + 1, quint64(nameAt[i]), sections[i].type, quint64(offsets[i]),
              quint64(sections[i].data.size()), 0);
    // Type 3 is SHT_STRTAB. Its name offset is that of ".shstrtab", which was added to the table
    // after the callers' names.
    entry(namesIndex, quint64(namesName), 3, quint64(namesOffset), quint64(names.size()), 0);

    // The header is completed last because the table's offset is known only once the contents and
    // names are in place.
    w.put(wide ? 0x28 : 0x20, quint64(tableOffset), wide ? 8 : 4);
    w.put(wide ? 0x34 : 0x28, quint64(headerSize), 2);
    w.put(wide ? 0x3A : 0x2E, quint64(entrySize), 2);
    // A count of 0 together with the index 0xFFFF (SHN_XINDEX) is how ELF tells a reader to take
    // the real values from the first section entry.
    w.put(wide ? 0x3C : 0x30, inFirst ? 0 : sectionCount, 2);
    w.put(wide ? 0x3E : 0x32, inFirst ? 0xFFFF : namesIndex, 2);
    return w.bytes();
}

QByteArray programElf(bool wide = true, bool big = false)
{
    // The version section sits between two others, so finding it takes a real walk of the table.
    // In the 64-bit form the block lies at 104 to 932, the names at 937 and the section table at
    // 976, which makes 976 + 5 * 64 = 1296 bytes.
    return elfImage(wide, big,
                    {{".text", QByteArray(37, '\x90')},
                     {"velmora_version", toBytes(buildVersionBlock(programInfo()))},
                     {".data", QByteArray(5, '\1')}});
}

// ---- a small Mach-O writer ---------------------------------------------------

QByteArray fixedName(const QByteArray &name) { return name.leftJustified(16, '\0', true); }

// A thin 64-bit file: a UUID command, then one segment with one section
// whose contents follow the commands.
QByteArray machOImage(const QByteArray &segment, const QByteArray &section, const QByteArray &contents)
{
    Writer w(false);
    // The UUID command, the 64-bit segment command and its one section header. The sum of 176 goes
    // into the file header and also fixes where the contents start: 32 + 176 = 208.
    const quint64 commandsSize = 24 + 72 + 80;
    w.put(0, 0xFEEDFACF, 4);
    w.put(4, 0x0100000C, 4); // arm64
    w.put(12, 2, 4);         // executable
    w.put(16, 2, 4);
    w.put(20, commandsSize, 4);
    // Writes the last header field, which brings the buffer to the full 32 bytes.
    w.put(28, 0, 4);
    w.put(32, 0x1B, 4); // LC_UUID
    w.put(36, 24, 4);
    // Reserves the UUID command up to offset 56, where the segment command begins. The UUID itself
    // stays zero.
    w.put(55, 0, 1);
    const qsizetype seg = 56;
    const quint64 dataOffset = 32 + commandsSize;
    w.put(seg, 0x19, 4);
    // A segment command's size includes the section headers that follow it, hence 72 + 80.
    w.put(seg + 4, 72 + 80, 4);
    w.put(seg + 71, 0, 1);
    QByteArray b = w.bytes();
    // The name is padded to exactly the 16 bytes it replaces, so nothing behind it moves. The
    // other replacements below keep their lengths too.
    b.replace(seg + 8, 16, fixedName(segment));
    Writer s(false);
    s.put(79, 0, 1);
    QByteArray sec = s.bytes();
    sec.replace(0, 16, fixedName(section));
    // A section header repeats the name of its segment after its own name, so both places must be
    // given the same segment.
    sec.replace(16, 16, fixedName(segment));
    Writer fields(false);
    // Size and file offset are neighbours in the section header, at 40 and 48, so one 12-byte
    // patch covers both.
    fields.put(0, quint64(contents.size()), 8);
    fields.put(8, dataOffset, 4);
    sec.replace(40, 12, fields.bytes());
    Writer nsects(false);
    // The number of sections, at offset 64 of the segment command.
    nsects.put(0, 1, 4);
    b.replace(seg + 64, 4, nsects.bytes());
    // The commands end at 56 + 72 + 80 = 208, which is dataOffset, so the contents must be
    // appended straight after the section header with nothing in between.
    b += sec;
    b += contents;
    return b;
}

// A universal file holding the given slices, each at a 16-byte boundary.
QByteArray fatImage(const QList<QByteArray> &slices)
{
    // The header of a universal file is big-endian even when its slices are little-endian.
    Writer w(true);
    w.put(0, 0xCAFEBABE, 4);
    w.put(4, quint64(slices.size()), 4);
    // The slices follow an 8-byte header and one 20-byte entry per slice. The offsets are worked
    // out first, because the entries must name them before any slice is appended.
    qsizetype offset = 8 + 20 * slices.size();
    QList<qsizetype> at;
    for (const QByteArray &slice : slices) {
        // Rounds up to a multiple of 16. One slice: 28 becomes 32. Two slices: the first starts at
        // 48, and if it is 220 bytes long it ends at 268 and the second starts at 272.
        offset = (offset + 15) & ~qsizetype(15);
        at << offset;
        offset += slice.size();
    }
    for (qsizetype i = 0; i < slices.size(); ++i) {
        const qsizetype e = 8 + 20 * i;
        w.put(e, 0x0100000C, 4);
        w.put(e + 8, quint64(at[i]), 4);
        w.put(e + 12, quint64(slices[i].size()), 4);
        // The alignment is stored as a power of two: 4 means 2^4 = 16, matching the rounding
        // above.
        w.put(e + 16, 4, 4);
    }
    QByteArray b = w.bytes();
    for (qsizetype i = 0; i < slices.size(); ++i) {
        // Fills the gap before the slice with zeros. The offsets only grow, so this never cuts off
        // bytes already written.
        b.resize(at[i], '\0');
        b += slices[i];
    }
    return b;
}

// Runs the in-memory reader on an exactly sized copy, for the same reason as parse(). When out is
// given it receives the info object whatever the outcome, so callers should look at it only after
// Read.
VersionReadOutcome readImage(const QByteArray &image, VersionInfo *out = nullptr)
{
    std::vector<unsigned char> copy(image.begin(), image.end());
    VersionInfo info;
    const VersionReadOutcome outcome = readVersionInfo(copy, info);
    if (out)
        *out = info;
    return outcome;
}

} // namespace

// Each private slot is a test. A slot whose name ends in _data is not a test itself but fills the
// table of rows, and the slot of the same name runs once per row, taking the columns with QFETCH.
class TestVersionBlock : public QObject {
    Q_OBJECT
private slots:
    void writesTheStandardLayout()
    {
        // Byte for byte what an established resource compiler makes of the
        // same values: sizes, padding, NUL-terminated values, the fixed part.
        QCOMPARE(toBytes(buildVersionBlock(programInfo())), kWindresProgramBlock);
    }

    void readsBlocksOfOtherWriters()
    {
        const std::optional<VersionInfo> program = parse(kWindresProgramBlock);
        QVERIFY(program);
        QVERIFY(*program == programInfo());

        const std::optional<VersionInfo> two = parse(kWindresTwoTablesBlock);
        QVERIFY(two);
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's argument at the commas inside the braces.
        QVERIFY((two->fileVersion == VersionNumber{10, 0, 3, 7}));
        QVERIFY((two->productVersion == VersionNumber{1, 2, 3, 4}));
        QCOMPARE(two->stringTables.size(), std::size_t(2));
        QVERIFY((two->translations == std::vector<VersionTranslation>{{0x0409, 1252}, {0x0411, 1200}}));
        // The first translation names the second table, in lower-case hex.
        QCOMPARE(versionString(*two, "ProductName"), std::string("Named"));
        QCOMPARE(versionString(*two, "LegalCopyright"), std::string("Holder"));
        // Neither table has this key, and a missing string reads as an empty one.
        QCOMPARE(versionString(*two, "CompanyName"), std::string());
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("variant");
        QTest::newRow("program's own block") << 0;
        QTest::newRow("no string table, no translation") << 1;
        QTest::newRow("several tables and translations") << 2;
        QTest::newRow("non-ASCII keys and values") << 3;
        QTest::newRow("keys and values of every length mod 4") << 4;
        QTest::newRow("largest numbers") << 5;
    }
    void roundTrip()
    {
        // Each variant changes the ordinary program block in one respect; variant 0 has no case
        // and leaves it as it is.
        QFETCH(int, variant);
        VersionInfo info = programInfo();
        switch (variant) {
        case 1:
            info.stringTables.clear();
            info.translations.clear();
            break;
        case 2:
            info.stringTables.push_back({"041104B0", {{"ProductName", "x"}}});
            // A table without any strings must come back as an empty table and not disappear.
            info.stringTables.push_back({"000004B0", {}});
            info.translations.push_back({0x0411, 1200});
            break;
        case 3:
            // Covers characters of two, three and four bytes in UTF-8; the last one needs two
            // UTF-16 units.
            info.stringTables[0].values.push_back({"Kl\xc3\xa9", "\xc2\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"});
            break;
        case 4:
            // Key lengths run from 1 to 8 while value lengths run from 8 down to 1, so both pass
            // through every remainder mod 4. This exercises the padding after keys and between
            // entries.
            for (int n = 1; n <= 8; ++n)
                info.stringTables[0].values.push_back({std::string(std::size_t(n), 'k'), std::string(std::size_t(9 - n), 'v')});
            break;
        case 5:
            // Each part is stored in 16 bits, so 65535 is the highest value that can come back
            // unchanged.
            info.fileVersion = {65535, 65535, 65535, 65535};
            info.productVersion = {65535, 0, 65535, 0};
            break;
        }
        const std::vector<unsigned char> block = buildVersionBlock(info);
        QVERIFY(!block.empty());
        QCOMPARE(block.size() % 2, std::size_t(0));
        // The first two bytes hold the block's total length, low byte first: 3c 03 is 0x033C, the
        // 828 bytes of the program block.
        QCOMPARE(std::size_t(block[0] | (block[1] << 8)), block.size());
        const std::optional<VersionInfo> back = parseVersionBlock(block);
        QVERIFY(back);
        QVERIFY(*back == info);

        // Padding after the block (a section's alignment) changes nothing.
        std::vector<unsigned char> padded = block;
        // The filler is an odd number of nonzero bytes, so a parser that went by the buffer's size
        // instead of the block's own length would run into garbage.
        padded.resize(padded.size() + 13, 0xAA);
        const std::optional<VersionInfo> fromPadded = parseVersionBlock(padded);
        QVERIFY(fromPadded && *fromPadded == info);
    }

    void textsAreStoredAsUtf16()
    {
        VersionInfo info;
        info.stringTables = {{"040904E4", {{"LegalCopyright", "\xc2\xa9\xf0\x9f\x8e\xa5"}}}};
        // The surrogate pair comes from 0x1F3A5 - 0x10000 = 0xF3A5: its upper bits give 0xD83C and
        // its lower ten bits 0xDFA5, stored low byte first as 3c d8 a5 df.
        const QByteArray block = toBytes(buildVersionBlock(info));
        // U+00A9, then U+1F3A5 as a surrogate pair, then the closing NUL.
        QVERIFY(block.contains(QByteArray::fromHex("a9003cd8a5df0000")));

        // Broken UTF-8 on the way in and a lone surrogate on the way out both
        // become U+FFFD; the rest of the text survives.
        info.stringTables[0].values[0].second = "a\xff" "b\xc3";
        // The literal above is in two pieces because "b" is a hex digit and would otherwise become
        // part of the \xff escape. 0xFF never occurs in UTF-8, and 0xC3 at the end lacks its
        // second byte.
        const std::optional<VersionInfo> back = parseVersionBlock(buildVersionBlock(info));
        QVERIFY(back);
        QCOMPARE(versionString(*back, "LegalCopyright"), std::string("a\xef\xbf\xbd" "b\xef\xbf\xbd"));

        QByteArray lone = toBytes(buildVersionBlock(info));
        // These bytes are "a", U+FFFD, "b", U+FFFD in little-endian UTF-16, the text as the writer
        // stored it after replacing the broken parts.
        const qsizetype value = lone.indexOf(QByteArray::fromHex("6100fdff6200fdff"));
        // indexOf gives -1 when the text is not found, and patching must not go ahead with that.
        QVERIFY(value > 0);
        // Replaces the first U+FFFD, two bytes after the "a", with a high surrogate that no low
        // surrogate follows. The parsed text must come out the same as before.
        put16(lone, value + 2, 0xD800);
        const std::optional<VersionInfo> fromLone = parse(lone);
        QVERIFY(fromLone);
        QCOMPARE(versionString(*fromLone, "LegalCopyright"), std::string("a\xef\xbf\xbd" "b\xef\xbf\xbd"));
    }

    void lookupRule_data()
    {
        QTest::addColumn<QStringList>("tables");     // "name=value" of ProductName, one per table
        QTest::addColumn<QList<int>>("translations"); // language, code page, language, ...
        QTest::addColumn<QString>("expected");
        QTest::newRow("table of the first translation")
            << QStringList{"041104B0=ja", "040904E4=en"} << QList<int>{0x0409, 1252, 0x0411, 1200} << "en";
        QTest::newRow("second translation's table is not used")
            << QStringList{"041104B0=ja", "040904E4=en"} << QList<int>{0x0407, 1252, 0x0409, 1252} << "ja";
        QTest::newRow("no table named after it: first table")
            << QStringList{"041104B0=ja", "040904E4=en"} << QList<int>{0x0407, 1252} << "ja";
        QTest::newRow("no translation: first table")
            << QStringList{"041104B0=ja", "040904E4=en"} << QList<int>{} << "ja";
        QTest::newRow("table name in lower-case hex")
            << QStringList{"041104B0=ja", "040904e4=en"} << QList<int>{0x0409, 1252} << "en";
        // The entry without "=" makes a table that lacks ProductName. The rule chooses the table
        // first and the string second, so the "ja" of the other table must not show up.
        QTest::newRow("named table lacks the key: empty, no fallback")
            << QStringList{"041104B0=ja", "040904E4"} << QList<int>{0x0409, 1252} << "";
        QTest::newRow("no table at all") << QStringList{} << QList<int>{0x0409, 1252} << "";
    }
    void lookupRule()
    {
        QFETCH(QStringList, tables);
        QFETCH(QList<int>, translations);
        QFETCH(QString, expected);
        VersionInfo info;
        for (const QString &t : tables) {
            const QStringList parts = t.split('=');
            // Gives each table an unrelated string, so a table without ProductName is still not
            // empty.
            VersionStringTable table{parts[0].toStdString(), {{"CompanyName", "c"}}};
            if (parts.size() > 1)
                table.values.push_back({"ProductName", parts[1].toStdString()});
            info.stringTables.push_back(table);
        }
        // Takes the list two numbers at a time, language then code page; the bound keeps i + 1
        // inside the list.
        for (qsizetype i = 0; i + 1 < translations.size(); i += 2)
            info.translations.push_back({quint16(translations[i]), quint16(translations[i + 1])});
        // Through the bytes, so the rule holds for what is read back.
        const std::optional<VersionInfo> back = parseVersionBlock(buildVersionBlock(info));
        QVERIFY(back);
        QCOMPARE(QString::fromStdString(versionString(*back, "ProductName")), expected);
        QCOMPARE(versionString(*back, "NoSuchKey"), std::string());
    }

    void tableNames()
    {
        // Language and code page each become four upper-case hex digits with leading zeros: 1252
        // is 0x04E4 and 1200 is 0x04B0.
        QCOMPARE(versionTableName({0x0409, 1252}), std::string("040904E4"));
        QCOMPARE(versionTableName({0x0411, 1200}), std::string("041104B0"));
        QCOMPARE(versionTableName({0, 0}), std::string("00000000"));
    }

    void refusesDamagedBlocks_data()
    {
        QTest::addColumn<QByteArray>("block");
        const QByteArray good = kWindresProgramBlock;
        // Each call changes a fresh copy, so the damage of one row does not carry over to the
        // next.
        auto with = [&](const std::function<void(QByteArray &)> &change) {
            QByteArray b = good;
            change(b);
            return b;
        };
        QTest::newRow("empty") << QByteArray();
        // The length field still claims 828 bytes, as it does in the other rows that merely cut
        // the block.
        QTest::newRow("header only") << good.left(6);
        QTest::newRow("cut inside the fixed part") << good.left(60);
        QTest::newRow("length beyond the bytes") << good.left(good.size() - 1);
        // A node starts with three 16-bit fields, so no valid length is below 6.
        QTest::newRow("length below a header") << with([](QByteArray &b) { put16(b, 0, 4); });
        // The fixed part runs from 40 to 92, so a block of 80 bytes ends inside it.
        QTest::newRow("length cuts the fixed part") << with([](QByteArray &b) { put16(b, 0, 80); });
        // The header takes 6 bytes and the key with its NUL 32, which padding brings from 38 to
        // 40, where the signature starts.
        QTest::newRow("wrong signature") << with([](QByteArray &b) { b[40] = '\xBE'; });
        QTest::newRow("wrong key") << with([](QByteArray &b) { b[6] = 'W'; });
        QTest::newRow("no fixed part") << with([](QByteArray &b) { put16(b, 2, 0); });
        // The value length is at offset 2; the fixed part needs 52 bytes and this claims 48.
        QTest::newRow("fixed part shorter than its layout") << with([](QByteArray &b) { put16(b, 2, 48); });
        QTest::newRow("fixed part longer than the block") << with([](QByteArray &b) { put16(b, 2, 0xF000); });
        QTest::newRow("key without its NUL") << with([](QByteArray &b) {
            // The 36 bytes are the header and the 15 characters of the key. The length field is
            // lowered to match, so the missing NUL is the fault and not the cut.
            b = b.left(36);
            put16(b, 0, 36);
        });
        // StringFileInfo starts at 92, its table at 128, the table's first
        // entry at 152; the translation entry is the last 36 bytes.
        QTest::newRow("child longer than its parent") << with([](QByteArray &b) { put16(b, 92, 0x0300); });
        QTest::newRow("child of zero length") << with([](QByteArray &b) { put16(b, 92, 0); });
        // 128 + 0x0290 = 784 is inside the 828-byte block but past 758, where StringFileInfo ends.
        // A check against the whole block alone would let this through.
        QTest::newRow("grandchild longer than its parent") << with([](QByteArray &b) { put16(b, 128, 0x0290); });
        // Likewise 152 + 0x0270 = 776 fits the block but not the table, which also ends at 758.
        QTest::newRow("string entry longer than its table") << with([](QByteArray &b) { put16(b, 152, 0x0270); });
        // The value starts 32 bytes into the 36-byte node, so a length of 8 would end at 40.
        QTest::newRow("translation value beyond its node") << with([](QByteArray &b) {
            put16(b, b.size() - 36 + 2, 8);
        });
    }
    void refusesDamagedBlocks()
    {
        QFETCH(QByteArray, block);
        QVERIFY(!parse(block));
    }

    void everyTruncationIsRefused()
    {
        const QByteArray block = toBytes(buildVersionBlock(programInfo()));
        for (qsizetype n = 0; n < block.size(); ++n) {
            if (parse(block.left(n)))
                QFAIL(qPrintable(QStringLiteral("a block cut to %1 of %2 bytes was accepted").arg(n).arg(block.size())));
        }
        // Shows that the block is accepted when whole, so the refusals above come from the cuts.
        QVERIFY(parse(block));
    }

    void refusesBlocksBeyondSixtyFourKiB()
    {
        VersionInfo info = programInfo();
        // 20000 characters take about 40000 bytes in UTF-16, which still fits the 16-bit length
        // field. The second string brings the total above 80000, past the limit of 65535, and the
        // writer then returns an empty vector.
        info.stringTables[0].values.push_back({"Comments", std::string(20000, 'x')});
        QVERIFY(!buildVersionBlock(info).empty());
        info.stringTables[0].values.push_back({"More", std::string(20000, 'x')});
        QVERIFY(buildVersionBlock(info).empty());
    }

    void findsTheSectionInElf_data()
    {
        QTest::addColumn<bool>("wide");
        QTest::addColumn<bool>("big");
        QTest::addColumn<bool>("countInFirstSection");
        QTest::newRow("64-bit little-endian") << true << false << false;
        QTest::newRow("32-bit little-endian") << false << false << false;
        QTest::newRow("64-bit big-endian") << true << true << false;
        QTest::newRow("32-bit big-endian") << false << true << false;
        QTest::newRow("section count in the first entry") << true << false << true;
    }
    void findsTheSectionInElf()
    {
        QFETCH(bool, wide);
        QFETCH(bool, big);
        QFETCH(bool, countInFirstSection);
        const QByteArray block = toBytes(buildVersionBlock(programInfo()));
        // A section whose name merely begins with the right one comes first and holds junk, so a
        // reader that matched prefixes would fail here.
        const QByteArray image = elfImage(wide, big,
                                          {{".text", QByteArray(37, '\x90')},
                                           {"velmora_version_not", QByteArray("junk")},
                                           {"velmora_version", block},
                                           {".data", QByteArray(5, '\1')}},
                                          countInFirstSection ? Count::InFirstSection : Count::InHeader);
        VersionInfo info;
        QCOMPARE(readImage(image, &info), VersionReadOutcome::Read);
        QVERIFY(info == programInfo());

        // The same from a file, and binutils agrees on where the section is.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("image");
        QVERIFY(testsupport::writeAll(path, image));
        VersionInfo fromFile;
        QCOMPARE(readVersionInfo(path.toStdString(), fromFile), VersionReadOutcome::Read);
        QVERIFY(fromFile == programInfo());
        QByteArray dump;
        QCOMPARE(testsupport::run(QStringLiteral(VELMORA_TEST_READELF),
                                  {"--hex-dump=velmora_version", path}, &dump),
                 0);
        // The hex dump prints groups of four bytes separated by spaces, so the first eight bytes
        // are looked for as "3c033400 00005600".
        const QByteArray firstWords = block.left(16).toHex();
        QVERIFY2(dump.contains(firstWords.left(8) + ' ' + firstWords.mid(8, 8)), dump.constData());
    }

    void elfFailures_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<VersionReadOutcome>("outcome");
        const QByteArray block = toBytes(buildVersionBlock(programInfo()));
        const QByteArray good = programElf();
        auto with = [&](const std::function<void(QByteArray &)> &change) {
            QByteArray b = good;
            change(b);
            return b;
        };
        auto put64 = [](QByteArray &b, qsizetype at, quint64 v) {
            for (int i = 0; i < 8; ++i)
                b[at + i] = char((v >> (8 * i)) & 0xFF);
        };
        // Offset 0x28 of a 64-bit header holds the section table's offset, 976 for this image. The
        // version section's entry is then at 976 + 128 = 1104.
        const qsizetype table = qsizetype(qFromLittleEndian<quint64>(good.constData() + 0x28));
        const qsizetype versionEntry = table + 2 * 64; // null, .text, then the block

        QTest::newRow("no version section")
            << elfImage(true, false, {{".text", QByteArray(8, '\x90')}}) << VersionReadOutcome::NoBlock;
        QTest::newRow("no section table") << with([&](QByteArray &b) { put64(b, 0x28, 0); })
                                          << VersionReadOutcome::NoBlock;
        // Type 8 is SHT_NOBITS, a section that takes up no room in the file.
        QTest::newRow("section without contents")
            << elfImage(true, false, {{"velmora_version", QByteArray(), 8}}) << VersionReadOutcome::Malformed;
        QTest::newRow("empty section")
            << elfImage(true, false, {{"velmora_version", QByteArray()}}) << VersionReadOutcome::Malformed;
        QTest::newRow("section holds something else")
            << elfImage(true, false, {{"velmora_version", QByteArray("not a block")}})
            << VersionReadOutcome::Malformed;
        QTest::newRow("block cut short by the section")
            << elfImage(true, false, {{"velmora_version", block.left(block.size() / 2)}})
            << VersionReadOutcome::Malformed;
        QTest::newRow("not an executable") << QByteArray("#!/bin/sh\necho hello\n") << VersionReadOutcome::NotExecutable;
        QTest::newRow("empty file") << QByteArray() << VersionReadOutcome::NotExecutable;
        QTest::newRow("unknown ELF class") << with([](QByteArray &b) { b[4] = 3; })
                                           << VersionReadOutcome::NotExecutable;
        QTest::newRow("header cut short") << good.left(40) << VersionReadOutcome::NotExecutable;
        QTest::newRow("section table beyond the file") << good.left(good.size() - 1)
                                                       << VersionReadOutcome::NotExecutable;
        // The offset is 2^64 - 9. Adding the table's 320 bytes wraps round to 311, which would
        // pass a plain comparison with the file size.
        QTest::newRow("section table offset overflows") << with([&](QByteArray &b) { put64(b, 0x28, ~quint64(0) - 8); })
                                                        << VersionReadOutcome::NotExecutable;
        // An entry of the 64-bit layout needs 64 bytes.
        QTest::newRow("entries smaller than the layout") << with([](QByteArray &b) { put16(b, 0x3A, 32); })
                                                         << VersionReadOutcome::NotExecutable;
        // The table has five entries, so index 9 points past its end.
        QTest::newRow("name table index past the table") << with([](QByteArray &b) { put16(b, 0x3E, 9); })
                                                         << VersionReadOutcome::NotExecutable;
        // 65520 entries of 64 bytes would take about 4 MB, while the image has 1296 bytes.
        QTest::newRow("section count larger than the file") << with([](QByteArray &b) { put16(b, 0x3C, 0xFFF0); })
                                                            << VersionReadOutcome::NotExecutable;
        // Field 0x20 of the entry is the section's size. A size equal to the whole file's cannot
        // fit, since the contents start at 104.
        QTest::newRow("section contents beyond the file")
            << with([&](QByteArray &b) { put64(b, versionEntry + 0x20, quint64(b.size())); })
            << VersionReadOutcome::NotExecutable;
        // 2^64 - 3 plus the block's 828 bytes wraps round to 825, so the sum alone would look as
        // if it lay inside the file.
        QTest::newRow("section offset overflows")
            << with([&](QByteArray &b) { put64(b, versionEntry + 0x18, ~quint64(0) - 2); })
            << VersionReadOutcome::NotExecutable;
        QTest::newRow("name offset past the name table")
            << with([&](QByteArray &b) { put64(b, versionEntry, 0x7FFFFFFF); }) << VersionReadOutcome::NoBlock;
    }
    void elfFailures()
    {
        QFETCH(QByteArray, image);
        QFETCH(VersionReadOutcome, outcome);
        QCOMPARE(readImage(image), outcome);
    }

    void everyTruncatedElfIsRefused()
    {
        // The section table comes last, so no proper prefix is a whole file.
        const QByteArray image = programElf(false, true);
        // Checks that the whole image is readable first; otherwise the loop below would prove
        // nothing. This one is 32-bit and big-endian, unlike the image behind the failure rows.
        QCOMPARE(readImage(image), VersionReadOutcome::Read);
        for (qsizetype n = 0; n < image.size(); ++n) {
            // Any outcome except Read is accepted here, because the outcome depends on where the
            // cut falls.
            if (readImage(image.left(n)) == VersionReadOutcome::Read)
                QFAIL(qPrintable(QStringLiteral("an image cut to %1 bytes was read").arg(n)));
        }
    }

    void findsTheSectionInMachO_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<VersionReadOutcome>("outcome");
        const QByteArray block = toBytes(buildVersionBlock(programInfo()));
        const QByteArray thin = machOImage("__DATA", "__velmora_ver", block);
        const QByteArray other = machOImage("__TEXT", "__text", QByteArray(12, '\x1F'));
        QTest::newRow("thin 64-bit") << thin << VersionReadOutcome::Read;
        // The first slice is valid but has no version section, so the reader must go on to the
        // next one.
        QTest::newRow("universal, second slice") << fatImage({other, thin}) << VersionReadOutcome::Read;
        QTest::newRow("section in another segment")
            << machOImage("__TEXT", "__velmora_ver", block) << VersionReadOutcome::NoBlock;
        QTest::newRow("universal without the section") << fatImage({other, other}) << VersionReadOutcome::NoBlock;
        QTest::newRow("section holds something else")
            << machOImage("__DATA", "__velmora_ver", QByteArray("xyz")) << VersionReadOutcome::Malformed;
        // Byte 100 is inside the segment command, although the header announces commands up to
        // offset 208.
        QTest::newRow("commands cut short") << thin.left(100) << VersionReadOutcome::NotExecutable;
        QTest::newRow("section contents cut short") << thin.left(thin.size() - 1) << VersionReadOutcome::NotExecutable;
        QByteArray badSlice = fatImage({thin});
        badSlice[8 + 12] = '\x7F'; // slice size far beyond the file
        QTest::newRow("slice beyond the file") << badSlice << VersionReadOutcome::NotExecutable;
        QByteArray manySlices = fatImage({thin});
        // The highest byte of the big-endian slice count, which turns 1 into 0x7F000001.
        manySlices[4] = '\x7F';
        QTest::newRow("more slices than the file holds") << manySlices << VersionReadOutcome::NotExecutable;
    }
    void findsTheSectionInMachO()
    {
        QFETCH(QByteArray, image);
        QFETCH(VersionReadOutcome, outcome);
        VersionInfo info;
        QCOMPARE(readImage(image, &info), outcome);
        // The info is compared just for the rows that expect Read; the others have nothing to
        // compare.
        if (outcome == VersionReadOutcome::Read)
            QVERIFY(info == programInfo());
    }

    // The block as the build writes it, compiled and linked for macOS by
    // LLVM's tools rather than by the small writer above.
    void readsTheBlockOfALinkedMachOProgram_data()
    {
        QTest::addColumn<QString>("program");
#ifdef VELMORA_TEST_MACHO_THIN
        QTest::newRow("arm64") << QStringLiteral(VELMORA_TEST_MACHO_THIN);
        QTest::newRow("universal, x86_64 and arm64") << QStringLiteral(VELMORA_TEST_MACHO_UNIVERSAL);
#endif
    }
    void readsTheBlockOfALinkedMachOProgram()
    {
#ifndef VELMORA_TEST_MACHO_THIN
        // The skip has to come before QFETCH, because in this configuration the data function adds
        // no rows to fetch from. The code after it is still compiled, so the version and product
        // name macros must be defined here too.
        QSKIP("clang++, ld64.lld or llvm-lipo were not found when the tests were configured");
#endif
        QFETCH(QString, program);
        VersionInfo info;
        QCOMPARE(readVersionInfo(program.toStdString(), info), VersionReadOutcome::Read);
        QCOMPARE(QString::fromStdString(versionString(info, "FileVersion")), QStringLiteral(VELMORA_TEST_VERSION));
        QCOMPARE(QString::fromStdString(versionString(info, "ProductName")), QStringLiteral(VELMORA_TEST_PRODUCT_NAME));
        const QStringList numbers = QStringLiteral(VELMORA_TEST_VERSION).split('.');
        // Makes sure there are four parts before they are indexed below.
        QCOMPARE(numbers.size(), 4);
        const VersionNumber expected{quint16(numbers[0].toUInt()), quint16(numbers[1].toUInt()),
                                     quint16(numbers[2].toUInt()), quint16(numbers[3].toUInt())};
        QCOMPARE(info.fileVersion == expected, true);
    }

    void filesThatCannotBeRead()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        VersionInfo info;
        QCOMPARE(readVersionInfo(dir.filePath("missing").toStdString(), info), VersionReadOutcome::CouldNotOpen);
        // A directory exists but is not a readable file, and must give the same outcome as a
        // missing path.
        QCOMPARE(readVersionInfo(dir.path().toStdString(), info), VersionReadOutcome::CouldNotOpen);
        QCOMPARE(readVersionInfo(std::string(), info), VersionReadOutcome::CouldNotOpen);
    }
};

// Provides main() with a QCoreApplication, so the tests run without a display. The moc output is
// included below because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestVersionBlock)
#include "test_versionblock.moc"
