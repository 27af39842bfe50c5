// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/trust.h"

#include <unistd.h>

namespace velmora {

bool isRunsOwnUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool othersThanOwnerMayWrite(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool everyoneMayWrite(const struct stat &st) { return (st.st_mode & S_IWOTH) != 0; }

bool writtenOnlyByTrusted(const struct stat &st, std::span<const uid_t> owners)
{
    if (othersThanOwnerMayWrite(st))
        return false;
    if (isRunsOwnUser(st.st_uid))
        return true;
    for (const uid_t owner : owners)
        if (owner != st.st_uid)
            return false;
    return !owners.empty();
}

bool writtenOnlyByTrusted(const struct stat &st, std::initializer_list<uid_t> owners)
{
    return writtenOnlyByTrusted(st, std::span<const uid_t>(owners.begin(), owners.size()));
}

bool folderVouchesFor(const struct stat &folder, uid_t owner)
{
    return S_ISDIR(folder.st_mode) && (folder.st_uid == 0 || folder.st_uid == owner)
        && !othersThanOwnerMayWrite(folder);
}

} // namespace velmora
