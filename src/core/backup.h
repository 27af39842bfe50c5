// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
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
    SourceUnavailable, // missing, unreadable, not a plain file, or locked
                       // exclusively by another process on every try
    CannotCreate,      // no file could be made or put at the backup name
                       // (folder missing or read-only, the name is a folder
                       // or a file we may not write)
    CopyFailed,        // reading or writing stopped short (volume full, a
                       // file-size limit, an I/O error)
};

// Copies `source` to `destination` whole or not at all. The source is opened
// read-only under a shared advisory lock that is never waited for. The bytes
// go to a hidden file in the destination's folder, which takes the
// destination's name only once every byte is written and flushed, so a
// failure leaves no partial file and an earlier file at `destination`
// stays as it was. The copy is a new file: default rights for the process's
// umask, its own time stamps. Memory use does not depend on the file size.
// Blocks the caller for the whole copy.
[[nodiscard]] BackupOutcome copyForBackup(const std::string &source, const std::string &destination);

} // namespace velmora
