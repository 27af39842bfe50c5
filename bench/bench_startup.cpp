// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up: from the start of the process to its window shown, for the
// program and for a minimal Qt window program, alternating, with a preloaded
// probe that reports the first expose of a top-level window (after its paint)
// and ends the process. The programs themselves have no hook for this.
//
//   bench_startup [--runs N]
//
// The platform is the one in QT_QPA_PLATFORM (offscreen when unset); under
// Xvfb (xvfb-run) with QT_QPA_PLATFORM=xcb it measures a real X server.

#include "benchsupport.h"

#include <time.h>

#include <cstdlib>

using namespace bench;

namespace {

long long monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Seconds from just before the spawn to the probe's report; negative when
// the program did not show a window.
double startUp(const std::string &program, std::vector<std::string> &env)
{
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out;
    const long long start = monotonicNs();
    const int status = run({program}, &out, false, envp.data());
    long long shown = 0;
    if (status != 0 || std::sscanf(out.c_str(), "shown %lld", &shown) != 1)
        return -1;
    return static_cast<double>(shown - start) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 20;
    parseOptions(argc, argv, {{"--runs", &runs, "N"}}, [] { return true; });
    if (runs < 1)
        runs = 1;
    const char *fromEnv = std::getenv("QT_QPA_PLATFORM");
    const std::string platform = fromEnv && *fromEnv ? fromEnv : "offscreen";
    std::vector<std::string> env = probeEnvironment(VELMORA_BENCH_STARTUP_PROBE, platform);
    env.push_back("QT_QPA_OFFSCREEN_NO_GLX=1");

    struct Program {
        const char *name;
        std::string path;
        std::vector<double> seconds;
    };
    Program programs[] = {{"velmora", VELMORA_BENCH_PROGRAM, {}}, {"minimal_window", VELMORA_BENCH_MINIMAL, {}}};

    // Two untimed starts of each bring the programs and the libraries into
    // the cache.
    for (int i = -2; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            Program &p = programs[(k + (i + 2)) % 2];
            const double took = startUp(p.path, env);
            if (took < 0) {
                std::fprintf(stderr, "%s did not show a window on %s\n", p.name, platform.c_str());
                return 1;
            }
            if (i >= 0)
                p.seconds.push_back(took);
        }
    }

    std::printf("\nStart-up to the window shown, platform %s, %d runs each, alternating\n\n", platform.c_str(), runs);
    std::printf("%-16s %12s %12s\n", "program", "median", "best");
    for (const Program &p : programs)
        std::printf("%-16s %12s %12s\n", p.name, seconds(median(p.seconds)).c_str(),
                    seconds(*std::min_element(p.seconds.begin(), p.seconds.end())).c_str());
    const double ratio = pairedRatio(programs[0].seconds, programs[1].seconds);
    std::printf("\nratio velmora / minimal window: %.2f (median of the ratios within each pair of starts)\n", ratio);
    row("Start-up to window shown (" + platform + "), median of " + std::to_string(runs),
        seconds(median(programs[0].seconds)), seconds(median(programs[1].seconds)) + " (minimal Qt window)",
        format("%.2fx", ratio), "<= 1.3x", ratio <= 1.3 ? "yes" : "no");
    return 0;
}
