// SPDX-License-Identifier: GPL-3.0-or-later
#include "report.h"

#include "system/text.h"

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <string>

namespace velmora::cli {

namespace {

// Turns results into output text: each file's FileResult becomes either one JSON object on a line
// or plain sentences, and a run's totals become a closing record or closing lines. The private
// helpers here only build strings, and Report picks the form by m_json. Per-file output goes
// through writeOut, whose bool tells the caller whether standard output took every byte; say and
// summary print without such an answer. The JSON is put together by appending, so each piece
// brings its own leading comma and closing brace.
const char *outcomeName(PatchStep o)
{
    switch (o) {
    case PatchStep::Patched: return "patched";
    case PatchStep::NotFound: return "not-found";
    case PatchStep::NoKnownCode: return "no-known-code";
    case PatchStep::Empty: return "empty";
    case PatchStep::CouldNotOpen: return "could-not-open";
    case PatchStep::CouldNotRead: return "could-not-read";
    case PatchStep::ChangedByOther: return "changed-by-other";
    case PatchStep::CouldNotWrite: return "could-not-write";
    case PatchStep::WriteNotUndone: return "write-not-undone";
    case PatchStep::NoBackup: return "no-backup";
    case PatchStep::StillBeingWritten: return "still-being-written";
    case PatchStep::Interrupted: return "interrupted";
    case PatchStep::NotAvi: return "not-avi";
    case PatchStep::NotFlushed: return "not-flushed";
    case PatchStep::NotAsked: return "not-asked";
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a newly added one.
    return "";
}

const char *handlerName(HandlerOutcome o)
{
    switch (o) {
    case HandlerOutcome::Written: return "written";
    case HandlerOutcome::AlreadyNew: return "already-new";
    case HandlerOutcome::OtherCode: return "other-code";
    case HandlerOutcome::NoVideoStream: return "no-video-stream";
    case HandlerOutcome::CouldNotOpen: return "could-not-open";
    case HandlerOutcome::ChangedMeanwhile: return "changed-meanwhile";
    case HandlerOutcome::CouldNotWrite: return "could-not-write";
    }
    return "";
}

std::string jsonCode(const std::optional<FourCC> &code) { return code ? jsonString(printableCode(*code)) : "null"; }

// Without codes the whole value is null. With codes the handler is always a string, while the
// format alone may be null, as in {"format":null,"handler":"..."}.
std::string jsonCodes(const std::optional<VideoCodes> &codes)
{
    if (!codes)
        return "null";
    return "{\"format\":" + (codes->hasFormat ? jsonString(printableCode(codes->format)) : std::string("null")) +
           ",\"handler\":" + jsonString(printableCode(codes->handler)) + "}";
}

std::string jsonObject(const FileResult &r)
{
    // A file that was never begun gets a short record and returns here: failed is fixed to true,
    // and members such as offset, backup and conversion are absent rather than null.
    if (!r.notBegun.empty())
        return "{" + jsonPathMembers("path", r.path) + ",\"dryRun\":" + (r.dryRun ? "true" : "false") +
               ",\"outcome\":\"not-begun\",\"failed\":true,\"reason\":" + jsonString(r.notBegun) + "}";
    std::string o = "{" + jsonPathMembers("path", r.path);
    // The std::string is needed: both arms of the choice are plain character pointers, and a
    // literal cannot be added to a pointer.
    o += ",\"dryRun\":" + std::string(r.dryRun ? "true" : "false");
    // The patch outcome has no separate name for a dry run, so readers of the record must look at
    // dryRun beside it.
    o += ",\"outcome\":" + jsonString(outcomeName(r.patch));
    o += ",\"failed\":" + std::string(r.failed() ? "true" : "false");
    // An offset held by the result is shown only with the outcome "patched"; with any other
    // outcome the member is null.
    o += ",\"offset\":" + (r.offset && r.patch == PatchStep::Patched ? std::to_string(*r.offset) : "null");
    o += ",\"from\":" + jsonCode(r.from) + ",\"to\":" + jsonCode(r.to);
    // Unlike from and to, which become null, this member is left out when there is nothing to
    // tell.
    if (r.formatSeen)
        o += ",\"formatSeen\":" + jsonCode(r.formatSeen);
    o += ",\"before\":" + jsonCodes(r.before) + ",\"after\":" + jsonCodes(r.after);

    o += ",\"backup\":";
    // The member's name is already written, so each case must append exactly one value. An
    // enumerator without a case here would leave "backup": with nothing after it and make the
    // whole line invalid JSON.
    switch (r.backup) {
    case BackupStep::NotAsked: o += "null"; break;
    case BackupStep::NotNeeded: o += "{\"outcome\":\"not-needed\"}"; break;
    case BackupStep::SetAside:
    case BackupStep::WouldSetAside:
        o += std::string("{\"outcome\":\"") + (r.backup == BackupStep::SetAside ? "set-aside" : "would-set-aside") +
             "\"," + jsonPathMembers("path", r.backupPath) + "}";
        break;
    case BackupStep::Made: o += "{\"outcome\":\"made\"," + jsonPathMembers("path", r.backupPath) + "}"; break;
    case BackupStep::Kept:
    case BackupStep::WouldKeep:
        o += std::string("{\"outcome\":\"") + (r.backup == BackupStep::Kept ? "kept" : "would-keep") + "\"," +
             jsonPathMembers("path", r.backupPath) + "}";
        break;
    case BackupStep::WouldMake:
    case BackupStep::WouldReplace:
        o += std::string("{\"outcome\":\"") + (r.backup == BackupStep::WouldMake ? "would-make" : "would-replace") +
             "\"," + jsonPathMembers("path", r.backupPath) + "}";
        break;
    case BackupStep::Failed:
    case BackupStep::WouldFail:
        // Only the two failing outcomes carry a reason. The path inside this object is the
        // backup's, not that of the file the record is about.
        o += std::string("{\"outcome\":\"") + (r.backup == BackupStep::Failed ? "failed" : "would-fail") +
             "\"," + jsonPathMembers("path", r.backupPath) + ",\"reason\":" + jsonString(r.backupWhy()) + "}";
        break;
    }

    o += ",\"conversion\":";
    switch (r.conversion) {
    case ConversionStep::NotAsked: o += "null"; break;
    case ConversionStep::NotNeeded:
        o += "{\"outcome\":\"not-needed\",\"reason\":" + jsonString(r.conversionWhy()) + "}";
        break;
    case ConversionStep::Converted: o += "{\"outcome\":\"converted\"}"; break;
    case ConversionStep::WouldConvert: o += "{\"outcome\":\"would-convert\"}"; break;
    case ConversionStep::Failed:
    case ConversionStep::WouldSkip:
        // The object stays open here so that leftThere can still be added; the brace comes after
        // it.
        o += std::string("{\"outcome\":\"") + (r.conversion == ConversionStep::Failed ? "failed" : "would-skip") +
             "\",\"reason\":" + jsonString(r.conversionWhy());
        if (const std::string left = r.conversionLeft(); !left.empty())
            o += "," + jsonPathMembers("leftThere", left);
        o += "}";
        break;
    }

    o += ",\"handler\":";
    // The handler counts as tried only after the patch step ended in Patched or NotFound. After
    // any other outcome, such as CouldNotOpen, the member is null even if the handler was asked
    // for.
    const bool handlerTried = r.handlerAsked && (r.patch == PatchStep::Patched || r.patch == PatchStep::NotFound);
    if (!handlerTried) {
        o += "null";
    } else {
        const char *name = r.dryRun && r.handler.outcome == HandlerOutcome::Written ? "would-write"
                                                                                    : handlerName(r.handler.outcome);
        o += "{\"outcome\":" + jsonString(name);
        // These two outcomes come without a position or an earlier code, so both members are left
        // out instead of showing values that mean nothing.
        if (r.handler.outcome != HandlerOutcome::NoVideoStream && r.handler.outcome != HandlerOutcome::CouldNotOpen)
            o += ",\"offset\":" + std::to_string(r.handler.offset) + ",\"before\":" + jsonCode(r.handler.before);
        o += "}";
    }
    // The MP4 copy: only in runs that asked for one, so that other
    // records keep their members.
    if (r.copy != CopyStep::NotAsked && r.copyResult) {
        const PlayableCopyResult &c = *r.copyResult;
        const char *outcome = "";
        switch (r.copy) {
        case CopyStep::NotAsked: break;
        case CopyStep::Made: outcome = "made"; break;
        case CopyStep::Kept: outcome = "kept"; break;
        case CopyStep::Failed: outcome = "failed"; break;
        case CopyStep::WouldMake: outcome = "would-make"; break;
        case CopyStep::WouldKeep: outcome = "would-keep"; break;
        case CopyStep::WouldFail: outcome = "would-fail"; break;
        }
        o += ",\"mp4\":{\"outcome\":" + jsonString(outcome) + "," + jsonPathMembers("path", c.copy);
        // A kept copy is described by its outcome and path alone; source, video and sound belong
        // to a copy that was made, would be made or failed.
        if (r.copy != CopyStep::Kept && r.copy != CopyStep::WouldKeep) {
            o += "," + jsonPathMembers("source", c.source);
            o += std::string(",\"video\":\"") +
                 (c.video == PlayableVideo::CopyH264   ? "copied-h264"
                  : c.video == PlayableVideo::CopyH265 ? "copied-h265"
                                                       : "encoded-h264") +
                 "\",\"sound\":" + (c.sound ? "\"aac\"" : "null");
        }
        if (r.copy == CopyStep::Failed || r.copy == CopyStep::WouldFail)
            o += ",\"reason\":" + jsonString(std::string(playableCopyReason(c.outcome)));
        if (c.outcome == PlayableCopyOutcome::BelowReserve)
            o += ",\"needed\":" + std::to_string(c.needed) + ",\"available\":" + std::to_string(c.available) +
                 ",\"reserve\":" + std::to_string(c.reserve);
        o += "}";
    }
    o += "}";
    return o;
}

// With an element size of 1, fwrite returns a count of bytes, so a short write gives false.
// Standard output may be buffered, so true does not yet mean that the bytes reached their
// destination.
bool writeOut(const std::string &text) { return std::fwrite(text.data(), 1, text.size(), stdout) == text.size(); }

} // namespace

bool Report::file(const FileResult &r) const { return writeOut(m_json ? jsonObject(r) + "\n" : describeFile(r)); }

namespace {

std::string oneLine(const FileResult &r)
{
    // The sentences are the ones a plain run prints a line each; after the
    // first, the file's path is not repeated ("backed up: a.avi -> b.avi;
    // patched (...)"), and a sentence about another file (what a failed
    // conversion left there) keeps its path.
    const std::string text = describeFile(r);
    const std::string path = printablePath(r.path);
    std::string out;
    std::size_t lines = 0;
    // Outside a dry run, as many leading lines as there are recovered entries stay on lines of
    // their own. This relies on describeFile putting one line for each of them first.
    const std::size_t own = r.dryRun ? 0 : r.recovered.size();
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (lines++ < own) {
            out += line + "\n";
            continue;
        }
        if (lines > own + 1) {
            // For the path a.avi, "patched: a.avi (...)" has its colon at 7 and the path at 9;
            // erasing 2 + 5 characters from the colon leaves "patched (...)". The path must be
            // followed by a space or the line's end, so a longer name such as a.avi.bak is not
            // cut.
            const std::size_t colon = line.find(": ");
            if (colon != std::string::npos && line.compare(colon + 2, path.size(), path) == 0 &&
                (line.size() == colon + 2 + path.size() || line[colon + 2 + path.size()] == ' '))
                line.erase(colon, 2 + path.size());
            out += "; ";
        }
        out += line;
    }
    // Lines passed through above already have their newline, so one is added only if something was
    // joined.
    if (lines > own)
        out += "\n";
    return out;
}

} // namespace

// In a plain run this prints nothing and reports success. In JSON the path gets its own record,
// with `error` taken as an errno value and turned into the reason.
bool Report::unreadable(const std::string &path, int error, bool folder) const
{
    if (!m_json)
        return true;
    return writeOut("{" + jsonPathMembers("path", path) + ",\"outcome\":\"unreadable\",\"failed\":true,\"folder\":" +
                    (folder ? "true" : "false") + ",\"reason\":" + jsonString(std::strerror(error)) + "}\n");
}

bool Report::fileOnOneLine(const FileResult &r) const { return writeOut(oneLineOf(r)); }

// Builds the line without writing it, newline included, so that a caller can pass it to write()
// later. A JSON record is already one line and is the same as file() gives.
std::string Report::oneLineOf(const FileResult &r) const { return m_json ? jsonObject(r) + "\n" : oneLine(r); }

bool Report::write(const std::string &line) { return writeOut(line); }

void Report::say(const std::string &text) const
{
    const std::string start = m_lineStart ? m_lineStart() : std::string();
    // The <= lets an empty text print one empty line, and a text ending in a newline print an
    // empty line after it. Each line gets the same start, fetched once before the loop.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // The piece is not null-terminated at its end, so its length is passed as the precision.
        std::printf("%s%.*s\n", start.c_str(), int(end - at), text.data() + at);
        at = end + 1;
    }
}

// The JSON form ignores `patching` and is the only one to show `exitStatus`, `unreadable`,
// `notBegun` and `halt`; the plain form prints none of these four.
void Report::summary(const RunSummary &s, bool patching, int exitStatus, std::size_t unreadable,
                     std::size_t notBegun, const std::string &halt) const
{
    if (m_json) {
        std::string backups;
        // Starts with a comma because it is placed straight after the failed count; left empty, it
        // keeps the record valid.
        if (s.backupAsked() && !m_dryRun)
            backups = ",\"backups\":{\"made\":" + std::to_string(s.backupsMade()) +
                      ",\"kept\":" + std::to_string(s.backupsKept()) +
                      ",\"notMade\":" + std::to_string(s.backupsNotMade()) +
                      ",\"notNeeded\":" + std::to_string(s.backupsNotNeeded()) + "}";
        if (s.copyAsked() && !m_dryRun)
            backups += ",\"copies\":{\"made\":" + std::to_string(s.copiesMade()) +
                       ",\"kept\":" + std::to_string(s.copiesKept()) +
                       ",\"notMade\":" + std::to_string(s.copiesNotMade()) + "}";
        // Every count that makes the status 1 is here: failed records,
        // paths that could not be read (said on standard error), files a
        // halt left alone.
        const std::string more = ",\"unreadable\":" + std::to_string(unreadable) + ",\"notBegun\":" +
                                 std::to_string(notBegun) + (halt.empty() ? "" : ",\"halt\":" + jsonString(halt));
        std::printf("{\"summary\":{\"dryRun\":%s,\"files\":%zu,\"patched\":%zu,\"failed\":%zu%s%s,\"exitStatus\":%d}}\n",
                    m_dryRun ? "true" : "false", s.total(), s.patched(), s.failed(), backups.c_str(), more.c_str(),
                    exitStatus);
        return;
    }
    // As the window's closing box says it.
    // One line each, without the box's blank lines between its parts.
    if (s.backupAsked() && !m_dryRun) {
        std::string text = s.backupText();
        // Searches again from the start after each erased newline, so longer runs shrink too:
        // three in a row become two, then one. Otherwise say() would print the gaps as empty
        // lines.
        for (std::size_t at; (at = text.find("\n\n")) != std::string::npos;)
            text.erase(at, 1);
        say(text);
    }
    if (s.copyAsked() && !m_dryRun)
        for (const std::string &line : s.copyLines())
            say(line);
    // Backup and copy lines are already out by now; only what concerns patching is skipped.
    if (!patching)
        return;
    say(s.patchLine());
    for (const std::string &line : s.failureLines())
        say(line);
    // The files that did not hold the code, and the preset that fits them.
    if (!m_dryRun)
        for (const std::string &line :
             s.notHoldingLines([](const Preset &p) { return "--preset " + std::string(p.name); }))
            say(line);
}

} // namespace velmora::cli
