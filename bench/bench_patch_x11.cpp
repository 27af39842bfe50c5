// SPDX-License-Identifier: GPL-3.0-or-later
// The patch run through the real window on a real X server, as a person
// starts it: the built program is started with a folder of recordings on its
// command line; each round types the two codes with the keyboard and clicks
// "Change FourCC" through the X server's test extension (xdotool), and is
// timed from the click reaching the button to the closing box on screen,
// by a preloaded probe (patchrunprobe.cpp). Against it, in the same round,
// the floor: only the system calls the same patches need, each write flushed
// (and, beside it, the calls alone one at a time without the flush), and a
// whole velmora-cli process making the same change to the same folder.
//
//   bench_patch_x11 [--dir FOLDER] [--files N] [--rounds R]
//
// Runs under an X server: bench/run.sh starts it with xvfb-run. The rounds
// swap the code back and forth (qIVG->MJPG, then MJPG->qIVG), so that every
// run really changes every file.

#include "benchsupport.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <sstream>

using namespace bench;

namespace {

struct Options {
    std::string dir = ".";
    int files = 20000;
    int rounds = 7;
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv, {{"--dir", &o.dir, "FOLDER"}, {"--files", &o.files, "N"}, {"--rounds", &o.rounds, "R"}},
                 [&] { return o.files >= 1 && o.rounds >= 1; });
    return o;
}

// The program, started with the probe preloaded; its standard output comes
// back line by line.
class Program {
public:
    bool start(const std::string &folder)
    {
        std::vector<std::string> env = probeEnvironment(VELMORA_BENCH_PATCH_PROBE, "xcb");
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string program = VELMORA_BENCH_PROGRAM;
        std::vector<char *> argv{program.data(), const_cast<char *>(folder.c_str()), nullptr};
        const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
        return spawned == 0;
    }

    ~Program()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    // The next line, or nothing after `seconds`.
    std::optional<std::string> line(double seconds)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (const std::size_t end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt; // the program ended
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

std::string fromHex(const std::string &hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct Place {
    std::string x, y;
};

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench_patch_x11 needs an X server (run it under xvfb-run)\n");
        return 1;
    }
    ScratchFolder scratch(options.dir);
    if (scratch.path.empty())
        return 1;

    // The same recordings as bench_patch: small ffmpeg-made AVI files tagged
    // qIVG, in folders of 100 as recorders store them.
    const fs::path small = scratch.path / "small";
    fs::create_directories(small);
    const std::string model = modelRecording(VELMORA_BENCH_FFMPEG, scratch.path);
    if (model.empty())
        return 1;
    const std::vector<std::string> paths = copyRecordings(model, small, options.files, 100, dayFolder);
    std::printf("%d recordings of %ju bytes in %s\n", options.files, static_cast<std::uintmax_t>(fs::file_size(model)),
                small.c_str());

    Program program;
    if (!program.start(small.string())) {
        std::fprintf(stderr, "could not start %s\n", VELMORA_BENCH_PROGRAM);
        return 1;
    }
    const std::optional<std::string> ready = program.line(300);
    std::string word, window;
    int listed = 0;
    Place current, replacement, button;
    if (ready) {
        std::istringstream in(*ready);
        in >> word >> listed >> window >> current.x >> current.y >> replacement.x >> replacement.y >> button.x >> button.y;
    }
    if (word != "ready" || listed != options.files) {
        std::fprintf(stderr, "the window did not come up with %d files listed (%s)\n", options.files,
                     ready ? ready->c_str() : "no word from the probe");
        return 1;
    }

    const auto xdotool = [](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run(args) == 0;
    };
    const std::string expected = "Patched " + std::to_string(options.files) + " out of " +
                                 std::to_string(options.files) + " video file(s).";
    bool tagged = true; // the files carry qIVG, else MJPG
    std::vector<double> longestWaits; // per run: the longest stretch without a look at input
    double longestCpu = 0;            // the same in processor time, over all runs

    // One patch run through the window: type the codes, click, wait for the
    // closing box; its time as the probe saw it, or a negative number.
    const auto windowRun = [&]() -> double {
        const char *from = tagged ? "qIVG" : "MJPG";
        const char *to = tagged ? "MJPG" : "qIVG";
        // No window manager runs under Xvfb: xdotool gives the window the
        // focus, as one would.
        if (!xdotool({"windowfocus", "--sync", window}) || !xdotool({"mousemove", current.x, current.y, "click", "1"}) ||
            !xdotool({"key", "ctrl+a"}) || !xdotool({"type", from}) ||
            !xdotool({"mousemove", replacement.x, replacement.y, "click", "1"}) || !xdotool({"key", "ctrl+a"}) ||
            !xdotool({"type", to}) || !xdotool({"mousemove", button.x, button.y, "click", "1"}))
            return -1;
        const std::optional<std::string> done = program.line(600);
        if (!done || done->rfind("run ", 0) != 0)
            return -1;
        std::istringstream in(*done);
        long long ns = 0, longest = 0, longestAt = 0, cpu = 0;
        std::string hex;
        in >> word >> ns >> longest >> longestAt >> cpu >> hex;
        const std::string text = fromHex(hex);
        if (text != expected) {
            std::fprintf(stderr, "the closing box said \"%s\"\n", text.c_str());
            return -1;
        }
        tagged = !tagged;
        longestWaits.push_back(static_cast<double>(longest) / 1e9);
        longestCpu = std::max(longestCpu, static_cast<double>(cpu) / 1e9);
        std::fprintf(stderr, "  run of %s: longest without input %s (from %s after the click), %s of its own processor time\n",
                     seconds(ns / 1e9).c_str(), seconds(longest / 1e9).c_str(), seconds(longestAt / 1e9).c_str(),
                     seconds(cpu / 1e9).c_str());
        return static_cast<double>(ns) / 1e9;
    };
    const auto closeBox = [&] {
        const std::optional<std::string> closed =
            xdotool({"key", "Return"}) ? program.line(60) : std::optional<std::string>();
        return closed && *closed == "closed";
    };
    // The same change by a whole velmora-cli process over the same folder,
    // from its start to its exit.
    const auto cliRun = [&]() -> double {
        const char *from = tagged ? "qIVG" : "MJPG";
        const char *to = tagged ? "MJPG" : "qIVG";
        const auto start = Clock::now();
        if (run({VELMORA_BENCH_CLI, "--from", from, "--to", to, small.string()}) != 0)
            return -1;
        const double took = secondsSince(start);
        tagged = !tagged;
        return took;
    };
    // The floor of what a reported patch needs: the same calls with each
    // write flushed, spread over the 16 threads a run gives files that wait
    // for storage; and, to be read beside it, the calls alone one at a time.
    const auto floorRun = [&]() -> double {
        const auto start = Clock::now();
        const bool done = patchFloorThreaded(paths, tagged ? "qIVG" : "MJPG", 16, true);
        return done ? secondsSince(start) : -1;
    };
    // The floors of a run whose every patch is on the disk by the summary:
    // the calls in a C loop with one syncfs at the end (benchsupport.h).
    const auto headerFloorRun = [&](bool safe) -> double {
        const auto start = Clock::now();
        return headerFloor(paths, tagged ? "qIVG" : "MJPG", safe) ? secondsSince(start) : -1;
    };
    const auto plainFloorRun = [&]() -> double {
        const auto start = Clock::now();
        const int done = patchFloor(paths, tagged ? "qIVG" : "MJPG");
        return done == options.files ? secondsSince(start) : -1;
    };

    std::fprintf(stderr, "patch runs over %d files under X, %d rounds\n", options.files, options.rounds);
    std::vector<double> windowTimes, floorTimes, plainFloorTimes, cliTimes, safeTimes, plainSyncTimes;

    // Round 0 is an untimed pass that brings the files into the cache.
    for (int round = 0; round <= options.rounds; ++round) {
        double w = 0, f = 0, p = 0, c = 0, s = 0, q = 0;
        if (round % 2) {
            s = headerFloorRun(true);
            q = headerFloorRun(false);
            f = floorRun();
            p = plainFloorRun();
            c = cliRun();
            w = windowRun();
        } else {
            w = windowRun();
            f = floorRun(); // while the closing box waits
            p = plainFloorRun();
            c = cliRun();
            s = headerFloorRun(true);
            q = headerFloorRun(false);
        }
        if (w < 0 || f < 0 || p < 0 || c < 0 || s < 0 || q < 0 || !closeBox()) {
            std::fprintf(stderr, "round %d failed (window %.3f s, floor %.3f s)\n", round, w, f);
            return 1;
        }
        if (round == 0) {
            longestWaits.clear();
            longestCpu = 0;
        }
        if (round > 0) {
            windowTimes.push_back(w);
            floorTimes.push_back(f);
            plainFloorTimes.push_back(p);
            cliTimes.push_back(c);
            safeTimes.push_back(s);
            plainSyncTimes.push_back(q);
            std::fprintf(stderr, "  round %d/%d: window %s, floor %s, velmora-cli %s\n", round, options.rounds,
                         seconds(w).c_str(), seconds(f).c_str(), seconds(c).c_str());
        }
    }

    const double ratio = pairedRatio(windowTimes, floorTimes);
    std::printf("\nPatch run over %d listed files through the window under X, %d rounds\n\n", options.files,
                options.rounds);
    std::printf("%-48s %12s %12s %14s\n", "method", "median", "best", "per file");
    std::printf("%-48s %12s %12s %11.1f us\n", "window under X: click to closing box", seconds(median(windowTimes)).c_str(),
                seconds(*std::min_element(windowTimes.begin(), windowTimes.end())).c_str(),
                median(windowTimes) / options.files * 1e6);
    std::printf("%-48s %12s %12s %11.1f us\n", "floor + fdatasync, 16 threads", seconds(median(floorTimes)).c_str(),
                seconds(*std::min_element(floorTimes.begin(), floorTimes.end())).c_str(),
                median(floorTimes) / options.files * 1e6);
    std::printf("%-48s %12s %12s %11.1f us\n", "floor (open, flock, read, pread, pwrite, close)",
                seconds(median(plainFloorTimes)).c_str(),
                seconds(*std::min_element(plainFloorTimes.begin(), plainFloorTimes.end())).c_str(),
                median(plainFloorTimes) / options.files * 1e6);
    std::printf("\nratio window under X / floor: %.2f (median of the ratios within each round)\n", ratio);
    const double worstWait = *std::max_element(longestWaits.begin(), longestWaits.end());
    std::printf("longest the window went without looking at input during a run: median over the runs %s, worst %s;\n"
                "in its own processor time at most %s\n",
                seconds(median(longestWaits)).c_str(), seconds(worstWait).c_str(), seconds(longestCpu).c_str());
    const double safeRatio = pairedRatio(windowTimes, safeTimes);
    const double plainSyncRatio = pairedRatio(windowTimes, plainSyncTimes);
    std::printf("ratio window under X / safe floor + syncfs: %.2f; / plain floor + syncfs: %.2f\n", safeRatio,
                plainSyncRatio);
    row("Patch run, window under Xvfb, click to closing box, " + std::to_string(options.files) + " files, " +
            processorsHere(),
        seconds(median(windowTimes)), seconds(median(safeTimes)) + " (safe floor, one syncfs)",
        format("%.2fx", safeRatio), "<= 1.5x", safeRatio <= 1.5 ? "yes" : "no");
    row("Patch run, window under Xvfb, click to closing box, " + std::to_string(options.files) + " files, " +
            processorsHere(),
        seconds(median(windowTimes)), seconds(median(plainSyncTimes)) + " (plain floor, one syncfs)",
        format("%.2fx", plainSyncRatio), "report", "-");
    row("Patch run, window under Xvfb, click to closing box, " + std::to_string(options.files) + " files",
        seconds(median(windowTimes)), seconds(median(floorTimes)) + " (syscall floor with fdatasync, 16 threads)",
        format("%.2fx", ratio), "report", "-");
    const double plainRatio = pairedRatio(windowTimes, plainFloorTimes);
    row("Patch run, window under Xvfb, click to closing box, " + std::to_string(options.files) + " files",
        seconds(median(windowTimes)), seconds(median(plainFloorTimes)) + " (syscall floor without a flush, one at a time)",
        format("%.2fx", plainRatio), "report", "-");
    const double cliRatio = pairedRatio(windowTimes, cliTimes);
    row("Patch run, window under Xvfb (click to closing box) against a whole velmora-cli process, " +
            std::to_string(options.files) + " files",
        seconds(median(windowTimes)), seconds(median(cliTimes)) + " (velmora-cli, start to exit)",
        format("%.2fx", cliRatio), "<= 1.2x", cliRatio <= 1.2 ? "yes" : "no");
    row("Patch run under Xvfb, longest time without a look at input (median of runs; worst; own CPU time)",
        seconds(median(longestWaits)) + "; " + seconds(worstWait) + "; " + seconds(longestCpu), "-", "-", "<= 50 ms",
        median(longestWaits) <= 0.05 ? (worstWait <= 0.05 ? "yes" : "median only") : "no");
    return 0;
}
