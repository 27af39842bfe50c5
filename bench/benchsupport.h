// SPDX-License-Identifier: GPL-3.0-or-later
// What the benchmarks share: their command lines, a clock, medians, child
// processes, scratch folders, and the result rows that bench/run.sh gathers
// into one table.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

extern char **environ;

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One option of a benchmark's command line: its name, where its value goes,
// and the word for the value in the usage line. An option without that word
// is for the benchmark's own use and stays out of the usage line. A list
// takes numbers separated by commas and grows with each time it is given.
struct Option {
    const char *name;
    std::variant<int *, unsigned *, long long *, std::string *, std::vector<unsigned> *> value;
    const char *word = nullptr;
};

[[noreturn]] inline void usage(const char *program, std::initializer_list<Option> options)
{
    std::string line = std::string("usage: ") + program;
    for (const Option &option : options)
        if (option.word)
            line += std::string(" [") + option.name + " " + option.word + "]";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(2);
}

// Reads the command line as pairs of an option's name and its value, then
// asks `valid` whether the values make sense. A name it does not know, a
// name without a value, or values that are not valid end the process with
// the usage line and exit status 2.
template<typename Valid>
void parseOptions(int argc, char **argv, std::initializer_list<Option> options, Valid valid)
{
    for (int i = 1; i < argc; i += 2) {
        const Option *option = nullptr;
        for (const Option &candidate : options)
            if (std::strcmp(argv[i], candidate.name) == 0)
                option = &candidate;
        if (!option || i + 1 >= argc)
            usage(argv[0], options);
        const char *text = argv[i + 1];
        if (auto *number = std::get_if<int *>(&option->value))
            **number = std::atoi(text);
        else if (auto *count = std::get_if<unsigned *>(&option->value))
            **count = static_cast<unsigned>(std::atoi(text));
        else if (auto *large = std::get_if<long long *>(&option->value))
            **large = std::atoll(text);
        else if (auto *string = std::get_if<std::string *>(&option->value))
            **string = text;
        else if (auto *list = std::get_if<std::vector<unsigned> *>(&option->value)) {
            std::stringstream items(text);
            for (std::string item; std::getline(items, item, ',');)
                (*list)->push_back(static_cast<unsigned>(std::atoi(item.c_str())));
        }
    }
    if (!valid())
        usage(argv[0], options);
}

// The processors this process may run on (taskset's), as "N processors".
inline std::string processorsHere()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int n = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    return std::to_string(n) + (n == 1 ? " processor" : " processors");
}

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of the ratios a[i] / b[i] of the rounds: each pair measured
// close together in time, so that load from other processes, which comes and
// goes, weighs on both sides of a ratio alike.
inline double pairedRatio(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        ratios.push_back(a[i] / b[i]);
    return median(ratios);
}

// Removes a scratch folder on every way out. When the folder cannot be made,
// `path` stays empty and the reason is on standard error.
struct ScratchFolder {
    fs::path path;
    explicit ScratchFolder(const fs::path &parent)
    {
        fs::create_directories(parent);
        std::string pattern = (fs::absolute(parent) / "velmora-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path = pattern;
        else
            std::perror("mkdtemp");
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
};

// Runs a program to its end with its standard output on /dev/null (or into
// `out`) and its standard error on /dev/null unless `keepStderr`; returns
// its exit status, or -1 when it could not start or did not exit normally.
inline int run(const std::vector<std::string> &args, std::string *out = nullptr, bool keepStderr = false,
               char **env = environ)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (out && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!keepStderr)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        ::close(pipeFds[1]);
        if (spawned == 0) {
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
                out->append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipeFds[0]);
    }
    if (spawned != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The environment of this process with `probe` preloaded and the Qt
// platform set to `platform`, in place of any of their own.
inline std::vector<std::string> probeEnvironment(const std::string &probe, const std::string &platform)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("LD_PRELOAD=" + probe);
    env.push_back("QT_QPA_PLATFORM=" + platform);
    return env;
}

// A short MJPEG recording with sound, tagged qIVG, made by `ffmpeg` as
// model.avi in `folder`: real headers, a body of a few kilobytes. Returns its
// path, or nothing after a message on standard error.
inline std::string modelRecording(const std::string &ffmpeg, const fs::path &folder)
{
    const std::string model = (folder / "model.avi").string();
    if (run({ffmpeg, "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
             "testsrc=size=64x48:rate=5:duration=0.4", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=8000:duration=0.4", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-vtag",
             "qIVG", "-c:a", "pcm_s16le", model}) == 0)
        return model;
    std::fprintf(stderr, "ffmpeg could not make the model recording\n");
    return {};
}

// The name of the `n`th folder of recordings: 2024-01-10, 2024-01-11 and on.
inline std::string dayFolder(int n) { return "2024-01-" + std::to_string(10 + n); }

// `count` copies of `model` under `top`, `perFolder` to a folder as
// recorders store them, the folders named by `folderName(number)`, the files
// by channel and number. Returns their paths in the order made.
template<typename FolderName>
std::vector<std::string> copyRecordings(const std::string &model, const fs::path &top, int count, int perFolder,
                                        FolderName folderName)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const fs::path folder = top / folderName(i / perFolder);
        fs::create_directories(folder);
        char name[64];
        std::snprintf(name, sizeof name, "ch%02d_%06d.avi", i % 16 + 1, i);
        fs::copy_file(model, folder / name);
        paths.push_back((folder / name).string());
    }
    // On the disk, as a recorder leaves its recordings: their blocks
    // allocated and written (a patch over a block that is not yet is
    // flushed on its own).
    ::sync();
    return paths;
}

// The floor of a patch run: only the system calls one patch needs per file,
// and the search for the code in between: open, lock, read the header
// window (1,025 bytes), see that the path still names the file (fstat,
// stat), read the code's four bytes again at their place,
// write four bytes there, close. It writes back the bytes it read, so the
// files stay as they are. True when the file went through.
inline bool patchFloorOne(const std::string &path, const char *code, bool flush = false)
{
    unsigned char window[1025];
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool done = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const ssize_t n = ::read(fd, window, sizeof window);
        const void *tag = n > 0 ? ::memmem(window, static_cast<std::size_t>(n), "strf", 4) : nullptr;
        const auto *from = static_cast<const unsigned char *>(tag);
        const void *at = from ? ::memmem(from, static_cast<std::size_t>(window + n - from), code, 4) : nullptr;
        if (at) {
            const off_t offset = static_cast<const unsigned char *>(at) - window;
            unsigned char bytes[4];
            struct stat opened {};
            struct stat named {};
            done = ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
                   ::pread(fd, bytes, 4, offset) == 4 && ::pwrite(fd, bytes, 4, offset) == 4 &&
                   (!flush || ::fdatasync(fd) == 0);
        }
    }
    ::close(fd);
    return done;
}

// The two floors a patch run is measured against: the same files' system
// calls in a C loop, one after the other, with one syncfs at the end, which
// puts every patch on the disk by the summary. The plain floor opens, locks,
// reads the header window (4 KiB), writes it back and closes; the safe
// floor reads the code's four bytes again and sees that the path still names
// the file (fstat, stat) before it writes those four bytes. Both write back
// what they read, so the files stay as they are. True when every file went
// through and the flush succeeded.
inline bool headerFloor(const std::vector<std::string> &paths, const char *code, bool safe)
{
    unsigned char window[4096];
    bool ok = true;
    for (const std::string &path : paths) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool done = false;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const ssize_t n = ::pread(fd, window, sizeof window, 0);
            if (n > 0 && !safe) {
                done = ::pwrite(fd, window, static_cast<std::size_t>(n), 0) == n;
            } else if (n > 0) {
                const void *tag = ::memmem(window, static_cast<std::size_t>(n), "strf", 4);
                const auto *from = static_cast<const unsigned char *>(tag);
                const void *at = from ? ::memmem(from, static_cast<std::size_t>(window + n - from), code, 4) : nullptr;
                if (at) {
                    const off_t offset = static_cast<const unsigned char *>(at) - window;
                    unsigned char bytes[4];
                    struct stat opened {};
                    struct stat named {};
                    done = ::pread(fd, bytes, 4, offset) == 4 && ::fstat(fd, &opened) == 0 &&
                           ::stat(path.c_str(), &named) == 0 && ::pwrite(fd, bytes, 4, offset) == 4;
                }
            }
        }
        ::close(fd);
        ok = ok && done;
    }
    if (paths.empty())
        return ok;
    const int any = ::open(paths.front().c_str(), O_RDONLY | O_CLOEXEC);
    ok = ok && any >= 0 && ::syncfs(any) == 0;
    if (any >= 0)
        ::close(any);
    return ok;
}

// The same over `paths`, one after the other: the number that went through.
inline int patchFloor(const std::vector<std::string> &paths, const char *code)
{
    int done = 0;
    for (const std::string &path : paths)
        done += patchFloorOne(path, code) ? 1 : 0;
    return done;
}

// The same calls spread over `threads` threads, each file taking the next
// one free; with `flush`, each write is flushed (fdatasync) before the file
// is let go, as a patch that is reported must be. Many flushes at once share
// the file system's journal commits, one at a time each waits for its own,
// so a floor with the flush is only fair spread as the run spreads them.
inline bool patchFloorThreaded(const std::vector<std::string> &paths, const char *code, unsigned threads,
                               bool flush = false)
{
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < paths.size();)
                if (!patchFloorOne(paths[i], code, flush))
                    ok = false;
        });
    for (std::thread &w : workers)
        w.join();
    return ok;
}

// True when the first video stream format of `path` carries `code`.
inline bool carriesCode(const std::string &path, const char *code)
{
    unsigned char window[1025];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, window, sizeof window);
    ::close(fd);
    if (n < 8)
        return false;
    const void *tag = ::memmem(window, static_cast<std::size_t>(n), "strf", 4);
    if (!tag)
        return false;
    const auto *from = static_cast<const unsigned char *>(tag);
    return ::memmem(from, static_cast<std::size_t>(window + n - from), code, 4) != nullptr;
}

// One way of doing the work a benchmark measures, and the seconds it took
// in each round.
struct Method {
    std::string name;
    std::function<bool()> once;
    std::vector<double> seconds;
};

// Runs each method once per round, rotating the order, with `before` called
// untimed before each run, and returns after all rounds; false when a method
// or `before` failed.
template<typename Before>
bool measure(std::vector<Method> &methods, int rounds, Before before)
{
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < methods.size(); ++k) {
            Method &m = methods[(k + static_cast<std::size_t>(round)) % methods.size()];
            if (!before())
                return false;
            const auto start = Clock::now();
            const bool ok = m.once();
            const double took = secondsSince(start);
            if (!ok) {
                std::fprintf(stderr, "%s failed in round %d\n", m.name.c_str(), round + 1);
                return false;
            }
            m.seconds.push_back(took);
        }
        std::fprintf(stderr, "  round %d/%d done\n", round + 1, rounds);
    }
    return true;
}

// One line of the summary table. Rows go to standard output prefixed with
// "ROW|" so that bench/run.sh can pick them out of the rest of the output.
inline void row(const std::string &what, const std::string &velmora, const std::string &baseline,
                const std::string &ratio, const std::string &target, const std::string &met)
{
    std::printf("ROW|%s|%s|%s|%s|%s|%s\n", what.c_str(), velmora.c_str(), baseline.c_str(), ratio.c_str(),
                target.c_str(), met.c_str());
    std::fflush(stdout);
}

inline std::string format(const char *fmt, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

inline std::string seconds(double s) { return s < 1 ? format("%.1f ms", s * 1000) : format("%.2f s", s); }

} // namespace bench
