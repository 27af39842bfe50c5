// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kBackupSuffix = "_bak";

// A source that cannot be opened and locked is tried this many times, with a
// pause after each failed try, before it is given up.
inline constexpr int kBackupOpenAttempts = 3;
inline constexpr std::chrono::milliseconds kBackupRetryPause{10};

// The backup copy of /x/clip.avi lies beside it as /x/clip_bak.avi.
[[nodiscard]] std::string backupName(std::string_view path);

enum class BackupOutcome {
    Copied,            // the backup name now holds a full copy of the source
    KeptExisting,      // an earlier backup (a file of its own) stood at the
                       // backup name and was kept as it was; the source
                       // counts as backed up
    SourceUnavailable, // missing, unreadable, not a plain file, or locked
                       // exclusively by another process on every try
    CannotCreate,      // no file could be made or put at the backup name
                       // (folder missing or read-only, the name is a folder)
    CopyFailed,        // reading or writing stopped short (volume full, a
                       // file-size limit, an I/O error)
    Cancelled,         // the stop flag was raised; nothing was left behind
    StillBeingWritten, // a writer holds the source open, or it changed while it
                       // was copied: the copy was discarded
    CopiedNotFlushed,  // the backup name holds a full copy, but its folder could
                       // not be flushed: the name may not survive a power cut
};

// True for the outcomes after which the source has a backup.
[[nodiscard]] constexpr bool isBackedUp(BackupOutcome outcome)
{
    return outcome == BackupOutcome::Copied || outcome == BackupOutcome::KeptExisting
        || outcome == BackupOutcome::CopiedNotFlushed;
}

// Why a file has no new backup, in a few words for a closing message
// ("an earlier backup was kept"); empty for Copied.
[[nodiscard]] std::string_view backupOutcomeReason(BackupOutcome outcome);

// One line of a run's closing message for the `count` files that ended with
// `outcome`: "2 file(s) already had a backup: an earlier backup was kept.",
// "1 file(s) could not be backed up: the copy stopped short."; empty for
// Copied. Both front ends say it in the same words.
[[nodiscard]] std::string backupCauseLine(BackupOutcome outcome, int count);

// Copies `source` to `destination` whole or not at all, and never replaces an
// earlier backup: a plain file already at `destination` is kept as it was
// (KeptExisting), so the first backup of a recording stays the recording as
// it was first found. Only what is no backup of its own gives way to the new
// copy: a symbolic link, or a second hard link of the source itself.
//
// The source is opened read-only under a shared advisory lock that is never
// waited for. The bytes go to a hidden file in the destination's folder,
// which takes the destination's name only once every byte is written and
// flushed, so a failure leaves no partial file. The copy gets the source's
// permission bits less the umask (as cp gives them), and is at no moment more
// readable than the source; set-user-ID, set-group-ID and sticky bits are not
// carried over. It keeps the source's modification and access times (as
// `cp -p`), so that the recording's date survives in its backup. The hidden
// file is held under an exclusive lock while it is written, and carries the
// run's mark (workrecord.h): one found without that lock, marked by a run
// that is over, is a leftover of a run that was killed (isBackupPartName,
// and recoverFolderLeftovers). Memory use does not depend on the file size.
//
// Only what is finished is copied: a source that a writer holds open is
// StillBeingWritten before a byte is copied, and so is one whose size or
// times moved while it was copied (the copy is discarded, never kept as the
// first backup).
//
// `stop`, when given, is looked at between chunks of a few MiB: once it is
// true the copy ends, removes its hidden file and returns Cancelled. It may be
// set from a signal handler or another thread. Blocks the caller for the
// whole copy.
// `error`, when given, learns the errno of the call that failed (EWOULDBLOCK
// for a source locked by another program, a negative number for a source
// that is no regular file, 0 where no call failed).
//
// `progress`, when given, is told on the copying thread how many bytes are
// in the copy so far and how many the source holds: once before the first
// byte and after every chunk.
using CopyProgress = std::function<void(std::uint64_t copied, std::uint64_t total)>;
[[nodiscard]] BackupOutcome copyForBackup(const std::string &source, const std::string &destination,
                                          const std::atomic<bool> *stop = nullptr, int *error = nullptr,
                                          const CopyProgress &progress = {});

// What copyForBackup would do now, found by the same checks without copying
// or creating anything: Copied (a copy would be made; `replaces` when it
// would take the place of a link or a second name of the recording),
// KeptExisting, SourceUnavailable or CannotCreate.
struct BackupPlan {
    BackupOutcome outcome;
    bool replaces = false;
    int error = 0; // as copyForBackup's
};
[[nodiscard]] BackupPlan planBackup(const std::string &source, const std::string &destination);

// Copies the rest of `in` from its file offset onto `out` at its offset:
// inside the kernel where the file system allows it, otherwise through one
// fixed buffer. 0, or the errno of the call that failed (EINTR once `stop`
// was raised).
[[nodiscard]] int copyFileBytes(int in, int out, const std::atomic<bool> *stop = nullptr);

// True for the name (without folder) of a hidden file that copyForBackup
// writes before it takes its backup name: ".clip_bak.avi.1a2b3c4d5e6f.part"
// (work/names.h).
[[nodiscard]] bool isBackupPartName(std::string_view name);

} // namespace velmora
