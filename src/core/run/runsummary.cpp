// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/runsummary.h"

#include "system/text.h"

#include <algorithm>

namespace velmora {

// Turns the results of a run into counters, path lists and per-outcome maps, then words them as
// closing sentences. Each result passes once through add(), where early returns decide which
// tallies it may touch; the const methods afterwards only read those tallies. add() takes no lock,
// so calls must not overlap. Sentences of the form "N out of M" take M from total(), which also
// depends on setListed(), so they are final only once the last result is added and the list size
// is set. The two free functions at the end hold no state.
void RunSummary::add(const FileResult &r)
{
    ++m_handled;
    // Such a file is already in m_handled, so notReached() has to add it back: with 10 listed and
    // 8 handled, 3 of them not reached, it gives 10 - 8 + 3 = 5.
    if (r.notReached) {
        ++m_notReachedHandled;
        return;
    }
    // Returns before any other tally, and total() subtracts these: 5 handled with 1 leftover
    // leaves M at 4 in the sentences.
    if (r.leftover) {
        ++m_leftovers;
        return;
    }
    // The restore tally keeps its own details, but m_failed must still rise here, because
    // anyFailed() and the session's exit status look only at that.
    if (r.restore) {
        m_restores.add(*r.restore);
        m_failed += r.failed() ? 1 : 0;
        return;
    }
    // Counted ahead of the fault check below, so a result that ended in a fault still reaches
    // m_failed when failed() says so.
    m_patched += r.patched() ? 1 : 0;
    m_timesNotKept += r.timesNotKept ? 1 : 0;
    m_failed += r.failed() ? 1 : 0;
    // A faulted file skips the patch switch, the copy and the conversion tallies, so
    // failureLines() reports it under m_faults and not under a patch step as well.
    if (!r.fault.empty()) {
        // A backup made before the error stands, and counts.
        ++m_faults;
        if (r.backup != BackupStep::NotAsked)
            m_backupAsked = true;
        if (r.backupOutcome && !r.dryRun && *r.backupOutcome == BackupOutcome::Copied)
            ++m_backupsMade;
        return;
    }
    // There is no return here: the file goes on to the switch, so one with PatchStep::NotFound
    // lands both in this count and in m_notHolding.
    if (r.handlerAsked && (r.patch == PatchStep::Patched || r.patch == PatchStep::NotFound) &&
        (r.handler.outcome == HandlerOutcome::CouldNotOpen || r.handler.outcome == HandlerOutcome::ChangedMeanwhile ||
         r.handler.outcome == HandlerOutcome::CouldNotWrite))
        ++m_handlerFailures;
    if (r.backup != BackupStep::NotAsked)
        m_backupAsked = true;
    if (!r.dryRun && r.backup == BackupStep::NotNeeded)
        ++m_backupsNotNeeded;
    // Raises the same counter as a fresh copy, which lets backupText() reach its "all backed up"
    // sentence for converted files.
    if (!r.dryRun && r.backup == BackupStep::SetAside)
        ++m_backupsMade;
    // m_backupsNotFlushed is a subset of m_backupsMade, so an unflushed copy raises both. Every
    // other outcome is counted under its own key.
    if (r.backupOutcome && !r.dryRun) {
        if (*r.backupOutcome == BackupOutcome::Copied)
            ++m_backupsMade;
        else if (*r.backupOutcome == BackupOutcome::CopiedNotFlushed)
            ++m_backupsMade, ++m_backupsNotFlushed;
        else
            ++m_backupOthers[*r.backupOutcome];
        // An interrupted file stays off this list though its outcome was counted above, so the
        // list can be shorter than the counts suggest.
        if (!isBackedUp(*r.backupOutcome) && !r.interrupted())
            m_notBackedUp.push_back(r.path);
    }
    switch (r.patch) {
    case PatchStep::NotFound:
    case PatchStep::Empty:
        // The three lists must grow together: notHoldingLines() pairs their entries by index. An
        // absent format or code is pushed too, as an empty optional, to keep them aligned.
        m_notHolding.push_back(r.path);
        m_notHoldingFormats.push_back(r.videoFormat);
        m_notHoldingCodes.push_back(r.from);
        break;
    case PatchStep::NoKnownCode:
        // Under its own reason: no AVI file at all, fixed before, or a code
        // no preset knows.
        if (r.notAvi)
            ++m_patchFailures[PatchStep::NotAvi];
        else if (r.holdsNew && r.formatSeen)
            ++m_alreadyFixed[*r.formatSeen];
        else
            ++m_patchFailures[PatchStep::NoKnownCode];
        break;
    // Nothing to record: patched files were already counted near the top.
    case PatchStep::NotAsked:
    case PatchStep::Patched: break;
    default:
        // A copy broken off by a stop is said with the stop, not as a failure.
        if (!r.interrupted())
            ++m_patchFailures[r.patch];
        break;
    }
    if (r.copy != CopyStep::NotAsked)
        m_copyAsked = true;
    // A copy a stop broke off is counted as stopped; a file whose conversion
    // the stop broke off got no copy begun.
    if (r.copyResult && !r.dryRun && (!r.interrupted() || r.copyResult->outcome == PlayableCopyOutcome::Stopped)) {
        if (r.copyResult->outcome == PlayableCopyOutcome::Made)
            ++m_copiesMade;
        else
            ++m_copyOthers[r.copyResult->outcome];
    }
    // Paths are kept instead of a number, so the front ends can name the files;
    // notConvertedLines() takes its count from the list's size.
    if (r.conversionOutcome && r.conversion != ConversionStep::NotNeeded &&
        r.conversion != ConversionStep::Converted && r.conversion != ConversionStep::WouldConvert)
        m_notConverted[*r.conversionOutcome].push_back(r.path);
}

std::size_t RunSummary::backupsKept() const
{
    // find() is used because operator[] would insert a missing key and cannot be called on a const
    // map; an absent outcome means zero.
    const auto it = m_backupOthers.find(BackupOutcome::KeptExisting);
    return it == m_backupOthers.end() ? 0 : it->second;
}

std::size_t RunSummary::backupsNotMade() const
{
    std::size_t others = 0;
    for (const auto &[outcome, count] : m_backupOthers)
        others += count;
    // Cannot go below zero, since the kept ones are part of the sum: 2 kept and 3 under other
    // outcomes give 5 - 2 = 3.
    return others - backupsKept();
}

std::string RunSummary::backupText() const
{
    const std::string notFlushed =
        m_backupsNotFlushed ? backupCauseLine(BackupOutcome::CopiedNotFlushed, int(m_backupsNotFlushed)) : "";
    // Even when every file has its backup, copies that were not flushed are still mentioned, after
    // a blank line.
    if (m_backupsMade == total())
        return "Backup(s) have been created of your file(s)." + (notFlushed.empty() ? "" : "\n\n" + notFlushed);
    std::string text = "Backup(s) have been created of " + std::to_string(m_backupsMade) + " out of " +
                       std::to_string(total()) + " file(s).";
    std::string causes = notFlushed;
    // Causes are joined by single newlines, with none before the first; the blank line that parts
    // them from the opening sentence is added once, at the end.
    if (m_backupsNotNeeded > 0)
        causes += (causes.empty() ? "" : "\n") + std::to_string(m_backupsNotNeeded) +
                  " file(s) needed no backup: the run did not change them.";
    for (const auto &[outcome, count] : m_backupOthers)
        causes += (causes.empty() ? "" : "\n") + backupCauseLine(outcome, int(count));
    if (!causes.empty())
        text += "\n\n" + causes;
    return text;
}

std::size_t RunSummary::copiesKept() const
{
    const auto it = m_copyOthers.find(PlayableCopyOutcome::AlreadyHasCopy);
    return it == m_copyOthers.end() ? 0 : it->second;
}

std::size_t RunSummary::copiesNotMade() const
{
    std::size_t others = 0;
    for (const auto &[outcome, count] : m_copyOthers)
        others += count;
    // Copies broken off by a stop are included here, even when copyLines() leaves out their line.
    return others - copiesKept();
}

std::vector<std::string> RunSummary::copyLines(bool stopSaidApart) const
{
    std::vector<std::string> lines{"Made a playable copy (MP4) of " + std::to_string(m_copiesMade) + " out of " +
                                   std::to_string(total()) + " file(s)."};
    // Leaving out the stopped copies drops only their line; the opening sentence still counts
    // those files in its M.
    for (const auto &[outcome, count] : m_copyOthers)
        if (!stopSaidApart || outcome != PlayableCopyOutcome::Stopped)
            lines.push_back(std::to_string(count) + " file(s) " +
                        (outcome == PlayableCopyOutcome::AlreadyHasCopy
                             ? std::string("already had a copy: it was kept.")
                             : "got no copy: " + std::string(playableCopyReason(outcome)) + "."));
    return lines;
}

std::string RunSummary::patchLine() const
{
    return std::string(m_dryRun ? "Would patch " : "Patched ") + std::to_string(m_patched) + " out of " +
           std::to_string(total()) + " video file(s).";
}

std::vector<std::string> RunSummary::failureLines() const
{
    std::vector<std::string> lines;
    if (m_dryRun)
        return lines; // each file's line says what would stop it
    for (const auto &[step, count] : m_patchFailures) {
        const std::string n = std::to_string(count) + " file(s) ";
        switch (step) {
        case PatchStep::CouldNotOpen: lines.push_back(n + "could not be opened."); break;
        case PatchStep::CouldNotRead: lines.push_back(n + "could not be read."); break;
        case PatchStep::CouldNotWrite: lines.push_back(n + "could not be written."); break;
        case PatchStep::WriteNotUndone:
            lines.push_back(n + "could not be written, and the code in their header is partly changed.");
            break;
        case PatchStep::ChangedByOther:
            lines.push_back(n + "were changed by another program meanwhile and left as they are.");
            break;
        case PatchStep::NoBackup: lines.push_back(n + "were left alone: no backup could be made."); break;
        case PatchStep::NoKnownCode: lines.push_back(n + "hold no code a preset fixes."); break;
        case PatchStep::StillBeingWritten:
            lines.push_back(n + "are still being written and were left as they are.");
            break;
        case PatchStep::NotAvi: lines.push_back(n + "are not AVI files and were left alone."); break;
        case PatchStep::NotFlushed:
            lines.push_back(n + "were written, but could not be flushed to the disk.");
            break;
        // A step without a sentence above yields no line although add() counted it, so a new
        // PatchStep needs its own case to be reported.
        default: break;
        }
    }
    for (const auto &[code, count] : m_alreadyFixed)
        lines.push_back(std::to_string(count) + " file(s) hold \"" + printableCode(code) +
                        "\" in their header already.");
    if (m_handlerFailures > 0)
        lines.push_back(std::to_string(m_handlerFailures) +
                        " file(s) could not have the code in their stream header's handler written.");
    if (m_faults > 0)
        lines.push_back(std::to_string(m_faults) + " file(s) could not be worked on: an unexpected error stopped "
                                                   "their work, and what it had begun was undone.");
    if (m_timesNotKept)
        lines.push_back(std::to_string(m_timesNotKept) + " file(s) were patched, but their times could not be kept.");
    return lines;
}

std::vector<std::string>
RunSummary::notHoldingLines(const std::function<std::string(const Preset &)> &presetName) const
{
    // One line per code looked for, in the order first met; the job read
    // each file's video stream header already, and its code names the
    // preset that fits.
    std::vector<std::optional<FourCC>> codes;
    // A linear search keeps the order of first appearance, which a set would lose. Two empty
    // optionals compare equal, so files without a known code share one line.
    for (const std::optional<FourCC> &code : m_notHoldingCodes)
        if (std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(code);
    std::vector<std::string> lines;
    for (const std::optional<FourCC> &code : codes) {
        std::size_t files = 0;
        std::map<std::string, std::size_t> fitting; // preset's name -> files
        for (std::size_t i = 0; i < m_notHoldingCodes.size(); ++i) {
            if (m_notHoldingCodes[i] != code)
                continue;
            ++files;
            const std::optional<FourCC> &format = m_notHoldingFormats[i];
            // The file stays in the line's total but names no preset: either no format was read,
            // or it equals the code already looked for.
            if (!format || format == code)
                continue;
            if (const Preset *preset = presetFixing(*format))
                ++fitting[presetName(*preset)];
        }
        // For example, three files sought the same code; two have a format that preset P fixes and
        // one has none read. The line says 3 files did not hold it, then "P fits 2 of them."
        std::string line = std::to_string(files) + " file(s) did not hold " +
                           (code ? "\"" + printableCode(*code) + "\"" : std::string("the code")) + " in their header.";
        for (const auto &[name, count] : fitting)
            line += " " + name + " fits " + std::to_string(count) + " of them.";
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> RunSummary::notConvertedLines() const
{
    std::vector<std::string> lines;
    // add() fills m_notConverted in a dry run as well, so the check has to be made here.
    if (m_dryRun)
        return lines;
    for (const auto &[outcome, paths] : m_notConverted)
        lines.push_back(notConvertedSentence(outcome, paths.size()));
    return lines;
}

std::string notConvertedSentence(ConversionOutcome outcome, std::size_t count)
{
    const char *what = outcome == ConversionOutcome::SwapFailedSetAside ? "were not converted and are missing"
                                                                        : "were not converted";
    return std::to_string(count) + " file(s) " + what + ": " + std::string(conversionFailureReason(outcome)) + ".";
}

CodeProblem codeProblem(std::string_view current, std::string_view replacement)
{
    // Must be tested first: an empty code is never longer than the current one, so the size check
    // alone would let it through.
    if (replacement.empty())
        return CodeProblem::BlankNew;
    // Lengths are in bytes, and a shorter or equal code passes: 4 replaced by 3 gives None, 3
    // replaced by 4 gives NewLonger.
    if (current.size() < replacement.size())
        return CodeProblem::NewLonger;
    return CodeProblem::None;
}

} // namespace velmora
