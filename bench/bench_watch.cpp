// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli --watch over a large tree of recordings, against a plain run of
// velmora-cli over the same tree in the same run: the first pass (every file
// handled once) and the time to the first handled file; then the watch's
// resident memory after its first pass and after rounds of churn (files
// made, handled and deleted, in a folder made and removed each round), its
// processor time while idle, and whether its own writes ever overflowed
// inotify's queue.
//
//   bench_watch [--dir FOLDER] [--folders F] [--files N] [--rounds R]
//               [--churn-rounds C] [--churn-files K]
//
// Defaults are small (10,000 files in 100 folders, 5 rounds of 2,000 files
// of churn); bench/run.sh without --quick asks for the sizes a NAS meets
// (100,000 files in 1,000 folders, 20 rounds of 10,000). Every method starts
// from recordings tagged qIVG that have been left alone for longer than the
// watch waits for a file to settle, with the tree in the page cache.

#include "benchsupport.h"

#include <poll.h>
#include <signal.h>

#include <climits>
#include <fstream>
#include <utility>

using namespace bench;

namespace {

struct Options {
    std::string dir = ".";
    int folders = 100;
    int files = 10000;
    int rounds = 3;
    int churnRounds = 5;
    int churnFiles = 2000;
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"},
                  {"--folders", &o.folders, "F"},
                  {"--files", &o.files, "N"},
                  {"--rounds", &o.rounds, "R"},
                  {"--churn-rounds", &o.churnRounds, "C"},
                  {"--churn-files", &o.churnFiles, "K"}},
                 [&] {
                     return o.folders >= 1 && o.files >= o.folders && o.rounds >= 1 && o.churnRounds >= 0 &&
                            o.churnFiles >= 1;
                 });
    return o;
}

const std::string kFfmpeg = VELMORA_BENCH_FFMPEG;
const std::string kCli = VELMORA_BENCH_CLI;

// Writes `code` over the first video format code after "strf" in each file,
// whatever stands there, so that every method starts from the same bytes.
bool retag(const std::vector<std::string> &paths, const char *from, const char *to)
{
    unsigned char window[1025];
    for (const std::string &path : paths) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t n = ::read(fd, window, sizeof window);
        const void *tag = n > 0 ? ::memmem(window, std::size_t(n), "strf", 4) : nullptr;
        const auto *start = static_cast<const unsigned char *>(tag);
        const void *at = start ? ::memmem(start, std::size_t(window + n - start), from, 4) : nullptr;
        if (at && ::pwrite(fd, to, 4, static_cast<const unsigned char *>(at) - window) != 4) {
            ::close(fd);
            return false;
        }
        ::close(fd);
    }
    return true;
}

// The watch waits until a file has been left alone for 300 ms; files that
// were there long before it started are handled at once. Both methods are
// given files that have been left alone for longer.
void letSettle() { ::usleep(600 * 1000); }

// A velmora-cli with its standard output read through a pipe, line by line;
// standard error goes to `errFile`.
class Child {
public:
    Child(const std::vector<std::string> &args, const std::string &errFile)
    {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            (void)wait();
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    [[nodiscard]] bool started() const { return m_pid > 0; }
    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Reads until `lines` lines in all have come; false at the end of the
    // output (the process ended) before that.
    bool waitForLines(long long lines)
    {
        char buffer[65536];
        while (m_lines < lines) {
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[i] == '\n' && ++m_lines == 1)
                    m_firstLine = Clock::now();
        }
        return true;
    }
    // Reads to the end of the output.
    void drain() { waitForLines(LLONG_MAX); }
    [[nodiscard]] Clock::time_point firstLine() const { return m_firstLine; }
    [[nodiscard]] long long lines() const { return m_lines; }

    // The exit status, or -1.
    int wait()
    {
        int status = 0;
        const pid_t pid = std::exchange(m_pid, -1);
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    long long m_lines = 0;
    Clock::time_point m_firstLine{};
};

// Resident memory of a process in KiB, from /proc.
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Processor time of a process (its own and the kernel's on its behalf), in
// clock ticks.
long long cpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return utime + stime;
}

std::string mib(long kib) { return format("%.1f MiB", double(kib) / 1024); }

std::size_t countIn(const std::string &file, const std::string &text)
{
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    ScratchFolder scratch(o.dir);
    if (scratch.path.empty())
        return 1;
    const std::string model = modelRecording(kFfmpeg, scratch.path);
    if (model.empty())
        return 1;
    const fs::path tree = scratch.path / "tree";
    const int perFolder = (o.files + o.folders - 1) / o.folders;
    std::fprintf(stderr, "making %d recordings in %d folders...\n", o.files, o.folders);
    const std::vector<std::string> paths = copyRecordings(model, tree, o.files, perFolder, [](int n) {
        return "Camera " + std::to_string(n % 10 + 1) + "/" + dayFolder(n / 10);
    });
    const std::string errFile = (scratch.path / "watch-stderr.txt").string();
    const std::string files = std::to_string(o.files) + " files in " + std::to_string(o.folders) + " folders";

    // The plain run and the watch's first pass, each from freshly tagged
    // files, in an order that alternates from round to round.
    std::vector<double> plain, watch, plainFirst, watchFirst;
    long firstPassKiB = -1;
    long long firstPassTicks = -1;
    for (int round = 0; round < o.rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const bool isWatch = (k + round) % 2 == 1;
            if (!retag(paths, "MJPG", "qIVG"))
                return 1;
            letSettle();
            const auto start = Clock::now();
            if (!isWatch) {
                Child run({kCli, "--preset", "mjpeg", tree.string()}, errFile);
                run.drain();
                const int status = run.wait();
                if (status != 0 || run.lines() != o.files + 1) {
                    std::fprintf(stderr, "the plain run ended with %d after %lld lines\n", status, run.lines());
                    return 1;
                }
                plain.push_back(secondsSince(start));
                plainFirst.push_back(std::chrono::duration<double>(run.firstLine() - start).count());
            } else {
                Child run({kCli, "--watch", "--preset", "mjpeg", tree.string()}, errFile);
                if (!run.waitForLines(o.files)) {
                    std::fprintf(stderr, "the watch ended after %lld lines\n", run.lines());
                    return 1;
                }
                watch.push_back(secondsSince(start));
                watchFirst.push_back(std::chrono::duration<double>(run.firstLine() - start).count());
                firstPassKiB = residentKiB(run.pid());
                firstPassTicks = cpuTicks(run.pid());
                ::kill(run.pid(), SIGTERM);
                run.drain();
                if (run.wait() != 0) {
                    std::fprintf(stderr, "the watch did not end with status 0\n");
                    return 1;
                }
            }
        }
        std::fprintf(stderr, "  round %d/%d done\n", round + 1, o.rounds);
    }

    // The watch on an empty folder: what a watch takes before it holds
    // anything.
    long emptyKiB = -1;
    {
        const fs::path empty = scratch.path / "empty";
        fs::create_directories(empty);
        Child run({kCli, "--watch", "--preset", "mjpeg", empty.string()}, errFile);
        const fs::path file = empty / "one.avi";
        fs::copy_file(model, file);
        if (!run.waitForLines(1))
            return 1;
        emptyKiB = residentKiB(run.pid());
        ::kill(run.pid(), SIGTERM);
        run.drain();
        (void)run.wait();
    }

    // Churn: the first pass once more, then rounds of files made, handled
    // and deleted in a folder of their own; then a quiet spell.
    if (!retag(paths, "MJPG", "qIVG"))
        return 1;
    letSettle();
    long churnKiB = -1;
    long long idleTicks = -1;
    {
        Child run({kCli, "--watch", "--preset", "mjpeg", tree.string()}, errFile);
        if (!run.waitForLines(o.files))
            return 1;
        long long expected = o.files;
        std::string bytes;
        {
            std::ifstream in(model, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        for (int round = 0; round < o.churnRounds; ++round) {
            const fs::path folder = tree / "incoming";
            fs::create_directories(folder);
            std::vector<std::string> made;
            for (int i = 0; i < o.churnFiles; ++i) {
                const std::string path = (folder / ("rec" + std::to_string(round) + "_" + std::to_string(i) + ".avi"));
                std::ofstream(path, std::ios::binary) << bytes;
                made.push_back(path);
            }
            expected += o.churnFiles;
            if (!run.waitForLines(expected)) {
                std::fprintf(stderr, "the watch ended during churn\n");
                return 1;
            }
            fs::remove_all(folder);
            std::fprintf(stderr, "  churn %d/%d: %s resident\n", round + 1, o.churnRounds,
                         mib(residentKiB(run.pid())).c_str());
        }
        // Let the deletions be read, then look at the memory and sit idle.
        ::usleep(500 * 1000);
        churnKiB = residentKiB(run.pid());
        const long long before = cpuTicks(run.pid());
        ::sleep(3);
        idleTicks = cpuTicks(run.pid()) - before;
        ::kill(run.pid(), SIGTERM);
        run.drain();
        if (run.wait() != 0)
            return 1;
    }
    const std::size_t overflows = countIn(errFile, "overflowed");

    std::printf("\nvelmora-cli --watch, %s\n", files.c_str());
    std::printf("  first pass: %s (plain run %s); first file after %s (plain run %s)\n",
                seconds(median(watch)).c_str(), seconds(median(plain)).c_str(), seconds(median(watchFirst)).c_str(),
                seconds(median(plainFirst)).c_str());
    std::printf("  processor time of the first pass: %.2f s\n", double(firstPassTicks) / double(::sysconf(_SC_CLK_TCK)));
    std::printf("  resident: %s empty, %s after the first pass, %s after %d rounds of %d files\n",
                mib(emptyKiB).c_str(), mib(firstPassKiB).c_str(), mib(churnKiB).c_str(), o.churnRounds,
                o.churnFiles);
    std::printf("  idle: %lld clock ticks in 3 s; queue overflows: %zu\n", idleTicks, overflows);

    const double ratio = pairedRatio(watch, plain);
    row("Watch, first pass, " + files, seconds(median(watch)), seconds(median(plain)) + " (plain run)",
        format("%.2fx", ratio), "<= 1.2x", ratio <= 1.2 ? "yes" : "no");
    const double first = median(watchFirst);
    row("Watch, first file handled, " + files, seconds(first), seconds(median(plainFirst)) + " (plain run)",
        format("%.2fx", pairedRatio(watchFirst, plainFirst)), "< 1 s", first < 1 ? "yes" : "no");
    row("Watch, resident after first pass, " + files, mib(firstPassKiB), mib(emptyKiB) + " (empty folder)",
        format("%.2fx", double(firstPassKiB) / double(emptyKiB)), "<= 16 MiB", firstPassKiB <= 16 * 1024 ? "yes" : "no");
    row("Watch, resident after " + std::to_string(o.churnRounds) + " x " + std::to_string(o.churnFiles) +
            " files made, handled, deleted",
        mib(churnKiB), mib(firstPassKiB) + " (after first pass)", format("%.2fx", double(churnKiB) / double(firstPassKiB)),
        "<= 16 MiB", churnKiB <= 16 * 1024 ? "yes" : "no");
    row("Watch, processor time idle for 3 s", std::to_string(idleTicks) + " ticks", "-", "-", "0", idleTicks == 0 ? "yes" : "no");
    row("Watch, inotify queue overflows (first pass, churn)", std::to_string(overflows), "-", "-", "0", overflows == 0 ? "yes" : "no");
    return 0;
}
