// SPDX-License-Identifier: GPL-3.0-or-later
// What a file vouches for. Velmora runs with more rights than many of the
// people who write into the folders it works on (root by sudo, a service,
// an image's user over a share), so a file decides something only when
// nobody could have written it who could not have done the same himself:
// a file that another user could have written decides nothing about a file
// it does not own. Owners and permission bits are judged on the file
// actually opened (fstat), never on a name looked at before.
//
// Every rule below rests on the same few facts: who the run is (runUser,
// isRunsOwnUser) and who besides a file's owner may write it
// (othersThanOwnerMayWrite, everyoneMayWrite).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// The user the run runs as: the one whose rights it uses.
[[nodiscard]] uid_t runUser();

// Root, or the run's user: the users whose word a run takes for anything.
[[nodiscard]] bool isRunsOwnUser(uid_t uid);

// Whether anyone besides the file's owner (and root) may write it: everyone,
// or its group. The second form passes over the group's write bit where
// the group is `sharedGroup`, whose members may write what the file would
// stand in for anyway.
[[nodiscard]] bool othersThanOwnerMayWrite(const struct stat &st);
[[nodiscard]] bool othersThanOwnerMayWrite(const struct stat &st, gid_t sharedGroup);

// Whether everyone may write it (the write bit of "other").
[[nodiscard]] bool everyoneMayWrite(const struct stat &st);

// "alice (uid 1000)", or "uid 61011" where the system knows no name.
[[nodiscard]] std::string userText(uid_t uid);
// "video (gid 44)", or "gid 61011".
[[nodiscard]] std::string groupText(gid_t gid);

// Records of work in progress.
//
// Whether the file `st` was written only by root, the run's user, or the
// owner of every one of `owners` (the files it speaks of), and nobody else
// may write it.
[[nodiscard]] bool writtenOnlyByTrusted(const struct stat &st, std::span<const uid_t> owners);
[[nodiscard]] bool writtenOnlyByTrusted(const struct stat &st, std::initializer_list<uid_t> owners);

// Whether the folder `folder` vouches for what is missing in it on behalf
// of `owner`: it belongs to `owner` or to root, and nobody else may write
// it, so nobody else can have removed an entry from it.
[[nodiscard]] bool folderVouchesFor(const struct stat &folder, uid_t owner);

// Backups.
//
// Whether a file, as its fstat shows it, may stand in for a file owned by
// `owner` and `group` (a backup for the recording it would replace): nobody
// may write it who may not write that file. Its owner must be `owner`, root
// or the run's user; others may not write it; its group may write it only
// when that group is `group` (so a backup made under umask 002 beside a
// recording of the same group stays good).
enum class Vouch {
    Yes,
    StrangeOwner,    // owned by someone else
    OthersMayWrite,  // writable by everyone
    StrangeGroup,    // writable by a group that is not the file's own
};
[[nodiscard]] Vouch vouchesFor(const struct stat &file, uid_t owner, gid_t group);

// Why a file does not vouch, in a few words naming the file as `what`:
// "its backup /x/a_bak.avi is owned by uid 61012", "… may be written by
// everyone", "… may be written by the group video (gid 44)". Empty for Yes.
[[nodiscard]] std::string vouchWhy(Vouch vouch, const struct stat &file, std::string_view what);

// Links.
//
// What a symbolic link met inside a folder leads to, and whether it may be
// followed: only when every link on the way (the entry itself, and each
// link in the path it leads through, folders' links included) is owned by
// the run's user, by the owner of the folder that holds that link, or by
// the owner of the file (or folder) it finally leads to. So a link that a
// stranger planted in a folder everyone may write leads nowhere, as the
// kernel's protected_symlinks has it for sticky folders.
struct LinkJudgment {
    bool link = false;       // the entry is a symbolic link
    bool follow = true;      // it may be followed (always, for an entry that is no link)
    std::string refused;     // the link on the way that may not be followed (the entry's own path, or another)
    uid_t refusedOwner = 0;  // its owner
    uid_t targetOwner = 0;   // the owner of what the chain leads to
    int error = 0;           // the chain could not be walked (a dangling link, a loop): then nothing is followed
};
// `dirFd` is the folder that holds the entry `name` (or AT_FDCWD, with a
// path as `name`), `path` the entry's path as it is to be named. Nothing is
// opened but folders, to walk the chain.
[[nodiscard]] LinkJudgment judgeLink(int dirFd, const std::string &path, std::string_view name);

// The words a line says of a link left alone: "a link owned by uid 61012,
// who owns neither its folder nor the file it leads to (owned by uid
// 61011)", or for a link further on "it leads through /x/l, a link owned
// by …".
[[nodiscard]] std::string linkRefusedWhy(const LinkJudgment &j, const std::string &path);

// The links one run meets in folders, each judged by judgeLink; each one
// left alone is told once through `say`: "link not followed: PATH (why)".
// A chain that leads nowhere is left alone without a word, as a dangling
// link always was. Safe to ask from several threads.
class LinkWarden {
public:
    explicit LinkWarden(std::function<void(std::string &&line)> say);
    // Whether the entry `name` of the folder `dirFd`, named `path`, may be
    // followed (true for an entry that is no link).
    [[nodiscard]] bool follow(int dirFd, const std::string &path, std::string_view name);

private:
    std::function<void(std::string &&line)> m_say;
    std::mutex m_mutex;
    std::set<std::string> m_said;
};

// File systems whose files' owners do not say who wrote them: every file of
// such a mount has the mount's owner (cifs, exfat, vfat, ntfs), or the
// server may give files one squashed owner (nfs with root_squash or
// all_squash). There the rules above amount to the write bits.
[[nodiscard]] bool ownersMeanLittle(std::string_view fileSystem);

} // namespace velmora
