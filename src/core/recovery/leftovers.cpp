// SPDX-License-Identifier: GPL-3.0-or-later
#include "recovery/leftovers.h"

#include "system/fileio.h"

#include "avi/riff.h"
#include "backup/backup.h"
#include "convert/conversion.h"
#include "intake/filenames.h"
#include "intake/folderscan.h"
#include "system/paths.h"
#include "system/renames.h"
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

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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
        || opened.st_ino != h.st.st_ino || opened.st_dev != h.st.st_dev) {
        h.busy = true;
        h.fd.reset();
        return h;
    }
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

bool older(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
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

// A swap by exchange that stopped halfway leaves the converted file at the
// recording's name and the recording at the output name: both whole, with
// the same frames, and the recording older (the converted file takes the
// recording's times only once the recording has its set-aside name).
bool exchangeHalfDone(const Held &recording, const Held &output)
{
    if (!older(output.st.st_mtim, recording.st.st_mtim))
        return false;
    const AviInventory atName = inspectAvi(recording.fd.get());
    const AviInventory atOutput = inspectAvi(output.fd.get());
    return atName.complete() && atOutput.complete() && atName.videoFrames == atOutput.videoFrames;
}

// A backup copy takes its lock a moment after its hidden file is made, and
// writes nothing before; an empty one made in the last seconds is taken for
// one of those (the writer waits while we hold it). One a killed run left
// is removed by a later look.
bool justMade(const Held &held)
{
    constexpr time_t kYoung = 5;
    if (held.st.st_size != 0)
        return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return held.st.st_ctim.tv_sec + kYoung > now.tv_sec;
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

} // namespace

std::vector<Leftover> recoverRecordingLeftovers(std::string_view recordingPath, bool dryRun)
{
    std::vector<Leftover> found;
    const std::string path = fileBehindName(recordingPath);
    const std::string output = outputName(path);
    const std::string setAside = setAsideName(path);

    Held recording = hold(path);
    Held aside = hold(setAside, &recording);
    Held out = hold(output);
    // A run at work on this recording holds one of these names locked.
    if (recording.busy || aside.busy || out.busy)
        return found;
    bool changed = false;

    if (!recording.exists) {
        if (!aside.exists || !(aside.regular || S_ISLNK(aside.st.st_mode)))
            return found;
        // The recording is put back under its name; a backup is never
        // converted in its place.
        Leftover l = note(LeftoverKind::RecordingPutBack, path, setAside);
        carryOut(l, dryRun, [&] { return renameNoReplace(setAside, path); });
        changed |= l.done;
        const bool putBack = l.done || dryRun;
        found.push_back(std::move(l));
        if (putBack && out.exists && out.regular) {
            Leftover o = note(LeftoverKind::HalfConversion, output);
            carryOut(o, dryRun, [&] { return removeHeld(output, out); });
            changed |= o.done;
            found.push_back(std::move(o));
        }
        if (changed)
            (void)syncFolderOf(path);
        return found;
    }
    if (!recording.regular)
        return found;

    if (aside.exists && aside.regular && sameFile(aside.st, recording.st)) {
        Leftover l = note(LeftoverKind::SwapLink, setAside);
        carryOut(l, dryRun, [&] { return removeHeld(setAside, aside); });
        changed |= l.done;
        if (l.done || dryRun)
            aside.exists = false;
        found.push_back(std::move(l));
    }
    if (out.exists && out.regular) {
        if (!aside.exists && exchangeHalfDone(recording, out)) {
            Leftover l = note(LeftoverKind::SwapCompleted, setAside, output);
            carryOut(l, dryRun, [&] {
                if (!renameNoReplace(output, setAside))
                    return false;
                // The converted file takes the recording's times, as the
                // swap would have given them at its end.
                const timespec times[2] = {out.st.st_atim, out.st.st_mtim};
                (void)::futimens(recording.fd.get(), times);
                return true;
            });
            changed |= l.done;
            found.push_back(std::move(l));
        } else {
            Leftover l = note(LeftoverKind::HalfConversion, output);
            carryOut(l, dryRun, [&] { return removeHeld(output, out); });
            changed |= l.done;
            found.push_back(std::move(l));
        }
    }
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
    std::set<std::string> recordings;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (isBackupPartName(name)) {
            parts.emplace_back(name);
            continue;
        }
        if (name.ends_with(".bak") && isAviName(name.substr(0, name.size() - 4))) {
            recordings.emplace(name.substr(0, name.size() - 4));
            continue;
        }
        if (std::string original = recordingOfOutput(name); !original.empty())
            recordings.insert(std::move(original));
    }
    ::closedir(dir);

    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    bool changed = false;
    for (const std::string &name : parts) {
        const std::string path = prefix + name;
        Held part = hold(path);
        if (!part.exists || !part.regular || part.busy || justMade(part))
            continue;
        Leftover l = note(LeftoverKind::HalfBackup, path);
        carryOut(l, dryRun, [&] { return removeHeld(path, part); });
        changed |= l.done;
        found.push_back(std::move(l));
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
    case LeftoverKind::SwapLink: {
        line = failed ? "Could not remove " : l.done ? "Removed " : "Would remove ";
        line += l.kind == LeftoverKind::HalfConversion ? "the unfinished conversion left by an interrupted run: "
                : l.kind == LeftoverKind::HalfBackup   ? "the unfinished backup copy left by an interrupted run: "
                                                        : "the second name of a recording left by an interrupted "
                                                          "conversion: ";
        line += l.path;
        break;
    }
    case LeftoverKind::RecordingPutBack:
        line = failed ? "Could not put back " : l.done ? "Put back " : "Would put back ";
        line += "a recording under its own name after an interrupted conversion: " + l.from + " -> " + l.path;
        break;
    case LeftoverKind::SwapCompleted:
        line = failed ? "Could not set aside " : l.done ? "Set aside " : "Would set aside ";
        line += "the original recording as an interrupted conversion meant to: " + l.from + " -> " + l.path;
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
