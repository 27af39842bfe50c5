// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli over many recordings that are not in the page cache, as a
// nightly run meets them on a share, against two floors made of only the
// system calls one patch makes per file (bench::patchFloor: open, flock,
// read the 1,025-byte header window, fstat and stat, pread the 4 code bytes,
// pwrite them, close): one file after the other, and the same calls spread
// over N threads. The same rows with
// the files in the cache follow.
//
//   bench_cold [--dir FOLDER] [--files N] [--folders F] [--rounds R]
//              [--threads N] [--sweep 1,4,8,...] [--cli PROGRAM]
//
// Dropping the caches needs root; without it the cold rows are skipped with
// a message and only the warm rows are measured. Every cold run starts from
// `sync; echo 3 > /proc/sys/vm/drop_caches`. Each round runs every method
// once, in an order that rotates from round to round; velmora-cli swaps the
// code back and forth, so every round really changes every file.

#include "benchsupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

using namespace bench;

namespace {

struct Options {
    std::string dir = ".";
    int files = 20000;
    int folders = 200;
    int rounds = 5;
    unsigned threads = 16;
    std::vector<unsigned> sweep;
    std::string cli = VELMORA_BENCH_CLI; // another build's, to compare with
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"},
                  {"--files", &o.files, "N"},
                  {"--folders", &o.folders, "F"},
                  {"--rounds", &o.rounds, "R"},
                  {"--threads", &o.threads, "N"},
                  {"--sweep", &o.sweep, "1,4,8"},
                  {"--cli", &o.cli, "PROGRAM"}},
                 [&] { return o.files >= 1 && o.folders >= 1 && o.rounds >= 1 && o.threads >= 1 && o.threads <= 256; });
    return o;
}

const std::string kFfmpeg = VELMORA_BENCH_FFMPEG;

bool canDropCaches() { return ::geteuid() == 0 && ::access("/proc/sys/vm/drop_caches", W_OK) == 0; }

bool dropCaches()
{
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return ok;
}

// The floors are bench::patchFloor's system calls (the patch's own: open,
// flock, read the header window, fstat and stat, pread the code, pwrite it,
// close), one file after the other or spread over `threads` threads.
bool floorSerial(const std::vector<std::string> &paths, const char *code)
{
    return patchFloor(paths, code) == static_cast<int>(paths.size());
}

bool floorThreaded(const std::vector<std::string> &paths, const char *code, unsigned threads)
{
    return patchFloorThreaded(paths, code, threads);
}

// Every cold run starts with the caches dropped; warm runs start as they are.
bool beforeColdRun()
{
    if (dropCaches())
        return true;
    std::fprintf(stderr, "could not drop the caches\n");
    return false;
}

bool beforeWarmRun() { return true; }

void printMethods(const std::vector<Method> &methods, int files)
{
    std::printf("%-44s %10s %10s %10s %10s\n", "method", "median", "best", "worst", "per file");
    for (const Method &m : methods) {
        const double med = median(m.seconds);
        std::printf("%-44s %10s %10s %10s %7.1f us\n", m.name.c_str(), seconds(med).c_str(),
                    seconds(*std::min_element(m.seconds.begin(), m.seconds.end())).c_str(),
                    seconds(*std::max_element(m.seconds.begin(), m.seconds.end())).c_str(), med / files * 1e6);
    }
}

// "0.41x (0.38 - 0.47)": the median of the ratios within each round and
// their spread.
std::string ratioText(const std::vector<double> &a, const std::vector<double> &b)
{
    double low = 1e9, high = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        low = std::min(low, a[i] / b[i]);
        high = std::max(high, a[i] / b[i]);
    }
    return format("%.2fx", pairedRatio(a, b)) + " (" + format("%.2f", low) + " - " + format("%.2f", high) + ")";
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    ScratchFolder scratch(options.dir);
    if (scratch.path.empty())
        return 1;
    const std::string model = modelRecording(kFfmpeg, scratch.path);
    if (model.empty())
        return 1;
    const fs::path tree = scratch.path / "share";
    const int perFolder = (options.files + options.folders - 1) / options.folders;
    copyRecordings(model, tree, options.files, perFolder, [](int n) {
        char folder[32];
        std::snprintf(folder, sizeof folder, "2024-%03d", n);
        return std::string(folder);
    });
    // The floors take the files in the order the program scans them.
    std::vector<std::string> paths;
    {
        std::string listing;
        if (run({options.cli, "--list", "--jobs", "1", tree.string()}, &listing) != 0) {
            std::fprintf(stderr, "velmora-cli --list failed\n");
            return 1;
        }
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != ' ')
                paths.push_back(line);
    }
    if (paths.size() != static_cast<std::size_t>(options.files)) {
        std::fprintf(stderr, "velmora-cli listed %zu files, not %d\n", paths.size(), options.files);
        return 1;
    }
    std::printf("%d recordings of %zu bytes in %d folders in %s\n", options.files,
                static_cast<std::size_t>(fs::file_size(model)), options.folders, tree.c_str());

    bool tagged = true; // qIVG, else MJPG
    const auto cli = [&](std::optional<unsigned> jobs) {
        const char *from = tagged ? "qIVG" : "MJPG", *to = tagged ? "MJPG" : "qIVG";
        std::vector<std::string> args{options.cli, "--from", from, "--to", to};
        if (jobs) {
            args.push_back("--jobs");
            args.push_back(std::to_string(*jobs));
        }
        args.push_back(tree.string());
        const bool ok = run(args) == 0;
        tagged = !tagged;
        return ok && carriesCode(paths.front(), to) && carriesCode(paths.back(), to);
    };
    const std::string threadsText = std::to_string(options.threads);
    std::vector<Method> methods;
    const auto carried = [&] { return tagged ? "qIVG" : "MJPG"; };
    methods.push_back({"floor, one file after the other", [&] { return floorSerial(paths, carried()); }, {}});
    methods.push_back({"floor, " + threadsText + " threads",
                       [&] { return floorThreaded(paths, carried(), options.threads); }, {}});
    methods.push_back({"velmora-cli FOLDER (default --jobs)", [&] { return cli(std::nullopt); }, {}});
    methods.push_back({"velmora-cli --jobs 1 FOLDER", [&] { return cli(1u); }, {}});
    // The plain floor of a run whose patches are on the disk by the end: the
    // calls in a C loop, one syncfs at the end (benchsupport.h).
    methods.push_back({"plain floor + one syncfs", [&] { return headerFloor(paths, carried(), false); }, {}});
    for (unsigned jobs : options.sweep)
        methods.push_back({"velmora-cli --jobs " + std::to_string(jobs) + " FOLDER", [&, jobs] { return cli(jobs); }, {}});

    const std::string what = std::to_string(options.files) + " files / " + std::to_string(options.folders) + " folders";
    if (!canDropCaches()) {
        std::printf("\nCold-cache rows skipped: dropping the page cache needs root "
                    "(sync; echo 3 > /proc/sys/vm/drop_caches).\n");
        row("Cold cache, velmora-cli, " + what, "skipped (needs root)", "-", "-", "<= 0.5x", "-");
    } else {
        std::fprintf(stderr, "cold-cache runs over %d files, %d rounds\n", options.files, options.rounds);
        std::vector<Method> cold = methods;
        if (!measure(cold, options.rounds, beforeColdRun))
            return 1;
        std::printf("\nCold cache (dropped before every run), %d rounds, rotating order\n\n", options.rounds);
        printMethods(cold, options.files);
        const double serial = median(cold[0].seconds), threaded = median(cold[1].seconds);
        const double toPlain = pairedRatio(cold[2].seconds, cold[4].seconds);
        row("Cold cache, velmora-cli, " + what + ", " + processorsHere(), seconds(median(cold[2].seconds)),
            seconds(median(cold[4].seconds)) + " (plain floor cold, one syncfs)",
            ratioText(cold[2].seconds, cold[4].seconds), "<= 0.5x", toPlain <= 0.5 ? "yes" : "no");
        row("Cold cache, velmora-cli, " + what, seconds(median(cold[2].seconds)),
            seconds(serial) + " (one-at-a-time floor)", ratioText(cold[2].seconds, cold[0].seconds), "report", "-");
        row("Cold cache, velmora-cli, " + what, seconds(median(cold[2].seconds)),
            seconds(threaded) + " (floor, " + threadsText + " threads)", ratioText(cold[2].seconds, cold[1].seconds),
            "report", "-");
        row("Cold cache, velmora-cli --jobs 1, " + what, seconds(median(cold[3].seconds)),
            seconds(serial) + " (one-at-a-time floor)", ratioText(cold[3].seconds, cold[0].seconds), "report", "-");
        row("Cold cache, floor over " + threadsText + " threads, " + what, seconds(threaded),
            seconds(serial) + " (one-at-a-time floor)", ratioText(cold[1].seconds, cold[0].seconds), "report", "-");
        for (std::size_t k = 5; k < cold.size(); ++k)
            row("Cold cache, " + cold[k].name.substr(0, cold[k].name.size() - 7) + ", " + what,
                seconds(median(cold[k].seconds)), seconds(serial) + " (one-at-a-time floor)",
                ratioText(cold[k].seconds, cold[0].seconds), "report", "-");
    }

    std::fprintf(stderr, "warm-cache runs over %d files, %d rounds\n", options.files, options.rounds);
    std::vector<Method> warm(methods.begin(), methods.begin() + 4);
    std::vector<Method> warmUp = warm;
    if (!measure(warmUp, 1, beforeWarmRun) || !measure(warm, options.rounds, beforeWarmRun))
        return 1;
    std::printf("\nWarm cache, %d rounds, rotating order\n\n", options.rounds);
    printMethods(warm, options.files);
    row("Warm cache, velmora-cli, " + what, seconds(median(warm[2].seconds)),
        seconds(median(warm[0].seconds)) + " (one-at-a-time floor)", ratioText(warm[2].seconds, warm[0].seconds),
        "report", "-");
    row("Warm cache, velmora-cli --jobs 1, " + what, seconds(median(warm[3].seconds)),
        seconds(median(warm[0].seconds)) + " (one-at-a-time floor)", ratioText(warm[3].seconds, warm[0].seconds),
        "report", "-");
    row("Warm cache, floor over " + threadsText + " threads, " + what, seconds(median(warm[1].seconds)),
        seconds(median(warm[0].seconds)) + " (one-at-a-time floor)", ratioText(warm[1].seconds, warm[0].seconds),
        "report", "-");
    return 0;
}
