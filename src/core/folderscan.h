// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string>

namespace velmora {

// A name of two or more characters that starts with '.' and whose second
// character is not '.' is hidden.
[[nodiscard]] bool isHiddenName(std::string_view name);

// Walks `folder` depth first, in the order the operating system lists each
// folder, and hands every AVI file it admits to `onFile` as folder + "/" +
// name. Entries are judged with symbolic links followed; hidden entries,
// entries that cannot be examined and anything but files and folders are left
// out, and so are Velmora's own backups: a file whose name is the backup name
// of an AVI file beside it (clip_bak.avi beside clip.avi). A "_bak" file with
// no such original beside it is listed like any other. A folder that cannot
// be opened adds nothing. A link that leads back to
// a folder being scanned further up the same path is not descended into again.
void scanFolder(const std::string &folder, const std::function<void(std::string &&)> &onFile);

} // namespace velmora
