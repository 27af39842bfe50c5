// SPDX-License-Identifier: GPL-3.0-or-later
#include "work/names.h"

#include "intake/filenames.h"
#include "system/pathparts.h"

#include <cstdio>

namespace velmora {

namespace {

// Builds the names of files set beside a recording and reads such names back by their form. Hidden
// names come out of hiddenNameBeside, which adds the dot and the tail and shortens what would not
// fit; workFileName and journalName only choose the tail. workFileKind, isJournalName and
// journalTarget go the other way from the text alone, so a tail changed on one side must change on
// the other. Nothing here touches the disk or keeps state.
constexpr std::string_view kJournalTail = ".velmora";
constexpr std::string_view kPartTail = ".part";
constexpr std::string_view kCopyTail = ".mp4part";
constexpr std::string_view kRestoreTail = ".restore";
constexpr std::size_t kTokenDigits = 12;
// "~" and 8 hex digits after a cut name.
constexpr std::size_t kCutMark = 9;

// FNV-1a: only to keep two cut names apart, nothing rests on its strength.
std::uint32_t nameHash(std::string_view name)
{
    // The result becomes part of a file name on disk: a different hash would keep a later run from
    // finding the journal entry of a cut name.
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// At most `room` bytes of `name`, ending on a UTF-8 character boundary.
std::string_view cutOnBoundary(std::string_view name, std::size_t room)
{
    if (name.size() <= room)
        return name;
    std::size_t cut = room;
    // name[cut] is the first byte dropped; while it is a continuation byte (10xxxxxx), the cut
    // would split a character, so it moves back to that character's lead byte.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}

bool isHexTail(std::string_view text)
{
    if (text.size() != kTokenDigits)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A name of the form "." + something + "." + 12 hex digits + `tail`.
bool tokenForm(std::string_view name, std::string_view tail)
{
    // Room for the dot, one byte of name, the second dot, the token and the tail, 20 bytes for
    // ".part"; this also keeps the subtraction below from wrapping.
    if (name.size() < 2 + 1 + kTokenDigits + tail.size() || name.front() != '.' || !name.ends_with(tail))
        return false;
    const std::size_t tokenAt = name.size() - tail.size() - kTokenDigits;
    return name[tokenAt - 1] == '.' && isHexTail(name.substr(tokenAt, kTokenDigits));
}

} // namespace

std::string outputName(std::string_view input) { return suffixedName(input, "_conv"); }

std::string setAsideName(std::string_view input)
{
    std::string name(input);
    name += ".bak";
    return name;
}

bool nameFits(std::string_view path) { return nameOf(path).size() <= kLongestName; }

std::string hiddenNameBeside(std::string_view target, std::string_view tail)
{
    const std::string_view name = nameOf(target);
    std::string hidden(folderWithSlash(target));
    hidden += '.';
    if (1 + name.size() + tail.size() <= kLongestName) {
        hidden += name;
    } else {
        // With ".velmora" (8 bytes) 237 bytes of the name stay: 1 + 237 + 9 + 8 = 255.
        hidden += cutOnBoundary(name, kLongestName - 1 - kCutMark - tail.size());
        char mark[16];
        std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(nameHash(name)));
        hidden += mark;
    }
    hidden += tail;
    return hidden;
}

std::string workFileName(std::string_view target, WorkKind kind, std::uint64_t token)
{
    if (kind == WorkKind::RestoreCopy)
        return hiddenNameBeside(target, kRestoreTail);
    char tail[40];
    // The mask and the zero padding give exactly 12 lower-case digits, the only token isHexTail
    // accepts.
    std::snprintf(tail, sizeof tail, ".%012llx%s", static_cast<unsigned long long>(token & 0xFFFFFFFFFFFFull),
                  kind == WorkKind::BackupCopy ? ".part" : ".mp4part");
    return hiddenNameBeside(target, tail);
}

std::optional<WorkKind> workFileKind(std::string_view path)
{
    const std::string_view name = nameOf(path);
    if (tokenForm(name, kCopyTail))
        return WorkKind::PlayableCopy;
    if (tokenForm(name, kPartTail)) {
        const std::string_view before = name.substr(0, name.size() - kPartTail.size() - kTokenDigits - 1);
        return before.ends_with(".mp4") ? WorkKind::PlayableCopy : WorkKind::BackupCopy;
    }
    if (name.size() > 1 + kRestoreTail.size() && name.front() == '.' && name.ends_with(kRestoreTail))
        return WorkKind::RestoreCopy;
    return std::nullopt;
}

std::string journalName(std::string_view path) { return hiddenNameBeside(path, kJournalTail); }

bool isJournalName(std::string_view journal)
{
    const std::string_view name = nameOf(journal);
    return name.size() > 1 + kJournalTail.size() && name.front() == '.' && name.ends_with(kJournalTail);
}

std::string journalTarget(std::string_view journal)
{
    if (!isJournalName(journal))
        return {};
    const std::string_view name = nameOf(journal);
    std::string target(folderWithSlash(journal));
    // ".clip.avi.velmora" has 17 bytes, so 17 - 1 - 8 = 8 remain: "clip.avi". A cut name gives its
    // shortened text and hash instead, which JournalWriter::write notices by comparing.
    target += name.substr(1, name.size() - 1 - kJournalTail.size());
    return target;
}

} // namespace velmora
