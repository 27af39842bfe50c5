// SPDX-License-Identifier: GPL-3.0-or-later
#include "versionblock.h"

#include <algorithm>
#include <cstdio>

namespace velmora {

namespace {

// Every node of the block starts with wLength, wValueLength and wType.
constexpr std::size_t kNodeHeaderSize = 6;
constexpr std::size_t kFixedFileInfoSize = 52;
// The type word also decides how readNode takes wValueLength: as UTF-16 units for a text value, as
// bytes for anything else.
constexpr std::uint16_t kBinaryValue = 0;
constexpr std::uint16_t kTextValue = 1;
constexpr char32_t kReplacement = 0xFFFD;

constexpr std::u16string_view kRootKey = u"VS_VERSION_INFO";
constexpr std::u16string_view kStringFileInfoKey = u"StringFileInfo";
constexpr std::u16string_view kVarFileInfoKey = u"VarFileInfo";
constexpr std::u16string_view kTranslationKey = u"Translation";

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40. The block starts at offset 0, so
// alignment within the buffer is alignment within the block.
constexpr std::size_t alignedTo4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

// Text conversions. Malformed input (bad UTF-8 sequences, lone surrogates)
// becomes U+FFFD rather than a failure: a damaged name must not hide the
// version number next to it.

std::u16string utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // UTF-16 units never outnumber the UTF-8 bytes they come from, since four bytes give at most
    // two units, so this reservation is enough.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        // The smallest code point that needs this sequence length. It exposes overlong forms: C0
        // 80 decodes to 0, which is below 0x80, and is refused.
        char32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte or a lead of F8 and above uses up one byte, so decoding
            // resumes at the very next one.
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t taken = 1;
        bool good = true;
        for (; taken <= extra; ++taken) {
            // The bounds test comes first, so a sequence cut off by the end of the text counts as
            // bad. On a break the offending byte is not part of `taken` and is decoded afresh: E2
            // 82 41 gives U+FFFD and then "A".
            if (i + taken >= text.size() || (static_cast<unsigned char>(text[i + taken]) & 0xC0) != 0x80) {
                good = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
        }
        // Surrogates encoded as UTF-8 are refused too, because copying them out as single units
        // would make malformed UTF-16. ED A0 80 has valid continuation bytes, so all three are
        // consumed for one U+FFFD.
        if (!good || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(static_cast<char16_t>(kReplacement));
            i += taken; // the lead and the continuation bytes seen so far
            continue;
        }
        i += taken;
        if (cp >= 0x10000) {
            // Splits the remaining 20 bits over a surrogate pair: U+1F600 leaves 0xF600, whose
            // upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Picks the shortest form by range and leaves validity to the caller: utf16ToUtf8 passes no
// surrogates and nothing above 0x10FFFF. U+00A9 becomes C2 A9, from 0xC0 | 2 and 0x80 | 0x29.
void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] <= 0xDFFF) {
            // Reverses the split in utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra increment skips the low surrogate already used.
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Reached by a low surrogate with no high one before it, or a high one without its
            // partner. One unit is consumed, so the unit after it is still decoded on its own.
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

// ---- writing ---------------------------------------------------------------

class BlockWriter {
public:
    // Opens a node at the next 32-bit boundary and returns where it starts;
    // the value (if any) follows at the next boundary after the key.
    std::size_t open(std::u16string_view key, std::size_t valueLength, std::uint16_t type)
    {
        // Padding goes in before `start` is taken, so it counts towards the parent still open and
        // not towards this node. For the root, 6 header bytes and 32 key bytes make 38, and the
        // second align() puts the value at 40.
        align();
        const std::size_t start = m_bytes.size();
        put16(0); // wLength, filled in by close()
        // The caller gives the length in the unit that fits the type: UTF-16 units for text, bytes
        // for binary, 0 for a node that just holds children.
        put16(checked16(valueLength));
        put16(type);
        putText(key);
        align();
        return start;
    }

    // A node's length ends with its last byte; the padding before a sibling
    // belongs to the parent.
    void close(std::size_t start)
    {
        // The length runs to the current end of the buffer, so a node is closed after its last
        // child and before its next sibling is opened.
        const std::uint16_t length = checked16(m_bytes.size() - start);
        m_bytes[start] = static_cast<unsigned char>(length & 0xFF);
        m_bytes[start + 1] = static_cast<unsigned char>(length >> 8);
    }

    void put16(std::uint16_t v)
    {
        m_bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        m_bytes.push_back(static_cast<unsigned char>(v >> 8));
    }
    void put32(std::uint32_t v)
    {
        put16(static_cast<std::uint16_t>(v & 0xFFFF));
        // Low half first keeps the whole number little-endian: 0xFEEF04BD is stored as BD 04 EF
        // FE.
        put16(static_cast<std::uint16_t>(v >> 16));
    }
    // UTF-16LE units followed by a terminating NUL.
    void putText(std::u16string_view text)
    {
        for (char16_t unit : text)
            put16(static_cast<std::uint16_t>(unit));
        put16(0);
    }

    // Stays set once any length was too large. Check it before using the bytes, because the length
    // concerned was written as 0.
    [[nodiscard]] bool overflowed() const { return m_overflow; }
    // Moves the buffer out, so this is the last call on a writer.
    [[nodiscard]] std::vector<unsigned char> take() { return std::move(m_bytes); }

private:
    void align()
    {
        while (m_bytes.size() % 4 != 0)
            m_bytes.push_back(0);
    }
    std::uint16_t checked16(std::size_t v)
    {
        // An oversized length is recorded rather than cut to 16 bits, where 65,540 would pass for
        // 4. Writing carries on, so callers need one check at the end instead of one per node.
        if (v > 0xFFFF) {
            m_overflow = true;
            return 0;
        }
        return static_cast<std::uint16_t>(v);
    }

    std::vector<unsigned char> m_bytes;
    bool m_overflow = false;
};

// Puts the first number in the upper half: 1 and 2 give 0x00010002.
std::uint32_t highLow(std::uint16_t high, std::uint16_t low) { return (std::uint32_t{high} << 16) | low; }

// ---- reading ---------------------------------------------------------------

std::uint16_t get16(std::span<const unsigned char> b, std::size_t at)
{
    // No bounds check here: the caller must know that at + 1 lies inside `b`.
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get32(std::span<const unsigned char> b, std::size_t at)
{
    return std::uint32_t{get16(b, at)} | (std::uint32_t{get16(b, at + 2)} << 16);
}

// Positions are offsets into the whole span, not relative to the node, so children and values are
// read from the same span at any depth.
struct Node {
    std::size_t end = 0;           // one past the node's last byte
    std::u16string key;
    std::uint16_t type = 0;
    std::size_t valueStart = 0;
    std::size_t valueSize = 0;     // in bytes, within [valueStart, end)
    std::size_t childrenStart = 0; // may lie at or past `end` when there are none
};

// Reads the node at `at`, which must lie wholly before `limit`.
std::optional<Node> readNode(std::span<const unsigned char> b, std::size_t at, std::size_t limit)
{
    // The order matters: with `at` past `limit`, the unsigned subtraction would wrap to a huge
    // number.
    if (at > limit || limit - at < kNodeHeaderSize)
        return std::nullopt;
    const std::size_t length = get16(b, at);
    // A length below the header size would make `node.end - pos` wrap further down, and one beyond
    // `limit` would let a child reach out of its parent. The minimum also guarantees that
    // forEachChild moves forward.
    if (length < kNodeHeaderSize || length > limit - at)
        return std::nullopt;
    Node node;
    node.end = at + length;
    const std::size_t valueLength = get16(b, at + 2);
    node.type = get16(b, at + 4);

    std::size_t pos = at + kNodeHeaderSize;
    for (;;) {
        if (node.end - pos < 2)
            return std::nullopt; // the key has no terminating NUL inside the node
        const char16_t unit = static_cast<char16_t>(get16(b, pos));
        pos += 2;
        if (unit == 0)
            break;
        node.key.push_back(unit);
    }

    // A node may end right after its key, without padding. With a one-letter key the key ends at
    // 10; the boundary would be 12, so the start is pulled back to 10 and the value is empty.
    node.valueStart = std::min(alignedTo4(pos), node.end);
    const std::size_t room = node.end - node.valueStart;
    if (node.type == kTextValue) {
        // wValueLength counts UTF-16 units here; some writers count bytes
        // instead, so a text value is cut at its node's end, not refused.
        node.valueSize = std::min(valueLength * 2, room);
    } else {
        // A binary value is not shortened to fit: a length beyond the node's end makes the whole
        // node unreadable.
        if (valueLength > room)
            return std::nullopt;
        node.valueSize = valueLength;
    }
    // Children follow at the next boundary after the value. When that is at or past `end`, the
    // loop in forEachChild does not run.
    node.childrenStart = alignedTo4(node.valueStart + node.valueSize);
    return node;
}

// Calls `visit` for each child of `parent`; false when a child does not fit.
template<typename Visit>
bool forEachChild(std::span<const unsigned char> b, const Node &parent, Visit &&visit)
{
    std::size_t pos = parent.childrenStart;
    while (pos < parent.end) {
        // The parent's end is the limit, so lengths have to nest at each level.
        const std::optional<Node> child = readNode(b, pos, parent.end);
        // A false from `visit` also ends the walk, which is how a misfit deep in the tree reaches
        // the outermost call.
        if (!child || !visit(*child))
            return false;
        // The padding after a child is not in its length: one that ends at 42 is followed by a
        // sibling at 44.
        pos = alignedTo4(child->end);
    }
    return true;
}

std::u16string textValue(std::span<const unsigned char> b, const Node &node)
{
    std::u16string text;
    // Reading ends at the first NUL, so a size that is too generous because the writer counted
    // bytes does not bring in what follows the text. An odd last byte is ignored.
    for (std::size_t pos = node.valueStart; pos + 2 <= node.valueStart + node.valueSize; pos += 2) {
        const char16_t unit = static_cast<char16_t>(get16(b, pos));
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

bool sameAsciiIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z by hand, so the result does not depend on the process locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::string versionTableName(VersionTranslation translation)
{
    // Two 16-bit numbers, each padded to four digits, and the NUL: exactly nine characters.
    char name[9];
    std::snprintf(name, sizeof name, "%04X%04X", unsigned{translation.language}, unsigned{translation.codePage});
    return name;
}

std::vector<unsigned char> buildVersionBlock(const VersionInfo &info)
{
    BlockWriter w;
    // The root stays open until everything else is written, since its length covers the whole
    // block. The thirteen 32-bit values that follow fill the 52 bytes announced here; adding or
    // dropping one breaks that.
    const std::size_t root = w.open(kRootKey, kFixedFileInfoSize, kBinaryValue);
    w.put32(kFixedFileInfoSignature);
    w.put32(0x00010000); // structure version 1.0
    // The file version lies 8 bytes into the fixed part and the product version 16 bytes in;
    // parseVersionBlock reads them at those offsets.
    w.put32(highLow(info.fileVersion.major, info.fileVersion.minor));
    w.put32(highLow(info.fileVersion.release, info.fileVersion.build));
    w.put32(highLow(info.productVersion.major, info.productVersion.minor));
    w.put32(highLow(info.productVersion.release, info.productVersion.build));
    w.put32(0x3F);       // flags mask: all the defined flags are meaningful
    w.put32(0);          // flags: a plain release
    w.put32(0x00000004); // OS: the layout's usual 32-bit Windows value; nothing reads it
    w.put32(0x00000001); // type: application
    w.put32(0);          // subtype
    w.put32(0);          // date, high half
    w.put32(0);          // date, low half

    if (!info.stringTables.empty()) {
        const std::size_t fileInfo = w.open(kStringFileInfoKey, 0, kTextValue);
        for (const VersionStringTable &table : info.stringTables) {
            const std::size_t tableStart = w.open(utf8ToUtf16(table.name), 0, kTextValue);
            for (const auto &[key, value] : table.values) {
                const std::u16string text = utf8ToUtf16(value);
                // The value length counts UTF-16 units with the closing NUL.
                const std::size_t entry = w.open(utf8ToUtf16(key), text.size() + 1, kTextValue);
                w.putText(text);
                w.close(entry);
            }
            w.close(tableStart);
        }
        w.close(fileInfo);
    }

    if (!info.translations.empty()) {
        const std::size_t varInfo = w.open(kVarFileInfoKey, 0, kTextValue);
        // Four bytes per entry, a language and a code page of 16 bits each, counted in bytes
        // because the type is binary.
        const std::size_t var = w.open(kTranslationKey, info.translations.size() * 4, kBinaryValue);
        for (const VersionTranslation &t : info.translations) {
            w.put16(t.language);
            w.put16(t.codePage);
        }
        w.close(var);
        w.close(varInfo);
    }

    w.close(root);
    // Asked after the root is closed, since the root's total may be the one length that does not
    // fit.
    if (w.overflowed())
        return {};
    return w.take();
}

std::optional<VersionInfo> parseVersionBlock(std::span<const unsigned char> bytes)
{
    const std::optional<Node> root = readNode(bytes, 0, bytes.size());
    // The size test covers the fixed reads below, which go no further than 24 bytes into the
    // value.
    if (!root || root->key != kRootKey || root->valueSize < kFixedFileInfoSize)
        return std::nullopt;
    const std::size_t fixed = root->valueStart;
    if (get32(bytes, fixed) != kFixedFileInfoSignature)
        return std::nullopt;

    VersionInfo info;
    // Undoes highLow for two neighbouring values: 0x00010002 and 0x00030004 give 1.2.3.4.
    auto number = [&](std::size_t at) {
        const std::uint32_t high = get32(bytes, at);
        const std::uint32_t low = get32(bytes, at + 4);
        return VersionNumber{static_cast<std::uint16_t>(high >> 16), static_cast<std::uint16_t>(high & 0xFFFF),
                             static_cast<std::uint16_t>(low >> 16), static_cast<std::uint16_t>(low & 0xFFFF)};
    };
    info.fileVersion = number(fixed + 8);
    info.productVersion = number(fixed + 16);

    const bool childrenFit = forEachChild(bytes, *root, [&](const Node &group) {
        if (group.key == kStringFileInfoKey) {
            return forEachChild(bytes, group, [&](const Node &tableNode) {
                VersionStringTable table;
                table.name = utf16ToUtf8(tableNode.key);
                const bool fits = forEachChild(bytes, tableNode, [&](const Node &entry) {
                    // Repeated keys are kept in stored order; versionString then returns the
                    // first.
                    table.values.emplace_back(utf16ToUtf8(entry.key), utf16ToUtf8(textValue(bytes, entry)));
                    return true;
                });
                // The table is stored even if an entry did not fit, but `fits` then fails the
                // outer walks and the whole result is dropped.
                info.stringTables.push_back(std::move(table));
                return fits;
            });
        }
        if (group.key == kVarFileInfoKey) {
            return forEachChild(bytes, group, [&](const Node &var) {
                if (var.key == kTranslationKey) {
                    // Steps through whole pairs, so a value of 6 bytes yields one entry and its
                    // last two bytes are ignored.
                    for (std::size_t at = var.valueStart; at + 4 <= var.valueStart + var.valueSize; at += 4)
                        info.translations.push_back({get16(bytes, at), get16(bytes, at + 2)});
                }
                return true;
            });
        }
        return true; // a group of a kind not known here is skipped
    });
    if (!childrenFit)
        return std::nullopt;
    return info;
}

std::string versionString(const VersionInfo &info, std::string_view key)
{
    // Points into `info`, which stays unchanged for the whole call, so no table is copied.
    const VersionStringTable *table = nullptr;
    if (!info.translations.empty()) {
        // Table names are hex digits, which writers put in either case.
        const std::string wanted = versionTableName(info.translations.front());
        for (const VersionStringTable &candidate : info.stringTables) {
            if (sameAsciiIgnoringCase(candidate.name, wanted)) {
                table = &candidate;
                break;
            }
        }
    }
    if (!table && !info.stringTables.empty())
        table = &info.stringTables.front();
    if (!table)
        return {};
    // Keys must match exactly, case included, unlike table names.
    for (const auto &[name, value] : table->values) {
        if (name == key)
            return value;
    }
    return {};
}

} // namespace velmora
