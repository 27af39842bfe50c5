// SPDX-License-Identifier: GPL-3.0-or-later
// How Velmora knows its own work in progress: not by names, but by a record
// it makes before each step that can leave something behind, and removes
// when the step is done. A file a run makes (a conversion's output, a
// backup's hidden file) carries the record from its first byte as the
// extended attribute "user.velmora.run"; a step that involves the user's
// own file (setting the recording aside during a swap) is written beside
// it as a hidden journal entry, never into the recording. Where the file
// system keeps no extended attributes, a journal entry carries the record
// of a made file too.
//
// The record names the run: a random id whose lock file the run holds for
// as long as it lives (process ids repeat, in containers on every start),
// and the host and boot it runs on, for files on a share.
#pragma once

#include "system/uniquefd.h"
#include "work/names.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

inline constexpr std::string_view kRunMarkName = "user.velmora.run";

struct RunRecord {
    std::string run;  // 32 hex digits
    std::string host;
    std::string boot;
    std::string lock; // the run's lock file, held while it lives; empty: none could be made
};

[[nodiscard]] std::string recordText(const RunRecord &record);
[[nodiscard]] std::optional<RunRecord> parseRecord(std::string_view text);

// This process's run, made at its first use: the lock file is made and
// locked then, and held until the process ends.
[[nodiscard]] const RunRecord &thisRun();

// How long a record made on another host must have stood unchanged before
// its run counts as over: locks do not cross the clients of a share.
inline constexpr time_t kForeignRunAge = 24 * 60 * 60;

enum class RunState {
    Live, // still running, or not known to be over: its work is left alone
    Over, // ended (killed, crashed, powered off)
};

// Whether the run of `record` is over. `file` is the status of the file
// the record is about: for another host's run, only a file unchanged for
// kForeignRunAge counts as left by a run that is over. The caller also
// looks at the lock a writer holds on the file itself (which crosses mount
// namespaces where the run's lock file does not).
//
// A lock file that is gone tells "over" only where nobody but
// `recordOwner` (the owner of the record: of the marked file, or of the
// journal entry) or root could have removed it (system/trust.h): its folder
// belongs to one of them and nobody else may write it. A record is trusted
// this far only after recordVouches.
[[nodiscard]] RunState runState(const RunRecord &record, const struct stat &file, uid_t recordOwner);
// The same with the file's own owner as the record's (a mark on the file).
[[nodiscard]] RunState runState(const RunRecord &record, const struct stat &file);

// One entry read back: the run, the step ("made", "swap") and the step's
// fields.
struct JournalEntry {
    RunRecord run;
    std::string step;
    std::vector<std::pair<std::string, std::string>> fields;
    struct stat status {}; // the entry's own file
    std::string target;    // the file it is about, in its folder: from its name, or for a
                           // name cut to fit, from the name the entry itself carries
    [[nodiscard]] std::string field(std::string_view key) const;
};
// Reads the entry at `journalPath` (a plain file, not followed through a
// link); nothing when there is none or it is not one of ours.
[[nodiscard]] std::optional<JournalEntry> readJournal(const std::string &journalPath);

// The text of a journal entry: `record`, the step and its fields.
[[nodiscard]] std::string journalText(const RunRecord &record, std::string_view step,
                                      const std::vector<std::pair<std::string, std::string>> &fields);

// A journal entry this run writes and removes. Held under an exclusive
// lock while it stands; removed by its destructor unless kept().
class JournalWriter {
public:
    JournalWriter() = default;
    JournalWriter(JournalWriter &&other) noexcept;
    JournalWriter &operator=(JournalWriter &&other) noexcept;
    JournalWriter(const JournalWriter &) = delete;
    JournalWriter &operator=(const JournalWriter &) = delete;
    ~JournalWriter();

    // Writes the entry for `target`, flushed with its folder before it
    // returns true. Fails when an entry already stands there.
    [[nodiscard]] bool write(const std::string &target, std::string_view step,
                             const std::vector<std::pair<std::string, std::string>> &fields);
    // Removes the entry (if this writer made it); its folder is left to the
    // caller to flush.
    void remove();
    // Leaves the entry standing for a later run to act on, and lets go of it.
    void keep();
    [[nodiscard]] bool active() const { return !m_path.empty(); }

private:
    std::string m_path;
    UniqueFd m_fd;
    struct stat m_st {};
};

// "dev:ino" of a file, the form the fields of a step name files by.
[[nodiscard]] std::string fileIdText(const struct stat &st);

// Marks a file this run has just made (`fd`, at `path`) as its work: the
// attribute, or where the file system keeps none (or the file takes none,
// being read-only), a journal entry (held in `journal`). False when neither could be written: the file then carries
// no record, and is to be removed by its maker.
[[nodiscard]] bool markAsOurs(int fd, const std::string &path, JournalWriter &journal);

// The record of the run that made the file at `path` (status `st`, of the
// file held open at that name), by its attribute or its journal entry
// naming that very file; nothing for a file no run of ours recorded.
//
// Only a record nobody else could have written counts (system/trust.h):
// the attribute not on a file that everyone may write, the journal entry
// written by root, the run's user or the file's owner, and writable by
// nobody else. `owner` learns whose the record is; `leftAlone` the path of
// a record found that did not count (the file itself, for its attribute).
[[nodiscard]] std::optional<RunRecord> recordOf(const std::string &path, const struct stat &st, uid_t *owner = nullptr,
                                                std::string *leftAlone = nullptr);

namespace detail {
// For tests: marks are written as on a file system that keeps no extended
// attributes (journal entries only).
void pretendNoFileMarks(bool on);
} // namespace detail

} // namespace velmora
