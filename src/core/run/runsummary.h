// SPDX-License-Identifier: GPL-3.0-or-later
// What a whole run did, counted as its files end, and the closing sentences
// both front ends say: the window in its closing box, velmora-cli as its
// last lines.
#pragma once

#include "run/filejob.h"
#include "run/presets.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class RunSummary {
public:
    explicit RunSummary(bool dryRun = false) : m_dryRun(dryRun) {}

    void add(const FileResult &r);
    // The files gathered for the run, when more than were handled (a stop
    // signal came, or ffmpeg could not be started).
    void setListed(std::size_t listed) { m_listed = listed; }

    [[nodiscard]] std::size_t handled() const { return m_handled; }
    // The user's files: what an interrupted run left half-made and this one
    // removed is not counted.
    [[nodiscard]] std::size_t total() const { return gathered() - m_leftovers; }
    [[nodiscard]] std::size_t notReached() const { return gathered() - m_handled + m_notReachedHandled; }
    [[nodiscard]] std::size_t patched() const { return m_patched; }
    [[nodiscard]] std::size_t failed() const { return m_failed; }
    [[nodiscard]] bool backupAsked() const { return m_backupAsked; }
    [[nodiscard]] std::size_t backupsMade() const { return m_backupsMade; }
    [[nodiscard]] std::size_t backupsKept() const;
    // Files a changing run left unchanged, which therefore got no backup.
    [[nodiscard]] std::size_t backupsNotNeeded() const { return m_backupsNotNeeded; }
    [[nodiscard]] std::size_t backupsNotMade() const;
    [[nodiscard]] const std::vector<std::string> &notBackedUp() const { return m_notBackedUp; }
    [[nodiscard]] const std::vector<std::string> &notHolding() const { return m_notHolding; }
    // For each of notHolding(), the video stream's format code where the job
    // read one (to name the preset that fits).
    [[nodiscard]] const std::vector<std::optional<FourCC>> &notHoldingFormats() const { return m_notHoldingFormats; }
    // For each of notHolding(), the code its patch looked for.
    [[nodiscard]] const std::vector<std::optional<FourCC>> &notHoldingCodes() const { return m_notHoldingCodes; }
    // The closing lines for notHolding(), in the window's words, one per code
    // looked for: "2 file(s) did not hold \"q264\" in their header." and for
    // each preset that fits some of them, `presetName` of it and " fits N of
    // them." (the window names its button, velmora-cli its --preset).
    [[nodiscard]] std::vector<std::string>
    notHoldingLines(const std::function<std::string(const Preset &)> &presetName) const;
    // Files whose conversion did not happen, by how it ended (not for files
    // that did not hold the code).
    [[nodiscard]] const std::map<ConversionOutcome, std::vector<std::string>> &notConverted() const
    {
        return m_notConverted;
    }

    // "Backup(s) have been created of your file(s)." when every file got a
    // new copy (or has its original set aside by its conversion); otherwise
    // "Backup(s) have been created of N out of M file(s)." followed by one
    // line per cause ("2 file(s) needed no backup: the run did not change
    // them.", "2 file(s) already had a backup: an earlier backup was
    // kept."), "\n\n" between the two parts.
    [[nodiscard]] std::string backupText() const;

    // The MP4 copies: asked for, made, kept (something stood at the name)
    // and not made, in a run that is no dry run; then "Made a playable copy
    // (MP4) of N out of M file(s)." and a line per cause ("1 file(s) got no
    // copy: still being written.").
    [[nodiscard]] bool copyAsked() const { return m_copyAsked; }
    [[nodiscard]] std::size_t copiesMade() const { return m_copiesMade; }
    [[nodiscard]] std::size_t copiesKept() const;
    [[nodiscard]] std::size_t copiesNotMade() const;
    // `stopSaidApart`: the copies a stop broke off are left out, for a front
    // end that tells of the stop on a line of its own.
    [[nodiscard]] std::vector<std::string> copyLines(bool stopSaidApart = false) const;
    // "Patched N out of M video file(s)." ("Would patch" in a dry run).
    [[nodiscard]] std::string patchLine() const;

    // One line per kind of failure of the patch step, with its count, so
    // that with the patched files and those that did not hold the code they
    // add up to the files the run reached: "2 file(s) could not be opened."
    // (A stopped run says how many it did not reach in its own way.)
    [[nodiscard]] std::vector<std::string> failureLines() const;

    // One line per way a conversion did not happen, with its count, in the
    // closing box's words: "1 file(s) were not converted: the "_conv" file
    // could not be created."
    [[nodiscard]] std::vector<std::string> notConvertedLines() const;

    // A restore run's count (RestoreTally::closingLines says it).
    [[nodiscard]] const RestoreTally &restores() const { return m_restores; }

    // Whether any file failed: the closing box is an error box then.
    [[nodiscard]] bool anyFailed() const { return m_failed > 0; }

private:
    [[nodiscard]] std::size_t gathered() const { return m_listed > m_handled ? m_listed : m_handled; }

    bool m_dryRun;
    std::size_t m_leftovers = 0;
    std::size_t m_handled = 0;
    std::size_t m_listed = 0;
    std::size_t m_notReachedHandled = 0;
    std::size_t m_patched = 0;
    std::size_t m_failed = 0;
    std::size_t m_timesNotKept = 0;
    bool m_backupAsked = false;
    std::size_t m_backupsNotNeeded = 0;
    std::size_t m_backupsMade = 0;
    std::size_t m_backupsNotFlushed = 0; // among those made
    std::map<BackupOutcome, std::size_t> m_backupOthers;
    bool m_copyAsked = false;
    std::size_t m_copiesMade = 0;
    std::map<PlayableCopyOutcome, std::size_t> m_copyOthers;
    std::map<PatchStep, std::size_t> m_patchFailures;
    std::vector<std::string> m_notBackedUp;
    std::vector<std::string> m_notHolding;
    std::vector<std::optional<FourCC>> m_notHoldingFormats;
    std::vector<std::optional<FourCC>> m_notHoldingCodes;
    std::map<FourCC, std::size_t> m_alreadyFixed; // automatic: files that carry a code it writes
    std::map<ConversionOutcome, std::vector<std::string>> m_notConverted;
    std::size_t m_faults = 0;
    std::size_t m_handlerFailures = 0;
    RestoreTally m_restores;
};

// The closing box's sentence for `count` files whose conversion ended so:
// "2 file(s) were not converted: REASON."
[[nodiscard]] std::string notConvertedSentence(ConversionOutcome outcome, std::size_t count);

// Codes that are refused before any file is touched. A blank new code would
// write four zero bytes that no player knows; a new code longer than the
// current one does not fit its place. Each front end words the refusal in
// its own terms (a box, an option's name).
enum class CodeProblem { None, BlankNew, NewLonger };
[[nodiscard]] CodeProblem codeProblem(std::string_view current, std::string_view replacement);

} // namespace velmora
