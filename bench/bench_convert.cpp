// SPDX-License-Identifier: GPL-3.0-or-later
// The MP4 preset with sound over many recordings: velmora-cli's
// --preset mp4-audio and the window's "MP4 (new w/audio)", each against a
// shell loop over the same files that runs `ffmpeg -c:v copy` and flushes
// each output, as many at once as there are processors. The recordings are
// real H.264 ones with sound tagged q264, made by ffmpeg, short and long
// mixed. Each round starts from fresh copies made before it (untimed).
//
//   bench_convert [--dir FOLDER] [--files N] [--short-seconds S]
//                 [--long-seconds L] [--long-every K] [--rounds R]

#include "benchsupport.h"

#include "unit1.h"
#include "windowsupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sched.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

const char *const kFfmpeg = VELMORA_BENCH_FFMPEG;
const char *const kCli = VELMORA_BENCH_CLI;

struct Options {
    std::string dir = ".";
    int files = 200;
    int shortSeconds = 2;
    int longSeconds = 30;
    int longEvery = 4;
    int rounds = 3;
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"},
                  {"--files", &o.files, "N"},
                  {"--short-seconds", &o.shortSeconds, "S"},
                  {"--long-seconds", &o.longSeconds, "L"},
                  {"--long-every", &o.longEvery, "K"},
                  {"--rounds", &o.rounds, "R"}},
                 [&] {
                     return o.files >= 1 && o.shortSeconds >= 1 && o.longSeconds >= o.shortSeconds &&
                            o.longEvery >= 1 && o.rounds >= 1;
                 });
    return o;
}

// A recording as the recorders make them: H.264 tagged q264 with PCM sound,
// `seconds` long.
std::string makeRecording(const fs::path &folder, const std::string &name, int seconds)
{
    const std::string path = (folder / name).string();
    const std::string length = std::to_string(seconds);
    if (run({kFfmpeg, "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
             "testsrc=size=320x240:rate=25:duration=" + length, "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=8000:duration=" + length, "-c:v", "libx264", "-preset", "ultrafast",
             "-pix_fmt", "yuv420p", "-vtag", "q264", "-c:a", "pcm_s16le", path}) == 0)
        return path;
    std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
    return {};
}

// Every file the run left ends in .avi (the converted recordings and the
// set-aside originals "<name>.bak" are removed with the folder).
bool freshCopies(const std::string &shortModel, const std::string &longModel, const fs::path &top,
                 const Options &o, std::vector<std::string> &paths)
{
    std::error_code error;
    fs::remove_all(top, error);
    paths.clear();
    for (int i = 0; i < o.files; ++i) {
        const fs::path folder = top / dayFolder(i / 100);
        fs::create_directories(folder);
        char name[64];
        std::snprintf(name, sizeof name, "ch%02d_%06d.avi", i % 16 + 1, i);
        if (!fs::copy_file(i % o.longEvery == 0 ? longModel : shortModel, folder / name, error))
            return false;
        paths.push_back((folder / name).string());
    }
    ::sync();
    return true;
}

// Every recording carries `code`, and beside it stands `beside` (its
// original set aside, or the loop's copy): converted, not only patched.
bool allCarry(const std::vector<std::string> &paths, const char *code, const char *beside)
{
    for (const std::string &p : paths)
        if (!carriesCode(p, code) || !fs::is_regular_file(p + beside)) {
            std::fprintf(stderr, "%s does not carry %s or has no %s beside it\n", p.c_str(), code, beside);
            return false;
        }
    return true;
}

// The plain loop: ffmpeg's copy of each file beside it, then the copy
// flushed, `jobs` at a time.
bool shellLoop(const fs::path &top, unsigned jobs)
{
    const std::string script =
        "find \"$1\" -name '*.avi' -print0 | xargs -0 -n 1 -P \"$2\" sh -c '"
        "\"$0\" -nostdin -y -i \"file:$1\" -map 0 -c:v copy -f avi \"file:$1.out\" && sync \"$1.out\"' \"$3\"";
    return run({"sh", "-c", script, "sh", top.string(), std::to_string(jobs), kFfmpeg}) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The processors this process may use, as velmora counts them.
    cpu_set_t usable;
    const unsigned jobs =
        ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? unsigned(CPU_COUNT(&usable)) : 1u;

    ScratchFolder scratch(options.dir);
    if (scratch.path.empty())
        return 1;
    const std::string shortModel = makeRecording(scratch.path, "short.avi", options.shortSeconds);
    const std::string longModel = makeRecording(scratch.path, "long.avi", options.longSeconds);
    if (shortModel.empty() || longModel.empty())
        return 1;
    const fs::path top = scratch.path / "rec";
    std::printf("%d recordings (%d s of %ju bytes, every %dth %d s of %ju bytes), %u at a time\n", options.files,
                options.shortSeconds, fs::file_size(shortModel), options.longEvery, options.longSeconds,
                fs::file_size(longModel), jobs);

    RecordingMessages messages;
    TVelmoraForm form(&messages);
    form.FFmpegPath = QString::fromUtf8(kFfmpeg);
    form.show();
    QCoreApplication::processEvents();
    const QString allDone = QStringLiteral("Patched %1 out of %1 video file(s).").arg(options.files);

    // The window's longest stretch without looking at its events, seen by a
    // timer that asks to be called every 5 ms while the run goes on.
    double longestStretch = 0;
    std::vector<std::string> paths;
    std::vector<Method> methods{
        {"window",
         [&] {
             messages.shown.clear();
             QElapsedTimer sinceTick;
             QTimer ticker;
             ticker.setInterval(5);
             QObject::connect(&ticker, &QTimer::timeout, [&] {
                 longestStretch = std::max(longestStretch, sinceTick.nsecsElapsed() / 1e9);
                 sinceTick.restart();
             });
             ticker.start();
             sinceTick.start();
             form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);
             ticker.stop();
             const bool ok = messages.shown.size() == 1 && messages.shown.first().text == allDone;
             if (!ok)
                 std::fprintf(stderr, "the window said: %s\n", qPrintable(messages.texts().join(" | ")));
             return ok && allCarry(paths, "H264", ".bak");
         },
         {}},
        {"velmora-cli",
         [&] {
             return run({kCli, "--preset", "mp4-audio", "--settle", "0", "--ffmpeg", kFfmpeg, top.string()}) == 0 &&
                    allCarry(paths, "H264", ".bak");
         },
         {}},
        {"shell loop", [&] { return shellLoop(top, jobs) && allCarry(paths, "q264", ".out"); }, {}},
    };
    if (!measure(methods, options.rounds, [&] {
            if (!freshCopies(shortModel, longModel, top, options, paths))
                return false;
            // Listed anew each time, for every method alike: the listing is
            // not what is measured.
            form.btnClearFileListClick(form.btnClearFileList);
            form.FormDropFiles(&form, {QByteArray::fromStdString(top.string())});
            if (form.entryCount() != options.files) {
                std::fprintf(stderr, "the window listed %d files, not %d\n", form.entryCount(), options.files);
                return false;
            }
            // The window waits for a recording changed less than three
            // seconds ago to settle; these were recorded before the run.
            std::this_thread::sleep_for(std::chrono::milliseconds(3100));
            return true;
        }))
        return 1;

    const double window = median(methods[0].seconds), cli = median(methods[1].seconds),
                 loop = median(methods[2].seconds);
    const double windowRatio = pairedRatio(methods[0].seconds, methods[2].seconds);
    const double cliRatio = pairedRatio(methods[1].seconds, methods[2].seconds);
    std::printf("window: %s, velmora-cli: %s, shell loop: %s (medians of %d rounds); window's longest stretch "
                "without events: %s\n",
                seconds(window).c_str(), seconds(cli).c_str(), seconds(loop).c_str(), options.rounds,
                seconds(longestStretch).c_str());
    const std::string what = std::to_string(options.files) + " MP4 conversions with sound";
    const std::string baseline = seconds(loop) + " ffmpeg -c:v copy + fsync, " + std::to_string(jobs) + " at once";
    row(what + ", velmora-cli", seconds(cli), baseline, format("%.2fx", cliRatio), "<= 1.1x",
        cliRatio <= 1.1 ? "yes" : "no");
    row(what + ", window", seconds(window), baseline, format("%.2fx", windowRatio), "<= 1.1x",
        windowRatio <= 1.1 ? "yes" : "no");
    row(what + ", window's longest stretch without events", seconds(longestStretch), "-", "-", "< 50 ms",
        longestStretch < 0.05 ? "yes" : "no");
    return 0;
}
