// SPDX-License-Identifier: GPL-3.0-or-later
#include "recovery/restore.h"

#include "avi/riff.h"
#include "backup/backup.h"
#include "intake/filenames.h"
#include "intake/folderscan.h"
#include "run/faultseam.h"
#include "system/fileclone.h"
#include "system/fileio.h"
#include "system/filemarks.h"
#include "system/pathparts.h"
#include "system/paths.h"
#include "system/flush.h"
#include "system/names.h"
#include "system/renames.h"
#include "system/stamps.h"
#include "system/text.h"
#include "system/trust.h"
#include "system/uniquefd.h"
#include "system/writeactivity.h"
#include "work/leftovers.h"
#include "work/workfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora {

namespace {

// Opens a file for a look under our exclusive lock; -1 when it is locked by
// someone else or cannot be opened. `throughLinks` false: a link at the
// name is not followed (a backup found beside a recording, whose owner is
// judged on the file opened).
UniqueFd openLocked(const std::string &path, int &error, bool throughLinks = true)
{
    UniqueFd fd(throughLinks ? openForLooking(path)
                             : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        error = errno;
        return fd;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        fd.reset();
    }
    return fd;
}

bool readsAsAvi(int fd)
{
    // Reads through the locked descriptor rather than the name, so what is checked is the very
    // file the lock is on.
    return readStreamCodes(fd).outcome == RiffOutcome::Ok;
}

// A failed step must not be reported with error 0, so a missing errno becomes EIO.
int failure() { return errno != 0 ? errno : EIO; }

// ".clip.avi.restore" beside "clip.avi" (work/names.h): hidden, no AVI
// name, and one name per recording, so that what a killed restore left is
// found by one look. Two restores of one recording never meet there: each
// holds the backup under an exclusive lock first.
std::string partNameBeside(const std::string &path) { return workFileName(path, WorkKind::RestoreCopy); }

// The backup's bytes into the part: a clone where the file system offers
// one, else a copy; then the owner, group and permission bits of `like`
// (the file it replaces, or the backup), the owner and group as far as we
// may, the backup's times, and a flush. 0, or the errno.
int fillPart(const WorkFile &part, int backup, const struct stat &bst, const struct stat &like,
             std::optional<RestoreResult::Owners> &notKept)
{
    if (cloneFileData(backup, part.fd()) != 0) {
        if (::lseek(backup, 0, SEEK_SET) != 0 || ::ftruncate(part.fd(), 0) != 0 || ::lseek(part.fd(), 0, SEEK_SET) != 0)
            return failure();
        if (const int error = copyFileBytes(backup, part.fd()); error != 0)
            return error;
    }
    if (::fchown(part.fd(), like.st_uid, like.st_gid) != 0) {
        // Not ours to give away: the group at least, where it is one of ours.
        (void)::fchown(part.fd(), static_cast<uid_t>(-1), like.st_gid);
        struct stat now {};
        if (::fstat(part.fd(), &now) != 0)
            return failure();
        if (now.st_uid != like.st_uid || now.st_gid != like.st_gid)
            notKept = RestoreResult::Owners{now.st_uid, now.st_gid, like.st_uid, like.st_gid};
    }
    if (::fchmod(part.fd(), like.st_mode & 0777) != 0)
        return failure();
    const timespec times[2] = {accessedTime(bst), modifiedTime(bst)};
    (void)::futimens(part.fd(), times);
    if (!flushToDrive(part.fd()))
        return failure();
    return 0;
}

// Removes what a killed restore of `path` left: its copy in the making,
// once no run holds it and its run is over. It only ever holds (part of) a
// copy of the backup.
void removeStalePart(const std::string &path) { (void)recoverWorkFile(partNameBeside(path)); }

// Whether the file at `name` is a whole copy of the backup (a killed
// restore's copy already at its before-restore name) that may take the
// recording's place: nobody may write it who may not write the recording
// (`owner`, `group`), since it is put there as it stands.
bool holdsBackup(const std::string &name, int backup, const struct stat &bst, uid_t owner, gid_t group)
{
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != bst.st_size || sameFile(st, bst) ||
        vouchesFor(st, owner, group) != Vouch::Yes)
        return false;
    const UniqueFd fd(openForLooking(name));
    return fd && sameContents(fd.get(), backup);
}

} // namespace

std::string beforeRestoreName(std::string_view path, int attempt)
{
    std::string name(path);
    name += ".before-restore";
    if (attempt > 1)
        name += "-" + std::to_string(attempt);
    return name;
}

std::string recordingOfBackup(std::string_view backup)
{
    const std::string path(backup);
    const std::string folder(folderWithSlash(path));
    const std::string name(nameOf(path));
    constexpr std::string_view kSetAside = ".bak";
    if (name.size() > kSetAside.size() && name.ends_with(kSetAside)) {
        const std::string recording = name.substr(0, name.size() - kSetAside.size());
        if (isAviName(recording) && !isHiddenName(recording))
            return folder + recording;
    }
    if (std::string recording = recordingBeside(name); !recording.empty())
        return folder + recording;
    return {};
}

namespace {

// `named`: the one backup the user named, taken whoever owns it; empty: the
// recording's backups as they are found beside it, each judged.
RestoreResult restoreWith(std::string_view given, const std::string &named, bool dryRun)
{
    faultSeam("restore", std::string(named.empty() ? given : named));
    RestoreResult r;
    r.dryRun = dryRun;
    r.path = fileBehindName(given);
    const std::string &path = r.path;

    struct stat current {};
    const bool present = ::lstat(path.c_str(), &current) == 0;
    if (present && !S_ISREG(current.st_mode)) {
        r.outcome = RestoreOutcome::NotAFile;
        return r;
    }
    // Whose file a backup must be to stand for the recording: the
    // recording's owner and group, or where none stands, the folder's.
    struct stat vouchedFor = current;
    if (!present) {
        const UniqueFd folder(openFolderToHold(folderOf(path)));
        if (!folder || ::fstat(folder.get(), &vouchedFor) != 0) {
            r.error = failure();
            r.outcome = RestoreOutcome::RestoreFailed;
            return r;
        }
    }

    // The conversion's set-aside recording first: restoring it undoes the
    // conversion.
    bool sawBackup = false;
    UniqueFd backupFd;
    std::string untrustedBackup;
    const std::vector<std::string> candidates =
        named.empty() ? std::vector<std::string>{setAsideName(path), backupName(path)} : std::vector<std::string>{named};
    for (const std::string &candidate : candidates) {
        struct stat st {};
        if (named.empty() ? ::lstat(candidate.c_str(), &st) != 0 : ::stat(candidate.c_str(), &st) != 0)
            continue;
        if (!S_ISREG(st.st_mode))
            continue;
        sawBackup = true;
        int error = 0;
        UniqueFd fd = openLocked(candidate, error, !named.empty());
        if (!fd && error == EWOULDBLOCK) {
            r.backup = candidate;
            r.outcome = RestoreOutcome::InUse;
            return r;
        }
        struct stat opened {};
        if (fd && named.empty() && ::fstat(fd.get(), &opened) == 0) {
            if (const Vouch v = vouchesFor(opened, vouchedFor.st_uid, vouchedFor.st_gid); v != Vouch::Yes) {
                if (untrustedBackup.empty()) {
                    untrustedBackup = candidate;
                    r.untrusted = vouchWhy(v, opened, "its backup " + printablePath(candidate));
                    if (v == Vouch::StrangeOwner)
                        r.untrusted += present ? ", not by the recording's owner" : ", not by the folder's owner";
                }
                continue;
            }
        }
        if (!fd || !readsAsAvi(fd.get())) {
            r.error = error;
            continue;
        }
        r.backup = candidate;
        r.error = 0;
        backupFd = std::move(fd);
        break;
    }
    if (!backupFd) {
        if (!untrustedBackup.empty()) {
            r.backup = untrustedBackup;
            r.error = 0;
            r.outcome = RestoreOutcome::BackupNotTrusted;
            return r;
        }
        r.untrusted.clear();
        r.outcome = sawBackup ? RestoreOutcome::BackupUnreadable : RestoreOutcome::NoBackup;
        return r;
    }
    r.untrusted.clear();
    struct stat bst {};
    if (::fstat(backupFd.get(), &bst) != 0) {
        r.error = failure();
        r.outcome = RestoreOutcome::BackupUnreadable;
        return r;
    }
    if (openWriters(r.backup) == Writers::Some) {
        r.outcome = RestoreOutcome::InUse;
        return r;
    }

    // What stands at the path: kept under a before-restore name, unless it
    // is the backup's own data under a second name (nothing of its own to
    // keep, but it must become a file of its own).
    UniqueFd currentFd;
    bool backupsOwnData = false;
    std::string keptAlready; // a killed restore gave the file at the path its second name
    std::string copyWaiting; // a killed restore left its copy at the before-restore name
    backupsOwnData = present && sameFile(current, bst);
    if (present && !backupsOwnData) {
        // (The backup's own data is under our lock already.)
        int error = 0;
        currentFd = openLocked(path, error);
        if (!currentFd && error == EWOULDBLOCK) {
            r.outcome = RestoreOutcome::InUse;
            return r;
        }
        if (!currentFd) {
            r.error = error;
            r.outcome = RestoreOutcome::SetAsideFailed;
            return r;
        }
        if (openWriters(path) == Writers::Some) {
            r.outcome = RestoreOutcome::InUse;
            return r;
        }
        // The file whose owner the backup was judged by, still.
        struct stat opened {};
        if (::fstat(currentFd.get(), &opened) != 0 || !sameFile(opened, current)) {
            r.outcome = RestoreOutcome::InUse;
            return r;
        }
        if (sameContents(currentFd.get(), backupFd.get())) {
            if (!dryRun)
                removeStalePart(path);
            r.outcome = RestoreOutcome::AlreadyRestored;
            return r;
        }
        // A name the file system cannot hold is refused before anything is
        // made.
        if (const std::string first = beforeRestoreName(path, 1); !nameFits(first) || !nameFitsFolder(first)) {
            r.error = ENAMETOOLONG;
            r.outcome = RestoreOutcome::SetAsideFailed;
            return r;
        }
        {
            std::string firstFree;
            for (int attempt = 1; attempt < 1000 && firstFree.empty(); ++attempt) {
                std::string name = beforeRestoreName(path, attempt);
                struct stat st {};
                if (::lstat(name.c_str(), &st) != 0) {
                    if (errno == ENOENT)
                        firstFree = std::move(name);
                    continue;
                }
                if (keptAlready.empty() && sameFile(st, current))
                    keptAlready = name;
                else if (copyWaiting.empty() &&
                         holdsBackup(name, backupFd.get(), bst, current.st_uid, current.st_gid))
                    copyWaiting = name;
            }
            r.setAside = !keptAlready.empty() ? keptAlready : !copyWaiting.empty() ? copyWaiting : firstFree;
            if (r.setAside.empty()) {
                r.error = EEXIST;
                r.outcome = RestoreOutcome::SetAsideFailed;
                return r;
            }
        }
    }
    if (dryRun) {
        r.outcome = RestoreOutcome::WouldRestore;
        return r;
    }
    removeStalePart(path);

    errno = 0;
    if (keptAlready.empty() && !copyWaiting.empty()) {
        // The copy waits at the before-restore name: one exchange finishes.
        if (exchangeNames(copyWaiting, path)) {
            // It was still work in progress while it waited: its mark goes.
            if (const UniqueFd restored(openForLooking(path)); restored)
                (void)removeFileMark(restored.get(), std::string(kRunMarkName));
            (void)syncFolderOf(path);
            r.outcome = RestoreOutcome::Restored;
            return r;
        }
        const int error = failure();
        // Where names cannot be exchanged, the copy is only a copy of the
        // backup: it goes, and the restore starts over in the older order.
        const std::string back = partNameBeside(path);
        if (!notOfferedHere(error) || !renameNoReplace(copyWaiting, back)) {
            r.error = error;
            r.setAside.clear();
            r.outcome = RestoreOutcome::RestoreFailed;
            return r;
        }
        (void)::unlink(back.c_str());
    }

    WorkFile part;
    // What the restored recording is made like: the file it replaces.
    const struct stat &like = present ? current : bst;
    if (int error = part.create(path, WorkKind::RestoreCopy, like.st_mode & 0777);
        error != 0 || (error = fillPart(part, backupFd.get(), bst, like, r.ownersNotKept)) != 0) {
        r.ownersNotKept.reset();
        r.error = error;
        r.setAside.clear();
        r.outcome = RestoreOutcome::RestoreFailed;
        return r;
    }

    const auto putInPlace = [&](bool replacing) {
        const int error = part.handOver(path, replacing);
        errno = error;
        return error == 0;
    };

    if (!present || backupsOwnData || !keptAlready.empty()) {
        if (!putInPlace(present)) {
            r.error = failure();
            if (keptAlready.empty())
                r.setAside.clear();
            r.outcome = RestoreOutcome::RestoreFailed;
            return r;
        }
    } else if (::link(path.c_str(), r.setAside.c_str()) == 0) {
        // The file at the path has its second name; one rename puts the copy
        // over the first.
        if (!putInPlace(true)) {
            r.error = failure();
            struct stat aside {};
            if (::lstat(r.setAside.c_str(), &aside) == 0 && sameFile(aside, current))
                (void)::unlink(r.setAside.c_str());
            r.setAside.clear();
            r.outcome = RestoreOutcome::RestoreFailed;
            return r;
        }
    } else if (const int linkError = failure(); !notOfferedHere(linkError)) {
        r.error = linkError;
        r.setAside.clear();
        r.outcome = RestoreOutcome::SetAsideFailed;
        return r;
    } else if (renameNoReplace(part.path(), r.setAside)) {
        // No hard links here: the copy takes the before-restore name, then
        // the two names are exchanged in one step. Killed in between, the
        // copy waits there for the next run, still marked as work in
        // progress.
        part.movedTo(r.setAside);
        if (exchangeNames(r.setAside, path)) {
            part.handedOver();
        } else {
            const int exchangeError = failure();
            // Back to a hidden name: the before-restore name never holds a
            // copy of ours for long.
            const std::string back = partNameBeside(path);
            if (!renameNoReplace(r.setAside, back)) {
                part.handedOver(); // left where it is, for the next run
                r.error = exchangeError;
                r.outcome = RestoreOutcome::RestoreFailed;
                return r;
            }
            part.movedTo(back);
            if (!notOfferedHere(exchangeError)) {
                (void)::unlink(back.c_str());
                r.error = exchangeError;
                r.setAside.clear();
                r.outcome = RestoreOutcome::RestoreFailed;
                return r;
            }
            // Neither: one rename after the other.
            if (!renameNoReplace(path, r.setAside)) {
                r.error = failure();
                (void)::unlink(back.c_str());
                r.setAside.clear();
                r.outcome = RestoreOutcome::SetAsideFailed;
                return r;
            }
            if (part.handOver(path) != 0) {
                r.error = failure();
                (void)::unlink(back.c_str());
                (void)renameNoReplace(r.setAside, path);
                r.setAside.clear();
                r.outcome = RestoreOutcome::RestoreFailed;
                return r;
            }
        }
    } else {
        r.error = failure();
        r.setAside.clear();
        r.outcome = RestoreOutcome::SetAsideFailed;
        return r;
    }
    if (!syncFolderOf(path)) {
        r.error = failure();
    }
    r.outcome = RestoreOutcome::Restored;
    return r;
}

} // namespace

RestoreResult restoreRecording(std::string_view given, bool dryRun) { return restoreWith(given, {}, dryRun); }

RestoreResult restoreRecordingFrom(std::string_view backup, bool dryRun)
{
    const std::string recording = recordingOfBackup(backup);
    if (recording.empty()) {
        RestoreResult r;
        r.dryRun = dryRun;
        r.path = std::string(backup);
        return r;
    }
    return restoreWith(recording, absolutePath(backup), dryRun);
}

std::string_view restoreOutcomeReason(RestoreOutcome outcome)
{
    switch (outcome) {
    case RestoreOutcome::Restored:
    case RestoreOutcome::WouldRestore:
    case RestoreOutcome::AlreadyRestored: return {};
    case RestoreOutcome::NoBackup: return "no backup of it was found";
    case RestoreOutcome::BackupUnreadable: return "its backup could not be read as an AVI file";
    case RestoreOutcome::BackupNotTrusted: return "its backup may have been written by someone who may not write it";
    case RestoreOutcome::InUse: return "in use by another program";
    case RestoreOutcome::NotAFile: return "not a file";
    case RestoreOutcome::SetAsideFailed: return "the current file could not be set aside";
    case RestoreOutcome::RestoreFailed: return "the backup could not be copied into its place";
    }
    return {};
}

bool restoreSucceeded(RestoreOutcome outcome)
{
    return outcome == RestoreOutcome::Restored || outcome == RestoreOutcome::WouldRestore ||
           outcome == RestoreOutcome::AlreadyRestored;
}

std::string describeRestore(const RestoreResult &r)
{
    const std::string path = printablePath(r.path);
    const std::string backup = printablePath(r.backup);
    switch (r.outcome) {
    case RestoreOutcome::Restored:
    case RestoreOutcome::WouldRestore: {
        const bool done = r.outcome == RestoreOutcome::Restored;
        std::string line = std::string(done ? "restored: " : "would restore: ") + path + " <- " + backup;
        std::vector<std::string> notes;
        if (!r.setAside.empty())
            notes.push_back(std::string(done ? "the file there set aside as " : "the file there would be set aside as ") +
                            printablePath(r.setAside));
        if (const auto &o = r.ownersNotKept) {
            std::string note = "it belongs to " + userText(o->uid);
            if (o->gid != o->wasGid)
                note += " and the group " + groupText(o->gid);
            note += " now, not to " + (o->uid != o->wasUid ? userText(o->wasUid) : std::string()) +
                    (o->uid != o->wasUid && o->gid != o->wasGid ? " and " : "") +
                    (o->gid != o->wasGid ? "the group " + groupText(o->wasGid) : std::string()) +
                    " as the file it replaced: this run may not give a file away";
            notes.push_back(std::move(note));
        }
        for (std::size_t i = 0; i < notes.size(); ++i)
            line += (i == 0 ? " (" : "; ") + notes[i] + (i + 1 == notes.size() ? ")" : "");
        return line + "\n";
    }
    case RestoreOutcome::AlreadyRestored:
        return "already restored: " + path + " (it holds the same bytes as " + backup + ")\n";
    case RestoreOutcome::BackupNotTrusted:
        return "not restored: " + path + " (" + r.untrusted +
               "; to restore from it all the same, give that file to --restore)\n";
    default: break;
    }
    std::string why(restoreOutcomeReason(r.outcome));
    // Every "could not" with the system's reason, as cp gives it.
    if (r.error != 0 && why.find("could not") != std::string::npos)
        why += ": " + std::string(std::strerror(r.error));
    return "not restored: " + path + " (" + why + ")\n";
}

void RestoreTally::add(const RestoreResult &r)
{
    ++m_files;
    if (r.outcome == RestoreOutcome::AlreadyRestored)
        ++m_already;
    else if (restoreSucceeded(r.outcome))
        ++m_restored;
    else
        ++m_failed;
}

std::vector<std::string> RestoreTally::closingLines(bool dryRun) const
{
    std::vector<std::string> out;
    out.push_back(std::string(dryRun ? "Would restore " : "Restored ") + std::to_string(m_restored) + " out of " +
                  std::to_string(m_files) + " file(s).");
    if (m_already > 0)
        out.push_back(std::to_string(m_already) + " file(s) were restored already.");
    return out;
}

} // namespace velmora
