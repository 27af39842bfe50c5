// SPDX-License-Identifier: GPL-3.0-or-later
#include "work/leftovers.h"

#include "system/text.h"

#include "system/fileio.h"
#include "system/filemarks.h"
#include "system/writeactivity.h"
#include "work/names.h"
#include "work/workrecord.h"

#include "intake/filenames.h"
#include "intake/folderscan.h"
#include "system/pathparts.h"
#include "system/paths.h"
#include "system/renames.h"
#include "system/stamps.h"
#include "system/trust.h"
#include "system/uniquefd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <optional>
#include <mutex>
#include <set>

namespace velmora {

namespace {

// One name looked at: what stands there (without following a link), and
// the file held open under our exclusive lock when it is a plain file.
struct Held {
    bool exists = false;
    bool regular = false;
    bool busy = false; // locked by someone else, or not to be opened for a look
    struct stat st {};
    UniqueFd fd;
};

// `already`: a name held before, whose lock covers this one too when both
// name one file (a lock of ours would refuse a second one of ours).
Held hold(const std::string &path, const Held *already = nullptr)
{
    Held h;
    if (::lstat(path.c_str(), &h.st) != 0) {
        h.busy = errno != ENOENT;
        return h;
    }
    h.exists = true;
    h.regular = S_ISREG(h.st.st_mode);
    if (!h.regular || (already && already->fd && sameFile(already->st, h.st)))
        return h;
    h.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    if (!h.fd || !lockWithoutWaiting(h.fd.get(), LOCK_EX) || ::fstat(h.fd.get(), &opened) != 0
        || !sameFile(opened, h.st)) {
        h.busy = true;
        h.fd.reset();
        return h;
    }
    h.st = opened; // owners and bits as the file opened has them
    // A writer gives its lock up only after its file has its final name: a
    // lock taken from a writer that just finished holds a file that is no
    // longer at this name, and nothing was left here after all.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        const bool gone = errno == ENOENT;
        h.fd.reset();
        h.exists = !gone;
        h.busy = !gone;
    } else if (!sameFile(named, h.st)) {
        h.fd.reset();
        h.busy = true; // another file at the name by now: left for another look
    }
    return h;
}

Leftover note(LeftoverKind kind, std::string path, std::string from = {})
{
    Leftover l;
    l.kind = kind;
    l.path = std::move(path);
    l.from = std::move(from);
    return l;
}

// Carries out a step unless this is a dry run; records how it went.
template <typename Step>
void carryOut(Leftover &l, bool dryRun, Step step)
{
    if (dryRun)
        return;
    errno = 0;
    l.done = step();
    if (!l.done)
        l.error = errno != 0 ? errno : EIO;
}

bool removeHeld(const std::string &path, const Held &held)
{
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !sameFile(now, held.st)) {
        errno = ESTALE;
        return false;
    }
    return ::unlink(path.c_str()) == 0;
}

// A record left alone is said once in a process: the watch looks at a
// folder again and again.
bool firstTimeSaid(const std::string &record)
{
    static std::mutex mutex;
    static std::set<std::string> said;
    const std::lock_guard lock(mutex);
    return said.insert(record).second;
}

void noteLeftAlone(std::vector<Leftover> *found, const std::string &record)
{
    if (found && !record.empty() && firstTimeSaid(record))
        found->push_back(note(LeftoverKind::RecordLeftAlone, record));
}

// A file (held, not busy) that a run of ours made and marked, whose run is
// over, and that no one holds open for writing. A record of it that did
// not count is added to `found`.
bool leftByRunThatIsOver(const std::string &path, const Held &held, std::vector<Leftover> *found)
{
    uid_t owner = 0;
    std::string leftAlone;
    const std::optional<RunRecord> record = recordOf(path, held.st, &owner, &leftAlone);
    noteLeftAlone(found, leftAlone);
    return record && runState(*record, held.st, owner) == RunState::Over && openWriters(path) != Writers::Some;
}

// The journal entry that carried a removed file's record, where its file
// system keeps no marks.
void removeMadeEntry(const std::string &path)
{
    const std::string entry = journalName(path);
    const std::optional<JournalEntry> e = readJournal(entry);
    if (e && e->step == "made")
        (void)::unlink(entry.c_str());
}

} // namespace

std::vector<Leftover> recoverRecordingLeftovers(std::string_view recordingPath, bool dryRun)
{
    std::vector<Leftover> found;
    const std::string path = fileBehindName(recordingPath);
    const std::string output = outputName(path);
    const std::string setAside = setAsideName(path);
    const std::string journal = journalName(path);

    Held recording = hold(path);
    Held aside = hold(setAside, &recording);
    Held out = hold(output);
    Held entry = hold(journal);
    // A run at work on this recording holds one of these names locked.
    if (recording.busy || aside.busy || out.busy || entry.busy)
        return found;
    bool changed = false;

    // A swap is put right only by its journal entry, and only once its run
    // is over: files that merely look like a stopped swap (a ".bak" of the
    // user's, a recording deleted after its conversion) are left alone.
    std::optional<JournalEntry> swap;
    if (entry.exists && entry.regular)
        swap = readJournal(journal);
    if (swap) {
        // Only an entry nobody could have written but root, this run's user
        // or the owner of every file it names decides anything about them.
        std::vector<uid_t> owners;
        for (const Held *h : {&recording, &aside, &out})
            if (h->exists
                && (fileIdText(h->st) == swap->field("recording") || fileIdText(h->st) == swap->field("output")))
                owners.push_back(h->st.st_uid);
        if (!writtenOnlyByTrusted(swap->status, owners)) {
            noteLeftAlone(&found, journal);
            return found;
        }
    }
    if (swap && runState(swap->run, swap->status, swap->status.st_uid) != RunState::Over)
        return found; // not known to be over: its files are its own
    // Nor while anyone holds one of its files open for writing.
    const auto written = [](const Held &h, const std::string &name) {
        return h.exists && h.regular && openWriters(name) == Writers::Some;
    };
    if (swap && (written(recording, path) || written(aside, setAside) || written(out, output)))
        return found;
    if (swap && swap->step == "swap") {
        const std::string rec = swap->field("recording");
        const std::string conv = swap->field("output");
        const auto is = [](const Held &h, const std::string &id) {
            return h.exists && h.regular && fileIdText(h.st) == id;
        };
        if (!recording.exists && is(aside, rec) && is(out, conv)) {
            // Stopped between its two renames: the recording is put back
            // under its name (a backup is never converted in its place).
            Leftover l = note(LeftoverKind::RecordingPutBack, path, setAside);
            carryOut(l, dryRun, [&] { return renameNoReplace(setAside, path); });
            changed |= l.done;
            recording.exists = l.done || dryRun;
            found.push_back(std::move(l));
        } else if (is(recording, rec) && is(aside, rec)) {
            // Stopped before its rename: the second name goes.
            Leftover l = note(LeftoverKind::SwapLink, setAside);
            carryOut(l, dryRun, [&] { return removeHeld(setAside, aside); });
            changed |= l.done;
            found.push_back(std::move(l));
        } else if (is(recording, conv) && is(out, rec) && !aside.exists) {
            // An exchange stopped halfway: the recording moves on to its
            // set-aside name, as the swap meant.
            Leftover l = note(LeftoverKind::SwapCompleted, setAside, output);
            carryOut(l, dryRun, [&] {
                if (!renameNoReplace(output, setAside))
                    return false;
                // The converted file takes the recording's times, as the
                // swap would have given them at its end.
                const timespec times[2] = {accessedTime(out.st), modifiedTime(out.st)};
                (void)::futimens(recording.fd.get(), times);
                (void)removeFileMark(recording.fd.get(), std::string(kRunMarkName));
                return true;
            });
            changed |= l.done;
            out.exists = !(l.done || dryRun);
            found.push_back(std::move(l));
        }
        // Whatever else stands there is the user's now; the entry is done
        // with either way.
        if (!dryRun && removeHeld(journal, entry))
            changed = true;
    }
    // A conversion output is removed only when a run that is over marked
    // it as its own, nobody holds it open for writing, and its recording
    // stands beside it (without it, the output may be all that is left).
    if (recording.exists && out.exists && out.regular && leftByRunThatIsOver(output, out, &found)) {
        Leftover l = note(LeftoverKind::HalfConversion, output);
        carryOut(l, dryRun, [&] { return removeHeld(output, out); });
        if (l.done)
            removeMadeEntry(output);
        changed |= l.done;
        found.push_back(std::move(l));
    }
    // A restore of it that was killed.
    if (std::optional<Leftover> l = recoverWorkFile(workFileName(path, WorkKind::RestoreCopy), dryRun))
        found.push_back(std::move(*l));
    if (changed)
        (void)syncFolderOf(path);
    return found;
}

std::vector<Leftover> recoverFolderLeftovers(std::string_view folderPath, bool dryRun)
{
    std::vector<Leftover> found;
    const std::string folder(folderPath);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return found;
    DIR *dir = ::fdopendir(fd.get());
    if (!dir)
        return found;
    (void)fd.release();
    std::vector<std::string> parts;
    std::vector<std::string> journals;
    std::set<std::string> recordings;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (workFileKind(name)) {
            parts.emplace_back(name);
            continue;
        }
        if (isJournalName(name)) {
            journals.emplace_back(name);
            continue;
        }
        if (std::string original = recordingOfOutput(name); !original.empty())
            recordings.insert(std::move(original));
    }
    ::closedir(dir);

    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    bool changed = false;
    for (const std::string &name : parts) {
        std::optional<Leftover> l = recoverWorkFile(prefix + name, dryRun);
        if (!l)
            continue;
        changed |= l->done;
        found.push_back(std::move(*l));
    }
    for (const std::string &name : journals) {
        const std::string path = prefix + name;
        const std::optional<JournalEntry> e = readJournal(path);
        if (!e)
            continue;
        if (e->target.empty())
            continue;
        const std::string target(nameOf(e->target));
        if (e->step == "swap") {
            recordings.insert(target);
            continue;
        }
        // The entry of a made file that is gone (or is another file by
        // now), left by a run that is over: nothing to say, only to tidy.
        struct stat st {};
        const bool targetThere = ::lstat((prefix + target).c_str(), &st) == 0 && fileIdText(st) == e->field("file");
        Held held = hold(path);
        if (!targetThere && !held.busy && held.exists && writtenOnlyByTrusted(e->status, {})
            && runState(e->run, e->status, e->status.st_uid) == RunState::Over && !dryRun
            && removeHeld(path, held))
            changed = true;
    }
    if (changed)
        (void)syncFolderOf(prefix + ".");
    for (const std::string &name : recordings) {
        std::vector<Leftover> more = recoverRecordingLeftovers(prefix + name, dryRun);
        for (Leftover &l : more)
            found.push_back(std::move(l));
    }
    return found;
}

std::optional<Leftover> recoverWorkFile(const std::string &path, bool dryRun)
{
    const std::optional<WorkKind> kind = workFileKind(path);
    if (!kind)
        return std::nullopt;
    Held part = hold(path);
    // A file in the making that no run of ours recorded (one being made
    // this very moment, before its mark) is left alone.
    std::vector<Leftover> notes;
    if (!part.exists || !part.regular || part.busy || !leftByRunThatIsOver(path, part, &notes))
        return notes.empty() ? std::nullopt : std::optional<Leftover>(std::move(notes.front()));
    Leftover l = note(*kind == WorkKind::BackupCopy     ? LeftoverKind::HalfBackup
                      : *kind == WorkKind::PlayableCopy ? LeftoverKind::HalfPlayableCopy
                                                        : LeftoverKind::HalfRestore,
                      path);
    carryOut(l, dryRun, [&] { return removeHeld(path, part); });
    if (l.done) {
        removeMadeEntry(path);
        (void)syncFolderOf(path);
    }
    return l;
}

std::string recordingOfOutput(std::string_view path)
{
    // The name rule a folder scan uses for Velmora's own files, narrowed to
    // conversion outputs (a backup's name gives its recording too).
    std::string original = recordingBeside(path);
    return !original.empty() && outputName(original) == path ? original : std::string();
}

bool removedAsLeftover(std::string_view path, bool dryRun, std::vector<std::string> &lines)
{
    // The name first: for the files of a run that are no conversion
    // output, this costs no system call.
    if (recordingOfOutput(path).empty())
        return false;
    const std::string file = fileBehindName(path);
    const std::string recording = recordingOfOutput(file);
    if (recording.empty())
        return false;
    bool taken = false;
    for (const Leftover &l : recoverRecordingLeftovers(recording, dryRun)) {
        lines.push_back(leftoverLine(l));
        const bool ours = (l.kind == LeftoverKind::HalfConversion && l.path == file) ||
                          (l.kind == LeftoverKind::SwapCompleted && l.from == file);
        taken |= ours && (l.done || dryRun);
    }
    return taken;
}

std::vector<std::pair<std::size_t, std::vector<std::string>>> leftoversAmong(const std::vector<std::string> &paths,
                                                                              bool dryRun)
{
    std::vector<std::pair<std::size_t, std::vector<std::string>>> found;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::vector<std::string> lines;
        if (removedAsLeftover(paths[i], dryRun, lines))
            found.emplace_back(i, std::move(lines));
    }
    return found;
}

std::string leftoverLine(const Leftover &l)
{
    const bool failed = !l.done && l.error != 0;
    std::string line;
    switch (l.kind) {
    case LeftoverKind::HalfConversion:
    case LeftoverKind::HalfBackup:
    case LeftoverKind::HalfPlayableCopy:
    case LeftoverKind::HalfRestore:
    case LeftoverKind::SwapLink: {
        line = failed ? "Could not remove " : l.done ? "Removed " : "Would remove ";
        switch (l.kind) {
        case LeftoverKind::HalfConversion: line += "the unfinished conversion left by an interrupted run: "; break;
        case LeftoverKind::HalfBackup: line += "the unfinished backup copy left by an interrupted run: "; break;
        case LeftoverKind::HalfPlayableCopy: line += "the unfinished MP4 copy left by an interrupted run: "; break;
        case LeftoverKind::HalfRestore: line += "the unfinished restore left by an interrupted run: "; break;
        default: line += "the second name of a recording left by an interrupted conversion: "; break;
        }
        line += printablePath(l.path);
        break;
    }
    case LeftoverKind::RecordingPutBack:
        line = failed ? "Could not put back " : l.done ? "Put back " : "Would put back ";
        line += "a recording under its own name after an interrupted conversion: " + printablePath(l.from) + " -> " +
                printablePath(l.path);
        break;
    case LeftoverKind::RecordLeftAlone:
        line = "Left alone a record of work in progress that another user could have written: " + printablePath(l.path);
        break;
    case LeftoverKind::SwapCompleted:
        line = failed ? "Could not set aside " : l.done ? "Set aside " : "Would set aside ";
        line += "the original recording as an interrupted conversion meant to: " + printablePath(l.from) + " -> " +
                printablePath(l.path);
        break;
    }
    if (failed) {
        line += " (";
        line += std::strerror(l.error);
        line += ")";
    }
    return line;
}

} // namespace velmora
