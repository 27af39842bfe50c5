// SPDX-License-Identifier: GPL-3.0-or-later
// What a file vouches for. Velmora runs with more rights than many of the
// people who write into the folders it works on (root by sudo, a service,
// an image's user over a share), so a file decides something only when
// nobody could have written it who could not have done the same himself:
// a file that another user could have written decides nothing about a file
// it does not own. Owners and permission bits are judged on the file
// actually opened (fstat), never on a name looked at before.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <span>

namespace velmora {

// Root, or the user this process runs as: the users whose word a run takes
// for anything.
[[nodiscard]] bool isRunsOwnUser(uid_t uid);

// Whether anyone besides the file's owner (and root) may write it: its
// group or everyone holds the write bit.
[[nodiscard]] bool othersThanOwnerMayWrite(const struct stat &st);

// Whether everyone may write it (the write bit of "other").
[[nodiscard]] bool everyoneMayWrite(const struct stat &st);

// Whether the file `st` was written only by root, the run's user, or the
// owner of every one of `owners` (the files it speaks of), and nobody else
// may write it.
[[nodiscard]] bool writtenOnlyByTrusted(const struct stat &st, std::span<const uid_t> owners);
[[nodiscard]] bool writtenOnlyByTrusted(const struct stat &st, std::initializer_list<uid_t> owners);

// Whether the folder `folder` vouches for what is missing in it on behalf
// of `owner`: it belongs to `owner` or to root, and nobody else may write
// it, so nobody else can have removed an entry from it.
[[nodiscard]] bool folderVouchesFor(const struct stat &folder, uid_t owner);

} // namespace velmora
