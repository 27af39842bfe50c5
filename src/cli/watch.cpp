// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch.h"

#include "system/text.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::cli {

void printFoldersNotWatched(std::size_t folders, const watch::SourceTraits &source,
                            const watch::WatchSettings &settings, bool json, const std::string &start)
{
    if (folders == 0)
        return;
    if (json)
        std::printf("{\"notWatched\":{\"folders\":%zu,\"limit\":\"%s\",\"rescanSeconds\":%d}}\n", folders,
                    source.watchLimit.c_str(), settings.rescanSeconds);
    else
        std::printf("%s%zu folder(s) could not be watched (the %s watch limit %s was reached); they were "
                    "looked at every %d s instead.\n",
                    start.c_str(), folders, source.name.c_str(), source.watchLimit.c_str(), settings.rescanSeconds);
}

// An empty string comes back when the time cannot be turned into local time or does not fit the
// buffer. eachLineAfter() takes an empty start as no prefix at all, so such a line is still
// written, only without its time.
std::string lineTime(std::time_t when)
{
    std::tm local{};
    char text[64];
    if (!::localtime_r(&when, &local) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0)
        return {};
    // strftime writes the offset as +0100; ISO 8601's extended form, which
    // the date and time are in, is +01:00.
    std::string line(text);
    // With "+0100" at the end the sign is the fifth character from the back, and a colon put
    // before the last two gives "+01:00". The length is tested first because the index is unsigned
    // and would wrap on a shorter text.
    if (line.size() >= 5 && (line[line.size() - 5] == '+' || line[line.size() - 5] == '-'))
        line.insert(line.size() - 2, ":");
    return line + " ";
}

std::string lineTime() { return lineTime(std::time(nullptr)); }

std::string eachLineAfter(const std::string &start, const std::string &text)
{
    if (start.empty())
        return text;
    std::string out;
    // Each turn copies one line together with its newline, so "a\nb\n" gets two starts and nothing
    // after the last newline. A last line without a newline gets its start as well, and an empty
    // text stays empty.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        out += start;
        out.append(text, at, end - at);
        at = end;
    }
    return out;
}

std::optional<std::string> FixedAlready::reason(const FileResult &r)
{
    if (!r.fault.empty() || !r.recovered.empty() || r.failed() || r.interrupted() || !r.holdsNew || r.notAvi)
        return std::nullopt;
    // Any other patch outcome leaves this unset, and the file then gets a line of its own.
    std::optional<FourCC> code;
    if (r.patch == PatchStep::NotFound)
        code = r.to;
    else if (r.patch == PatchStep::NoKnownCode)
        code = r.formatSeen;
    if (!code)
        return std::nullopt;
    // Nothing of it made or changed by this run.
    if (r.backup == BackupStep::Made || r.backup == BackupStep::SetAside)
        return std::nullopt;
    if (r.conversion != ConversionStep::NotAsked && r.conversion != ConversionStep::NotNeeded)
        return std::nullopt;
    if (r.copy != CopyStep::NotAsked && r.copy != CopyStep::Kept)
        return std::nullopt;
    if (r.handlerAsked && r.handler.outcome != HandlerOutcome::AlreadyNew)
        return std::nullopt;
    // This text is also the key that count() adds up under. Something particular to one file, such
    // as its name, would give nearly every recording a line of its own.
    std::string why = "\"" + printableCode(*code) + "\" in their header";
    if (r.handlerAsked)
        why += " and handler";
    if (r.copy == CopyStep::Kept)
        why += ", their MP4 copy beside them";
    if (r.soundAsRecorded)
        why += ", their sound left as recorded (the " + r.soundPreset + " preset converts it)";
    return why;
}

bool FixedAlready::count(const FileResult &r)
{
    if (m_over)
        return false;
    const std::optional<std::string> why = reason(r);
    if (!why)
        return false;
    ++m_counts[*why];
    return true;
}

std::vector<std::string> FixedAlready::firstPassOver()
{
    // From here count() refuses every file, so the totals can be handed out and cleared without a
    // later file being lost in them.
    m_over = true;
    std::vector<std::string> lines;
    for (const auto &[why, count] : m_counts)
        lines.push_back(std::to_string(count) + " recording(s) found fixed already: " + why + ".");
    m_counts.clear();
    return lines;
}

} // namespace velmora::cli
