// SPDX-License-Identifier: GPL-3.0-or-later
#include "filefeed.h"

#include "intake/filenames.h"
#include "intake/intake.h"
#include "program.h"
#include "system/text.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace velmora::cli {

namespace {

// Says what was put right of what interrupted runs left behind.
void sayLeftovers(const std::vector<Leftover> &leftovers)
{
    for (const Leftover &l : leftovers)
        std::fprintf(stderr, "%s: %s\n", kProgram, leftoverLine(l).c_str());
}

} // namespace

void reportUnreadable(const std::string &path, int error, const char *what)
{
    std::fprintf(stderr, "%s: cannot read %s%s: %s\n", kProgram, what, printablePath(path).c_str(),
                 std::strerror(error));
}

bool g_planOnly = false;

bool gather(const std::vector<std::string> &paths,
            const std::function<void(std::string &&, std::optional<ListedIdentity>)> &onFile,
            const std::function<void(const std::string &)> &onFolder)
{
    bool failed = false;
    // What an interrupted run left is put right before the work begins:
    // around each file named on its own now, in each folder as the scan
    // enters it (before any of its files is taken).
    for (const std::string &given : paths) {
        struct stat st {};
        if (!given.empty() && (::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) && isAviName(given))
            sayLeftovers(recoverRecordingLeftovers(given, g_planOnly));
    }
    IntakeHooks hooks;
    hooks.onFile = onFile;
    hooks.onFolder = [&](const std::string &folder) {
        sayLeftovers(recoverFolderLeftovers(folder, g_planOnly));
        if (onFolder)
            onFolder(folder);
    };
    hooks.onMissing = [&](const std::string &path, int error) {
        reportUnreadable(path, error, "");
        failed = true;
    };
    hooks.onUnreadableFolder = [&](const std::string &folder, int error) {
        reportUnreadable(folder, error, "folder ");
        failed = true;
    };
    hooks.onSkipped = [](const std::string &path) {
        std::fprintf(stderr, "%s: skipping %s: not an AVI file name\n", kProgram, printablePath(path).c_str());
    };
    gatherFiles(paths, hooks);
    return !failed;
}

} // namespace velmora::cli
