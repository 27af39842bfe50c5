// SPDX-License-Identifier: GPL-3.0-or-later
// Telling of the work: one record at a time, as lines for people or as one
// JSON object per line for monitoring.
#pragma once

#include "filework.h"

#include <cstddef>

namespace velmora::cli {

struct Totals {
    std::size_t files = 0;
    std::size_t patched = 0;
    std::size_t failed = 0;
    void add(const FileResult &r)
    {
        ++files;
        patched += r.patched() ? 1 : 0;
        failed += r.failed() ? 1 : 0;
    }
};

class Report {
public:
    Report(bool json, bool dryRun) : m_json(json), m_dryRun(dryRun) {}
    // Writes what happened to one file to standard output.
    void file(const FileResult &r) const;
    // The closing line: "Patched N out of M video file(s)." or its JSON form.
    // `patching` is false for a run that only made backups; its text form
    // has no closing line.
    void summary(const Totals &totals, bool patching, int exitStatus) const;

private:
    bool m_json;
    bool m_dryRun;
};

} // namespace velmora::cli
