// SPDX-License-Identifier: GPL-3.0-or-later
// What flushing each patched file costs: the core's patch job over the same
// files, on the pool of threads a run uses, once with the flush that makes
// every reported patch survive a power cut and once without it, in the same
// run, rounds alternating.
//
//   bench_flush [--dir FOLDER] [--files N] [--rounds R] [--jobs J]
//
// The patch swaps the code back and forth (qIVG->MJPG, then MJPG->qIVG), so
// that every round really changes every file. --dir should lie on the file
// system to be measured (the flush costs nothing on tmpfs).

#include "benchsupport.h"

#include "avi/patch.h"
#include "run/filejob.h"
#include "run/filekey.h"
#include "run/orderedwork.h"
#include "avi/fourcc.h"

#include <atomic>

using namespace bench;

namespace {

struct Options {
    std::string dir = ".";
    int files = 20000;
    int rounds = 5;
    int jobs = 16;
};

} // namespace

int main(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"}, {"--files", &o.files, "N"}, {"--rounds", &o.rounds, "R"},
                  {"--jobs", &o.jobs, "J"}},
                 [&] { return o.files >= 1 && o.rounds >= 1 && o.jobs >= 1; });
    ScratchFolder scratch(o.dir);
    if (scratch.path.empty())
        return 1;
    const std::string model = modelRecording(VELMORA_BENCH_FFMPEG, scratch.path);
    if (model.empty())
        return 1;
    const std::vector<std::string> paths = copyRecordings(model, scratch.path / "rec", o.files, 100, dayFolder);
    // The copies are on the disk before the first round, so that no round
    // pays for writing them out.
    ::sync();

    bool forward = true; // the code the files hold now: qIVG
    const auto patchAll = [&](bool flush) {
        velmora::detail::setPatchFlush(flush);
        velmora::JobSettings settings;
        settings.from = velmora::fourccFromText(forward ? "qIVG" : "MJPG");
        settings.to = velmora::fourccFromText(forward ? "MJPG" : "qIVG");
        std::atomic<int> patched{0};
        velmora::runOrdered<velmora::FileResult>(
            paths.size(), unsigned(o.jobs), 4 * std::size_t(o.jobs), [&](std::size_t i) { return paths[i]; },
            [&](std::size_t i) { return velmora::runFileJob(settings, paths[i], velmora::JobMode::Work); },
            [&](std::size_t, const velmora::FileResult &r) { patched += r.patched() ? 1 : 0; });
        forward = !forward;
        velmora::detail::setPatchFlush(true);
        return patched.load() == int(paths.size());
    };
    std::vector<Method> methods{{"with its flush", [&] { return patchAll(true); }, {}},
                                {"without the flush", [&] { return patchAll(false); }, {}}};
    // What an unflushed round left dirty is written out before the next
    // one, untimed, so that no round pays for another's writes.
    if (!measure(methods, o.rounds, [] {
            ::sync();
            return true;
        }))
        return 1;
    const double with = median(methods[0].seconds), without = median(methods[1].seconds);
    std::printf("%d files, %d jobs: with the flush %s, without %s\n", o.files, o.jobs, seconds(with).c_str(),
                seconds(without).c_str());
    row("Patch run with its flush (fdatasync of each file), velmora core, " + std::to_string(o.files) + " files",
        seconds(with), seconds(without) + " (the same run without the flush)",
        format("%.2fx", pairedRatio(methods[0].seconds, methods[1].seconds)), "report", "-");
    return 0;
}
