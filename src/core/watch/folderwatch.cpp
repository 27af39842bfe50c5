// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/folderwatch.h"

#include "system/fileio.h"
#include "system/filesystems.h"
#include "system/names.h"
#include "system/writeactivity.h"

#include "system/text.h"
#include "convert/conversion.h"
#include "intake/filenames.h"
#include "intake/folderscan.h"
#include "avi/riff.h"
#include "recovery/leftovers.h"
#include "system/uniquefd.h"
#include "run/orderedwork.h"
#include "run/faultseam.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace velmora::watch {

namespace {

using Clock = std::chrono::steady_clock;

using Stamp = FileStamp;

std::optional<Stamp> stampOf(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return velmora::stampOf(st);
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v)
{
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
}

std::int64_t nanoseconds(const timespec &t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// What a file looked like right after it was handled (or written by the
// work, as a backup), in 16 bytes: the file's identity, size and modification
// time folded into one number, and its change time apart, since a rename
// changes only that. A file found so again is passed over.
struct Record {
    std::uint64_t content = 0;
    std::int64_t changed = 0;

    static Record of(const Stamp &s)
    {
        std::uint64_t h = mix(0, std::uint64_t(s.device));
        h = mix(h, std::uint64_t(s.inode));
        h = mix(h, std::uint64_t(s.size));
        h = mix(h, std::uint64_t(nanoseconds(s.modified)));
        return {h, nanoseconds(s.changed)};
    }
    bool operator==(const Record &) const = default;
};

std::string join(const std::string &folder, std::string_view name)
{
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path = folder;
    if (path != "/")
        path += '/';
    path += name;
    return path;
}

std::string_view lastName(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint64_t nameKey(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The two halves of a rename come one right after the other; a departure
// whose arrival has not come within this time left the watched trees.
constexpr auto kPairing = std::chrono::milliseconds(50);

using FolderId = std::uint32_t;
constexpr FolderId kNoFolder = UINT32_MAX;

struct FileKey {
    FolderId folder;
    std::uint64_t name;
    bool operator==(const FileKey &) const = default;
};
struct FileKeyHash {
    std::size_t operator()(const FileKey &k) const { return std::size_t(mix(k.name, k.folder)); }
};

} // namespace

struct FolderWatch::Impl {
    Worker work;
    WatchSink sink;
    WatchSettings settings;
    std::unique_ptr<EventSource> source;

    // One entry per folder of the watched trees. Paths are not kept: a
    // folder knows its parent and its name, so renaming or moving a folder
    // within the trees changes one entry, and whatever waits in it (files
    // settling, records of handled files) keeps its place.
    struct Folder {
        FolderId parent = kNoFolder;
        std::string name;  // in its parent; a root's: the path given
        std::size_t root = 0;
        dev_t device = 0;
        ino_t inode = 0;
        int wd = -1;               // -1: not watched, inotify's limit reached
        bool unwatched = false;    // looked at every rescan instead
        std::uint64_t seen = 0;    // the last full look that found it
        std::unordered_map<std::string, FolderId> children;
        std::unordered_map<std::uint64_t, Record> handled; // by the file's name
    };
    std::unordered_map<FolderId, Folder> folders;
    std::unordered_map<int, FolderId> byWatch;
    FolderId nextId = 0;

    enum class RootState { Watched, Gone, GivenUp };
    struct Root {
        std::string path;
        FolderId folder = kNoFolder;
        RootState state = RootState::Watched;
        int awaitWd = -1; // while gone: the watch on its parent folder
        bool mountPoint = false;
        FileSystemKind fileSystem;
        bool relist = false;   // listed again every relistEvery
        bool toSweep = false;  // its folders not found by the looks under way are forgotten after them
    };
    std::optional<Clock::time_point> nextRelist;
    std::chrono::seconds relistEvery{60};
    std::vector<Root> roots;

    // Folders to look at, one per turn of the loop, so that files are handled
    // while the trees are still being looked through.
    struct Visit {
        FolderId parent; // kNoFolder: the root `root`
        std::string name;
        std::size_t root = 0;
        bool again = false; // look at folders already watched too (after lost events)
        bool relist = false; // forget what its listing no longer shows (a source that names no entries)
    };
    std::deque<Visit> visits;

    struct Pending {
        std::string name;
        std::optional<Stamp> stamp; // as it was when queued; unset: found in a listing, not looked at
        std::uint64_t file = 0;     // its device and inode folded: two names of one file are never worked on at once
        bool again = false;         // not found when taken up once: looked for once more, then given up
        Clock::time_point due;
        std::uint64_t turn = 0;
    };
    std::unordered_map<FileKey, Pending, FileKeyHash> pending;
    struct Due {
        Clock::time_point due;
        std::uint64_t turn;
        FileKey key;
        bool operator>(const Due &o) const { return due != o.due ? due > o.due : turn > o.turn; }
    };
    std::priority_queue<Due, std::vector<Due>, std::greater<>> dues;
    std::uint64_t turns = 0;
    // Files found due since they were last taken up: a few folders of a
    // first pass are looked through before their files are taken up
    // together, several at a time.
    std::size_t ready = 0;
    // At most this many files are taken up between two reads of inotify's
    // queue: their own writes (a few events a file) must fit in it.
    std::size_t batchLimit = 1024;
    // Events read and not yet taken in (takeInEvents), and the files in hand
    // and not told of yet.
    std::vector<Event> held;
    std::size_t heldAt = 0;
    std::unordered_set<FileKey, FileKeyHash> inBatch;
    std::unordered_set<std::uint64_t> filesInHand; // their identities: two names of one file are never worked on at once
    struct Retry {
        FolderId folder;
        std::string name;
        std::optional<Stamp> stamp;
        std::uint64_t file;
    };
    std::vector<Retry> retries;

    // The first half of a rename, waiting for its second.
    struct Departure {
        std::uint32_t cookie;
        Clock::time_point until;
        FolderId folder = kNoFolder;   // a folder of the trees that left its parent
        std::optional<Record> record;  // a handled file that left its folder
        bool wasPending = false;       // a file still settling
    };
    std::vector<Departure> departures;

    std::unordered_set<FolderId> unwatched;
    std::optional<Clock::time_point> nextRescan;
    std::size_t everUnwatched = 0;
    std::uint64_t generation = 0;
    bool sweepAfterVisits = false;
    bool unreadable = false;
    bool nothingLeft = false;
    bool firstPassTold = false; // sink.firstPassOver was called

    // A few folders held open (O_PATH) while their files' events come in, so
    // that a file of theirs is looked at by its name alone: the close event
    // of every file the work wrote is one such look, and a walk down the
    // whole path each time was a good part of the watch's own time. Let go
    // as soon as the watch has nothing to do, so that nothing it holds keeps
    // a file system from being unmounted; a root is never held, since a
    // folder held open tells of its removal only once it is let go.
    struct HeldFolder {
        FolderId id;
        UniqueFd fd;
        std::uint64_t used;
    };
    std::vector<HeldFolder> heldFolders;
    std::uint64_t heldUses = 0;
    static constexpr std::size_t kHeldFolders = 8;

    // --- the folders -------------------------------------------------------

    std::string pathOf(FolderId id) const
    {
        std::vector<const std::string *> names;
        for (FolderId at = id; at != kNoFolder;) {
            const Folder &f = folders.at(at);
            names.push_back(&f.name);
            at = f.parent;
        }
        std::string path = *names.back();
        for (auto it = names.rbegin() + 1; it != names.rend(); ++it)
            path = join(path, **it);
        return path;
    }

    bool awaited(int wd) const
    {
        return std::any_of(roots.begin(), roots.end(),
                           [&](const Root &r) { return r.state == RootState::Gone && r.awaitWd == wd; });
    }

    // Forgets a folder and everything below it; `unwatch`: also ends the
    // kernel's watches (not needed when the kernel has ended them itself).
    void drop(FolderId id, bool unwatch)
    {
        const auto it = folders.find(id);
        if (it == folders.end())
            return;
        std::vector<FolderId> below;
        for (const auto &[name, child] : it->second.children)
            below.push_back(child);
        for (const FolderId child : below)
            drop(child, unwatch);
        Folder &f = folders.at(id);
        if (f.wd >= 0) {
            const auto w = byWatch.find(f.wd);
            if (w != byWatch.end() && w->second == id)
                byWatch.erase(w);
            if (unwatch && !awaited(f.wd))
                source->remove(f.wd);
        }
        unwatched.erase(id);
        letGo(id);
        if (f.parent != kNoFolder) {
            Folder &parent = folders.at(f.parent);
            const auto c = parent.children.find(f.name);
            if (c != parent.children.end() && c->second == id)
                parent.children.erase(c);
        } else if (roots[f.root].folder == id) {
            roots[f.root].folder = kNoFolder;
        }
        folders.erase(id);
    }

    // Whether the folder is the one at `path`. The name a folder left may
    // already be taken by another made since (and looked at before the
    // rename's events were read): the departure was not that one's.
    bool isAt(FolderId id, const std::string &path) const
    {
        struct stat st {};
        const Folder &f = folders.at(id);
        return ::stat(path.c_str(), &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode;
    }

    // A folder of the trees now under `parent` as `name` (a rename within
    // the trees, seen or found later).
    void moveFolder(FolderId id, FolderId parent, const std::string &name)
    {
        Folder &f = folders.at(id);
        if (f.parent != kNoFolder) {
            Folder &old = folders.at(f.parent);
            const auto c = old.children.find(f.name);
            if (c != old.children.end() && c->second == id)
                old.children.erase(c);
        }
        Folder &to = folders.at(parent);
        if (const auto taken = to.children.find(name); taken != to.children.end() && taken->second != id)
            drop(taken->second, true); // replaced by the folder moved over it
        f.parent = parent;
        f.name = name;
        f.root = folders.at(parent).root;
        folders.at(parent).children[name] = id;
    }

    void notWatched(FolderId id, const std::string &path)
    {
        Folder &f = folders.at(id);
        if (f.unwatched)
            return;
        f.unwatched = true;
        unwatched.insert(id);
        ++everUnwatched;
        sink.notice("cannot watch folder " + printablePath(path) + ": the " + source->traits().name + " watch limit (" +
                 source->traits().watchLimit +
                 ") is reached; looking at it every " + std::to_string(settings.rescanSeconds) + " s instead");
        if (!nextRescan)
            nextRescan = Clock::now() + std::chrono::seconds(settings.rescanSeconds);
    }

    // Looks at one folder: watches it (before its entries are read, so that a
    // file arriving meanwhile is seen one way or the other) and queues its
    // files; its folders are looked at in turns of their own, before the
    // folders that were waiting already, so the trees are taken depth first.
    void visit(const Visit &v)
    {
        std::string path;
        FolderId known = kNoFolder;
        std::string name;
        std::size_t rootIndex = v.root;
        if (v.parent == kNoFolder) {
            const Root &root = roots[v.root];
            if (root.state != RootState::Watched)
                return;
            path = root.path;
            name = root.path;
            known = root.folder;
        } else {
            const auto p = folders.find(v.parent);
            if (p == folders.end())
                return; // its parent left meanwhile
            path = join(pathOf(v.parent), v.name);
            name = v.name;
            rootIndex = p->second.root;
            if (const auto c = p->second.children.find(v.name); c != p->second.children.end())
                known = c->second;
        }
        struct stat st {};
        const int statError = ::stat(path.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        if (statError != 0) {
            if (v.parent == kNoFolder)
                rootGone(v.root, std::string("cannot be read: ") + std::strerror(statError),
                         "waiting for a folder there");
            else if (known != kNoFolder)
                drop(known, true); // gone from a folder that was not watched
            return;
        }
        if (known != kNoFolder && (folders.at(known).device != st.st_dev || folders.at(known).inode != st.st_ino)) {
            drop(known, true); // another folder under the same name now
            known = kNoFolder;
        }
        FolderId id = known;
        if (id == kNoFolder) {
            id = nextId++;
            Folder f;
            f.parent = v.parent;
            f.name = name;
            f.root = rootIndex;
            f.device = st.st_dev;
            f.inode = st.st_ino;
            folders.emplace(id, std::move(f));
            if (v.parent == kNoFolder) {
                roots[v.root].folder = id;
                roots[v.root].mountPoint = isMountPoint(path);
            }
            else
                folders.at(v.parent).children[name] = id;
        }
        if (folders.at(id).wd < 0) {
            int error = 0;
            const int wd = source->add(path, error);
            if (wd < 0) {
                if (error == ENOSPC) {
                    notWatched(id, path);
                } else if (error == ENOENT || error == ENOTDIR) {
                    // Gone between its event (or the stat above) and now:
                    // renamed, its arrival elsewhere looked at in its turn,
                    // or removed. Nothing failed.
                    drop(id, false);
                    if (v.parent == kNoFolder)
                        rootGone(v.root, std::string("cannot be read: ") + std::strerror(error),
                                 "waiting for a folder there");
                    return;
                } else {
                    unreadable = true;
                    sink.unreadable(path, error);
                    drop(id, false);
                    if (v.parent == kNoFolder)
                        giveUp(v.root);
                    return;
                }
            } else if (const auto other = byWatch.find(wd); other != byWatch.end() && other->second != id) {
                // A folder known under another path: reached again through
                // a link (passed over), or renamed while events were lost.
                const FolderId o = other->second;
                struct stat there {};
                const bool stillThere = ::stat(pathOf(o).c_str(), &there) == 0 && there.st_dev == st.st_dev &&
                                        there.st_ino == st.st_ino;
                drop(id, false);
                if (stillThere || v.parent == kNoFolder || folders.at(o).parent == kNoFolder)
                    return;
                moveFolder(o, v.parent, name);
                id = o;
            } else {
                Folder &f = folders.at(id);
                f.wd = wd;
                byWatch[wd] = id;
                if (f.unwatched) {
                    f.unwatched = false;
                    unwatched.erase(id);
                    sink.notice("watching folder " + printablePath(path) + " now");
                }
            }
        }
        folders.at(id).seen = generation;

        // What an interrupted run left here (a backup's hidden file, a
        // half-made conversion, a recording under its set-aside name) is put
        // right before the folder's files are taken up, as a run does; what
        // some run still writes is locked and left alone.
        for (const Leftover &leftover : recoverFolderLeftovers(path))
            sink.notice(leftoverLine(leftover));

        std::vector<Visit> below;
        ScanHooks hooks;
        bool gone = false;
        hooks.onError = [&](const std::string &folder, int error) {
            if (error == ENOENT || error == ENOTDIR) {
                gone = true; // renamed or removed since it was watched: see below
                return;
            }
            unreadable = true;
            sink.unreadable(folder, error);
        };
        hooks.descend = [&](const std::string &child) {
            const std::string childName(lastName(child));
            const Folder &f = folders.at(id);
            if (const auto c = f.children.find(childName); c != f.children.end() && !v.again) {
                Folder &known = folders.at(c->second);
                if (known.wd >= 0 || known.unwatched) {
                    known.seen = generation;
                    return false; // its watch (or the rescan) serves it
                }
            }
            below.push_back({id, childName, 0, v.again});
            return false;
        };
        // Where no events told of removals (a folder not watched, or events
        // lost), what the listing no longer shows is forgotten.
        const bool prune = v.again || v.relist || folders.at(id).unwatched;
        std::unordered_set<std::uint64_t> listed;
        scanFolderIdentified(
            path,
            [&](std::string &&file, std::optional<ListedIdentity> identity) {
                const std::string_view fileName = lastName(file);
                if (prune)
                    listed.insert(nameKey(fileName));
                // A plain file (so the listing says) that was never handled
                // is looked at once, when it is taken up; the others now.
                if (identity && !folders.at(id).handled.count(nameKey(fileName)))
                    enqueue(id, fileName, std::nullopt, Clock::duration(0), fileOf(identity->device, identity->inode));
                else
                    queue(id, fileName, file);
            },
            hooks);
        if (gone) {
            // Its watch came too late to tell of the rename, or the listing
            // missed what arrived before the watch: forgotten, so that its
            // arrival under the new name (an event still to be read) is
            // looked at whole. A root tells of its own going.
            if (v.parent != kNoFolder)
                drop(id, true);
            return;
        }
        if (prune)
            std::erase_if(folders.at(id).handled, [&](const auto &h) { return !listed.count(h.first); });
        for (auto it = below.rbegin(); it != below.rend(); ++it)
            visits.push_front(std::move(*it));
    }

    void visitNext()
    {
        const Visit v = std::move(visits.front());
        visits.pop_front();
        visit(v);
    }

    // --- the roots -----------------------------------------------------------

    // `what` became of the root; `waiting` says what the watch waits for.
    void rootGone(std::size_t r, const std::string &what, const std::string &waiting)
    {
        Root &root = roots[r];
        if (root.state != RootState::Watched)
            return;
        if (root.folder != kNoFolder)
            drop(root.folder, true);
        root.state = RootState::Gone;
        const std::string said = "watched folder " + printablePath(root.path) + " " + what;
        if (root.mountPoint) {
            // Something mounted there (a share, or the bind mount that the
            // systemd unit makes of the folder) does not come back by itself
            // at its path; a new start finds it when it is back.
            sink.notice(said + "; it was a mount point, so it is not waited for");
            giveUp(r);
            return;
        }
        sink.notice(said + "; " + waiting);
        awaitRoot(r);
    }

    // Waits for the root to come back through a watch on its parent folder.
    void awaitRoot(std::size_t r)
    {
        Root &root = roots[r];
        const std::string parent = folderOf(root.path);
        int error = 0;
        const int wd = source->add(parent.c_str(), error);
        if (wd < 0) {
            sink.notice("cannot wait for " + printablePath(root.path) + " to come back: " +
                     (error == ENOENT || error == ENOTDIR
                          ? printablePath(parent) + " was removed or moved away"
                          : "cannot watch " + printablePath(parent) + ": " +
                                (error == ENOSPC ? "the " + source->traits().name + " watch limit (" + source->traits().watchLimit +
                                                       ") is reached"
                                                 : std::string(std::strerror(error)))));
            giveUp(r);
            return;
        }
        root.awaitWd = wd;
        struct stat st {};
        if (::stat(root.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            comeBack(r); // made again before the watch was in place
    }

    void endAwait(std::size_t r)
    {
        Root &root = roots[r];
        const int wd = std::exchange(root.awaitWd, -1);
        if (wd >= 0 && !byWatch.count(wd) && !awaited(wd))
            source->remove(wd);
    }

    void comeBack(std::size_t r)
    {
        endAwait(r);
        roots[r].state = RootState::Watched;
        sink.notice("watching " + printablePath(roots[r].path) + " again");
        visits.push_back({kNoFolder, {}, r, false});
    }

    void giveUp(std::size_t r)
    {
        endAwait(r);
        roots[r].state = RootState::GivenUp;
        if (std::all_of(roots.begin(), roots.end(), [](const Root &x) { return x.state == RootState::GivenUp; })) {
            if (!nothingLeft)
                sink.notice("nothing left to watch");
            nothingLeft = true;
        }
    }

    // --- files ---------------------------------------------------------------

    void letGo(FolderId id)
    {
        std::erase_if(heldFolders, [id](const HeldFolder &h) { return h.id == id; });
    }

    // The folder held open, or -1 (a root, or it could not be opened as the
    // folder the watch knows).
    int heldFolder(FolderId id)
    {
        for (HeldFolder &h : heldFolders)
            if (h.id == id) {
                h.used = ++heldUses;
                return h.fd.get();
            }
        const Folder &f = folders.at(id);
        if (f.parent == kNoFolder)
            return -1;
        UniqueFd fd(openFolderToHold(pathOf(id)));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != f.device || st.st_ino != f.inode)
            return -1;
        if (heldFolders.size() >= kHeldFolders)
            heldFolders.erase(std::min_element(heldFolders.begin(), heldFolders.end(),
                                               [](const HeldFolder &a, const HeldFolder &b) { return a.used < b.used; }));
        heldFolders.push_back({id, std::move(fd), ++heldUses});
        return heldFolders.back().fd.get();
    }

    // A file Velmora made beside a recording (its backup, the output of its
    // conversion), made here by another run (the window's backups, say): no
    // recording to handle, as a folder's listing leaves it out too.
    bool ownFileBeside(FolderId folder, std::string_view name)
    {
        if (recordingBeside(name).empty())
            return false;
        const int dir = heldFolder(folder);
        return dir >= 0 ? isOwnFileBeside(dir, name) : isOwnFileBeside(AT_FDCWD, join(pathOf(folder), name));
    }

    std::optional<Stamp> stampIn(FolderId folder, std::string_view name)
    {
        const int dir = heldFolder(folder);
        if (dir < 0)
            return stampOf(join(pathOf(folder), name));
        struct stat st {};
        if (::fstatat(dir, std::string(name).c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return velmora::stampOf(st);
    }

    // Queues a file to be handled once it has settled: at once when it has
    // not been written or renamed for the settle time, else when that time
    // has passed since. A file found as it was when it was last handled (or
    // written by the work itself) is passed over here, for one stat.
    void queue(FolderId folder, std::string_view name, const std::string &path)
    {
        queue(folder, name, stampOf(path));
    }

    void queue(FolderId folder, std::string_view name, const std::optional<Stamp> &stamp)
    {
        if (!stamp)
            return;
        const Folder &f = folders.at(folder);
        if (const auto h = f.handled.find(nameKey(name)); h != f.handled.end() && h->second == Record::of(*stamp))
            return; // as it was left (the event of our own write, most often)
        enqueue(folder, name, stamp, settleLeft(*stamp, settings.settleMs), fileOf(stamp->device, stamp->inode));
    }

    static std::uint64_t fileOf(dev_t device, ino_t inode) { return mix(mix(0, std::uint64_t(device)), std::uint64_t(inode)); }

    // How long a file that looks so must still be left alone before it
    // counts as settled. A time in the future (a clock that differs) counts
    // as just now.
    static Clock::duration settleLeft(const Stamp &stamp, int settleMs)
    {
        timespec wall {};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        const std::int64_t latest = std::max(nanoseconds(stamp.modified), nanoseconds(stamp.changed));
        const auto age = std::chrono::nanoseconds(nanoseconds(wall) - latest);
        const auto settle = std::chrono::milliseconds(settleMs);
        if (age >= settle)
            return Clock::duration(0);
        if (age >= std::chrono::nanoseconds(0))
            return std::chrono::duration_cast<Clock::duration>(settle - age);
        return settle;
    }

    void enqueue(FolderId folder, std::string_view name, const std::optional<Stamp> &stamp, Clock::duration wait,
                 std::uint64_t file, bool again = false)
    {
        const FileKey key{folder, nameKey(name)};
        const auto now = Clock::now();
        const auto due = now + wait;
        const std::uint64_t turn = ++turns;
        auto [it, added] = pending.try_emplace(key);
        if (added)
            it->second.name = std::string(name);
        it->second.stamp = stamp;
        it->second.file = file;
        it->second.again = again;
        it->second.due = due;
        it->second.turn = turn;
        dues.push({due, turn, key});
        if (wait == Clock::duration(0))
            ++ready;
    }

    void remember(FolderId folder, std::string_view name, const std::string &path)
    {
        if (const std::optional<Stamp> stamp = stampOf(path))
            remember(folder, name, *stamp);
    }

    void remember(FolderId folder, std::string_view name, const Stamp &stamp)
    {
        const auto f = folders.find(folder);
        if (f != folders.end())
            f->second.handled[nameKey(name)] = Record::of(stamp);
    }

    // Remembers a file the work wrote beside the one it handled.
    void rememberBeside(FolderId folder, const std::string &handledPath, const std::string &written)
    {
        if (!written.empty() && folderOf(written) == folderOf(handledPath))
            remember(folder, lastName(written), written);
    }

    // A file taken up: what the watch knows of it, handed to a worker.
    struct Job {
        FileKey key;
        std::string name;
        std::string path;
        std::optional<Stamp> stamp;   // as it was when queued, where it was looked at
        std::optional<Record> record; // as it was left when last handled
        std::uint64_t file = 0;
        bool again = false;
    };
    // What became of it.
    struct Taken {
        enum class Kind {
            NotReached, // a stop came first
            Gone,       // not there, or not a file
            Unchanged,  // as it was left when last handled
            Writing,    // a writer holds it open: its close brings it back
            Young,      // changed within the settle time: looked at again after `wait`
            Handled,
        } kind = Kind::NotReached;
        Stamp stamp; // Young: as found; Handled: as the work left it
        bool stampKnown = false;
        Clock::duration wait{};
        FileResult result;
        std::string line; // Handled: what the sink made of it
    };

    // Runs on a worker: looks at the file right before its work (whether it
    // is as it was left, settled, free of writers) and learns how the work
    // left it, so that the close event of our own write is known for what
    // it is.
    Taken take(const Job &j) const
    {
        if (settings.lookInWork)
            if (std::optional<Taken> t = takeLookingInWork(j))
                return std::move(*t);
        return takeLookingFirst(j);
    }

    // The look made through the work's own first open of the file, for a job
    // that patches only: the patch's descriptor (or the header read's) and
    // its fstat, a lease on it (a write lease on the patch's descriptor: the
    // kernel grants one only while nobody else has the file open), and the
    // file's fstat after the write. Empty where that cannot tell: the file
    // could not be opened, or someone else has it open (for writing, or only
    // reading: a read lease through a descriptor of our own tells which).
    std::optional<Taken> takeLookingInWork(const Job &j) const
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
    Taken takeLookingFirst(const Job &j) const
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

    // The queued files whose time has come, up to `limit` of them. While a
    // file is in hand and not told of yet it stays queued: it is taken up
    // once its record is in place.
    std::vector<Job> takeDue(std::size_t limit)
    {
        std::vector<Job> batch;
        std::vector<Due> later;
        const auto now = Clock::now();
        FolderId lastFolder = kNoFolder;
        std::string lastPath;
        while (!dues.empty() && batch.size() < limit) {
            const Due d = dues.top();
            if (d.due > now)
                break;
            dues.pop();
            if (inBatch.count(d.key)) {
                later.push_back(d);
                continue;
            }
            const auto it = pending.find(d.key);
            if (it == pending.end() || it->second.turn != d.turn)
                continue; // queued again later, or gone
            if (!filesInHand.insert(it->second.file).second) {
                later.push_back(d); // another name of the same file is in hand
                continue;
            }
            Pending p = std::move(it->second);
            pending.erase(it);
            const auto folder = folders.find(d.key.folder);
            if (folder == folders.end()) {
                filesInHand.erase(p.file);
                continue; // its folder left the trees
            }
            if (d.key.folder != lastFolder) {
                lastFolder = d.key.folder;
                lastPath = pathOf(lastFolder);
            }
            Job j{d.key, std::move(p.name), {}, p.stamp, std::nullopt, p.file, p.again};
            j.path = join(lastPath, j.name);
            if (const auto h = folder->second.handled.find(d.key.name); h != folder->second.handled.end())
                j.record = h->second;
            batch.push_back(std::move(j));
        }
        for (const Due &d : later)
            dues.push(d);
        return batch;
    }

    bool somethingDue() const { return !dues.empty() && dues.top().due <= Clock::now(); }

    // The pool's work on one file taken up, on a worker; an error outside
    // the job's own steps (the look before it, say) fails that file alone,
    // with its line (faulted). Nothing is begun after a stop, once the
    // output failed or memory ran out (halt), nor after the batch's time.
    Taken takeOn(std::size_t i) const
    {
        if (halt.load(std::memory_order_relaxed) || (stopAt && *stopAt) || Clock::now() > until)
            return {};
        const Job &j = inHand[i % inHand.size()];
        faultSeam("take", j.path);
        Taken t = take(j);
        if (t.kind == Taken::Kind::Handled && sink.line)
            t.line = sink.line(t.result);
        return t;
    }
    Taken faulted(std::size_t i, const char *what) const
    {
        const Job &j = inHand[i % inHand.size()];
        Taken t;
        t.kind = Taken::Kind::Handled;
        t.result.path = j.path;
        t.result.fault = *what ? what : "an unknown error";
        return t;
    }
    // The core's pool, its threads living as long as the watch; the files
    // in hand are in inHand, by their place in the batch. The watch hands
    // over no two names of one file at once (filesInHand), so the files
    // need no key.
    using Crew = OrderedPool<Taken, std::size_t>;

    enum class Handled { Fine, OutputFailed, OutOfMemory };
    // Takes up the queued files whose time has come on `settings.jobs`
    // threads, for up to a second; tells of them in the order taken.
    Handled handleDue(const std::atomic<bool> &stop)
    {
        ready = 0;
        if (!somethingDue()) {
            if (pending.empty() && dues.empty() && pending.bucket_count() > 1024) {
                // After a burst: give the queue's room back.
                pending = {};
                dues = {};
            }
            return Handled::Fine;
        }
        if (!crew) {
            crew = std::make_unique<Crew>(std::max(1u, settings.jobs));
            inHand.resize(std::max<std::size_t>(batchLimit, crew->threads()));
        }

        // Lines go out in batches, at most this long after the first of them.
        constexpr auto kFlushAfter = std::chrono::milliseconds(100);
        std::optional<Clock::time_point> unflushed;
        bool outputFailed = false;
        const auto flush = [&] {
            unflushed.reset();
            return sink.flush();
        };
        // Nothing more is begun once a stop came or the output failed; and
        // none after a second, so that the loop around comes round again
        // (files that are converted take long), the rest going back to the
        // queue.
        constexpr auto kBatchTime = std::chrono::seconds(1);
        until = Clock::now() + kBatchTime;
        stopAt = &stop;
        halt = false;
        crew->start(
            crew->threads(), inHand.size(), {}, [this](std::size_t i) { return takeOn(i); }, KeyCost::Cheap,
            [this](std::size_t i, const char *what) { return faulted(i, what); });
        bool outOfMemory = false;
        const auto emit = [&](const Job &j, Taken &&t) {
            switch (t.kind) {
            case Taken::Kind::NotReached:
                if (!stop && !halt && folders.count(j.key.folder))
                    enqueue(j.key.folder, j.name, j.stamp, Clock::duration(0), j.file);
                return;
            case Taken::Kind::Gone:
                // Its folder may have been renamed since the file was taken
                // up (the event is read after it): looked for once more
                // under the folder's path then. A file removed is forgotten
                // when its event is read.
                if (!j.again && folders.count(j.key.folder))
                    retries.push_back({j.key.folder, j.name, j.stamp, j.file});
                return;
            case Taken::Kind::Unchanged:
            case Taken::Kind::Writing: return;
            case Taken::Kind::Young:
                if (folders.count(j.key.folder))
                    enqueue(j.key.folder, j.name, t.stamp, t.wait, j.file); // still changing
                return;
            case Taken::Kind::Handled: break;
            }
            // The path no longer named the file opened (its folder renamed,
            // say, since it was taken up), or its code changed under the
            // patch: where nothing else was done to it yet, it is looked at
            // once more, after the events that tell of that are read.
            if (t.result.patch == PatchStep::ChangedByOther && !j.again && t.result.backup != BackupStep::Made &&
                t.result.conversion != ConversionStep::Converted && t.result.recovered.empty() &&
                folders.count(j.key.folder)) {
                retries.push_back({j.key.folder, j.name, std::nullopt, j.file});
                return;
            }
            if (outputFailed)
                return;
            if (sink.line && t.line.empty())
                t.line = sink.line(t.result); // a fault's result, made on the spot
            sink.told(t.result, t.line);
            if (t.stampKnown)
                remember(j.key.folder, j.name, t.stamp);
            else if (!t.result.fault.empty())
                remember(j.key.folder, j.name, j.path); // as the fault left it: back only when written again
            const FileResult &r = t.result;
            if (r.backup == BackupStep::Made)
                rememberBeside(j.key.folder, j.path, r.backupPath);
            if (r.conversion != ConversionStep::NotAsked && r.conversion != ConversionStep::NotNeeded)
                rememberBeside(j.key.folder, j.path, outputName(j.path));
            if (!unflushed)
                unflushed = Clock::now();
            if (Clock::now() - *unflushed >= kFlushAfter && !flush()) {
                outputFailed = true;
                halt = true;
            }
        };

        // Files are handed over in bunches while there is room, and told of
        // as they are done; meanwhile the next folders are looked through
        // and inotify's events read and taken in (the close events of our
        // own writes among them), as far as the files told of allow.
        const std::size_t bunch = std::max<std::size_t>(1, batchLimit / 4);
        bool taking = true;
        for (;;) {
            if (taking && (crew->idle() || crew->room() >= bunch) && (somethingDue() || !retries.empty())) {
                if (stop || halt || Clock::now() > until) {
                    taking = false;
                } else {
                    readEvents();
                    retryAfterEvents();
                    std::vector<Job> more = takeDue(crew->room());
                    ready = more.size() < crew->room() ? 0 : ready - std::min(ready, more.size());
                    for (std::size_t k = 0; k < more.size(); ++k) {
                        inBatch.insert(more[k].key);
                        inHand[(crew->handed() + k) % inHand.size()] = std::move(more[k]);
                    }
                    if (!more.empty())
                        crew->hand(more.size());
                }
            }
            if (crew->idle()) {
                // Nothing in hand: the folders still to look through come in
                // the loop around, which takes up their files in turn.
                break;
            }
            const Crew::Done done = crew->collect();
            for (std::size_t k = 0; k < done.results.size(); ++k) {
                Job &j = inHand[(crew->told() + k) % inHand.size()];
                inBatch.erase(j.key);
                filesInHand.erase(j.file);
                emit(j, std::move(done.results[k]));
                if (heldAt < held.size())
                    takeInEvents();
            }
            if (!done.results.empty())
                crew->markTold();
            if (done.error) {
                // Out of memory: nothing more can be counted on; the watch
                // stops, the files in hand not reached.
                outOfMemory = true;
                halt = true;
                for (std::size_t i = crew->told(); i < crew->handed(); ++i) {
                    inBatch.erase(inHand[i % inHand.size()].key);
                    filesInHand.erase(inHand[i % inHand.size()].file);
                }
                break;
            }
            if (!done.results.empty())
                continue;
            // Every line told is out of the program before the watch turns
            // to anything else: a journal reads a pipe.
            if (unflushed && !flush()) {
                outputFailed = true;
                halt = true;
            }
            if (!visits.empty() && ready < batchLimit / 2) {
                visitNext();
                continue;
            }
            readEvents();
            // A while for the next file and the ones after it, so that the
            // watch's thread, woken once, finds a run of files to tell of.
            (void)crew->await(crew->told() + std::max<std::size_t>(1, batchLimit / 8) + 1,
                              std::chrono::milliseconds(20));
        }
        crew->finish();
        readEvents();
        retryAfterEvents();
        const bool flushed = !outputFailed && (!unflushed || flush());
        if (outOfMemory)
            return Handled::OutOfMemory;
        return flushed ? Handled::Fine : Handled::OutputFailed;
    }

    // Files looked for once more (gone from their path, or changed under
    // the patch) are queued again only once every event read so far is
    // taken in: a rename of their folder, say, that happened meanwhile
    // gives them their new path.
    void retryAfterEvents()
    {
        if (retries.empty() || heldAt < held.size())
            return;
        for (Retry &r : retries)
            if (folders.count(r.folder))
                enqueue(r.folder, r.name, r.stamp, Clock::duration(0), r.file, true);
        retries.clear();
    }

    void forget(FolderId folder, std::uint64_t name)
    {
        folders.at(folder).handled.erase(name);
        pending.erase(FileKey{folder, name});
    }

    // --- events --------------------------------------------------------------

    void readEvents()
    {
        source->read(held);
        takeInEvents();
    }

    // Takes in the events read, in order, up to one about a file of the
    // batch in hand that has not been told of yet: that one (and all after
    // it) waits until the file is told of, so that the file's record is in
    // place when its own close event, or its rename, is taken in.
    void takeInEvents()
    {
        while (heldAt < held.size()) {
            if (waitsForItsFile(held[heldAt]))
                return;
            const Event e = std::move(held[heldAt++]);
            event(e);
        }
        held.clear();
        heldAt = 0;
        if (held.capacity() > 64 * 1024)
            held.shrink_to_fit();
    }

    bool waitsForItsFile(const Event &e) const
    {
        if (inBatch.empty() || e.name.empty() || (e.kinds & IsFolder))
            return false;
        const auto w = byWatch.find(e.watch);
        if (w == byWatch.end())
            return false;
        return inBatch.count(FileKey{w->second, nameKey(e.name)}) != 0;
    }

    // The departure a rename's arrival at `path` pairs with: by its cookie,
    // or, from a source that cannot pair them, by what arrived (the same
    // folder, or a handled file with the same content).
    std::optional<Departure> arrival(std::uint32_t cookie, bool isFolder, const std::string &path)
    {
        auto it = std::find_if(departures.begin(), departures.end(),
                               [&](const Departure &d) { return cookie != 0 && d.cookie == cookie; });
        if (it == departures.end() && !source->traits().pairedRenames && !departures.empty()) {
            if (isFolder) {
                it = std::find_if(departures.begin(), departures.end(), [&](const Departure &d) {
                    return d.folder != kNoFolder && folders.count(d.folder) && isAt(d.folder, path);
                });
            } else if (const std::optional<Stamp> stamp = stampOf(path)) {
                const std::uint64_t content = Record::of(*stamp).content;
                it = std::find_if(departures.begin(), departures.end(),
                                  [&](const Departure &d) { return d.record && d.record->content == content; });
            }
        }
        if (it == departures.end())
            return std::nullopt;
        Departure d = std::move(*it);
        departures.erase(it);
        return d;
    }

    // Departures whose arrival did not come left the watched trees.
    void endDepartures()
    {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < departures.size();) {
            if (departures[i].until > now) {
                ++i;
                continue;
            }
            const Departure d = std::move(departures[i]);
            departures.erase(departures.begin() + std::ptrdiff_t(i));
            if (d.folder != kNoFolder && folders.count(d.folder) && !isAt(d.folder, pathOf(d.folder)))
                drop(d.folder, true);
        }
    }

    void overflowed()
    {
        // Events were lost: look at everything again. What was handled and
        // has not changed since is passed over; folders not found again left.
        sink.notice("too many changes at once for " + source->traits().name +
                 " (its event queue overflowed); looking at every folder "
                 "again");
        ++generation;
        sweepAfterVisits = true;
        departures.clear();
        for (std::size_t r = 0; r < roots.size(); ++r)
            if (roots[r].state == RootState::Watched) {
                roots[r].toSweep = true;
                visits.push_back({kNoFolder, {}, r, true});
            }
    }

    // The roots whose changes no event tells of, looked at whole again:
    // what arrived is handled, what went is forgotten, what was handled and
    // has not changed is passed over.
    void relistRoots()
    {
        ++generation;
        sweepAfterVisits = true;
        for (std::size_t r = 0; r < roots.size(); ++r)
            if (roots[r].relist && roots[r].state == RootState::Watched) {
                roots[r].toSweep = true;
                visits.push_back({kNoFolder, {}, r, true});
            }
        nextRelist = Clock::now() + relistEvery;
    }

    void sweep()
    {
        sweepAfterVisits = false;
        std::vector<FolderId> stale;
        for (const auto &[id, f] : folders)
            if (f.seen < generation && f.parent != kNoFolder && roots[f.root].toSweep)
                stale.push_back(id);
        for (Root &r : roots)
            r.toSweep = false;
        for (const FolderId id : stale)
            drop(id, true);
    }

    void rootEvent(const Event &e)
    {
        for (std::size_t r = 0; r < roots.size(); ++r) {
            const Root &root = roots[r];
            if (root.state != RootState::Gone || root.awaitWd != e.watch)
                continue;
            const auto parentGone = [&] {
                sink.notice("cannot wait for " + printablePath(root.path) + " to come back: " +
                            printablePath(folderOf(root.path)) + " was removed or moved away");
                giveUp(r);
            };
            if ((e.kinds & (Created | MovedTo)) && (e.kinds & IsFolder) && !e.name.empty() &&
                std::string_view(e.name) == lastName(root.path)) {
                comeBack(r);
            } else if (e.kinds & Changed) {
                // A source that names no entries: what is at the two paths
                // now tells whether the root is back or its parent went.
                struct stat st {};
                int error = 0;
                if (statFolder(root.path, st, error))
                    comeBack(r);
                else if (!statFolder(folderOf(root.path), st, error))
                    parentGone();
            } else if (e.kinds & (SelfDeleted | SelfMoved | Unmounted | WatchEnded)) {
                parentGone();
            }
        }
    }

    // What the source cannot tell is made up for here: a rename's halves
    // that come without a cookie are paired by what arrived (arrival);
    // without close events a file comes up as it is made or written, and
    // settling tells when it is done.
    void event(Event e)
    {
        const SourceTraits &traits = source->traits();
        if (!traits.pairedRenames)
            e.cookie = 0;
        if (!traits.closeEvents && !(e.kinds & IsFolder) && (e.kinds & (Created | Modified)))
            e.kinds |= ClosedWrite;
        if (e.kinds & Overflow) {
            overflowed();
            return;
        }
        rootEvent(e);
        const auto w = byWatch.find(e.watch);
        if (w == byWatch.end())
            return;
        const FolderId id = w->second;
        Folder &folder = folders.at(id);
        const bool isRoot = folder.parent == kNoFolder;
        if (e.kinds & Changed) {
            // Something in it changed and the source cannot say what: listed
            // again (its folders already watched keep their watches).
            visits.push_back({folder.parent, isRoot ? std::string() : folder.name, folder.root, false, true});
            return;
        }
        if (e.kinds & (WatchEnded | SelfDeleted | Unmounted)) {
            if (isRoot) {
                rootGone(folder.root, e.kinds & Unmounted ? "was unmounted" : "was removed",
                         "waiting for it to come back");
            } else if (e.kinds & WatchEnded) {
                drop(id, false);
            }
            return;
        }
        if (e.kinds & SelfMoved) {
            // A folder below a root: its old parent tells where it went. A
            // root renamed or moved away is no longer at the path given.
            if (isRoot) {
                rootGone(folder.root, "was moved away", "waiting for a folder there again");
            }
            return;
        }
        if (e.name.empty())
            return;
        const std::string_view name(e.name);
        if (isHiddenName(name))
            return; // neither scanned nor watched; a folder renamed to one leaves
        if (e.kinds & IsFolder) {
            if (e.kinds & MovedFrom) {
                if (const auto c = folder.children.find(std::string(name)); c != folder.children.end())
                    departures.push_back({e.cookie, Clock::now() + kPairing, c->second, std::nullopt, false});
            } else if (e.kinds & MovedTo) {
                const std::string path = join(pathOf(id), name);
                const std::optional<Departure> d = arrival(e.cookie, true, path);
                if (d && d->folder != kNoFolder && folders.count(d->folder) && isAt(d->folder, path))
                    moveFolder(d->folder, id, std::string(name)); // still watched, its files in place
                else
                    visits.push_back({id, std::string(name), 0, false}); // moved in: looked at as a drop is
            } else if (e.kinds & Created) {
                visits.push_back({id, std::string(name), 0, false});
            } else if (e.kinds & Deleted) {
                if (const auto c = folder.children.find(std::string(name)); c != folder.children.end())
                    drop(c->second, false);
            }
            return;
        }
        if (!isAviName(name))
            return;
        const std::uint64_t key = nameKey(name);
        if ((e.kinds & (ClosedWrite | MovedTo)) && ownFileBeside(id, name))
            return;
        if (e.kinds & ClosedWrite) {
            queue(id, name, stampIn(id, name));
        } else if (e.kinds & MovedFrom) {
            Departure d{e.cookie, Clock::now() + kPairing, kNoFolder, std::nullopt, pending.count(FileKey{id, key}) > 0};
            if (const auto h = folder.handled.find(key); h != folder.handled.end())
                d.record = h->second;
            forget(id, key);
            departures.push_back(std::move(d));
        } else if (e.kinds & MovedTo) {
            const std::string path = join(pathOf(id), name);
            const std::optional<Departure> d = arrival(e.cookie, false, path);
            if (d && d->record && !d->wasPending) {
                // Renamed within the trees: handled already, unless it
                // changed on the way (a rename changes only its change time).
                const std::optional<Stamp> stamp = stampOf(path);
                if (stamp && Record::of(*stamp).content == d->record->content) {
                    folder.handled[key] = Record::of(*stamp);
                    return;
                }
            }
            queue(id, name, path);
        } else if (e.kinds & Deleted) {
            forget(id, key);
        }
    }

    void rescanUnwatched()
    {
        nextRescan.reset();
        if (unwatched.empty())
            return;
        for (const FolderId id : unwatched) {
            const Folder &f = folders.at(id);
            visits.push_back({f.parent, f.parent == kNoFolder ? std::string() : f.name, f.root, false});
        }
        nextRescan = Clock::now() + std::chrono::seconds(settings.rescanSeconds);
    }

    // Milliseconds until something is due, or -1 (nothing: sleep until an
    // event or a signal comes).
    int timeout() const
    {
        std::optional<Clock::time_point> next;
        const auto consider = [&](Clock::time_point t) {
            if (!next || t < *next)
                next = t;
        };
        if (!dues.empty())
            consider(dues.top().due);
        for (const Departure &d : departures)
            consider(d.until);
        if (nextRescan)
            consider(*nextRescan);
        if (nextRelist)
            consider(*nextRelist);
        if (!next)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return int(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
    }

    // What the workers look at before each file (set before the pool's run
    // starts, which the workers see).
    std::vector<Job> inHand;
    const std::atomic<bool> *stopAt = nullptr;
    Clock::time_point until;
    std::atomic<bool> halt{false};
    // Last, so that its threads end before anything they use.
    std::unique_ptr<Crew> crew;
};

FolderWatch::FolderWatch(std::vector<std::string> roots, Worker work, WatchSink sink, WatchSettings settings,
                         std::unique_ptr<EventSource> source)
    : m_impl(new Impl)
{
    for (std::string &root : roots)
        m_impl->roots.push_back(Impl::Root{std::move(root), kNoFolder, Impl::RootState::Watched, -1, false, {}, false, false});
    m_impl->work = std::move(work);
    m_impl->sink = std::move(sink);
    if (settings.relistSeconds && *settings.relistSeconds > 0)
        m_impl->relistEvery = std::chrono::seconds(*settings.relistSeconds);
    for (Impl::Root &root : m_impl->roots) {
        root.fileSystem = fileSystemOf(root.path);
        root.relist = settings.relistSeconds ? *settings.relistSeconds > 0 : root.fileSystem.remote;
    }
    m_impl->settings = settings;
    if (!source)
        source = systemEventSource(m_startError);
    m_impl->source = std::move(source);
    if (!m_impl->source)
        return;
    // Our own writes cost a few events a file (a backup: its hidden file
    // made, written, renamed; the patch: its close); a batch of files must
    // leave the queue room to spare.
    if (const std::size_t room = m_impl->source->traits().queueRoom; room > 0)
        m_impl->batchLimit = std::clamp<std::size_t>(room / 16, 16, 1024);
}

FolderWatch::~FolderWatch() { delete m_impl; }

bool FolderWatch::start()
{
    Impl &w = *m_impl;
    for (const Impl::Root &root : w.roots)
        if (root.relist && !w.nextRelist)
            w.nextRelist = Clock::now() + w.relistEvery;
    for (std::size_t r = 0; r < m_impl->roots.size(); ++r)
        m_impl->visit({kNoFolder, {}, r, false});
    return !m_impl->nothingLeft;
}

FolderWatch::End FolderWatch::run(const std::atomic<bool> &stop, int wakeFd)
{
    Impl &w = *m_impl;
    // A first pass looks through folders until this many files are ready,
    // or the first of them has waited this long, before it takes them up
    // together.
    constexpr auto kGather = std::chrono::milliseconds(20);
    const std::size_t gatherUpTo = w.batchLimit / 2;
    while (!stop) {
        w.readEvents();
        w.endDepartures();
        const bool gathering = !w.visits.empty() && w.ready < gatherUpTo &&
                               (w.dues.empty() || Clock::now() - w.dues.top().due < kGather);
        if (!gathering)
            switch (w.handleDue(stop)) {
            case Impl::Handled::Fine: break;
            case Impl::Handled::OutputFailed: return End::OutputFailed;
            case Impl::Handled::OutOfMemory: return End::OutOfMemory;
            }
        if (stop)
            break;
        if (w.nothingLeft)
            return End::NothingLeft;
        if (!w.visits.empty()) {
            w.visitNext();
            continue;
        }
        if (w.sweepAfterVisits)
            w.sweep();
        if (w.nextRescan && *w.nextRescan <= Clock::now()) {
            w.rescanUnwatched();
            continue;
        }
        if (w.nextRelist && *w.nextRelist <= Clock::now()) {
            w.relistRoots();
            continue;
        }
        if (!w.firstPassTold && !w.somethingDue()) {
            w.firstPassTold = true;
            if (w.sink.firstPassOver)
                w.sink.firstPassOver();
        }
        w.heldFolders.clear();
        pollfd fds[2] = {{w.source->waitFd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        (void)::poll(fds, wakeFd >= 0 ? 2 : 1, w.timeout());
    }
    return End::Stopped;
}

const SourceTraits &FolderWatch::sourceTraits() const { return m_impl->source->traits(); }

std::vector<FolderWatch::Root> FolderWatch::roots() const
{
    std::vector<Root> out;
    for (const Impl::Root &r : m_impl->roots)
        out.push_back({r.path, r.fileSystem, r.relist ? int(m_impl->relistEvery.count()) : 0});
    return out;
}

std::size_t FolderWatch::foldersNotWatched() const { return m_impl->everUnwatched; }

bool FolderWatch::fellShort() const { return m_impl->unreadable || m_impl->everUnwatched > 0; }

} // namespace velmora::watch
