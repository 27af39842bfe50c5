// SPDX-License-Identifier: GPL-3.0-or-later
#include "recovery/restore.h"

#include "avi/riff.h"
#include "backup/backup.h"
#include "convert/conversion.h"
#include "system/paths.h"
#include "system/renames.h"
#include "system/uniquefd.h"
#include "system/writeactivity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

// Inode numbers are unique only within one file system, so the device is compared too. Two hard
// links to one file compare equal.
bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens a file for a look under our exclusive lock; -1 when it is locked by
// someone else or cannot be opened.
UniqueFd openLocked(const std::string &path, int &error)
{
    UniqueFd fd(openForLooking(path));
    if (!fd) {
        error = errno;
        return fd;
    }
    // Without LOCK_NB the call would wait for the other holder; with it, a held lock fails at once
    // with EWOULDBLOCK, which the caller reports as InUse.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved before reset(), since closing the descriptor may overwrite errno.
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

} // namespace

std::string beforeRestoreName(std::string_view path, int attempt)
{
    std::string name(path);
    name += ".before-restore";
    if (attempt > 1)
        name += "-" + std::to_string(attempt);
    return name;
}

RestoreResult restoreRecording(std::string_view given, bool dryRun)
{
    RestoreResult r;
    r.path = fileBehindName(given);
    const std::string &path = r.path;

    struct stat current {};
    // lstat, not stat: a name that is still a symbolic link here is no regular file and ends as
    // NotAFile.
    const bool present = ::lstat(path.c_str(), &current) == 0;
    if (present && !S_ISREG(current.st_mode)) {
        r.outcome = RestoreOutcome::NotAFile;
        return r;
    }

    // The conversion's set-aside recording first: restoring it undoes the
    // conversion and leaves the backup copy where it is.
    bool sawBackup = false;
    // Declared outside the loop so that the lock on the chosen backup lasts through the renames,
    // until the function returns.
    UniqueFd backupFd;
    for (const std::string &candidate : {setAsideName(path), backupName(path)}) {
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        sawBackup = true;
        // rename() between two names of one file does nothing and still reports success, so this
        // case has to end here.
        if (present && sameFile(st, current)) {
            r.backup = candidate;
            r.outcome = RestoreOutcome::AlreadyInPlace;
            return r;
        }
        int error = 0;
        UniqueFd fd = openLocked(candidate, error);
        if (!fd && error == EWOULDBLOCK) {
            r.backup = candidate;
            r.outcome = RestoreOutcome::InUse;
            return r;
        }
        // A candidate that opens but is no AVI file leaves error at 0; one that cannot be opened
        // leaves its errno. Either way the next candidate gets its turn.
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
        r.outcome = sawBackup ? RestoreOutcome::BackupUnreadable : RestoreOutcome::NoBackup;
        return r;
    }
    // flock is advisory: a program that writes without taking the lock is noticed only by this
    // check.
    if (openWriters(r.backup) == Writers::Some) {
        r.outcome = RestoreOutcome::InUse;
        return r;
    }

    UniqueFd currentFd;
    if (present) {
        int error = 0;
        // Failing to open the current file for a reason other than a lock does not stop the
        // restore, as setting it aside takes links and renames, not its contents.
        currentFd = openLocked(path, error);
        if (!currentFd && error == EWOULDBLOCK) {
            r.outcome = RestoreOutcome::InUse;
            return r;
        }
        if (openWriters(path) == Writers::Some) {
            r.outcome = RestoreOutcome::InUse;
            return r;
        }
        // Tries 999 names at most. Only ENOENT counts as free; a name that lstat fails on for
        // another reason is passed over.
        for (int attempt = 1; attempt < 1000 && r.setAside.empty(); ++attempt) {
            std::string name = beforeRestoreName(path, attempt);
            struct stat st {};
            if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT)
                r.setAside = std::move(name);
        }
        if (r.setAside.empty()) {
            r.error = EEXIST;
            r.outcome = RestoreOutcome::SetAsideFailed;
            return r;
        }
    }
    if (dryRun) {
        r.outcome = RestoreOutcome::WouldRestore;
        return r;
    }

    // The search for a free name ends with errno at ENOENT; cleared so that failure() cannot
    // report that old value.
    errno = 0;
    if (!present) {
        if (!renameNoReplace(r.backup, path)) {
            r.error = failure();
            r.outcome = RestoreOutcome::RestoreFailed;
            return r;
        }
    } else if (::link(path.c_str(), r.setAside.c_str()) == 0) {
        // The file at the path has its second name; one rename puts the
        // backup over the first.
        if (::rename(r.backup.c_str(), path.c_str()) != 0) {
            // Taken before the clean-up, whose own calls may change errno. The second name is
            // removed only while it still leads to the file seen at the start.
            r.error = failure();
            struct stat aside {};
            if (::lstat(r.setAside.c_str(), &aside) == 0 && sameFile(aside, current))
                (void)::unlink(r.setAside.c_str());
            r.setAside.clear();
            r.outcome = RestoreOutcome::RestoreFailed;
            return r;
        }
    } else if (const int linkError = failure(); !notOfferedHere(linkError)) {
        // Only a file system that does not offer hard links leads on to the exchange; any other
        // refusal ends here.
        r.error = linkError;
        r.outcome = RestoreOutcome::SetAsideFailed;
        return r;
    } else if (exchangeNames(r.backup, path)) {
        // No hard links here: both names at once, then the file that stood
        // at the path goes on from the backup's name to its own.
        if (!renameNoReplace(r.backup, r.setAside)) {
            // After the exchange the backup's name holds the old file. If that cannot move on, a
            // second exchange puts both names back.
            r.error = failure();
            if (exchangeNames(r.backup, path)) {
                r.setAside.clear();
                r.outcome = RestoreOutcome::RestoreFailed;
            } else {
                // Restored, but what stood at the path kept the backup's name.
                r.setAside = r.backup;
                // The error stays set beside Restored: it tells why the old file never got its own
                // name.
                r.outcome = RestoreOutcome::Restored;
            }
            return r;
        }
    } else if (const int exchangeError = failure(); !notOfferedHere(exchangeError)) {
        r.error = exchangeError;
        r.outcome = RestoreOutcome::SetAsideFailed;
        return r;
    } else {
        // Neither: one rename after the other.
        if (!renameNoReplace(path, r.setAside)) {
            r.error = failure();
            r.outcome = RestoreOutcome::SetAsideFailed;
            return r;
        }
        if (!renameNoReplace(r.backup, path)) {
            // Saved before the attempt to put the old file back, which may overwrite errno.
            r.error = failure();
            (void)renameNoReplace(r.setAside, path);
            r.setAside.clear();
            r.outcome = RestoreOutcome::RestoreFailed;
            return r;
        }
    }
    (void)syncFolderOf(path);
    r.outcome = RestoreOutcome::Restored;
    return r;
}

std::string_view restoreOutcomeReason(RestoreOutcome outcome)
{
    switch (outcome) {
    case RestoreOutcome::Restored:
    case RestoreOutcome::WouldRestore: return {};
    case RestoreOutcome::NoBackup: return "no backup of it was found";
    case RestoreOutcome::BackupUnreadable: return "its backup could not be read as an AVI file";
    case RestoreOutcome::InUse: return "in use by another program";
    case RestoreOutcome::NotAFile: return "not a file";
    case RestoreOutcome::AlreadyInPlace: return "its backup is the file itself";
    case RestoreOutcome::SetAsideFailed: return "the current file could not be set aside";
    case RestoreOutcome::RestoreFailed: return "the backup could not be put in its place";
    }
    return {};
}

} // namespace velmora
