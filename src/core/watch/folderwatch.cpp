// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/folderwatch.h"

#include "work/names.h"
#include "system/fileio.h"
#include "system/writeactivity.h"
#include "intake/filenames.h"
#include "intake/folderscan.h"
#include "work/leftovers.h"
#include "system/filesystems.h"
#include "system/names.h"
#include "system/text.h"
#include "system/trust.h"
#include "watch/dispatch.h"
#include "watch/filelook.h"
#include "watch/foldertree.h"
#include "watch/renamepairs.h"
#include "watch/settlequeue.h"
#include "watch/treebasics.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>

namespace velmora::watch {

using namespace tree;

// The watch: its roots, the looks at its folders, the events taken in, and
// what becomes of each file told of, over its parts: the folders of the trees
// (FolderTree), the pairing of renames (RenamePairing), the files settling
// (SettleQueue) and the work on them (Dispatch, the look before each file in
// filelook).
struct FolderWatch::Impl final : Dispatch::Host {
    Worker work;
    WatchSink sink;
    // Links met in the watched folders: followed only as their owners allow.
    LinkWarden links{[this](std::string &&line) { sink.notice(line); }};
    WatchSettings settings;
    std::unique_ptr<EventSource> source;

    FolderTree tree;
    RenamePairing pairs;
    SettleQueue settling;
    using Folder = FolderTree::Folder;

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

    // A folder's entries as its listing gave them, in name order: its files,
    // and the folders below it that are to be looked at.
    struct Listed {
        std::string name;
        bool folder = false;
        std::optional<ListedIdentity> identity; // a file the listing says is a plain file
    };
    // Folders to look at, one per turn of the loop, so that files are handled
    // while the trees are still being looked through.
    struct Visit {
        Visit(FolderId parent, std::string name, std::size_t root, bool again = false, bool relist = false)
            : parent(parent), name(std::move(name)), root(root), again(again), relist(relist)
        {
        }
        FolderId parent; // kNoFolder: the root `root`
        std::string name;
        std::size_t root = 0;
        bool again = false; // look at folders already watched too (after lost events)
        bool relist = false; // forget what its listing no longer shows (a source that names no entries)
        // Set: no look, but the rest of the listing of the folder `parent`,
        // from `next`, after a folder below it was looked at.
        std::shared_ptr<const std::vector<Listed>> listing;
        std::size_t next = 0;
    };
    std::deque<Visit> visits;

    // At most this many files are taken up between two reads of inotify's
    // queue: their own writes (a few events a file) must fit in it.
    std::size_t batchLimit = 1024;
    // Events read and not yet taken in (takeInEvents).
    std::vector<Event> held;
    std::size_t heldAt = 0;
    struct Retry {
        FolderId folder;
        std::string name;
        std::optional<Stamp> stamp;
        std::uint64_t file;
    };
    std::vector<Retry> retries;

    std::optional<Clock::time_point> nextRescan;
    std::size_t everUnwatched = 0;
    std::uint64_t generation = 0;
    bool sweepAfterVisits = false;
    bool unreadable = false;
    bool nothingLeft = false;
    bool firstPassTold = false; // sink.firstPassOver was called

    // --- the folders -------------------------------------------------------

    bool awaited(int wd) const
    {
        return std::any_of(roots.begin(), roots.end(),
                           [&](const Root &r) { return r.state == RootState::Gone && r.awaitWd == wd; });
    }

    void notWatched(FolderId id, const std::string &path)
    {
        Folder &f = tree.folders.at(id);
        if (f.unwatched)
            return;
        f.unwatched = true;
        tree.unwatched.insert(id);
        ++everUnwatched;
        sink.notice("cannot watch folder " + printablePath(path) + ": the " + source->traits().name + " watch limit (" +
                 source->traits().watchLimit +
                 ") is reached; looking at it every " + std::to_string(settings.rescanSeconds) + " s instead");
        if (!nextRescan)
            nextRescan = Clock::now() + std::chrono::seconds(settings.rescanSeconds);
    }

    // Looks at one folder: watches it (before its entries are read, so that a
    // file arriving meanwhile is seen one way or the other) and queues its
    // files in name order; each folder below it is looked at in a turn of its
    // own, in its place among them (takeListed).
    void visit(const Visit &v)
    {
        if (v.listing) {
            takeListed(v.parent, v.again, v.listing, v.next);
            return;
        }
        std::string path;
        struct stat st {};
        std::optional<FolderId> id = folderAt(v, path, st);
        if (id)
            id = watchFolder(v, *id, path, st);
        if (!id)
            return;
        tree.folders.at(*id).seen = generation;
        listFolder(v, *id, path);
    }

    // The folder a visit is for, as it stands at its path now (`path`, its
    // status in `st`), known to the tree from now on where it is new; none
    // where it is gone, or is no folder.
    std::optional<FolderId> folderAt(const Visit &v, std::string &path, struct stat &st)
    {
        FolderId known = kNoFolder;
        std::string name;
        std::size_t rootIndex = v.root;
        if (v.parent == kNoFolder) {
            const Root &root = roots[v.root];
            if (root.state != RootState::Watched)
                return std::nullopt;
            path = root.path;
            name = root.path;
            known = root.folder;
        } else {
            const auto p = tree.folders.find(v.parent);
            if (p == tree.folders.end())
                return std::nullopt; // its parent left meanwhile
            path = join(tree.pathOf(v.parent), v.name);
            name = v.name;
            rootIndex = p->second.root;
            if (const auto c = p->second.children.find(v.name); c != p->second.children.end())
                known = c->second;
        }
        const int statError = ::stat(path.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        if (statError != 0) {
            if (v.parent == kNoFolder)
                rootGone(v.root, std::string("cannot be read: ") + std::strerror(statError),
                         "waiting for a folder there");
            else if (known != kNoFolder)
                tree.drop(known, true); // gone from a folder that was not watched
            return std::nullopt;
        }
        if (known != kNoFolder && (tree.folders.at(known).device != st.st_dev || tree.folders.at(known).inode != st.st_ino)) {
            tree.drop(known, true); // another folder under the same name now
            known = kNoFolder;
        }
        FolderId id = known;
        if (id == kNoFolder) {
            id = tree.add(v.parent, name, rootIndex, st);
            if (v.parent == kNoFolder) {
                roots[v.root].folder = id;
                roots[v.root].mountPoint = isMountPoint(path);
            }
        }
        return id;
    }

    // Watches the folder where it is not watched yet: its id then (another
    // one, for a folder known under another path), or none where it went
    // meanwhile or cannot be watched.
    std::optional<FolderId> watchFolder(const Visit &v, FolderId id, const std::string &path, const struct stat &st)
    {
        if (tree.folders.at(id).wd >= 0)
            return id;
        int error = 0;
        const int wd = source->add(path, error);
        if (wd < 0) {
            if (error == ENOSPC) {
                notWatched(id, path);
            } else if (error == ENOENT || error == ENOTDIR) {
                // Gone between its event (or the stat above) and now:
                // renamed, its arrival elsewhere looked at in its turn,
                // or removed. Nothing failed.
                tree.drop(id, false);
                if (v.parent == kNoFolder)
                    rootGone(v.root, std::string("cannot be read: ") + std::strerror(error),
                             "waiting for a folder there");
                return std::nullopt;
            } else {
                unreadable = true;
                sink.unreadable(path, error);
                tree.drop(id, false);
                if (v.parent == kNoFolder)
                    giveUp(v.root);
                return std::nullopt;
            }
        } else if (const auto other = tree.byWatch.find(wd); other != tree.byWatch.end() && other->second != id) {
            // A folder known under another path: reached again through
            // a link (passed over), or renamed while events were lost.
            const FolderId o = other->second;
            struct stat there {};
            const bool stillThere = ::stat(tree.pathOf(o).c_str(), &there) == 0 && there.st_dev == st.st_dev &&
                                    there.st_ino == st.st_ino;
            tree.drop(id, false);
            if (stillThere || v.parent == kNoFolder || tree.folders.at(o).parent == kNoFolder)
                return std::nullopt;
            tree.moveFolder(o, v.parent, v.name);
            id = o;
        } else {
            Folder &f = tree.folders.at(id);
            f.wd = wd;
            tree.byWatch[wd] = id;
            if (f.unwatched) {
                f.unwatched = false;
                tree.unwatched.erase(id);
                sink.notice("watching folder " + printablePath(path) + " now");
            }
        }
        return id;
    }

    // Lists the folder, once what an interrupted run left in it is put
    // right, and queues its entries in name order (takeListed).
    void listFolder(const Visit &v, FolderId id, const std::string &path)
    {
        // What an interrupted run left here (a backup's hidden file, a
        // half-made conversion, a recording under its set-aside name) is put
        // right before the folder's files are taken up, as a run does; what
        // some run still writes is locked and left alone.
        for (const Leftover &leftover : recoverFolderLeftovers(path))
            sink.notice(leftoverLine(leftover));

        auto entries = std::make_shared<std::vector<Listed>>();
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
            const Folder &f = tree.folders.at(id);
            if (const auto c = f.children.find(childName); c != f.children.end() && !v.again) {
                Folder &known = tree.folders.at(c->second);
                if (known.wd >= 0 || known.unwatched) {
                    known.seen = generation;
                    return false; // its watch (or the rescan) serves it
                }
            }
            entries->push_back({childName, true, std::nullopt});
            return false;
        };
        hooks.followLink = [this](int dirFd, const std::string &entry, std::string_view entryName) {
            return links.follow(dirFd, entry, entryName);
        };
        // Where no events told of removals (a folder not watched, or events
        // lost), what the listing no longer shows is forgotten.
        const bool prune = v.again || v.relist || tree.folders.at(id).unwatched;
        std::unordered_set<std::uint64_t> listed;
        scanFolderIdentified(
            path,
            [&](std::string &&file, std::optional<ListedIdentity> identity) {
                const std::string_view fileName = lastName(file);
                if (prune)
                    listed.insert(nameKey(fileName));
                entries->push_back({std::string(fileName), false, identity});
            },
            hooks);
        if (gone) {
            // Its watch came too late to tell of the rename, or the listing
            // missed what arrived before the watch: forgotten, so that its
            // arrival under the new name (an event still to be read) is
            // looked at whole. A root tells of its own going.
            if (v.parent != kNoFolder)
                tree.drop(id, true);
            return;
        }
        if (prune)
            std::erase_if(tree.folders.at(id).handled, [&](const auto &h) { return !listed.count(h.first); });
        // Taken in name order (bytes, as LC_ALL=C ls gives them), files and
        // folders alike, whatever order the file system lists them in.
        std::stable_sort(entries->begin(), entries->end(),
                         [](const Listed &a, const Listed &b) { return a.name < b.name; });
        takeListed(id, v.again, std::move(entries), 0);
    }

    // Queues the files of a folder's listing from `from` on, up to the next
    // folder below it: that one is looked at in the next turn, before the
    // folders that were waiting already (so the trees are taken depth
    // first, each folder in its place), and the rest of the listing after
    // it and all below it.
    void takeListed(FolderId id, bool again, std::shared_ptr<const std::vector<Listed>> entries, std::size_t from)
    {
        if (!tree.folders.count(id))
            return; // it left the trees meanwhile
        std::string folderPath;
        for (std::size_t i = from; i < entries->size(); ++i) {
            const Listed &e = (*entries)[i];
            if (e.folder) {
                if (i + 1 < entries->size())
                {
                    Visit rest(id, {}, 0, again);
                    rest.listing = entries;
                    rest.next = i + 1;
                    visits.push_front(std::move(rest));
                }
                visits.push_front({id, e.name, 0, again});
                return;
            }
            // A plain file (so the listing says) that was never handled is
            // looked at once, when it is taken up; the others now.
            if (e.identity && !tree.folders.at(id).handled.count(nameKey(e.name)))
                enqueue(id, e.name, std::nullopt, Clock::duration(0), fileOf(e.identity->device, e.identity->inode));
            else {
                if (folderPath.empty())
                    folderPath = tree.pathOf(id);
                queue(id, e.name, join(folderPath, e.name));
            }
        }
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
            tree.drop(root.folder, true);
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
        if (wd >= 0 && !tree.byWatch.count(wd) && !awaited(wd))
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
        const FolderTree::Folder &f = tree.folders.at(folder);
        if (const auto h = f.handled.find(nameKey(name)); h != f.handled.end() && h->second == Record::of(*stamp))
            return; // as it was left (the event of our own write, most often)
        enqueue(folder, name, stamp, settleLeft(*stamp, settings.settleMs), fileOf(stamp->device, stamp->inode));
    }

    void enqueue(FolderId folder, std::string_view name, const std::optional<Stamp> &stamp, Clock::duration wait,
                 std::uint64_t file, bool again = false)
    {
        settling.enqueue(FileKey{folder, nameKey(name)}, name, stamp, wait, file, again);
    }

    // Whether the work found the file still being written, at any step.
    static bool stillBeingWritten(const FileResult &r)
    {
        return r.patch == PatchStep::StillBeingWritten || r.backupOutcome == BackupOutcome::StillBeingWritten ||
               (r.copyResult && r.copyResult->outcome == PlayableCopyOutcome::StillBeingWritten);
    }

    // --- the work on the files -----------------------------------------------

    // The queued files whose time has come, up to `limit` of them. While a
    // file is in hand and not told of yet it stays queued: it is taken up
    // once its record is in place.
    std::vector<Job> takeDue(std::size_t limit) override
    {
        std::vector<Job> batch;
        FolderId lastFolder = kNoFolder;
        std::string lastPath;
        settling.takeDue(limit, [&](const FileKey &key, SettleQueue::Pending &p) {
            if (dispatch.inHand(key))
                return SettleQueue::Take::Later;
            if (!dispatch.hold(p.file))
                return SettleQueue::Take::Later; // another name of the same file is in hand
            const auto folder = tree.folders.find(key.folder);
            if (folder == tree.folders.end()) {
                dispatch.release(p.file);
                return SettleQueue::Take::Dropped; // its folder left the trees
            }
            if (key.folder != lastFolder) {
                lastFolder = key.folder;
                lastPath = tree.pathOf(lastFolder);
            }
            Job j{key, std::move(p.name), {}, p.stamp, std::nullopt, p.file, p.again};
            j.path = join(lastPath, j.name);
            if (const auto h = folder->second.handled.find(key.name); h != folder->second.handled.end())
                j.record = h->second;
            batch.push_back(std::move(j));
            return SettleQueue::Take::Taken;
        });
        settling.ready = batch.size() < limit ? 0 : settling.ready - std::min(settling.ready, batch.size());
        return batch;
    }

    bool somethingToTake() override { return settling.somethingDue() || !retries.empty(); }

    void catchUp() override
    {
        readEvents();
        retryAfterEvents();
    }

    void afterTold() override
    {
        if (heldAt < held.size())
            takeInEvents();
    }

    bool meanwhile() override
    {
        if (visits.empty() || settling.ready >= batchLimit / 2)
            return false;
        visitNext();
        return true;
    }

    bool flush() override { return sink.flush(); }

    // What became of a file taken up: told of, or queued again, or looked
    // for once more; true when a line was told.
    bool tell(const Job &j, Taken &&t, bool stopped, bool outputFailed) override
    {
        switch (t.kind) {
        case Taken::Kind::NotReached:
            if (!stopped && tree.folders.count(j.key.folder))
                enqueue(j.key.folder, j.name, j.stamp, Clock::duration(0), j.file);
            return false;
        case Taken::Kind::Gone:
            // Its folder may have been renamed since the file was taken
            // up (the event is read after it): looked for once more
            // under the folder's path then. A file removed is forgotten
            // when its event is read.
            if (!j.again && tree.folders.count(j.key.folder))
                retries.push_back({j.key.folder, j.name, j.stamp, j.file});
            return false;
        case Taken::Kind::Unchanged:
        case Taken::Kind::Writing: return false;
        case Taken::Kind::Young:
            if (tree.folders.count(j.key.folder))
                enqueue(j.key.folder, j.name, t.stamp, t.wait, j.file); // still changing
            return false;
        case Taken::Kind::Handled: break;
        }
        // The path no longer named the file opened (its folder renamed,
        // say, since it was taken up), or its code changed under the
        // patch: where nothing else was done to it yet, it is looked at
        // once more, after the events that tell of that are read.
        if (t.result.patch == PatchStep::ChangedByOther && !j.again && t.result.backup != BackupStep::Made &&
            t.result.conversion != ConversionStep::Converted && t.result.recovered.empty() &&
            tree.folders.count(j.key.folder)) {
            retries.push_back({j.key.folder, j.name, std::nullopt, j.file});
            return false;
        }
        if (outputFailed)
            return false;
        if (sink.line && t.line.empty())
            t.line = sink.line(t.result); // a fault's result, made on the spot
        sink.told(t.result, t.line);
        if (stillBeingWritten(t.result)) {
            // Not done with: nothing of it is remembered, so that the
            // next close of its writer brings it back (one that came
            // while it was in hand among them, its event held until
            // now), or the next look at its folder.
            tree.forgetHandled(j.key.folder, j.key.name);
        } else if (t.stampKnown)
            tree.remember(j.key.folder, j.name, t.stamp);
        else if (!t.result.fault.empty())
            tree.remember(j.key.folder, j.name, j.path); // as the fault left it: back only when written again
        const FileResult &r = t.result;
        if (r.backup == BackupStep::Made)
            tree.rememberBeside(j.key.folder, j.path, r.backupPath);
        if (r.conversion != ConversionStep::NotAsked && r.conversion != ConversionStep::NotNeeded)
            tree.rememberBeside(j.key.folder, j.path, outputName(j.path));
        return true;
    }

    // Takes up the queued files whose time has come (Dispatch).
    Dispatch::Handled handleDue(const std::atomic<bool> &stop)
    {
        settling.ready = 0;
        if (!settling.somethingDue()) {
            settling.shrinkWhenEmpty(); // after a burst: the queue's room given back
            return Dispatch::Handled::Fine;
        }
        return dispatch.handle(stop, *this, batchLimit);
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
            if (tree.folders.count(r.folder))
                enqueue(r.folder, r.name, r.stamp, Clock::duration(0), r.file, true);
        retries.clear();
    }

    void forget(FolderId folder, std::uint64_t name)
    {
        tree.folders.at(folder).handled.erase(name);
        settling.forget(FileKey{folder, name});
    }

    // --- events --------------------------------------------------------------

    void readEvents() override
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
        if (dispatch.nothingInHand() || e.name.empty() || (e.kinds & IsFolder))
            return false;
        const auto w = tree.byWatch.find(e.watch);
        if (w == tree.byWatch.end())
            return false;
        return dispatch.inHand(FileKey{w->second, nameKey(e.name)});
    }

    // The departure a rename's arrival at `path` pairs with: by its cookie,
    // or, from a source that cannot pair them, by what arrived (the same
    // folder, or a handled file with the same content).
    std::optional<Departure> arrival(std::uint32_t cookie, bool isFolder, const std::string &path)
    {
        if (source->traits().pairedRenames)
            return pairs.arrive(cookie);
        if (isFolder)
            return pairs.arrive(cookie, [&](const Departure &d) {
                return d.folder != kNoFolder && tree.folders.count(d.folder) && tree.isAt(d.folder, path);
            });
        std::optional<std::optional<std::uint64_t>> content; // looked at once, when first asked
        return pairs.arrive(cookie, [&](const Departure &d) {
            if (!content) {
                const std::optional<Stamp> stamp = stampOf(path);
                content = stamp ? std::optional(Record::of(*stamp).content) : std::nullopt;
            }
            return *content && d.record && d.record->content == **content;
        });
    }

    // Departures whose arrival did not come left the watched trees.
    void endDepartures()
    {
        for (const Departure &d : pairs.overdue(Clock::now()))
            if (d.folder != kNoFolder && tree.folders.count(d.folder) && !tree.isAt(d.folder, tree.pathOf(d.folder)))
                tree.drop(d.folder, true);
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
        pairs.clear();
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
        for (const auto &[id, f] : tree.folders)
            if (f.seen < generation && f.parent != kNoFolder && roots[f.root].toSweep)
                stale.push_back(id);
        for (Root &r : roots)
            r.toSweep = false;
        for (const FolderId id : stale)
            tree.drop(id, true);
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
        const auto w = tree.byWatch.find(e.watch);
        if (w == tree.byWatch.end())
            return;
        const FolderId id = w->second;
        FolderTree::Folder &folder = tree.folders.at(id);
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
                tree.drop(id, false);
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
                    pairs.depart({e.cookie, {}, c->second, std::nullopt, false});
            } else if (e.kinds & MovedTo) {
                const std::string path = join(tree.pathOf(id), name);
                const std::optional<Departure> d = arrival(e.cookie, true, path);
                if (d && d->folder != kNoFolder && tree.folders.count(d->folder) && tree.isAt(d->folder, path))
                    tree.moveFolder(d->folder, id, std::string(name)); // still watched, its files in place
                else
                    visits.push_back({id, std::string(name), 0, false}); // moved in: looked at as a drop is
            } else if (e.kinds & Created) {
                visits.push_back({id, std::string(name), 0, false});
            } else if (e.kinds & Deleted) {
                if (const auto c = folder.children.find(std::string(name)); c != folder.children.end())
                    tree.drop(c->second, false);
            }
            return;
        }
        if (!isAviName(name))
            return;
        const std::uint64_t key = nameKey(name);
        if ((e.kinds & (ClosedWrite | MovedTo)) && tree.ownFileBeside(id, name))
            return;
        if (e.kinds & (ClosedWrite | MovedTo)) {
            const std::string path = join(tree.pathOf(id), name);
            const int dir = tree.heldFolder(id);
            if (!(dir >= 0 ? links.follow(dir, path, name) : links.follow(AT_FDCWD, path, path)))
                return;
        }
        if (e.kinds & ClosedWrite) {
            queue(id, name, tree.stampIn(id, name));
        } else if (e.kinds & MovedFrom) {
            Departure d{e.cookie, {}, kNoFolder, std::nullopt, settling.queued(FileKey{id, key})};
            if (const auto h = folder.handled.find(key); h != folder.handled.end())
                d.record = h->second;
            forget(id, key);
            pairs.depart(std::move(d));
        } else if (e.kinds & MovedTo) {
            const std::string path = join(tree.pathOf(id), name);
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
        if (tree.unwatched.empty())
            return;
        for (const FolderId id : tree.unwatched) {
            const Folder &f = tree.folders.at(id);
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
        if (const std::optional<Clock::time_point> due = settling.nextDue())
            consider(*due);
        if (const std::optional<Clock::time_point> end = pairs.nextEnd())
            consider(*end);
        if (nextRescan)
            consider(*nextRescan);
        if (nextRelist)
            consider(*nextRelist);
        if (!next)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return int(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
    }

    // Last, so that the pool's threads end before anything they use.
    Dispatch dispatch{work, sink, settings};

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
    Impl &w = *m_impl;
    w.tree.source = w.source.get();
    w.tree.keepsWatch = [&w](int wd) { return w.awaited(wd); };
    w.tree.forgotten = [&w](FolderId id, const FolderTree::Folder &f) {
        if (f.parent == kNoFolder && w.roots[f.root].folder == id)
            w.roots[f.root].folder = kNoFolder;
    };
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
        const std::optional<Clock::time_point> firstDue = w.settling.nextDue();
        const bool gathering = !w.visits.empty() && w.settling.ready < gatherUpTo &&
                               (!firstDue || Clock::now() - *firstDue < kGather);
        if (!gathering)
            switch (w.handleDue(stop)) {
            case Dispatch::Handled::Fine: break;
            case Dispatch::Handled::OutputFailed: return End::OutputFailed;
            case Dispatch::Handled::OutOfMemory: return End::OutOfMemory;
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
        if (!w.firstPassTold && !w.settling.somethingDue()) {
            w.firstPassTold = true;
            if (w.sink.firstPassOver)
                w.sink.firstPassOver();
        }
        w.tree.letGoAll();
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
