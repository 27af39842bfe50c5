// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class RestoreOutcome {
    Restored,         // a copy of the backup stands at the recording's path; what stood there is kept
    WouldRestore,     // dry run: every check passed, nothing was changed
    AlreadyRestored,  // the file at the path holds its backup's bytes already: nothing to do
    NoBackup,         // neither "clip.avi.bak" nor "clip_bak.avi" stands beside the recording
    BackupUnreadable, // the backup is not an AVI file whose header list reads
    BackupNotTrusted, // the backup could have been written by someone who may not write the recording
    InUse,            // the file or its backup is locked by another program, or held open for writing
    NotAFile,         // the path is a folder or some other special file
    SetAsideFailed,   // what stands at the path could not be kept under another name: nothing was changed
    RestoreFailed,    // the copy could not be made or put at the path: what stood there is still there
};

struct RestoreResult {
    RestoreOutcome outcome = RestoreOutcome::NoBackup;
    std::string path;     // the file restored (a link's target, when the path named a symbolic link)
    std::string backup;   // the backup it came (or would come) from; it stays where it is
    std::string setAside; // where the file that stood at the path went (or would go); empty when none stood there
    int error = 0;        // errno of a failed step
    bool dryRun = false;
    // BackupNotTrusted: why, naming the backup ("its backup /x/a_bak.avi is
    // owned by uid 61012, not by the recording's owner").
    std::string untrusted;
    // Restored, where the file it replaced could not keep its owner or group
    // (this run may not give a file away): as it is now, and as it was.
    struct Owners {
        uid_t uid = 0;
        gid_t gid = 0;
        uid_t wasUid = 0;
        gid_t wasGid = 0;
    };
    std::optional<Owners> ownersNotKept;
};

// Where the file at `path` goes while its backup takes its place:
// "/x/clip.avi.before-restore", then "/x/clip.avi.before-restore-2"... for
// the first that is free. Not an AVI name, so no scan takes it up.
[[nodiscard]] std::string beforeRestoreName(std::string_view path, int attempt);

// Puts a recording back from its backup: the recording as a conversion set
// it aside ("clip.avi.bak"), or else its backup copy ("clip_bak.avi"); one
// that does not read as an AVI file is passed over for the other.
//
// A backup found so speaks for the recording only when nobody may write it
// who may not write the recording (vouchesFor, judged on the backup as
// opened, never through a link): its owner is the recording's owner, root or
// the run's user; others may not write it; its group only when that is the
// recording's group. Where nothing stands at the path, the folder's owner
// and group take the recording's place. Any other is passed over, and
// BackupNotTrusted says why, when no other backup serves.
//
// The restored recording keeps the owner, group and mode of the file it
// replaces where this run may set them; otherwise it has the run's user
// (and group) with that file's mode, and `ownersNotKept` says so. Where
// nothing stood at the path it is owned and made as the backup is.
//
// The backup stays where it is: the recording is put back as a copy of it
// (a clone where the file system offers one, else a real copy; never a
// second name of the backup's data, which a later patch would write
// through), made in a hidden file beside the recording (".clip.avi.restore",
// under our lock while it is written), flushed, and given
// the recording's name in one rename. What stood at the path is first given
// a second name (beforeRestoreName), never deleted; where the file system
// has no hard links, the copy and that file exchange their names in one
// step. A file already holding its backup's bytes is AlreadyRestored.
//
// A restore killed at any moment is finished by the next one: its hidden
// copy (unlocked) is removed, a file kept under a second name is not kept
// twice, and a copy already under its before-restore name is exchanged in.
// A path that is a symbolic link stands for its target, whose backups lie
// beside it. Nothing is touched while the file or the backup is locked or
// held open for writing. With `dryRun` only the checks are made and the
// names it would use reported.
[[nodiscard]] RestoreResult restoreRecording(std::string_view path, bool dryRun = false);

// The recording a backup's name stands for: "/x/clip.avi" for
// "/x/clip.avi.bak" and for "/x/clip_bak.avi"; empty for any other name.
[[nodiscard]] std::string recordingOfBackup(std::string_view backup);

// As restoreRecording, from the one backup the user named (a name that
// recordingOfBackup knows), whoever owns it: the user vouches for it.
[[nodiscard]] RestoreResult restoreRecordingFrom(std::string_view backup, bool dryRun = false);

// Why a recording was not restored, in a few words; empty for Restored,
// WouldRestore and AlreadyRestored.
[[nodiscard]] std::string_view restoreOutcomeReason(RestoreOutcome outcome);

// Whether the file is as asked (restored, would be, or was already).
[[nodiscard]] bool restoreSucceeded(RestoreOutcome outcome);

// What happened to one recording, one line ending in "\n":
// "restored: /x/clip.avi <- /x/clip.avi.bak (the file there set aside as
// /x/clip.avi.before-restore)", "already restored: …", "not restored: … (…)".
[[nodiscard]] std::string describeRestore(const RestoreResult &r);

// A restore run's count, and its closing lines.
class RestoreTally {
public:
    void add(const RestoreResult &r);
    [[nodiscard]] std::size_t files() const { return m_files; }
    [[nodiscard]] bool failed() const { return m_failed > 0; }
    // "Restored N out of M file(s)." ("Would restore" in a dry run), then
    // "K file(s) were restored already." when there are such; each line
    // without its "\n".
    [[nodiscard]] std::vector<std::string> closingLines(bool dryRun) const;

private:
    std::size_t m_files = 0;
    std::size_t m_restored = 0;
    std::size_t m_already = 0;
    std::size_t m_failed = 0;
};

} // namespace velmora
