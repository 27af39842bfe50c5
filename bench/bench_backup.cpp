// SPDX-License-Identifier: GPL-3.0-or-later
// Backs up a set of large files with the program's copy and with the
// system's `cp` in the same run, over the same files, and prints the
// throughput of each and their ratio. The data is deleted at the end.
//
//   bench_backup [--dir FOLDER] [--files N] [--size-mib M] [--rounds R]
//
// Each round runs every method once, in an order that rotates from round to
// round, after a sync() so no method pays for another's writeback. The
// sources stay in the page cache for all methods. The table gives the median
// and the best of the rounds.
//
// The program's copy flushes each backup to the volume before it takes the
// backup name (a power cut must not leave an empty file where a good backup
// stood), so besides plain `cp` it is also set against `cp` followed by an
// fsync of each copy, which is the same amount of work.

#include "backup/backup.h"
#include "benchsupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace bench;

namespace {

struct Options {
    std::string dir = ".";
    int files = 4;
    long long sizeMiB = 512;
    int rounds = 5;
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"},
                  {"--files", &o.files, "N"},
                  {"--size-mib", &o.sizeMiB, "M"},
                  {"--rounds", &o.rounds, "R"}},
                 [&] { return o.files >= 1 && o.sizeMiB >= 1 && o.rounds >= 1; });
    return o;
}

// Incompressible, non-zero data, so that no method gains from holes or
// from a file system that compresses.
bool writeSource(const std::string &path, long long sizeMiB, std::uint64_t seed)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    std::uint64_t x = seed | 1;
    bool ok = true;
    for (long long m = 0; m < sizeMiB && ok; ++m) {
        for (auto &word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const char *bytes = reinterpret_cast<const char *>(block.data());
        std::size_t left = block.size() * sizeof(std::uint64_t);
        while (left > 0 && ok) {
            const ssize_t put = ::write(fd, bytes, left);
            ok = put > 0;
            if (ok) {
                bytes += put;
                left -= static_cast<std::size_t>(put);
            }
        }
    }
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

bool runCp(const std::string &from, const std::string &to)
{
    const char *argv[] = {"cp", "--", from.c_str(), to.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool fsyncFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

bool sameBytes(const std::string &a, const std::string &b)
{
    std::FILE *fa = std::fopen(a.c_str(), "rb");
    std::FILE *fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa);
        const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
        if (na == 0)
            break;
    }
    if (fa)
        std::fclose(fa);
    if (fb)
        std::fclose(fb);
    return same;
}

struct CopyMethod {
    const char *name;
    std::function<bool(const std::string &, const std::string &)> copy;
    std::vector<double> seconds;
};

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);

    ScratchFolder scratch(options.dir);
    if (scratch.path.empty())
        return 1;

    const double totalMiB = static_cast<double>(options.files) * static_cast<double>(options.sizeMiB);
    std::printf("Writing %d files of %lld MiB in %s ...\n", options.files, options.sizeMiB,
                scratch.path.c_str());
    std::vector<std::string> sources;
    for (int i = 0; i < options.files; ++i) {
        sources.push_back((scratch.path / ("rec" + std::to_string(i) + ".avi")).string());
        if (!writeSource(sources.back(), options.sizeMiB, 0x5EED0000u + static_cast<unsigned>(i))) {
            std::perror("writing the source files");
            return 1;
        }
    }

    std::vector<CopyMethod> methods;
    methods.push_back({"cp", runCp, {}});
    methods.push_back({"cp + fsync", [](const std::string &from, const std::string &to) {
                           return runCp(from, to) && fsyncFile(to);
                       }, {}});
    methods.push_back({"copyForBackup", [](const std::string &from, const std::string &to) {
                           return velmora::copyForBackup(from, to) == velmora::BackupOutcome::Copied;
                       }, {}});

    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t k = 0; k < methods.size(); ++k) {
            CopyMethod &method = methods[(k + static_cast<std::size_t>(round)) % methods.size()];
            std::vector<std::string> targets;
            for (const std::string &source : sources)
                targets.push_back(velmora::backupName(source));
            ::sync();
            const auto start = Clock::now();
            for (std::size_t i = 0; i < sources.size(); ++i) {
                if (!method.copy(sources[i], targets[i])) {
                    std::fprintf(stderr, "%s failed on %s\n", method.name, sources[i].c_str());
                    return 1;
                }
            }
            const std::chrono::duration<double> took = Clock::now() - start;
            method.seconds.push_back(took.count());
            if (round == 0 && !sameBytes(sources.front(), targets.front())) {
                std::fprintf(stderr, "%s made a copy that differs from its source\n", method.name);
                return 1;
            }
            for (const std::string &target : targets)
                ::unlink(target.c_str());
        }
    }

    std::printf("\n%d files x %lld MiB = %.0f MiB, %d rounds, rotating order\n\n", options.files,
                options.sizeMiB, totalMiB, options.rounds);
    std::printf("%-16s %12s %14s %14s\n", "method", "median s", "median MiB/s", "best MiB/s");
    for (const CopyMethod &method : methods) {
        const double best = *std::min_element(method.seconds.begin(), method.seconds.end());
        std::printf("%-16s %12.3f %14.0f %14.0f\n", method.name, median(method.seconds),
                    totalMiB / median(method.seconds), totalMiB / best);
    }
    // Throughput ratios are time ratios turned over.
    const double backup = totalMiB / median(methods[2].seconds);
    std::printf("\nratio copyForBackup / cp          (throughput, median of the rounds' ratios): %.2f\n",
                bench::pairedRatio(methods[0].seconds, methods[2].seconds));
    std::printf("ratio copyForBackup / cp + fsync  (throughput, median of the rounds' ratios): %.2f\n",
                bench::pairedRatio(methods[1].seconds, methods[2].seconds));

    const std::string size = bench::format("%.1f", totalMiB / 1024) + " GiB in " + std::to_string(options.files) + " files";
    for (std::size_t base = 0; base < 2; ++base) {
        const double ratio = bench::pairedRatio(methods[base].seconds, methods[2].seconds);
        bench::row("Backup copies, " + size + ", throughput against " + methods[base].name, bench::format("%.0f MiB/s", backup),
                   bench::format("%.0f MiB/s", totalMiB / median(methods[base].seconds)) + " (" + methods[base].name + ")",
                   bench::format("%.2fx", ratio), ">= 0.9x", ratio >= 0.9 ? "yes" : "no");
    }
    return 0;
}
