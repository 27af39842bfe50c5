// SPDX-License-Identifier: GPL-3.0-or-later
#include "versionreader.h"

#include "system/thisprogram.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace velmora {

namespace {

// The block's own length is a 16-bit number, so no more is ever read from the
// section, however large the section headers say it is.
constexpr std::uint64_t kMaxBlockBytes = 0x10000;
// Section-name tables of real programs are a few hundred bytes; names past
// this much are not looked at.
constexpr std::uint64_t kMaxNameTableBytes = 1u << 20;

// Subtracts instead of adding, so that huge values taken from a file cannot wrap. With offset 10,
// length 2^64 - 5 and size 100, the sum would wrap to 5 and pass; here the length is compared with
// 90 and fails. An empty stretch right at the end counts as inside.
constexpr bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    return offset <= size && length <= size - offset;
}

// Bounds-checked random access to the bytes of an executable, whether a file
// or an image in memory; every read outside the source fails.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // All or nothing for the caller: true means all `length` bytes were written. After false the
    // contents of `into` are not to be used, since a file read may have filled part of it.
    [[nodiscard]] virtual bool readAt(std::uint64_t offset, unsigned char *into, std::size_t length) const = 0;
};

// Keeps a view of the caller's bytes, not a copy, so they must outlive this object.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const unsigned char> bytes) : m_bytes(bytes) {}
    std::uint64_t size() const override { return m_bytes.size(); }
    bool readAt(std::uint64_t offset, unsigned char *into, std::size_t length) const override
    {
        if (!inside(offset, length, m_bytes.size()))
            return false;
        // An empty vector or span may hand out a null pointer, which memcpy must not be given even
        // for zero bytes.
        if (length != 0)
            std::memcpy(into, m_bytes.data() + offset, length);
        return true;
    }

private:
    std::span<const unsigned char> m_bytes;
};

// Borrows the descriptor without closing it. The size is the one measured at opening, so every
// bounds check works against that one number even if the file changes meanwhile.
class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    bool readAt(std::uint64_t offset, unsigned char *into, std::size_t length) const override
    {
        if (!inside(offset, length, m_size))
            return false;
        std::size_t done = 0;
        while (done < length) {
            // pread may return fewer bytes than asked for, so the loop goes on from `done`. It
            // takes its offset as an argument and leaves the descriptor's own position alone.
            const ssize_t got = ::pread(m_fd, into + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false; // a read error, or the file shrank under us
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    std::uint64_t m_size;
};

// A stretch of another source, such as one slice of a universal Mach-O file;
// offsets are relative to its start. The caller checks that it lies inside.
class SliceSource final : public ByteSource {
public:
    SliceSource(const ByteSource &base, std::uint64_t offset, std::uint64_t size)
        : m_base(base), m_offset(offset), m_size(size)
    {
    }
    std::uint64_t size() const override { return m_size; }
    bool readAt(std::uint64_t offset, unsigned char *into, std::size_t length) const override
    {
        // The check against the slice comes first: without it, a read past the slice's end could
        // still lie inside the base and return bytes of a neighbouring slice.
        return inside(offset, length, m_size) && m_base.readAt(m_offset + offset, into, length);
    }

private:
    // A reference, so the base source must outlive the slice.
    const ByteSource &m_base;
    std::uint64_t m_offset;
    std::uint64_t m_size;
};

// Reads n bytes (at most 8) with the lowest first, starting from the last one: 34 12 gives 0x1234.
// Going byte by byte makes it independent of the host's byte order and of alignment.
std::uint64_t getLittle(const unsigned char *p, int n)
{
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::uint64_t getBig(const unsigned char *p, int n)
{
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Copies the section's bytes (at most kMaxBlockBytes of them) out of `source`.
VersionReadOutcome takeSection(const ByteSource &source, std::uint64_t offset, std::uint64_t size,
                               std::vector<unsigned char> &section)
{
    // The full stated size must lie in the source, even though less may be copied below: a section
    // that runs past the end marks the whole file as damaged.
    if (!inside(offset, size, source.size()))
        return VersionReadOutcome::NotExecutable;
    section.resize(static_cast<std::size_t>(std::min(size, kMaxBlockBytes)));
    // The range was checked above, so a failure here is a read error, not a bad header; hence the
    // different outcome.
    if (!source.readAt(offset, section.data(), section.size()))
        return VersionReadOutcome::CouldNotOpen;
    return VersionReadOutcome::Read;
}

// ---- ELF -------------------------------------------------------------------

constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint64_t kShnXindex = 0xFFFF;

// The fields needed from one section header, wide enough for both the 32-bit and the 64-bit form,
// so the search below is written once.
struct ElfSection {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
};

// Goes from the file header to the section table, from there to the table of section names, and
// then compares each section's name. The four magic bytes are not checked here; findVersionSection
// has done that.
VersionReadOutcome findElfSection(const ByteSource &source, std::vector<unsigned char> &section)
{
    std::array<unsigned char, 64> header{};
    // The first 16 bytes have the same layout in every ELF file. They tell the word size and byte
    // order, without which neither the header's length nor its numbers can be read.
    if (!source.readAt(0, header.data(), 16))
        return VersionReadOutcome::NotExecutable;
    const unsigned char elfClass = header[4];
    const unsigned char elfData = header[5];
    if ((elfClass != 1 && elfClass != 2) || (elfData != 1 && elfData != 2))
        return VersionReadOutcome::NotExecutable;
    const bool wide = elfClass == 2;
    const bool big = elfData == 2;
    auto get = [big](const unsigned char *p, int n) { return big ? getBig(p, n) : getLittle(p, n); };

    if (!source.readAt(0, header.data(), wide ? 64 : 52))
        return VersionReadOutcome::NotExecutable;
    const std::uint64_t tableOffset = wide ? get(&header[0x28], 8) : get(&header[0x20], 4);
    const std::uint64_t entrySize = get(&header[wide ? 0x3A : 0x2E], 2);
    std::uint64_t count = get(&header[wide ? 0x3C : 0x30], 2);
    std::uint64_t namesIndex = get(&header[wide ? 0x3E : 0x32], 2);
    // A smallest size, not a fixed one: entries may be larger, and readSection steps by the file's
    // own entrySize.
    const std::uint64_t minEntrySize = wide ? 64 : 40;

    if (tableOffset == 0)
        return VersionReadOutcome::NoBlock; // no section table at all, so no named sections
    // This also rules out an entry size of 0, by which the count check further down would divide.
    if (entrySize < minEntrySize)
        return VersionReadOutcome::NotExecutable;

    auto readSection = [&](std::uint64_t index, ElfSection &s) {
        std::array<unsigned char, 64> raw{};
        // index < count and the whole table inside the file are checked
        // before any entry but the first is read.
        if (!source.readAt(tableOffset + index * entrySize, raw.data(), minEntrySize))
            return false;
        s.name = static_cast<std::uint32_t>(get(&raw[0], 4));
        s.type = static_cast<std::uint32_t>(get(&raw[4], 4));
        s.offset = wide ? get(&raw[0x18], 8) : get(&raw[0x10], 4);
        s.size = wide ? get(&raw[0x20], 8) : get(&raw[0x14], 4);
        s.link = static_cast<std::uint32_t>(get(&raw[wide ? 0x28 : 0x18], 4));
        return true;
    };

    // Files with very many sections keep the real count and name-table index
    // in the first entry.
    if (count == 0 || namesIndex == kShnXindex) {
        // Entry 0 is read before the table's extent is known. That is in order because its
        // position is tableOffset itself, with no product that could overflow, and readAt checks
        // the bounds.
        ElfSection first;
        if (!readSection(0, first))
            return VersionReadOutcome::NotExecutable;
        if (count == 0)
            count = first.size;
        if (namesIndex == kShnXindex)
            namesIndex = first.link;
    }
    if (count == 0 || namesIndex == 0)
        return VersionReadOutcome::NoBlock; // nothing, or nothing named
    // The order matters: once count is at most size / entrySize, count * entrySize cannot
    // overflow. With 64-byte entries, a file of 6400 bytes can hold at most 100. After this, every
    // index below count is good for readSection.
    if (count > source.size() / entrySize || !inside(tableOffset, count * entrySize, source.size())
        || namesIndex >= count)
        return VersionReadOutcome::NotExecutable;

    ElfSection namesSection;
    if (!readSection(namesIndex, namesSection) || namesSection.type == kShtNobits
        || !inside(namesSection.offset, namesSection.size, source.size()))
        return VersionReadOutcome::NotExecutable;
    // When the table is longer than the limit, a section whose name lies past the cut simply does
    // not match.
    std::vector<unsigned char> names(static_cast<std::size_t>(std::min(namesSection.size, kMaxNameTableBytes)));
    if (!source.readAt(namesSection.offset, names.data(), names.size()))
        return VersionReadOutcome::CouldNotOpen;

    auto nameIs = [&](std::uint32_t at, std::string_view wanted) {
        // The name plus its terminating NUL must lie inside the table.
        return at < names.size() && names.size() - at > wanted.size()
               && std::memcmp(names.data() + at, wanted.data(), wanted.size()) == 0
               && names[at + wanted.size()] == 0;
    };

    // The first section of that name decides the outcome; a later one of the same name is not
    // tried.
    for (std::uint64_t i = 0; i < count; ++i) {
        ElfSection s;
        if (!readSection(i, s))
            return VersionReadOutcome::NotExecutable;
        if (!nameIs(s.name, kElfVersionSection))
            continue;
        if (s.type == kShtNobits)
            return VersionReadOutcome::Malformed; // named, but occupies no bytes in the file
        return takeSection(source, s.offset, s.size, section);
    }
    return VersionReadOutcome::NoBlock;
}

// ---- Mach-O ----------------------------------------------------------------

constexpr std::uint32_t kMachO64Magic = 0xFEEDFACF; // as read little-endian
constexpr std::uint32_t kFatMagic = 0xCAFEBABE;     // as read big-endian
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint64_t kMachO64HeaderSize = 32;
constexpr std::uint64_t kSegment64Size = 72;
constexpr std::uint64_t kSection64Size = 80;
constexpr std::uint32_t kSectionTypeZerofill = 0x1;

// A fixed 16-byte name field, NUL-padded (not terminated when all 16 used).
bool fixedNameIs(const unsigned char *field, std::string_view wanted)
{
    return wanted.size() <= 16 && std::memcmp(field, wanted.data(), wanted.size()) == 0
           && (wanted.size() == 16 || field[wanted.size()] == 0);
}

// Walks the load commands, looks into each 64-bit segment command for its section headers, and
// stops at the first one that matches. Offsets are taken relative to `source`, so a slice of a
// universal file is read just like a file of its own.
VersionReadOutcome findMachOSection(const ByteSource &source, std::vector<unsigned char> &section)
{
    std::array<unsigned char, kMachO64HeaderSize> header{};
    if (!source.readAt(0, header.data(), header.size()) || getLittle(&header[0], 4) != kMachO64Magic)
        return VersionReadOutcome::NotExecutable;
    const std::uint64_t commandCount = getLittle(&header[16], 4);
    const std::uint64_t commandsSize = getLittle(&header[20], 4);
    if (!inside(kMachO64HeaderSize, commandsSize, source.size()))
        return VersionReadOutcome::NotExecutable;
    const std::uint64_t commandsEnd = kMachO64HeaderSize + commandsSize;

    std::uint64_t pos = kMachO64HeaderSize;
    for (std::uint64_t i = 0; i < commandCount; ++i) {
        std::array<unsigned char, kSegment64Size> command{};
        if (!inside(pos, 8, commandsEnd) || !source.readAt(pos, command.data(), 8))
            return VersionReadOutcome::NotExecutable;
        const std::uint64_t kind = getLittle(&command[0], 4);
        const std::uint64_t size = getLittle(&command[4], 4);
        // The minimum of 8 makes every step move forward, so a huge commandCount ends at
        // commandsEnd: 80 bytes of commands allow at most 10 rounds.
        if (size < 8 || !inside(pos, size, commandsEnd))
            return VersionReadOutcome::NotExecutable;
        if (kind == kLcSegment64) {
            if (size < kSegment64Size || !source.readAt(pos, command.data(), kSegment64Size))
                return VersionReadOutcome::NotExecutable;
            const std::uint64_t sectionCount = getLittle(&command[64], 4);
            // Dividing avoids an overflowing product. A command of 232 bytes leaves 160 after its
            // segment part, room for 2 section headers.
            if (sectionCount > (size - kSegment64Size) / kSection64Size)
                return VersionReadOutcome::NotExecutable;
            for (std::uint64_t k = 0; k < sectionCount; ++k) {
                std::array<unsigned char, kSection64Size> s{};
                if (!source.readAt(pos + kSegment64Size + k * kSection64Size, s.data(), s.size()))
                    return VersionReadOutcome::NotExecutable;
                // Both names must match, the section's own at byte 0 and its segment's at byte 16,
                // since a section name alone may occur in several segments.
                if (!fixedNameIs(&s[0], kMachOVersionSection) || !fixedNameIs(&s[16], kMachOVersionSegment))
                    continue;
                // The low byte of the flags is the section's type; a zero-filled section has no
                // bytes in the file to read.
                if ((getLittle(&s[64], 4) & 0xFF) == kSectionTypeZerofill)
                    return VersionReadOutcome::Malformed;
                return takeSection(source, getLittle(&s[48], 4), getLittle(&s[40], 8), section);
            }
        }
        pos += size;
    }
    return VersionReadOutcome::NoBlock;
}

// A universal file: the first slice that carries the block wins (all slices
// of one build carry the same block).
VersionReadOutcome findFatSection(const ByteSource &source, std::vector<unsigned char> &section)
{
    std::array<unsigned char, 20> raw{};
    if (!source.readAt(0, raw.data(), 8))
        return VersionReadOutcome::NotExecutable;
    const std::uint64_t sliceCount = getBig(&raw[4], 4);
    // The 8 bytes just read prove that the size is at least 8, so the subtraction cannot wrap. A
    // file of 48 bytes has room for 2 entries of 20.
    if (sliceCount > (source.size() - 8) / 20)
        return VersionReadOutcome::NotExecutable;
    VersionReadOutcome best = VersionReadOutcome::NotExecutable;
    for (std::uint64_t i = 0; i < sliceCount; ++i) {
        if (!source.readAt(8 + i * 20, raw.data(), raw.size()))
            return VersionReadOutcome::NotExecutable;
        const std::uint64_t offset = getBig(&raw[8], 4);
        const std::uint64_t size = getBig(&raw[12], 4);
        // This is the check SliceSource leaves to its caller.
        if (!inside(offset, size, source.size()))
            return VersionReadOutcome::NotExecutable;
        const VersionReadOutcome outcome = findMachOSection(SliceSource(source, offset, size), section);
        if (outcome == VersionReadOutcome::Read)
            return outcome;
        // Malformed outranks NoBlock, and NoBlock outranks NotExecutable. With NoBlock from one
        // slice and Malformed from the next, the result is Malformed, whichever came first.
        if (outcome == VersionReadOutcome::Malformed
            || (outcome == VersionReadOutcome::NoBlock && best == VersionReadOutcome::NotExecutable))
            best = outcome;
    }
    return best;
}

VersionReadOutcome findVersionSection(const ByteSource &source, std::vector<unsigned char> &section)
{
    std::array<unsigned char, 4> magic{};
    if (!source.readAt(0, magic.data(), magic.size()))
        return VersionReadOutcome::NotExecutable;
    if (magic == std::array<unsigned char, 4>{0x7F, 'E', 'L', 'F'})
        return findElfSection(source, section);
    // The same four bytes are read in both orders: CF FA ED FE is a 64-bit little-endian Mach-O
    // file, CA FE BA BE a universal one, whose header is big-endian.
    if (getLittle(magic.data(), 4) == kMachO64Magic)
        return findMachOSection(source, section);
    if (getBig(magic.data(), 4) == kFatMagic)
        return findFatSection(source, section);
    return VersionReadOutcome::NotExecutable;
}

// `info` is assigned only once everything has succeeded; with any other outcome the caller's value
// stays as it was.
VersionReadOutcome readFrom(const ByteSource &source, VersionInfo &info)
{
    std::vector<unsigned char> section;
    const VersionReadOutcome found = findVersionSection(source, section);
    if (found != VersionReadOutcome::Read)
        return found;
    std::optional<VersionInfo> parsed = parseVersionBlock(section);
    if (!parsed)
        return VersionReadOutcome::Malformed;
    info = std::move(*parsed);
    return VersionReadOutcome::Read;
}

} // namespace

VersionReadOutcome readVersionInfo(const std::string &path, VersionInfo &info)
{
    // O_NONBLOCK: a named pipe at the path is refused below instead of
    // blocking the open until someone writes to it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return VersionReadOutcome::CouldNotOpen;
    struct stat st {};
    // Only a regular file has a size the bounds checks can rest on. A negative size is refused
    // before the cast below would turn it into a huge one.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return VersionReadOutcome::CouldNotOpen;
    return readFrom(FileSource(fd.get(), static_cast<std::uint64_t>(st.st_size)), info);
}

// Same path as for a file, but CouldNotOpen cannot come out: it is returned only when a read fails
// inside checked bounds, which does not happen in memory.
VersionReadOutcome readVersionInfo(std::span<const unsigned char> image, VersionInfo &info)
{
    return readFrom(MemorySource(image), info);
}

std::string runningExecutablePath() { return runningProgramFile(); }

} // namespace velmora
