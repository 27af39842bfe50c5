// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli's lines about the watch.
#pragma once

#include "run/filejob.h"
#include "watch/folderwatch.h"

#include <cstddef>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

// The closing line that tells how many folders could not be watched, as
// text or as one JSON object; nothing when there were none. `start` goes in
// front of the line of text.
void printFoldersNotWatched(std::size_t folders, const watch::SourceTraits &source,
                            const watch::WatchSettings &settings, bool json, const std::string &start = {});

// The local time of `when` to the second, in ISO 8601 with its offset from
// UTC (as TZ gives it), and a blank: "2027-01-04T13:55:06+01:00 ". A log
// file or a container's log has no time of its own; the journal has.
[[nodiscard]] std::string lineTime(std::time_t when);
[[nodiscard]] std::string lineTime();

// `text` with `start` in front of each of its lines.
[[nodiscard]] std::string eachLineAfter(const std::string &start, const std::string &text);

// Recordings a watch found fixed already (a restart finds every one of
// them again), counted by why instead of a line each while its first pass
// runs: "312 recording(s) found fixed already: "H264" in their header."
class FixedAlready {
public:
    // Why the file needed nothing, where the job changed nothing of it and
    // it holds the code its fix writes ("\"H264\" in their header"); else
    // nothing.
    [[nodiscard]] static std::optional<std::string> reason(const FileResult &r);
    // Counts the file when it is one of those and the first pass runs; false
    // when it is to be told on its own line.
    bool count(const FileResult &r);
    // The first pass is over: the lines of the counts, and from now on each
    // file is told on its own line again.
    [[nodiscard]] std::vector<std::string> firstPassOver();

private:
    bool m_over = false;
    std::map<std::string, std::size_t> m_counts;
};

} // namespace velmora::cli
