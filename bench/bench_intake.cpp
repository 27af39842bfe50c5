// SPDX-License-Identifier: GPL-3.0-or-later
// Folder intake: a generated tree of recordings dropped on the window
// (offscreen platform, a real drop event) until the list and the count label
// hold every AVI file in it, against `find DIR -iname '*.avi'` over the same
// tree, in the same run, both with the tree in the cache. Then the peak
// memory of a process that only starts the window and takes the drop.
//
//   bench_intake [--dir FOLDER] [--folders N] [--files-per-folder M] [--rounds R]
//
// One file in ten is an AVI file (names in varied letter case); the others
// are pictures, indexes, logs and partial downloads that the intake skips.

#include "benchsupport.h"

#include "unit1.h"
#include "windowsupport.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace bench;

namespace {

struct Options {
    std::string dir = ".";
    int folders = 1000;
    int filesPerFolder = 100;
    int rounds = 7;
    std::string memoryChild; // internal: the tree to drop in a child process
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"},
                  {"--folders", &o.folders, "N"},
                  {"--files-per-folder", &o.filesPerFolder, "M"},
                  {"--rounds", &o.rounds, "R"},
                  {"--memory-child", &o.memoryChild}},
                 [&] { return o.folders >= 10 && o.filesPerFolder >= 10 && o.rounds >= 1; });
    return o;
}

// Cameras at the top, a folder per day below them, as recorders store them:
// `folders` folders in all, each holding `perFolder` files. Returns the
// number of AVI files made.
int makeTree(const fs::path &top, int folders, int perFolder)
{
    static const char *const aviCases[] = {".avi", ".AVI", ".Avi", ".aVi"};
    static const char *const others[] = {".jpg", ".mp4", ".idx", ".txt", ".avi.part",
                                         ".avi2", ".log", ".xml", ".mkv"};
    const int cameras = 10;
    const int daysPerCamera = folders / cameras - 1; // the camera folders count too
    int avis = 0;
    int made = 0;
    std::vector<fs::path> all;
    for (int c = 0; c < cameras; ++c) {
        const fs::path camera = top / ("Camera " + std::to_string(c + 1));
        all.push_back(camera);
        for (int d = 0; d < daysPerCamera && static_cast<int>(all.size()) < folders; ++d) {
            char day[32];
            std::snprintf(day, sizeof day, "2024-%02d-%02d", d / 28 + 1, d % 28 + 1);
            all.push_back(camera / day);
        }
    }
    while (static_cast<int>(all.size()) < folders)
        all.push_back(top / ("Archive " + std::to_string(all.size())));
    for (const fs::path &folder : all) {
        fs::create_directories(folder);
        for (int j = 0; j < perFolder; ++j, ++made) {
            char name[96];
            if (j % 10 == 3) {
                std::snprintf(name, sizeof name, "rec_%02d%02d%02d_ch%02d%s", j / 4 % 24, j % 60, made % 60,
                              made % 16 + 1, aviCases[made / 10 % 4]);
                ++avis;
            } else if (j % 10 == 9) {
                std::snprintf(name, sizeof name, "README-%d", j);
            } else {
                std::snprintf(name, sizeof name, "snap_%06d%s", made, others[made % 9]);
            }
            const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return -1;
            ::close(fd);
        }
    }
    return avis;
}

// A drop of `folder` on the window, as the desktop delivers it.
void dropFolder(TVelmoraForm &form, const std::string &folder)
{
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(folder))});
    QDragEnterEvent enter(QPoint(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &enter);
    QDropEvent drop(QPointF(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &drop);
}

long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

// The child: a window, shown and painted; its peak memory; the drop, painted
// with all its entries; the peak memory again.
int memoryChild(const std::string &tree, int argc, char **argv)
{
    QApplication app(argc, argv);
    RecordingMessages messages;
    TVelmoraForm form(&messages);
    form.show();
    QCoreApplication::processEvents();
    const long before = statusKiB("VmHWM");
    dropFolder(form, tree);
    QCoreApplication::processEvents();
    const long after = statusKiB("VmHWM");
    std::printf("%ld %ld %d\n", before, after, form.entryCount());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!options.memoryChild.empty())
        return memoryChild(options.memoryChild, argc, argv);

    QApplication app(argc, argv);
    ScratchFolder scratch(options.dir);
    if (scratch.path.empty())
        return 1;
    const fs::path top = scratch.path / "Recordings";
    const int files = options.folders * options.filesPerFolder;
    std::fprintf(stderr, "making %d files in %d folders ...\n", files, options.folders);
    const int avis = makeTree(top, options.folders, options.filesPerFolder);
    if (avis < 0) {
        std::perror("making the tree");
        return 1;
    }

    RecordingMessages messages;
    TVelmoraForm form(&messages);
    form.show();
    QCoreApplication::processEvents();
    const QString fullLabel = QStringLiteral("File Count: %1").arg(avis);

    std::string found;
    if (run({"find", top.string(), "-iname", "*.avi"}, &found) != 0 ||
        std::count(found.begin(), found.end(), '\n') != avis) {
        std::fprintf(stderr, "find does not see the %d AVI files\n", avis);
        return 1;
    }

    std::vector<double> windowSeconds, paintedSeconds, findSeconds;
    for (int round = -1; round < options.rounds; ++round) { // round -1 warms the cache for both
        for (int k = 0; k < 2; ++k) {
            if ((k + round + 2) % 2 == 0) {
                form.btnClearFileListClick(form.btnClearFileList);
                QCoreApplication::processEvents();
                const auto start = Clock::now();
                dropFolder(form, top.string());
                const double handled = secondsSince(start);
                QCoreApplication::processEvents(); // the list laid out and painted
                const double painted = secondsSince(start);
                if (form.entryCount() != avis || form.FileCountLabel->text() != fullLabel) {
                    std::fprintf(stderr, "the window listed %d files (%s), not %d\n", form.entryCount(),
                                 qPrintable(form.FileCountLabel->text()), avis);
                    return 1;
                }
                if (round >= 0) {
                    windowSeconds.push_back(handled);
                    paintedSeconds.push_back(painted);
                }
            } else {
                const auto start = Clock::now();
                const int status = run({"find", top.string(), "-iname", "*.avi"});
                const double took = secondsSince(start);
                if (status != 0) {
                    std::fprintf(stderr, "find failed\n");
                    return 1;
                }
                if (round >= 0)
                    findSeconds.push_back(took);
            }
        }
        if (round >= 0)
            std::fprintf(stderr, "  round %d/%d done\n", round + 1, options.rounds);
    }

    const double window = median(windowSeconds), painted = median(paintedSeconds), find = median(findSeconds);
    std::printf("\nFolder intake: %d files in %d folders, %d AVI files, %d rounds, alternating order\n\n", files,
                options.folders, avis, options.rounds);
    std::printf("%-44s %12s %12s\n", "method", "median", "best");
    std::printf("%-44s %12s %12s\n", "window: drop until list and label hold all", seconds(window).c_str(),
                seconds(*std::min_element(windowSeconds.begin(), windowSeconds.end())).c_str());
    std::printf("%-44s %12s %12s\n", "window: the same, and the list painted", seconds(painted).c_str(),
                seconds(*std::min_element(paintedSeconds.begin(), paintedSeconds.end())).c_str());
    std::printf("%-44s %12s %12s\n", "find DIR -iname '*.avi' >/dev/null", seconds(find).c_str(),
                seconds(*std::min_element(findSeconds.begin(), findSeconds.end())).c_str());
    const double ratio = pairedRatio(windowSeconds, findSeconds);
    const double paintedRatio = pairedRatio(paintedSeconds, findSeconds);
    std::printf("\nratio window / find: %.2f (with the paint: %.2f; medians of the ratios within each round)\n", ratio,
                paintedRatio);
    row("Folder intake, drop of " + std::to_string(files / 1000) + "k files / " + std::to_string(options.folders) +
            " folders (" + std::to_string(avis) + " listed)",
        seconds(window) + " (painted: " + seconds(painted) + ")", seconds(find) + " (find -iname)",
        format("%.2fx", ratio) + " (painted: " + format("%.2fx", paintedRatio) + ")", "<= 1.5x",
        ratio <= 1.5 ? "yes" : "no");

    // Peak memory, in a process of its own that does nothing else.
    std::string report;
    if (run({"/proc/self/exe", "--memory-child", top.string()}, &report) != 0) {
        std::fprintf(stderr, "the memory probe failed\n");
        return 1;
    }
    long before = 0, after = 0;
    int listed = 0;
    if (std::sscanf(report.c_str(), "%ld %ld %d", &before, &after, &listed) != 3 || listed != avis) {
        std::fprintf(stderr, "the memory probe listed %d files: %s\n", listed, report.c_str());
        return 1;
    }
    std::printf("peak memory (VmHWM): %.1f MiB with the window shown, %.1f MiB with %d entries listed "
                "(+%.1f MiB, %.0f bytes per entry)\n",
                before / 1024.0, after / 1024.0, listed, (after - before) / 1024.0,
                (after - before) * 1024.0 / listed);
    row("Peak memory with " + std::to_string(listed) + " entries listed (VmHWM)", format("%.1f MiB", after / 1024.0),
        format("%.1f MiB", before / 1024.0) + " (window before the drop)",
        "+" + format("%.1f MiB", (after - before) / 1024.0) + " (" +
            format("%.0f B/entry", (after - before) * 1024.0 / listed) + ")",
        "report", "-");
    return 0;
}
