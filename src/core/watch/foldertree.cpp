// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/foldertree.h"

#include "intake/folderscan.h"
#include "system/fileio.h"
#include "system/names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace velmora::watch::tree {

// Ids come from a counter that only grows, so an id still waiting in a visit or a queued file
// after its folder was dropped never comes to mean a newer folder.
FolderId FolderTree::add(FolderId parent, const std::string &name, std::size_t root, const struct stat &st)
{
    const FolderId id = nextId++;
    Folder f;
    f.parent = parent;
    f.name = name;
    f.root = root;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    folders.emplace(id, std::move(f));
    if (parent != kNoFolder)
        folders.at(parent).children[name] = id;
    return id;
}

// Walks up from the folder to its root and joins the names in reverse: a folder c in b under the
// root /a collects c, b, /a and gives /a/b/c. The id must be known to the tree, since an unknown
// one makes at() throw.
std::string FolderTree::pathOf(FolderId id) const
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

void FolderTree::drop(FolderId id, bool unwatch)
{
    const auto it = folders.find(id);
    if (it == folders.end())
        return;
    std::vector<FolderId> below;
    // Copied first, because each child's drop erases its entry from this same map of children.
    for (const auto &[name, child] : it->second.children)
        below.push_back(child);
    for (const FolderId child : below)
        drop(child, unwatch);
    Folder &f = folders.at(id);
    if (f.wd >= 0) {
        // The watch's entry goes only while it still names this folder.
        const auto w = byWatch.find(f.wd);
        if (w != byWatch.end() && w->second == id)
            byWatch.erase(w);
        if (unwatch && source && !(keepsWatch && keepsWatch(f.wd)))
            source->remove(f.wd);
    }
    unwatched.erase(id);
    letGo(id);
    if (f.parent != kNoFolder) {
        Folder &parent = folders.at(f.parent);
        // The name may have passed to another folder by now, whose entry must stay.
        const auto c = parent.children.find(f.name);
        if (c != parent.children.end() && c->second == id)
            parent.children.erase(c);
    }
    // Called before the erase, while the folder's entry can still be read; its children are
    // already gone by then.
    if (forgotten)
        forgotten(id, f);
    folders.erase(id);
}

bool FolderTree::isAt(FolderId id, const std::string &path) const
{
    struct stat st {};
    const Folder &f = folders.at(id);
    // Device and inode together tell the folder itself from another one that took its name.
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode;
}

void FolderTree::moveFolder(FolderId id, FolderId parent, const std::string &name)
{
    Folder &f = folders.at(id);
    if (f.parent != kNoFolder) {
        Folder &old = folders.at(f.parent);
        const auto c = old.children.find(f.name);
        if (c != old.children.end() && c->second == id)
            old.children.erase(c);
    }
    Folder &to = folders.at(parent);
    // Whatever the tree still has under that name goes first, with all below it; otherwise its
    // entries would stay behind with no parent listing them.
    if (const auto taken = to.children.find(name); taken != to.children.end() && taken->second != id)
        drop(taken->second, true); // replaced by the folder moved over it
    f.parent = parent;
    f.name = name;
    f.root = folders.at(parent).root;
    folders.at(parent).children[name] = id;
}

void FolderTree::remember(FolderId folder, std::string_view name, const std::string &path)
{
    // Where no stamp is to be had, an earlier record of that name stays as it is.
    if (const std::optional<Stamp> stamp = stampOf(path))
        remember(folder, name, *stamp);
}

void FolderTree::remember(FolderId folder, std::string_view name, const Stamp &stamp)
{
    const auto f = folders.find(folder);
    if (f != folders.end())
        f->second.handled[nameKey(name)] = Record::of(stamp);
}

void FolderTree::rememberBeside(FolderId folder, const std::string &handledPath, const std::string &written)
{
    // Records are kept by folder, so a file written into another folder is not recorded under this
    // one.
    if (!written.empty() && folderOf(written) == folderOf(handledPath))
        remember(folder, lastName(written), written);
}

void FolderTree::forgetHandled(FolderId folder, std::uint64_t name)
{
    if (const auto f = folders.find(folder); f != folders.end())
        f->second.handled.erase(name);
}

void FolderTree::letGo(FolderId id)
{
    std::erase_if(heldFolders, [id](const HeldFolder &h) { return h.id == id; });
}

// The descriptor stays owned by the list: the caller must not close it, nor keep it past a later
// call here, which may push it out, or a letGo.
int FolderTree::heldFolder(FolderId id)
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
    // The path may lead to another folder by now, so what was opened must match the identity on
    // record before it is held.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != f.device || st.st_ino != f.inode)
        return -1;
    // With eight folders held, a ninth pushes out the one whose last use has the lowest count.
    if (heldFolders.size() >= kHeldFolders)
        heldFolders.erase(std::min_element(heldFolders.begin(), heldFolders.end(),
                                           [](const HeldFolder &a, const HeldFolder &b) { return a.used < b.used; }));
    heldFolders.push_back({id, std::move(fd), ++heldUses});
    return heldFolders.back().fd.get();
}

bool FolderTree::ownFileBeside(FolderId folder, std::string_view name)
{
    // Judged by the name alone, so that for other names no folder is opened.
    if (recordingBeside(name).empty())
        return false;
    const int dir = heldFolder(folder);
    return dir >= 0 ? isOwnFileBeside(dir, name) : isOwnFileBeside(AT_FDCWD, join(pathOf(folder), name));
}

std::optional<Stamp> FolderTree::stampIn(FolderId folder, std::string_view name)
{
    const int dir = heldFolder(folder);
    if (dir < 0)
        return stampOf(join(pathOf(folder), name));
    struct stat st {};
    // With no flags a link is followed, so the stamp is that of the file it leads to; the name is
    // copied because a string_view need not end in a null.
    if (::fstatat(dir, std::string(name).c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return velmora::stampOf(st);
}

} // namespace velmora::watch::tree
