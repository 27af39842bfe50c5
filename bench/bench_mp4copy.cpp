// SPDX-License-Identifier: GPL-3.0-or-later
// The MP4 copies of velmora-cli --mp4 against ffmpeg alone, run by a shell
// loop over the same recordings as many at once as velmora-cli runs ffmpeg
// (one per processor), each output flushed as velmora-cli flushes its
// copies:
//  - H.264 recordings ("q264", mu-law sound): the loop runs
//    `ffmpeg -c:v copy -c:a aac -movflags +faststart`;
//  - MJPEG recordings ("qIVG", mu-law sound): the loop runs ffmpeg with the
//    encoding velmora-cli uses (libx264 and its settings, at nice 10).
// Each round starts with no copy beside the recordings (removed untimed).
//
//   bench_mp4copy [--dir FOLDER] [--files N] [--seconds S] [--rounds R]

#include "benchsupport.h"

#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace bench;

namespace {

const char *const kFfmpeg = VELMORA_BENCH_FFMPEG;
const char *const kCli = VELMORA_BENCH_CLI;

struct Options {
    std::string dir = ".";
    int files = 64;
    int seconds = 10;
    int rounds = 3;
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"},
                  {"--files", &o.files, "N"},
                  {"--seconds", &o.seconds, "S"},
                  {"--rounds", &o.rounds, "R"}},
                 [&] { return o.files >= 1 && o.seconds >= 1 && o.rounds >= 1; });
    return o;
}

// A camera's recording, 640x480 at 15 frames a second with mu-law sound.
std::string makeRecording(const fs::path &folder, const std::string &name, const std::vector<std::string> &video,
                          int seconds)
{
    const std::string path = (folder / name).string();
    const std::string length = std::to_string(seconds);
    std::vector<std::string> args{kFfmpeg, "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc2=size=640x480:rate=15:duration=" + length, "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=8000:duration=" + length};
    args.insert(args.end(), video.begin(), video.end());
    args.insert(args.end(), {"-c:a", "pcm_mulaw", "-ac", "1", path});
    if (run(args) == 0)
        return path;
    std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
    return {};
}

bool copies(const fs::path &top, const std::string &model, int files)
{
    std::error_code error;
    fs::remove_all(top, error);
    fs::create_directories(top);
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "ch%02d_%06d.avi", i % 16 + 1, i);
        if (!fs::copy_file(model, top / name, error))
            return false;
    }
    ::sync();
    return true;
}

// No copy beside any recording, before each round.
bool noCopies(const fs::path &top)
{
    for (const auto &entry : fs::directory_iterator(top))
        if (entry.path().extension() == ".mp4")
            fs::remove(entry.path());
    ::sync();
    return true;
}

// Each recording has its copy, a whole MP4 file ("moov" and "mdat" both
// there).
bool allCopied(const fs::path &top, int files)
{
    int found = 0;
    for (const auto &entry : fs::directory_iterator(top)) {
        if (entry.path().extension() != ".mp4")
            continue;
        std::string out;
        if (run({"sh", "-c", "head -c 65536 \"$0\" | grep -c moov", entry.path().string()}, &out) != 0) {
            std::fprintf(stderr, "%s has no index in front\n", entry.path().c_str());
            return false;
        }
        ++found;
    }
    if (found != files)
        std::fprintf(stderr, "%d copies, not %d\n", found, files);
    return found == files;
}

// ffmpeg alone over every recording in `top`, `jobs` at once, the output
// beside it and flushed.
bool shellLoop(const fs::path &top, unsigned jobs, const std::string &input, const std::string &ffmpegArgs,
               bool niced)
{
    const std::string script = "find \"$1\" -name '*.avi' -print0 | xargs -0 -n 1 -P \"$2\" sh -c '" +
                               std::string(niced ? "nice -n 10 " : "") +
                               "\"$0\" -nostdin -y -loglevel error " + input + " -i \"file:$1\" " + ffmpegArgs +
                               " \"file:${1%.avi}.mp4\" && sync \"${1%.avi}.mp4\"' \"$3\"";
    return run({"sh", "-c", script, "sh", top.string(), std::to_string(jobs), kFfmpeg}) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    cpu_set_t usable;
    const unsigned jobs =
        ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? unsigned(CPU_COUNT(&usable)) : 1u;
    ScratchFolder scratch(options.dir);
    if (scratch.path.empty())
        return 1;

    struct Kind {
        const char *what;
        std::vector<std::string> video; // how the recordings are made
        std::string input;              // ffmpeg's arguments before the input in the shell loop
        std::string loop;               // and after it
        bool niced;
    };
    const std::vector<Kind> kinds{
        {"H.264 recordings (video copied)",
         {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-vtag", "q264"},
         "",
         "-c:v copy -c:a aac -movflags +faststart",
         false},
        {"MJPEG recordings (video encoded)",
         {"-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-vtag", "qIVG"},
         "-threads 2",
         "-map 0:v:0 -map 0:a:0 -c:v libx264 -preset veryfast -crf 23 -maxrate 4000000 -bufsize 8000000 "
         "-force_key_frames \"expr:gte(t,n_forced*2)\" -pix_fmt yuv420p -fps_mode passthrough -threads 2 "
         "-tag:v avc1 -c:a aac -b:a 64000 -af asetpts=N/SR/TB -movflags +faststart",
         true},
    };
    for (const Kind &kind : kinds) {
        const std::string model = makeRecording(scratch.path, "model.avi", kind.video, options.seconds);
        const fs::path top = scratch.path / "rec";
        if (model.empty() || !copies(top, model, options.files))
            return 1;
        std::printf("%d %s of %d s (%ju bytes each), %u at a time\n", options.files, kind.what, options.seconds,
                    fs::file_size(model), jobs);
        std::vector<Method> methods{
            {"velmora-cli",
             [&] { return run({kCli, "--mp4", "--ffmpeg", kFfmpeg, top.string()}) == 0 && allCopied(top, options.files); },
             {}},
            {"shell loop",
             [&] { return shellLoop(top, jobs, kind.input, kind.loop, kind.niced) && allCopied(top, options.files); },
             {}},
        };
        if (!measure(methods, options.rounds, [&] { return noCopies(top); }))
            return 1;
        const double cli = median(methods[0].seconds), loop = median(methods[1].seconds);
        const double ratio = pairedRatio(methods[0].seconds, methods[1].seconds);
        std::printf("velmora-cli: %s, shell loop: %s (medians of %d rounds)\n", seconds(cli).c_str(),
                    seconds(loop).c_str(), options.rounds);
        row(std::to_string(options.files) + " MP4 copies of " + kind.what + ", velmora-cli --mp4", seconds(cli),
            seconds(loop) + " ffmpeg alone + fsync, " + std::to_string(jobs) + " at once", format("%.2fx", ratio),
            "<= 1.1x", ratio <= 1.1 ? "yes" : "no");
        std::error_code error;
        fs::remove_all(top, error);
        fs::remove(model, error);
    }
    return 0;
}
