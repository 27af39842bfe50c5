// SPDX-License-Identifier: GPL-3.0-or-later
// The files of a run as its scan finds them, gathered exactly as a drop on
// the window gathers them, with what an interrupted run left put right on
// the way. The scan goes on on a thread of its own while the files found so
// far are worked on: on a cold disk or a share, listing the folders takes a
// good part of a run. What the scan has to say (a leftover put right, a
// folder that cannot be read) is kept with the place in the list it came
// before, so that it is told in order with the files, from one thread.
#pragma once

#include "intake/folderreadahead.h"
#include "intake/folderscan.h"
#include "run/filejob.h"
#include "run/filekey.h"
#include "run/orderedwork.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

// Something the gathering has to say, other than a file.
struct Notice {
    enum class Kind {
        Leftover,         // `line`: what an interrupted run left, put right (or, planning, would be)
        Missing,          // `path` does not exist or cannot be looked at (`error`)
        UnreadableFolder, // the folder `path` (or one below it) could not be read whole (`error`)
        NotAviName,       // `path` is neither a folder nor an AVI file name: passed over
        LinkLeftAlone,    // `line`: a link met in a folder that the run does not follow
    };
    Kind kind = Kind::Leftover;
    std::string path;
    std::string line;
    int error = 0;

    // Whether the run fails for it (a path given that cannot be read).
    [[nodiscard]] bool failure() const { return kind == Kind::Missing || kind == Kind::UnreadableFolder; }
};

// How a run's paths are gathered, which follows from its job (feedFor).
struct FeedSettings {
    // What interrupted runs left is put right on the way. A restore leaves
    // it alone: an interrupted restore is finished by the next one from its
    // own journal, and the sweep is no part of putting recordings back.
    bool putLeftoversRight = true;
    // A path that names nothing is taken as given when it has an AVI name
    // (for a restore the recording may be the very thing missing) instead of
    // told as unreadable.
    bool missingAsGiven = false;
    // Each folder's entries in name order (byte order), as velmora-cli
    // takes them; the paths given keep their order.
    bool inNameOrder = true;
    // A path given with a set-aside recording's name ("clip.avi.bak") is
    // taken as given, not passed over as no AVI name (a restore from the
    // backup the user names).
    bool backupsAsGiven = false;
};
[[nodiscard]] FeedSettings feedFor(const JobSettings &job);

// What interrupted runs left is put right before any file near it is
// worked on: the half-made output of a killed conversion named among the
// paths is put right and not taken; around each file named on its own; in
// each folder as the scan enters it. `planOnly` only says what would be
// done. Each line is told once (a plan meets what it would remove again
// from the recording's side). A link met in a folder is followed only as
// LinkWarden allows, each one left alone told once; the paths given are
// followed as they are.
void gatherWithLeftovers(const std::vector<std::string> &paths, bool planOnly,
                         const std::function<void(std::string &&, std::optional<ListedIdentity>)> &onFile,
                         const std::function<void(Notice &&)> &onNotice,
                         const std::function<void(const std::string &)> &onFolder = {},
                         FeedSettings gathering = {});

class FileFeed {
public:
    // `readAheadThreads` > 1 lists the folders below ahead of the scan (with
    // `start` saying when).
    FileFeed(const std::vector<std::string> &paths, bool planOnly, unsigned readAheadThreads,
             FolderReadAhead::Start start, FeedSettings gathering = {});
    // A list gathered before (the window's): taken as it stands. A half-made
    // conversion output in it is put right first and keeps its place
    // (leftoverAt); then what interrupted runs left is put right in the
    // folders of the list, each once, told before its first file.
    FileFeed(std::vector<std::string> files, bool planOnly, FeedSettings gathering = {});
    ~FileFeed();
    FileFeed(const FileFeed &) = delete;
    FileFeed &operator=(const FileFeed &) = delete;

    // Waits until `count` files have been found or the scan has ended, and
    // returns how many have been found. `files` changes only here, on the
    // run's own thread.
    std::size_t take(std::size_t count);
    std::size_t takeAll() { return take(SIZE_MAX); }

    [[nodiscard]] const std::vector<std::string> &files() const { return m_files; }

    // The notices that came before file `index` (all that are left, for
    // SIZE_MAX once the scan ended), each handed over once, in order.
    void noticesBefore(std::size_t index, const std::function<void(Notice &&)> &tell);

    // Whether the file at `index` of a list given whole is the half-made
    // output of an interrupted conversion, put right (its lines are among
    // the notices): no file of the user's, not to be worked on.
    [[nodiscard]] const std::vector<std::string> *leftoverAt(std::size_t index) const
    {
        const auto it = m_leftoverAt.find(index);
        return it == m_leftoverAt.end() ? nullptr : &it->second;
    }

    // Once take() has returned all there is: whether some path or folder
    // could not be read.
    [[nodiscard]] bool failed();

    // Files that are one file (two paths to it) are never worked on at once.
    // Where every file in [from, to) came out of a folder listing as a plain
    // file, the listings tell them apart; otherwise (a file named on its own,
    // a symbolic link) each path is looked up, so that only like is compared
    // with like.
    struct Keys {
        std::function<FileKey(std::size_t)> of;
        KeyCost cost;
    };
    [[nodiscard]] Keys keys(std::size_t from, std::size_t to) const;

private:
    void found(std::string &&file, std::optional<ListedIdentity> identity);
    void noticed(Notice &&notice);
    void ended(bool complete);
    [[nodiscard]] std::size_t foundSoFar() const { return m_files.size() + m_found.size(); }

    std::vector<std::string> m_files;
    std::vector<std::optional<ListedIdentity>> m_identities; // one per file

    std::mutex m_mutex;
    std::condition_variable m_more;
    std::vector<std::string> m_found; // by the scan, not yet taken
    std::vector<std::optional<ListedIdentity>> m_foundIdentities;
    std::vector<std::pair<std::size_t, Notice>> m_notices; // with the place they came before
    std::size_t m_noticesTold = 0;
    std::map<std::size_t, std::vector<std::string>> m_leftoverAt; // by place: its lines
    std::size_t m_wanted = 0;
    bool m_ended = false;
    bool m_failed = false;
    std::thread m_scan;
};

} // namespace velmora
