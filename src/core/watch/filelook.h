// SPDX-License-Identifier: GPL-3.0-or-later
// The look at a file right before its work, on the worker that does the
// work: whether it is a file, as it was left when last handled, settled and
// free of writers (a lease), and afterwards how the work left it, so that
// the close event of our own write is known for what it is.
#pragma once

#include "run/filejob.h"
#include "watch/folderwatch.h"
#include "watch/treebasics.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::watch::tree {

// A file taken up: what the watch knows of it, handed to a worker.
struct Job {
    FileKey key;
    std::string name;
    std::string path;
    std::optional<Stamp> stamp;   // as it was when queued, where it was looked at
    std::optional<Record> record; // as it was left when last handled
    std::uint64_t file = 0;
    bool again = false;
};

// What became of it.
struct Taken {
    enum class Kind {
        NotReached, // a stop came first
        Gone,       // not there, or not a file
        Unchanged,  // as it was left when last handled
        Writing,    // a writer holds it open: its close brings it back
        Young,      // changed within the settle time: looked at again after `wait`
        Handled,
    } kind = Kind::NotReached;
    Stamp stamp; // Young: as found; Handled: as the work left it
    bool stampKnown = false;
    Clock::duration wait{};
    FileResult result;
    std::string line; // Handled: what the sink made of it
};

// Looks at the file and, where it is to be worked on now, has `work` do it.
// With `settings.lookInWork` the work's own first open serves for the look
// where it can tell.
[[nodiscard]] Taken lookAndWork(const Job &j, const FolderWatch::Worker &work, const WatchSettings &settings);

} // namespace velmora::watch::tree
