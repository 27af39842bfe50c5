// SPDX-License-Identifier: GPL-3.0-or-later
// Extended attributes on files, and what tells this machine and its boot
// apart from others: plain functions over the system's own (Linux) calls,
// so that another system can give them its own.
#pragma once

#include <optional>
#include <string>

namespace velmora {

enum class MarkWrite {
    Done,
    NotKept, // the file system keeps no extended attributes (or none of the user namespace)
    Failed,  // any other error (no room, no permission)
};

// Sets the extended attribute `name` of the open file to `value`.
[[nodiscard]] MarkWrite setFileMark(int fd, const std::string &name, const std::string &value);

// The value of `name` on the file at `path` (a symbolic link there is not
// followed); nothing when the file has none, or the file system keeps none.
[[nodiscard]] std::optional<std::string> fileMarkAt(const std::string &path, const std::string &name);

// Removes `name` from the open file; true when it is gone (or never was).
bool removeFileMark(int fd, const std::string &name);

// The kernel's id of the current boot; empty where it cannot be read.
[[nodiscard]] const std::string &bootId();
// The same read anew from the system (bootId keeps it).
[[nodiscard]] std::string systemBootId();

// This machine's name; empty where it cannot be read.
[[nodiscard]] const std::string &hostName();

} // namespace velmora
