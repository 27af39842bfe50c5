// SPDX-License-Identifier: GPL-3.0-or-later
#include "intake/intake.h"

#include "intake/filenames.h"

#include <sys/stat.h>

#include <cerrno>

namespace velmora {

std::string withoutTrailingSlashes(std::string path)
{
    // The size test comes first, so back() is not called on an empty string, and "//" shrinks to
    // "/" and stops there.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// onFile must be set: unlike onMissing and onSkipped, it is called without a test.
void gatherFiles(std::span<const std::string> paths, const IntakeHooks &hooks)
{
    ScanHooks scanHooks;
    scanHooks.onFolder = hooks.onFolder;
    scanHooks.onError = hooks.onUnreadableFolder;
    scanHooks.inNameOrder = hooks.inNameOrder;
    scanHooks.followLink = hooks.followLink;
    for (const std::string &given : paths) {
        if (given.empty())
            continue;
        // stat follows links, so a given link to a folder is scanned without asking followLink.
        struct stat st {};
        const bool found = ::stat(given.c_str(), &st) == 0;
        // Without the hook a failed path goes on with `found` false, so `st` is not consulted and
        // the name alone decides.
        if (!found && hooks.onMissing) {
            hooks.onMissing(given, errno);
            continue;
        }
        if (found && S_ISDIR(st.st_mode)) {
            const std::string folder = withoutTrailingSlashes(given);
            scanFolderIdentified(
                folder,
                [&](std::string &&file, std::optional<ListedIdentity> identity) {
                    // The scan joins with '/': under the root that would
                    // give "//name".
                    if (folder == "/")
                        file.erase(0, 1);
                    hooks.onFile(std::move(file), identity);
                },
                scanHooks);
        } else if (isAviName(given)) {
            // Only the name counts here: "clip_bak.avi" given outright is handed on even beside
            // "clip.avi", where a folder scan would leave it out.
            hooks.onFile(std::string(given), std::nullopt);
        } else if (hooks.onSkipped) {
            hooks.onSkipped(given);
        }
    }
}

} // namespace velmora
