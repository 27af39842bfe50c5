// SPDX-License-Identifier: GPL-3.0-or-later
// The folders of the watched trees, one entry per folder by an id of the
// watch's own. Paths are not kept: a folder knows its parent and its name, so
// renaming or moving a folder within the trees changes one entry, and
// whatever waits in it (files settling, records of handled files) keeps its
// place. Each folder keeps the records of the files handled in it; a few
// folders are held open while their files' events come in.
#pragma once

#include "system/uniquefd.h"
#include "watch/eventsource.h"
#include "watch/treebasics.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::watch::tree {

struct FolderTree {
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

    EventSource *source = nullptr; // whose watches the folders have
    std::unordered_map<FolderId, Folder> folders;
    std::unordered_map<int, FolderId> byWatch;
    std::unordered_set<FolderId> unwatched; // looked at every rescan instead

    // Whether a watch is still wanted after its folder is forgotten (the
    // watch on a gone root's parent folder, through which it is awaited).
    std::function<bool(int wd)> keepsWatch;
    // Each folder forgotten, as it goes (a root's folder among them).
    std::function<void(FolderId id, const Folder &folder)> forgotten;

    // A new folder `name` under `parent` (kNoFolder: a root, `name` its
    // path), found at `st`.
    FolderId add(FolderId parent, const std::string &name, std::size_t root, const struct stat &st);
    [[nodiscard]] std::string pathOf(FolderId id) const;
    // Forgets a folder and everything below it; `unwatch`: also ends the
    // kernel's watches (not needed when the kernel has ended them itself).
    void drop(FolderId id, bool unwatch);
    // Whether the folder is the one at `path`. The name a folder left may
    // already be taken by another made since (and looked at before the
    // rename's events were read): the departure was not that one's.
    [[nodiscard]] bool isAt(FolderId id, const std::string &path) const;
    // A folder of the trees now under `parent` as `name` (a rename within
    // the trees, seen or found later).
    void moveFolder(FolderId id, FolderId parent, const std::string &name);

    // The records of handled files: how each was left, by its name.
    void remember(FolderId folder, std::string_view name, const std::string &path);
    void remember(FolderId folder, std::string_view name, const Stamp &stamp);
    // Remembers a file the work wrote beside the one it handled.
    void rememberBeside(FolderId folder, const std::string &handledPath, const std::string &written);
    // Forgets the record of a file, where its folder is still known.
    void forgetHandled(FolderId folder, std::uint64_t name);

    // A few folders held open (O_PATH) while their files' events come in, so
    // that a file of theirs is looked at by its name alone: the close event
    // of every file the work wrote is one such look, and a walk down the
    // whole path each time was a good part of the watch's own time. Let go
    // as soon as the watch has nothing to do (letGoAll), so that nothing it
    // holds keeps a file system from being unmounted; a root is never held,
    // since a folder held open tells of its removal only once it is let go.
    // The folder held open, or -1 (a root, or it could not be opened as the
    // folder the watch knows).
    int heldFolder(FolderId id);
    void letGo(FolderId id);
    void letGoAll() { heldFolders.clear(); }
    // The stamp of the file `name` in the folder, through the folder held.
    [[nodiscard]] std::optional<Stamp> stampIn(FolderId folder, std::string_view name);
    // A file Velmora made beside a recording (its backup, the output of its
    // conversion), made here by another run (the window's backups, say): no
    // recording to handle, as a folder's listing leaves it out too.
    [[nodiscard]] bool ownFileBeside(FolderId folder, std::string_view name);

private:
    FolderId nextId = 0;
    struct HeldFolder {
        FolderId id;
        UniqueFd fd;
        std::uint64_t used;
    };
    std::vector<HeldFolder> heldFolders;
    std::uint64_t heldUses = 0;
    static constexpr std::size_t kHeldFolders = 8;
};

} // namespace velmora::watch::tree
