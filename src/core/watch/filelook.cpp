// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/filelook.h"

#include "avi/riff.h"
#include "system/uniquefd.h"
#include "system/writeactivity.h"
#include "watch/settlequeue.h"

#include <sys/stat.h>

namespace velmora::watch::tree {

namespace {

// The look made through the work's own first open of the file, for a job
// that patches only: the patch's descriptor (or the header read's) and
// its fstat, a lease on it (a write lease on the patch's descriptor: the
// kernel grants one only while nobody else has the file open), and the
// file's fstat after the write. Empty where that cannot tell: the file
// could not be opened, or someone else has it open (for writing, or only
// reading: a read lease through a descriptor of our own tells which).
std::optional<Taken> takeLookingInWork(const Job &j, const FolderWatch::Worker &work, const WatchSettings &settings)
{
    Taken t;
    std::optional<Taken::Kind> notNow;
    bool asked = false, askAgain = false;
    Stamp found;
    FileLook look;
    look.opened = [&](int fd, const struct stat &st, bool writable) {
        asked = true;
        found = velmora::stampOf(st);
        if (j.record && *j.record == Record::of(found)) {
            notNow = Taken::Kind::Unchanged;
            return false;
        }
        if (!(j.stamp && *j.stamp == found)) {
            if (const Clock::duration wait = settleLeft(found, settings.settleMs); wait > Clock::duration(0)) {
                notNow = Taken::Kind::Young;
                t.stamp = found;
                t.stampKnown = true;
                t.wait = wait;
                return false;
            }
        }
        // Where no lease is to be had (not ours, a network share), the
        // settle time alone.
        if (writable) {
            if (otherOpens(fd) != Writers::Some)
                return true;
            askAgain = true; // someone else has it open: looked at apart
            return false;
        }
        if (openWriters(fd) != Writers::Some)
            return true;
        notNow = Taken::Kind::Writing;
        return false;
    };
    look.written = [&](const struct stat &st) {
        t.stamp = velmora::stampOf(st);
        t.stampKnown = true;
    };
    FileResult r = work(j.path, &look);
    if (!asked || askAgain)
        return std::nullopt;
    if (notNow) {
        t.kind = *notNow;
        return t;
    }
    if (r.notReached)
        return t;
    t.kind = Taken::Kind::Handled;
    t.result = std::move(r);
    if (!t.stampKnown) { // not written: as it was found
        t.stamp = found;
        t.stampKnown = true;
    }
    return t;
}

// The look through a descriptor of the watch's own: whether the file is
// a file, as it was left, settled, and free of writers (a read lease);
// the same descriptor tells afterwards how the work left it.
Taken takeLookingFirst(const Job &j, const FolderWatch::Worker &work, const WatchSettings &settings)
{
    Taken t;
    t.kind = Taken::Kind::Gone;
    const UniqueFd fd(openForLooking(j.path));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return t;
    const Stamp found = velmora::stampOf(st);
    if (j.record && *j.record == Record::of(found)) {
        t.kind = Taken::Kind::Unchanged;
        return t;
    }
    // Unchanged since it was queued (after waiting out what the settle
    // time asked then), or older than the settle time.
    if (!(j.stamp && *j.stamp == found)) {
        if (const Clock::duration wait = settleLeft(found, settings.settleMs); wait > Clock::duration(0)) {
            t.kind = Taken::Kind::Young;
            t.stamp = found;
            t.stampKnown = true;
            t.wait = wait;
            return t;
        }
    }
    if (openWriters(fd.get()) == Writers::Some) {
        t.kind = Taken::Kind::Writing;
        return t;
    }
    t.result = work(j.path, nullptr);
    if (t.result.notReached) {
        t.kind = Taken::Kind::NotReached;
        return t;
    }
    t.kind = Taken::Kind::Handled;
    // A conversion puts a new file in the recording's place: that one is
    // looked at by its name.
    const bool replaced =
        t.result.conversion != ConversionStep::NotAsked && t.result.conversion != ConversionStep::NotNeeded;
    std::optional<Stamp> left = replaced ? stampOf(j.path) : velmora::stampOf(fd.get());
    if (left) {
        t.stamp = *left;
        t.stampKnown = true;
    }
    return t;
}

} // namespace

Taken lookAndWork(const Job &j, const FolderWatch::Worker &work, const WatchSettings &settings)
{
    if (settings.lookInWork)
        if (std::optional<Taken> t = takeLookingInWork(j, work, settings))
            return std::move(*t);
    return takeLookingFirst(j, work, settings);
}

} // namespace velmora::watch::tree
