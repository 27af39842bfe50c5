// SPDX-License-Identifier: GPL-3.0-or-later
#include "filefeed.h"

#include "intake/filenames.h"
#include "intake/intake.h"
#include "program.h"
#include "system/text.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>

namespace velmora::cli {

namespace {

// Says what was put right of what interrupted runs left behind, each once
// (a dry run meets what it would remove again from the recording's side).
std::set<std::string> g_said;

void sayLeftover(const std::string &line)
{
    if (g_said.insert(line).second)
        std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
}

void sayLeftovers(const std::vector<Leftover> &leftovers)
{
    for (const Leftover &l : leftovers)
        sayLeftover(leftoverLine(l));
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
    // The half-made output of a killed conversion named among the files
    // ("*.avi" in a shell) is put right first and not taken: before the look
    // around its recording below would take it away from under the run.
    std::vector<std::string> rest;
    rest.reserve(paths.size());
    for (const std::string &given : paths) {
        std::vector<std::string> lines;
        if (removedAsLeftover(given, g_planOnly, lines)) {
            for (const std::string &line : lines)
                sayLeftover(line);
            continue;
        }
        rest.push_back(given);
    }
    // What an interrupted run left is put right before the work begins:
    // around each file named on its own now, in each folder as the scan
    // enters it (before any of its files is taken).
    for (const std::string &given : rest) {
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
    gatherFiles(rest, hooks);
    return !failed;
}

} // namespace velmora::cli
