// SPDX-License-Identifier: GPL-3.0-or-later
// Files made to look like what a run of Velmora leaves: the records of its
// work in progress, by runs that ended, run on, or ran on another host.
#pragma once

#include <QString>

namespace testsupport {

// Who left a record of work in progress, for files made to look like what
// a run leaves: a run of this host and boot that has ended, the test's own
// run (still going), a run on another host of a share, or a run of this
// host in an earlier boot.
enum class RunOrigin { Ended, Running, OtherHost, EarlierBoot };
// Marks the file at `path` as made by such a run: by its attribute, or by a
// journal entry beside it (as where the file system keeps no attributes).
bool markAsLeftBy(const QString &path, RunOrigin origin, bool byJournal = false);
// Marks the file at `path` as made by a run of this host and boot whose
// lock file is made in `lockFolder`; returns that lock file's path, for the
// test to hold (the run lives) or remove (it ended).
QString markAsLeftByRunWithLockFile(const QString &path, const QString &lockFolder);

// Writes the journal entry of a swap of `recording` that such a run began:
// the recording was the file now at `recordingFile`, the converted one the
// file at `outputFile`.
bool recordSwapBy(const QString &recording, const QString &recordingFile, const QString &outputFile,
                  RunOrigin origin);

} // namespace testsupport
