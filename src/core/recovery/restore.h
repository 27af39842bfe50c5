// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace velmora {

enum class RestoreOutcome {
    Restored,         // the backup stands at the recording's path; what stood there is set aside
    WouldRestore,     // dry run: every check passed, nothing was changed
    NoBackup,         // neither "clip.avi.bak" nor "clip_bak.avi" stands beside the recording
    BackupUnreadable, // the backup is not an AVI file whose header list reads
    InUse,            // the file or its backup is locked by another program, or held open for writing
    NotAFile,         // the path is a folder or some other special file
    AlreadyInPlace,   // the backup is the very file at the path (a second name of it)
    SetAsideFailed,   // what stands at the path could not be set aside: nothing was changed
    RestoreFailed,    // the backup could not take the path: what stood there is back, nothing changed
};

struct RestoreResult {
    RestoreOutcome outcome = RestoreOutcome::NoBackup;
    std::string path;     // the file restored (a link's target, when the path named a symbolic link)
    std::string backup;   // the backup it came (or would come) from
    std::string setAside; // where the file that stood at the path went (or would go); empty when none stood there
    int error = 0;        // errno of a failed step
};

// Where the file at `path` goes while its backup takes its place:
// "/x/clip.avi.before-restore", then "/x/clip.avi.before-restore-2"... for
// the first that is free. Not an AVI name, so no scan takes it up.
[[nodiscard]] std::string beforeRestoreName(std::string_view path, int attempt);

// Puts a recording back from its backup: the recording as a conversion set
// it aside ("clip.avi.bak"), or else its backup copy ("clip_bak.avi"); one
// that does not read as an AVI file is passed over for the other. The backup
// must read as an AVI file. The file at the path (if any) is set aside under
// beforeRestoreName(), never deleted; the backup then takes the path in one
// rename, so that the path names at every instant either the file that
// stood there or the restored one, and the folder is flushed. The backup's
// name is free afterwards (a later run makes a new backup, or converts the
// restored recording anew). A path that is a symbolic link stands for its
// target, whose backups lie beside it. Nothing is touched while the file or
// the backup is locked or held open for writing. With `dryRun` only the
// checks are made and the names it would use reported.
[[nodiscard]] RestoreResult restoreRecording(std::string_view path, bool dryRun = false);

// Why a recording was not restored, in a few words; empty for Restored and
// WouldRestore.
[[nodiscard]] std::string_view restoreOutcomeReason(RestoreOutcome outcome);

} // namespace velmora
