// SPDX-License-Identifier: GPL-3.0-or-later
// Telling of the work: one record at a time, as lines for people or as one
// JSON object per line for monitoring.
#pragma once

#include "filework.h"

#include <cstddef>
#include <map>

namespace velmora::cli {

struct Totals {
    std::size_t files = 0;      // handled
    std::size_t listed = 0;     // gathered for the run (0: as many as were handled)
    std::size_t notReached = 0; // not handled because a stop signal came
    std::size_t patched = 0;
    std::size_t failed = 0;
    bool backupAsked = false;
    std::size_t backupsMade = 0;
    std::map<BackupOutcome, std::size_t> backupOthers; // every other way a backup ended, with its count
    void add(const FileResult &r)
    {
        ++files;
        patched += r.patched() ? 1 : 0;
        failed += r.failed() ? 1 : 0;
        if (r.backup != BackupStep::NotAsked)
            backupAsked = true;
        if (r.backupOutcome) {
            if (*r.backupOutcome == BackupOutcome::Copied)
                ++backupsMade;
            else
                ++backupOthers[*r.backupOutcome];
        }
    }
    [[nodiscard]] std::size_t total() const { return listed ? listed : files; }
};

class Report {
public:
    Report(bool json, bool dryRun) : m_json(json), m_dryRun(dryRun) {}
    // Writes what happened to one file to standard output.
    void file(const FileResult &r) const;
    // The closing lines: how the backups went (when they were asked for),
    // then "Patched N out of M video file(s).", or one JSON object.
    // `patching` is false for a run that only made backups.
    void summary(const Totals &totals, bool patching, int exitStatus) const;

private:
    bool m_json;
    bool m_dryRun;
};

} // namespace velmora::cli
