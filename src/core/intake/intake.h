// SPDX-License-Identifier: GPL-3.0-or-later
// The files a list of paths stands for, for the window's drops and for
// velmora-cli's arguments alike: a folder gives the AVI files found in it
// (as its scan admits them), an AVI name itself, an empty path nothing.
#pragma once

#include "intake/folderscan.h"

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace velmora {

struct IntakeHooks {
    // Each file, in the order found, with its identity as its folder's
    // listing gave it (none for a path named on its own).
    std::function<void(std::string &&file, std::optional<ListedIdentity> identity)> onFile;
    // Each folder entered.
    std::function<void(const std::string &folder)> onFolder;
    // A path that does not exist or cannot be looked at. Without this hook
    // such a path is taken as given when it has an AVI name (the window
    // lists it, and the run then says it could not be opened).
    std::function<void(const std::string &path, int error)> onMissing;
    // A folder (or one below it) that could not be read whole.
    std::function<void(const std::string &folder, int error)> onUnreadableFolder;
    // A path that is neither a folder nor an AVI name.
    std::function<void(const std::string &path)> onSkipped;
    // Each folder's entries in name order (ScanHooks::inNameOrder); the
    // paths themselves keep the order they were given in.
    bool inNameOrder = false;
    // Links met in the folders scanned (not the paths given): as
    // ScanHooks::followLink. Unset, all are followed.
    std::function<bool(int dirFd, const std::string &path, std::string_view name)> followLink;
};

// "cam/" and "cam//" as "cam"; "/" stays the root.
[[nodiscard]] std::string withoutTrailingSlashes(std::string path);

// Goes through `paths` in order. A folder given with trailing slashes
// ("cam/", "cam//") gives "cam/clip.avi", as a person would write it; under
// the root, "/clip.avi".
void gatherFiles(std::span<const std::string> paths, const IntakeHooks &hooks);

} // namespace velmora
