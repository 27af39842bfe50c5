// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A name of two or more characters that starts with '.' and whose second
// character is not '.' is hidden.
[[nodiscard]] bool isHiddenName(std::string_view name);

// The recording a file of this name would be one of Velmora's own files
// beside: "clip_bak.avi" (its backup) or "clip_conv.avi" (the output of its
// conversion) gives "clip.avi"; any other name gives "".
[[nodiscard]] std::string recordingBeside(std::string_view name);

// Whether `name` in the folder `dirFd` (or a path, with AT_FDCWD) is such a
// file of Velmora's: its
// recording ("clip.avi", or "clip.avi.bak", the recording set aside by a
// conversion) is a file beside it. A folder scan leaves these out; so does
// anything else that takes up the files arriving in a folder.
[[nodiscard]] bool isOwnFileBeside(int dirFd, std::string_view name);

// Walks `folder` depth first, in the order the operating system lists each
// folder, and hands every AVI file it admits to `onFile` as folder + "/" +
// name. Entries are judged with symbolic links followed; hidden entries,
// entries that cannot be examined and anything but files and folders are left
// out, and so are the files Velmora makes beside a recording: a file whose
// name is the backup name or the conversion output name of an AVI file
// beside it (clip_bak.avi or clip_conv.avi beside clip.avi, or beside
// clip.avi.bak, the recording set aside by a conversion). A "_bak" or
// "_conv" file with no such original beside it is listed like any other.
// Hidden files (among them the temporary files of backups in progress) and
// set-aside recordings ("clip.avi.bak", no AVI name) are never listed. A folder that cannot
// be opened adds nothing. A link that leads back to
// a folder being scanned further up the same path is not descended into again.
void scanFolder(const std::string &folder, const std::function<void(std::string &&)> &onFile);

// What a front end may want to hear of a scan besides its files. The window
// hears nothing (a folder it cannot read adds nothing, silently); a command
// run must be able to say that a folder was left out.
struct ScanHooks {
    // A folder that was met but could not be read whole: it could not be
    // opened (no permission, or too deep for the open-file limit) or its
    // listing failed part-way. `error` is the errno value.
    std::function<void(const std::string &folder, int error)> onError;
    // Each folder the scan enters, the starting folder included, before any
    // of its entries is looked at.
    std::function<void(const std::string &folder)> onFolder;
    // Asked of each folder met below the starting one, before it is opened:
    // false leaves it (and all below it) out of this scan, for a caller that
    // takes the tree one folder at a time. Unset: every folder is entered.
    std::function<bool(const std::string &folder)> descend;
    // Each folder's entries in name order (byte order, as `LC_ALL=C ls`
    // gives them), files and folders alike, each folder scanned in its
    // place; unset, in the order the system lists them.
    bool inNameOrder = false;
    // Asked of each entry the listing calls a symbolic link (or leaves
    // untyped) before it is followed: the entry `name` of the folder
    // `dirFd`, at `path`. False leaves it out. Unset: links are followed, as
    // the window's scan has it (it runs as the person at the desk).
    std::function<bool(int dirFd, const std::string &path, std::string_view name)> followLink;
};

// As above, telling `hooks` of each folder entered and each one that could
// not be read. Hidden folders and links back up the path are left out
// without a word, as above: they are left out by choice, not by failure.
void scanFolder(const std::string &folder, const std::function<void(std::string &&)> &onFile,
                const ScanHooks &hooks);

// Which file a listing entry names: its folder's device and the inode number
// the folder's listing gives it. Two names of one file on one file system
// carry the same pair, so files can be told apart without a stat of each.
struct ListedIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// As above, with each file's identity as the listing gave it: absent where
// the listing did not say the entry is a plain file (a symbolic link, or a
// file system that leaves the type unsaid), since the number it gives is then
// not the file's own.
void scanFolderIdentified(const std::string &folder,
                          const std::function<void(std::string &&, std::optional<ListedIdentity>)> &onFile,
                          const ScanHooks &hooks);

} // namespace velmora
