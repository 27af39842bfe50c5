// SPDX-License-Identifier: GPL-3.0-or-later
// The patch run over many listed files, measured three ways in the same run
// over the same files: through the window's own handler (on the offscreen
// platform, with message boxes recorded instead of shown), through
// velmora-cli, and as the floor, a plain loop that makes only the system
// calls one patch needs per file. A second part sets the window against
// re-tagging with `ffmpeg -c copy -vtag`, which rewrites whole files, on
// files of a realistic size.
//
//   bench_patch [--dir FOLDER] [--files N] [--rounds R]
//               [--big-files N] [--big-mib M] [--big-rounds R]
//
// Each round runs every method once, in an order that rotates from round to
// round. The patching methods swap the code back and forth (qIVG->MJPG, then
// MJPG->qIVG), so that every round really changes every file.

#include "benchsupport.h"

#include "unit1.h"
#include "windowsupport.h"

#include <QApplication>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

using namespace bench;

namespace {

struct Options {
    std::string dir = ".";
    int files = 10000;
    int rounds = 7;
    int bigFiles = 20;
    long long bigMiB = 50;
    int bigRounds = 3;
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"},
                  {"--files", &o.files, "N"},
                  {"--rounds", &o.rounds, "R"},
                  {"--big-files", &o.bigFiles, "N"},
                  {"--big-mib", &o.bigMiB, "M"},
                  {"--big-rounds", &o.bigRounds, "R"}},
                 [&] { return o.files >= 1 && o.rounds >= 1 && o.bigFiles >= 0 && o.bigMiB >= 1 && o.bigRounds >= 1; });
    return o;
}

const std::string kFfmpeg = VELMORA_BENCH_FFMPEG;
// velmora-cli's --jobs when not given, and the window's threads for files
// that wait for storage.
constexpr unsigned kFlushedFloorThreads = 16;

// An HD MJPEG recording tagged qIVG, cut off by ffmpeg at about `mib` MiB.
bool makeBigAvi(const std::string &path, long long mib)
{
    return run({kFfmpeg, "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                "testsrc=size=1280x720:rate=25", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", "-vtag",
                "qIVG", "-t", "3600", "-fs", std::to_string(mib * 1024 * 1024), path}) == 0;
}

// Lets the window finish what is queued before each timed run.
bool pumpEvents()
{
    QCoreApplication::processEvents();
    return true;
}

void printMethods(const std::vector<Method> &methods, int files)
{
    std::printf("%-34s %12s %12s %14s\n", "method", "median", "best", "per file");
    for (const Method &m : methods) {
        const double med = median(m.seconds);
        std::printf("%-34s %12s %12s %11.1f us\n", m.name.c_str(), seconds(med).c_str(),
                    seconds(*std::min_element(m.seconds.begin(), m.seconds.end())).c_str(),
                    med / files * 1e6);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    ScratchFolder scratch(options.dir);
    if (scratch.path.empty())
        return 1;

    // --- Many small files ---------------------------------------------------
    const fs::path small = scratch.path / "small";
    fs::create_directories(small);
    const std::string model = modelRecording(kFfmpeg, scratch.path);
    if (model.empty())
        return 1;
    // Spread over folders of 100, as recorders store them.
    copyRecordings(model, small, options.files, 100, dayFolder);
    const std::size_t smallBytes = fs::file_size(model);
    std::printf("%d recordings of %zu bytes in %s\n", options.files, smallBytes, small.c_str());

    RecordingMessages messages;
    TVelmoraForm form(&messages);
    form.show();
    QCoreApplication::processEvents();
    form.FormDropFiles(&form, {QByteArray::fromStdString(small.string())});
    if (form.entryCount() != options.files) {
        std::fprintf(stderr, "the window listed %d files, not %d\n", form.entryCount(), options.files);
        return 1;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < form.entryCount(); ++i)
        paths.push_back(form.entryPath(i).toStdString());

    // The code the files carry now; each patching method turns it into the
    // other one.
    bool tagged = true; // qIVG, else MJPG
    const auto codes = [&tagged] {
        return tagged ? std::pair<const char *, const char *>{"qIVG", "MJPG"}
                      : std::pair<const char *, const char *>{"MJPG", "qIVG"};
    };
    const QString expectedSummary = QStringLiteral("Patched %1 out of %1 video file(s).").arg(options.files);

    const auto windowRun = [&](TVelmoraForm &window, const QString &summary) {
        const auto [from, to] = codes();
        window.cbCurrentFourCC->setEditText(QString::fromLatin1(from));
        window.cbNewFourCC->setEditText(QString::fromLatin1(to));
        messages.shown.clear();
        window.btnChangeFourCCClick(window.btnChangeFourCC);
        tagged = !tagged;
        return messages.shown.size() == 1 && messages.shown.first().text == summary;
    };

    std::vector<Method> methods;
    // The floors of a run whose every patch is on the disk by the summary.
    methods.push_back({"plain floor + one syncfs", [&] { return headerFloor(paths, codes().first, false); }, {}});
    methods.push_back({"safe floor + one syncfs", [&] { return headerFloor(paths, codes().first, true); }, {}});
    methods.push_back({"floor (open, flock, read, pread, pwrite, close)", [&] {
                           return patchFloor(paths, codes().first) == options.files;
                       }, {}});
    // What a reported patch needs now: the same calls, each write flushed,
    // spread over the threads a run gives files that wait for storage.
    methods.push_back({"floor + fdatasync, 16 threads", [&] {
                           return patchFloorThreaded(paths, codes().first, kFlushedFloorThreads, true);
                       }, {}});
    methods.push_back({"window: btnChangeFourCCClick", [&] {
                           return windowRun(form, expectedSummary) && carriesCode(paths.back(), codes().first);
                       }, {}});
    methods.push_back({"velmora-cli FOLDER", [&] {
                           const auto [from, to] = codes();
                           const bool ok = run({VELMORA_BENCH_CLI, "--from", from, "--to", to, small.string()}) == 0;
                           tagged = !tagged;
                           return ok && carriesCode(paths.front(), codes().first);
                       }, {}});

    std::fprintf(stderr, "patch runs over %d files, %d rounds\n", options.files, options.rounds);
    // One untimed pass of each brings the files and programs into the cache.
    std::vector<Method> warmUp = methods;
    if (!measure(warmUp, 1, pumpEvents) || !measure(methods, options.rounds, pumpEvents))
        return 1;

    std::printf("\nPatch run over %d listed files, %d rounds, rotating order\n\n", options.files, options.rounds);
    printMethods(methods, options.files);
    const Method &plain = methods[0], &safe = methods[1], &floor = methods[2], &flushed = methods[3],
                 &window = methods[4], &cli = methods[5];
    const double floorTime = median(floor.seconds);
    const double flushedFloorTime = median(flushed.seconds);
    const double windowRatio = pairedRatio(window.seconds, floor.seconds);
    const double cliRatio = pairedRatio(cli.seconds, floor.seconds);
    const double windowFlushedRatio = pairedRatio(window.seconds, flushed.seconds);
    const double cliFlushedRatio = pairedRatio(cli.seconds, flushed.seconds);
    const double cliSafeRatio = pairedRatio(cli.seconds, safe.seconds);
    const double windowSafeRatio = pairedRatio(window.seconds, safe.seconds);
    const double cliPlainRatio = pairedRatio(cli.seconds, plain.seconds);
    std::printf("\nratio velmora-cli / safe floor + syncfs: %.2f\nratio window / safe floor + syncfs: %.2f\n"
                "ratio velmora-cli / plain floor + syncfs: %.2f\n"
                "ratio window / floor + fdatasync: %.2f\nratio velmora-cli / floor + fdatasync: %.2f\n"
                "ratio window / floor without a flush: %.2f\nratio velmora-cli / floor without a flush: %.2f\n"
                "(medians of the ratios within each round)\n",
                cliSafeRatio, windowSafeRatio, cliPlainRatio, windowFlushedRatio, cliFlushedRatio, windowRatio,
                cliRatio);
    const std::string files = std::to_string(options.files);
    const std::string processors = processorsHere();
    row("Patch run, velmora-cli, " + files + " files, " + processors, seconds(median(cli.seconds)),
        seconds(median(safe.seconds)) + " (safe floor, one syncfs)", format("%.2fx", cliSafeRatio), "<= 1.0x",
        cliSafeRatio <= 1.0 ? "yes" : "no");
    row("Patch run, window handler, " + files + " files, " + processors, seconds(median(window.seconds)),
        seconds(median(safe.seconds)) + " (safe floor, one syncfs)", format("%.2fx", windowSafeRatio), "report", "-");
    row("Patch run, velmora-cli, " + files + " files, " + processors, seconds(median(cli.seconds)),
        seconds(median(plain.seconds)) + " (plain floor, one syncfs)", format("%.2fx", cliPlainRatio), "report", "-");
    // The earlier floors, kept to read beside them.
    row("Patch run, window handler, " + files + " files", seconds(median(window.seconds)),
        seconds(flushedFloorTime) + " (syscall floor with fdatasync, 16 threads)", format("%.2fx", windowFlushedRatio),
        "report", "-");
    row("Patch run, velmora-cli, " + files + " files", seconds(median(cli.seconds)),
        seconds(flushedFloorTime) + " (syscall floor with fdatasync, 16 threads)", format("%.2fx", cliFlushedRatio),
        "report", "-");
    row("Patch run, window handler, " + files + " files", seconds(median(window.seconds)),
        seconds(floorTime) + " (syscall floor without a flush, one at a time)", format("%.2fx", windowRatio), "report",
        "-");
    row("Patch run, velmora-cli, " + files + " files", seconds(median(cli.seconds)),
        seconds(floorTime) + " (syscall floor without a flush, one at a time)", format("%.2fx", cliRatio), "report",
        "-");

    // --- Realistic sizes against ffmpeg ------------------------------------
    if (options.bigFiles == 0)
        return 0;
    fs::remove_all(small);
    const fs::path big = scratch.path / "big";
    fs::create_directories(big);
    const std::string bigModel = (scratch.path / "big-model.avi").string();
    std::fprintf(stderr, "making a %lld MiB recording with ffmpeg ...\n", options.bigMiB);
    if (!makeBigAvi(bigModel, options.bigMiB)) {
        std::fprintf(stderr, "ffmpeg could not make the large recording\n");
        return 1;
    }
    std::vector<std::string> bigPaths;
    for (int i = 0; i < options.bigFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "ch01_%03d.avi", i);
        bigPaths.push_back((big / name).string());
        fs::copy_file(bigModel, bigPaths.back());
    }
    const double bigMiB = static_cast<double>(fs::file_size(bigModel)) / (1 << 20);
    fs::remove(bigModel);

    RecordingMessages bigMessages;
    TVelmoraForm bigForm(&bigMessages);
    bigForm.show();
    bigForm.FormDropFiles(&bigForm, {QByteArray::fromStdString(big.string())});
    if (bigForm.entryCount() != options.bigFiles) {
        std::fprintf(stderr, "the window listed %d large files, not %d\n", bigForm.entryCount(), options.bigFiles);
        return 1;
    }
    tagged = true;
    const QString bigSummary = QStringLiteral("Patched %1 out of %1 video file(s).").arg(options.bigFiles);

    std::vector<Method> retag;
    retag.push_back({"window: btnChangeFourCCClick", [&] {
                         const auto [from, to] = codes();
                         bigForm.cbCurrentFourCC->setEditText(QString::fromLatin1(from));
                         bigForm.cbNewFourCC->setEditText(QString::fromLatin1(to));
                         bigMessages.shown.clear();
                         bigForm.btnChangeFourCCClick(bigForm.btnChangeFourCC);
                         tagged = !tagged;
                         return bigMessages.shown.size() == 1 && bigMessages.shown.first().text == bigSummary;
                     }, {}});
    retag.push_back({"ffmpeg -i IN -c copy -vtag MJPG OUT", [&] {
                         bool ok = true;
                         for (const std::string &in : bigPaths) {
                             const std::string out = in.substr(0, in.size() - 4) + "_mjpg.avi";
                             ok = run({kFfmpeg, "-nostdin", "-y", "-loglevel", "error", "-i", in, "-c", "copy",
                                       "-vtag", "MJPG", out}) == 0 && ok;
                         }
                         if (ok)
                             ok = carriesCode(bigPaths.front().substr(0, bigPaths.front().size() - 4) + "_mjpg.avi", "MJPG");
                         for (const std::string &in : bigPaths)
                             ::unlink((in.substr(0, in.size() - 4) + "_mjpg.avi").c_str());
                         return ok;
                     }, {}});
    std::fprintf(stderr, "re-tagging %d files of %.0f MiB, %d rounds\n", options.bigFiles, bigMiB, options.bigRounds);
    if (!measure(retag, options.bigRounds, pumpEvents))
        return 1;
    std::printf("\nRe-tagging %d files of %.0f MiB, %d rounds, alternating order\n\n", options.bigFiles, bigMiB,
                options.bigRounds);
    printMethods(retag, options.bigFiles);
    const double speedup = pairedRatio(retag[1].seconds, retag[0].seconds);
    std::printf("\nffmpeg takes %.0f times as long as the window\n", speedup);
    row("Re-tag " + std::to_string(options.bigFiles) + " x " + format("%.0f", bigMiB) +
            " MiB, window vs ffmpeg -c copy -vtag",
        seconds(median(retag[0].seconds)), seconds(median(retag[1].seconds)) + " (ffmpeg)",
        format("%.4fx", 1 / speedup) + " (ffmpeg " + format("%.0f", speedup) + "x slower)", "report", "-");
    return 0;
}
