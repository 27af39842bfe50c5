// SPDX-License-Identifier: GPL-3.0-or-later
#include "report.h"

#include "cliutil.h"

#include <cstdio>
#include <string>

namespace velmora::cli {

namespace {

std::string quoted(const FourCC &code) { return "\"" + printableCode(code) + "\""; }

std::string notPatchedWhy(const FileResult &r)
{
    switch (r.outcome) {
    case Outcome::NotFound: return "no " + quoted(*r.from) + " after the first \"strf\"";
    case Outcome::NoKnownCode:
        if (r.notAvi)
            return "not an AVI file";
        return r.formatSeen ? "its video format code " + quoted(*r.formatSeen) + " is neither \"qIVG\" nor \"q264\""
                            : "no video format code in its header";
    case Outcome::Empty: return "empty file";
    case Outcome::NoBackup:
        return r.backupOutcome == BackupOutcome::Cancelled ? "interrupted" : "no backup could be made";
    default: return {};
    }
}

std::string handlerWhy(const FileResult &r)
{
    switch (r.handler.outcome) {
    case HandlerOutcome::AlreadyNew: return "it holds " + quoted(r.handler.before) + " already";
    case HandlerOutcome::OtherCode: return "it holds " + quoted(r.handler.before) + ", not " + quoted(*r.from);
    case HandlerOutcome::NoVideoStream: return "no video stream header";
    case HandlerOutcome::CouldNotOpen: return "could not open";
    case HandlerOutcome::ChangedMeanwhile: return "another program changed it meanwhile; left as it is";
    case HandlerOutcome::CouldNotWrite: return "could not write; left as it was";
    case HandlerOutcome::Written: break;
    }
    return {};
}

void textLines(const FileResult &r)
{
    const std::string p = printablePath(r.path);
    const char *path = p.c_str();
    const std::string b = printablePath(r.backupPath);
    switch (r.backup) {
    case BackupStep::NotAsked: break;
    case BackupStep::Made: std::printf("backed up: %s -> %s\n", path, b.c_str()); break;
    case BackupStep::Kept:
        std::printf("already backed up: %s -> %s (%s)\n", path, b.c_str(), r.backupWhy.c_str());
        break;
    case BackupStep::WouldKeep:
        std::printf("already backed up: %s -> %s (an earlier backup is there and would be kept)\n", path, b.c_str());
        break;
    case BackupStep::Failed:
    case BackupStep::WouldFail: std::printf("could not back up: %s (%s)\n", path, r.backupWhy.c_str()); break;
    case BackupStep::WouldMake: std::printf("would back up: %s -> %s\n", path, b.c_str()); break;
    case BackupStep::WouldReplace:
        std::printf("would back up: %s -> %s (replacing the file there)\n", path, b.c_str());
        break;
    }
    switch (r.conversion) {
    case ConversionStep::NotAsked:
    case ConversionStep::NotNeeded: break;
    case ConversionStep::Converted: std::printf("converted: %s\n", path); break;
    case ConversionStep::Failed:
        std::printf("not converted: %s (%s)\n", path, r.conversionWhy.c_str());
        if (!r.conversionLeft.empty())
            std::printf("left there: %s\n", printablePath(r.conversionLeft).c_str());
        break;
    case ConversionStep::WouldConvert: std::printf("would convert: %s\n", path); break;
    case ConversionStep::WouldSkip: std::printf("would not convert: %s (%s)\n", path, r.conversionWhy.c_str()); break;
    }
    const char *notPatched = r.dryRun ? "would not patch" : "not patched";
    switch (r.outcome) {
    case Outcome::NotAsked: return;
    case Outcome::Patched:
        if (!r.dryRun)
            std::printf("patched: %s\n", path);
        else
            std::printf("would patch: %s (%s%s at byte %zu -> %s)\n", path,
                        r.conversion == ConversionStep::WouldConvert ? "after the conversion; now " : "",
                        quoted(*r.from).c_str(), *r.offset, quoted(*r.to).c_str());
        break;
    case Outcome::CouldNotOpen: std::printf("could not open: %s\n", path); return;
    case Outcome::CouldNotRead: std::printf("could not read: %s\n", path); return;
    case Outcome::ChangedByOther:
        std::printf("not patched: %s (changed by another program meanwhile; left as it is)\n", path);
        return;
    case Outcome::CouldNotWrite: std::printf("could not write: %s\n", path); return;
    case Outcome::WriteNotUndone:
        std::printf("could not write: %s (stopped part-way and could not be undone; the code is partly changed)\n",
                    path);
        return;
    case Outcome::NoKnownCode:
    case Outcome::NoBackup:
        std::printf("%s: %s (%s)\n", notPatched, path, notPatchedWhy(r).c_str());
        return;
    case Outcome::NotFound:
    case Outcome::Empty: std::printf("%s: %s (%s)\n", notPatched, path, notPatchedWhy(r).c_str()); break;
    }
    if (!r.handlerAsked || r.outcome == Outcome::Empty)
        return;
    if (r.dryRun) {
        if (r.handlerWouldWrite)
            std::printf("would change handler: %s (%s at byte %zu -> %s)\n", path, quoted(r.handler.before).c_str(),
                        r.handler.offset, quoted(*r.to).c_str());
        else
            std::printf("would not change handler: %s (%s)\n", path, handlerWhy(r).c_str());
        return;
    }
    switch (r.handler.outcome) {
    case HandlerOutcome::Written:
        std::printf("handler changed: %s (%s -> %s)\n", path, quoted(r.handler.before).c_str(), quoted(*r.to).c_str());
        break;
    case HandlerOutcome::AlreadyNew:
    case HandlerOutcome::OtherCode:
    case HandlerOutcome::NoVideoStream:
        std::printf("handler not changed: %s (%s)\n", path, handlerWhy(r).c_str());
        break;
    default: std::printf("could not change handler: %s (%s)\n", path, handlerWhy(r).c_str()); break;
    }
}

const char *outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Patched: return "patched";
    case Outcome::NotFound: return "not-found";
    case Outcome::NoKnownCode: return "no-known-code";
    case Outcome::Empty: return "empty";
    case Outcome::CouldNotOpen: return "could-not-open";
    case Outcome::CouldNotRead: return "could-not-read";
    case Outcome::ChangedByOther: return "changed-by-other";
    case Outcome::CouldNotWrite: return "could-not-write";
    case Outcome::WriteNotUndone: return "write-not-undone";
    case Outcome::NoBackup: return "no-backup";
    case Outcome::NotAsked: return "not-asked";
    }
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

std::string jsonCodes(const std::optional<VideoCodes> &codes)
{
    if (!codes)
        return "null";
    return "{\"format\":" + (codes->hasFormat ? jsonString(printableCode(codes->format)) : std::string("null")) +
           ",\"handler\":" + jsonString(printableCode(codes->handler)) + "}";
}

std::string jsonObject(const FileResult &r)
{
    std::string o = "{" + jsonPathMembers("path", r.path);
    o += ",\"dryRun\":" + std::string(r.dryRun ? "true" : "false");
    o += ",\"outcome\":" + jsonString(outcomeName(r.outcome));
    o += ",\"failed\":" + std::string(r.failed() ? "true" : "false");
    o += ",\"offset\":" + (r.offset && r.outcome == Outcome::Patched ? std::to_string(*r.offset) : "null");
    o += ",\"from\":" + jsonCode(r.from) + ",\"to\":" + jsonCode(r.to);
    if (r.formatSeen)
        o += ",\"formatSeen\":" + jsonCode(r.formatSeen);
    o += ",\"before\":" + jsonCodes(r.before) + ",\"after\":" + jsonCodes(r.after);

    o += ",\"backup\":";
    switch (r.backup) {
    case BackupStep::NotAsked: o += "null"; break;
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
        o += std::string("{\"outcome\":\"") + (r.backup == BackupStep::Failed ? "failed" : "would-fail") +
             "\"," + jsonPathMembers("path", r.backupPath) + ",\"reason\":" + jsonString(r.backupWhy) + "}";
        break;
    }

    o += ",\"conversion\":";
    switch (r.conversion) {
    case ConversionStep::NotAsked: o += "null"; break;
    case ConversionStep::NotNeeded:
        o += "{\"outcome\":\"not-needed\",\"reason\":" + jsonString(r.conversionWhy) + "}";
        break;
    case ConversionStep::Converted: o += "{\"outcome\":\"converted\"}"; break;
    case ConversionStep::WouldConvert: o += "{\"outcome\":\"would-convert\"}"; break;
    case ConversionStep::Failed:
    case ConversionStep::WouldSkip:
        o += std::string("{\"outcome\":\"") + (r.conversion == ConversionStep::Failed ? "failed" : "would-skip") +
             "\",\"reason\":" + jsonString(r.conversionWhy);
        if (!r.conversionLeft.empty())
            o += "," + jsonPathMembers("leftThere", r.conversionLeft);
        o += "}";
        break;
    }

    o += ",\"handler\":";
    const bool handlerTried = r.handlerAsked && (r.outcome == Outcome::Patched || r.outcome == Outcome::NotFound);
    if (!handlerTried) {
        o += "null";
    } else {
        const char *name = r.dryRun && r.handler.outcome == HandlerOutcome::Written ? "would-write"
                                                                                    : handlerName(r.handler.outcome);
        o += "{\"outcome\":" + jsonString(name);
        if (r.handler.outcome != HandlerOutcome::NoVideoStream && r.handler.outcome != HandlerOutcome::CouldNotOpen)
            o += ",\"offset\":" + std::to_string(r.handler.offset) + ",\"before\":" + jsonCode(r.handler.before);
        o += "}";
    }
    o += "}";
    return o;
}

} // namespace

void Report::file(const FileResult &r) const
{
    if (m_json)
        std::printf("%s\n", jsonObject(r).c_str());
    else
        textLines(r);
}

void Report::summary(const Totals &totals, bool patching, int exitStatus) const
{
    if (m_json) {
        std::string backups;
        if (totals.backupAsked && !m_dryRun) {
            std::size_t kept = 0;
            if (const auto it = totals.backupOthers.find(BackupOutcome::KeptExisting); it != totals.backupOthers.end())
                kept = it->second;
            std::size_t others = 0;
            for (const auto &[outcome, count] : totals.backupOthers)
                others += count;
            backups = ",\"backups\":{\"made\":" + std::to_string(totals.backupsMade) +
                      ",\"kept\":" + std::to_string(kept) + ",\"notMade\":" + std::to_string(others - kept) + "}";
        }
        std::printf("{\"summary\":{\"dryRun\":%s,\"files\":%zu,\"patched\":%zu,\"failed\":%zu%s,\"exitStatus\":%d}}\n",
                    m_dryRun ? "true" : "false", totals.total(), totals.patched, totals.failed, backups.c_str(),
                    exitStatus);
        return;
    }
    // As the window's closing box says it: all new, or how many of how many
    // and one line per cause.
    if (totals.backupAsked && !m_dryRun) {
        if (totals.backupOthers.empty() && totals.notReached == 0) {
            std::printf("Backup(s) have been created of your file(s).\n");
        } else {
            std::printf("Backup(s) have been created of %zu out of %zu file(s).\n", totals.backupsMade, totals.total());
            for (const auto &[outcome, count] : totals.backupOthers)
                std::printf("%s\n", backupCauseLine(outcome, int(count)).c_str());
        }
    }
    if (patching)
        std::printf("%s %zu out of %zu video file(s).\n", m_dryRun ? "Would patch" : "Patched", totals.patched,
                    totals.total());
}

} // namespace velmora::cli
