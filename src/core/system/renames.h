// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace velmora {

// A rename that cannot replace an existing file, in one step where the
// system and the file system offer one, or link() and unlink().
[[nodiscard]] bool renameNoReplace(const std::string &from, const std::string &to);

// Swaps what two names stand for in one step: at no moment does either name
// stand for nothing. False, with errno set, where it could not be done
// (notOfferedHere: not on this system or file system); nothing has changed
// then.
[[nodiscard]] bool exchangeNames(const std::string &a, const std::string &b);

// True for the errors by which a file system says it does not offer a call
// (a flag of a rename, hard links) rather than that the call failed.
[[nodiscard]] bool notOfferedHere(int error);

// Flushes the folder that holds `path`, so that names made or changed in it
// survive a power cut. A file system that cannot flush a folder says so by
// EINVAL, which counts as done.
[[nodiscard]] bool syncFolderOf(const std::string &path);

namespace detail {
// The link() + unlink() form, for systems and file systems without a rename
// that never replaces.
[[nodiscard]] bool renameNoReplaceByLink(const std::string &from, const std::string &to);
} // namespace detail

} // namespace velmora
