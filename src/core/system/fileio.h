// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include <sys/types.h>

#include <cstddef>

namespace velmora {

// Reads from `offset` until `size` bytes are in or the file ends; the number
// read, or -1 on a read error. Interrupted reads are taken up again.
[[nodiscard]] ssize_t readAt(int fd, unsigned char *buffer, std::size_t size, off_t offset);

// Writes `size` bytes at `offset`; returns how many went out before the
// first failure (all of them on success).
[[nodiscard]] std::size_t writeAt(int fd, const unsigned char *buffer, std::size_t size, off_t offset);

// open() that leaves the access time alone where the system offers that and
// the file's owner allows it (on Linux O_NOATIME; others' files get EPERM,
// and then the file is opened as any reader would open it): a look that must
// change nothing, such as a dry run's.
[[nodiscard]] int openWithoutTouching(const std::string &path, int flags);

// A folder opened only to be held (and looked at with fstat, or used as the
// base of *at calls): on Linux without reading rights (O_PATH), elsewhere
// read-only. -1 with errno.
[[nodiscard]] int openFolderToHold(const std::string &path);
// The same for the entry `name` of the folder `dirFd`, never through a link
// at that name (ELOOP or ENOTDIR then).
[[nodiscard]] int openFolderToHoldAt(int dirFd, const std::string &name);

// flock(operation | LOCK_NB), tried a few times over some tens of
// milliseconds before it gives up: never a real wait for a lock another
// program holds, but a child that another of our threads is starting holds
// copies of our descriptors, and so of locks we just gave back, until it
// runs its program. True when the lock is ours.
[[nodiscard]] bool lockWithoutWaiting(int fd, int operation);

// Whether two open files hold the same bytes, read from the start with
// pread (the file positions are left alone). False on a read error too.
[[nodiscard]] bool sameContents(int a, int b);

} // namespace velmora
