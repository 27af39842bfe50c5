// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/fseventsshape.h"

#include "system/names.h"
#include "system/pathparts.h"
#include "system/pipes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace velmora::watch {

namespace {

using namespace fsevents;

// What a record says happened to the item at its path; without any of it,
// the record only says that something in the folder at its path changed.
constexpr std::uint32_t kItemFlags = ItemCreated | ItemRemoved | ItemInodeMetaMod | ItemRenamed | ItemModified |
                                     ItemFinderInfoMod | ItemChangeOwner | ItemXattrMod;

std::string lastName(const std::string &path) { return std::string(nameOf(path)); }

bool isBelow(const std::string &path, const std::string &folder)
{
    if (folder == "/")
        return path.size() > 1 && path[0] == '/';
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

} // namespace

FseventsSource::FseventsSource()
{
    m_traits.name = "FSEvents";
    // Files settle by time; renames come as two records without a cookie.
    m_traits.closeEvents = false;
    m_traits.pairedRenames = false;
    m_traits.namesEntries = true;
    if (!makePipe(m_wake, true))
        m_wake[0] = m_wake[1] = -1;
}

FseventsSource::~FseventsSource()
{
    for (const int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

int FseventsSource::add(const std::string &path, int &error)
{
    // FSEvents reports paths with their symbolic links resolved (/private/tmp
    // for /tmp): the watch is kept under that form.
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        error = errno;
        return -1;
    }
    const std::string real(resolved);
    std::free(resolved);
    struct stat st {};
    if (!statFolder(real, st, error))
        return -1;
    if (const auto known = m_byIdentity.find({st.st_dev, st.st_ino}); known != m_byIdentity.end()) {
        // The same folder under another path: renamed while its records were
        // lost, or reached again through a link (then it stays where it is).
        const Watched &w = m_watches.at(known->second);
        struct stat there {};
        if (w.path != real && !(::stat(w.path.c_str(), &there) == 0 && there.st_dev == w.device && there.st_ino == w.inode))
            moveWatches(w.path, real);
        return known->second;
    }
    if (const auto taken = m_byPath.find(real); taken != m_byPath.end())
        forget(taken->second); // another folder was there before
    const int id = m_next++;
    m_watches.emplace(id, Watched{real, st.st_dev, st.st_ino});
    m_byPath[real] = id;
    m_byIdentity[{st.st_dev, st.st_ino}] = id;
    if (!coveredByOther(real))
        m_coverChanged = true;
    return id;
}

void FseventsSource::remove(int watch)
{
    const auto it = m_watches.find(watch);
    if (it == m_watches.end())
        return;
    if (!coveredByOther(it->second.path))
        m_coverChanged = true;
    forget(watch);
}

void FseventsSource::forget(int watch)
{
    const auto it = m_watches.find(watch);
    if (it == m_watches.end())
        return;
    if (const auto p = m_byPath.find(it->second.path); p != m_byPath.end() && p->second == watch)
        m_byPath.erase(p);
    if (const auto i = m_byIdentity.find({it->second.device, it->second.inode}); i != m_byIdentity.end() && i->second == watch)
        m_byIdentity.erase(i);
    m_watches.erase(it);
}

void FseventsSource::moveWatches(const std::string &from, const std::string &to)
{
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = m_byPath.lower_bound(from); it != m_byPath.end();) {
        if (it->first != from && !isBelow(it->first, from)) {
            // Paths that sort between `from` and its own ("a-b" before "a/b").
            if (it->first.compare(0, from.size(), from) != 0)
                break;
            ++it;
            continue;
        }
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = m_byPath.erase(it);
    }
    for (auto &[path, id] : moved) {
        if (const auto taken = m_byPath.find(path); taken != m_byPath.end())
            forget(taken->second);
        m_watches.at(id).path = path;
        m_byPath[path] = id;
    }
}

int FseventsSource::watchAt(const std::string &path) const
{
    const auto it = m_byPath.find(path);
    return it == m_byPath.end() ? -1 : it->second;
}

std::vector<int> FseventsSource::watchesUnder(const std::string &path) const
{
    std::vector<int> found;
    for (auto it = m_byPath.lower_bound(path); it != m_byPath.end(); ++it) {
        if (it->first == path || isBelow(it->first, path))
            found.push_back(it->second);
        else if (it->first.compare(0, path.size(), path) != 0)
            break;
    }
    return found;
}

bool FseventsSource::coveredByOther(const std::string &path) const
{
    for (std::string at = path; at != "/" && at != ".";) {
        at = folderOf(at);
        if (m_byPath.count(at))
            return true;
    }
    return false;
}

std::vector<std::string> FseventsSource::covering() const
{
    std::vector<std::string> paths;
    for (const auto &[path, id] : m_byPath)
        if (!coveredByOther(path))
            paths.push_back(path);
    return paths;
}

bool FseventsSource::takeCoverChanged() { return std::exchange(m_coverChanged, false); }

std::uint64_t FseventsSource::lastId() const
{
    const std::lock_guard lock(m_mutex);
    return m_lastId;
}

void FseventsSource::push(std::vector<Record> records)
{
    const std::lock_guard lock(m_mutex);
    for (Record &r : records) {
        m_lastId = std::max(m_lastId, r.id);
        m_records.push_back(std::move(r));
    }
    if (!m_woken && m_wake[1] >= 0) {
        const char one = 1;
        m_woken = ::write(m_wake[1], &one, 1) == 1;
    }
}

void FseventsSource::read(std::vector<Event> &into)
{
    std::vector<Record> records;
    {
        const std::lock_guard lock(m_mutex);
        records.swap(m_records);
        char drain[64];
        while (m_wake[0] >= 0 && ::read(m_wake[0], drain, sizeof drain) > 0) {
        }
        m_woken = false;
    }
    for (const Record &r : records)
        translate(r, into);
}

void FseventsSource::translate(const Record &r, std::vector<Event> &into)
{
    const std::uint32_t f = r.flags;
    const std::string &path = r.path;
    // Markers of the stream itself (a replay of its history has ended, its
    // ids wrapped), about no path.
    if ((f & (HistoryDone | EventIdsWrapped)) && !(f & ~std::uint32_t(HistoryDone | EventIdsWrapped)))
        return;
    if (f & (UserDropped | KernelDropped)) {
        into.push_back({-1, Overflow, 0, {}});
        return;
    }
    // Changes coalesced into one record for a folder (and, with
    // MustScanSubDirs, for everything below it): each watched folder there
    // is listed again; a folder not watched yet, through its nearest
    // watched parent.
    const auto changedUnder = [&](bool below) {
        std::vector<int> watches = below ? watchesUnder(path) : std::vector<int>{};
        if (!below && watchAt(path) >= 0)
            watches.push_back(watchAt(path));
        for (std::string at = path; watches.empty() && at != "/" && at != ".";) {
            at = folderOf(at);
            if (const int w = watchAt(at); w >= 0)
                watches.push_back(w);
        }
        for (const int w : watches)
            into.push_back({w, Changed, 0, {}});
    };
    if (f & (MustScanSubDirs | Mount)) {
        changedUnder(true);
        return;
    }
    if (f & Unmount) {
        for (const int w : watchesUnder(path)) {
            into.push_back({w, Unmounted | WatchEnded, 0, {}});
            forget(w);
        }
        return;
    }
    if (!(f & (kItemFlags | RootChanged))) {
        changedUnder(false);
        return;
    }
    // Only attributes changed (times, owner, extended attributes): inotify is
    // not asked for those either.
    if (!(f & (ItemCreated | ItemRemoved | ItemRenamed | ItemModified | RootChanged)))
        return;

    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    const bool isFolder = present && S_ISDIR(st.st_mode);
    const std::string name = lastName(path);
    const int parent = watchAt(folderOf(path));

    // A watched folder that is no longer the one at its path.
    bool folderLeft = false;
    if (const int old = watchAt(path); old >= 0) {
        const Watched &o = m_watches.at(old);
        if (!isFolder || o.device != st.st_dev || o.inode != st.st_ino) {
            folderLeft = true;
            if (f & ItemRenamed) {
                // Renamed away (and perhaps another made at its path since,
                // which is told below): its other record (if it stayed in
                // the trees) says where to; the watch keeps it until the
                // tree knows.
                if (parent >= 0)
                    into.push_back({parent, MovedFrom | IsFolder, 0, name});
                into.push_back({old, SelfMoved, 0, {}});
            } else {
                for (const int w : watchesUnder(path)) {
                    into.push_back({w, SelfDeleted | WatchEnded, 0, {}});
                    forget(w);
                }
                if (parent >= 0)
                    into.push_back({parent, Deleted | IsFolder, 0, name});
            }
        }
    }
    if (f & RootChanged)
        return; // about the watched folder itself, told above
    if (parent < 0)
        return; // in no folder of the trees

    if (isFolder) {
        const auto known = m_byIdentity.find({st.st_dev, st.st_ino});
        if (known != m_byIdentity.end() && m_watches.at(known->second).path == path)
            return; // where it was: its own records tell of what is in it
        if (known != m_byIdentity.end()) {
            // A watched folder that arrived here from elsewhere in the trees.
            moveWatches(m_watches.at(known->second).path, path);
            into.push_back({parent, MovedTo | IsFolder, 0, name});
        } else {
            into.push_back({parent, ((f & ItemRenamed) ? MovedTo : Created) | IsFolder, 0, name});
        }
        return;
    }
    if (present) {
        // What is there now is what counts: a name renamed in arrived; one
        // made or written (perhaps renamed away and back) is looked at and
        // settles by time.
        if (f & ItemRenamed)
            into.push_back({parent, MovedTo, 0, name});
        else
            into.push_back({parent, Modified | ((f & ItemCreated) ? Created : 0u), 0, name});
        return;
    }
    if (folderLeft)
        return;
    const std::uint32_t folderBit = (f & ItemIsDir) ? IsFolder : 0u;
    into.push_back({parent, ((f & ItemRenamed) ? MovedFrom : Deleted) | folderBit, 0, name});
}

} // namespace velmora::watch
