// SPDX-License-Identifier: GPL-3.0-or-later
// Telling of the work: one record at a time, as lines for people (the
// core's sentences) or as one JSON object per line for monitoring.
#pragma once

#include "run/filejob.h"
#include "run/runsummary.h"

#include <functional>
#include <string>

namespace velmora::cli {

class Report {
public:
    Report(bool json, bool dryRun) : m_json(json), m_dryRun(dryRun) {}
    // Writes what happened to one file to standard output; false when the
    // output could not be written.
    [[nodiscard]] bool file(const FileResult &r) const;
    // As file(), with everything said of the file itself on one line (its
    // backup, conversion and patch in the order they were done), for a log
    // that is read one line per file; what was put right around it before
    // (leftovers of an interrupted run) keeps lines of its own. JSON is the
    // same object either way.
    [[nodiscard]] bool fileOnOneLine(const FileResult &r) const;
    // With JSON, a record for a path given (or a folder below it) that
    // could not be read, so that every path named has one; the line for
    // people goes to standard error. False when it could not be written.
    [[nodiscard]] bool unreadable(const std::string &path, int error, bool folder) const;
    [[nodiscard]] bool json() const { return m_json; }
    // What goes in front of each closing line of text (the watch's time);
    // JSON objects stay as they are.
    void setLineStart(std::function<std::string()> start) { m_lineStart = std::move(start); }
    // The same in two halves, for a caller that makes the line on another
    // thread (any thread: it only reads the record) and writes it later.
    [[nodiscard]] std::string oneLineOf(const FileResult &r) const;
    [[nodiscard]] static bool write(const std::string &line);
    // The closing lines: how the backups went (when they were asked for),
    // then "Patched N out of M video file(s)." and a line per kind of
    // failure, or one JSON object. `patching` is false for a run that only
    // made backups.
    // `unreadable`: paths or folders given that could not be read;
    // `notBegun`: files a halt left alone (`halt` its line).
    void summary(const RunSummary &summary, bool patching, int exitStatus, std::size_t unreadable = 0,
                 std::size_t notBegun = 0, const std::string &halt = {}) const;

private:
    void say(const std::string &line) const;

    std::function<std::string()> m_lineStart;
    bool m_json;
    bool m_dryRun;
};

} // namespace velmora::cli
