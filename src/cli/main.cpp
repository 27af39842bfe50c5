// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli: the window's work in one command, for scripts, servers and
// recorders' network shares.
#include "listing.h"
#include "program.h"
#include "progress.h"
#include "report.h"
#include "watch.h"

#include "avi/fourcc.h"
#include "convert/ffmpeglocation.h"
#include "convert/playablecopy.h"
#include "intake/filenames.h"
#include "intake/intake.h"
#include "recovery/leftovers.h"
#include "recovery/restore.h"
#include "run/filejob.h"
#include "run/presets.h"
#include "run/session.h"
#include "run/runsummary.h"
#include "run/stopsignals.h"
#include "watch/watchjob.h"
#include "system/processors.h"
#include "system/programfolder.h"
#include "system/standardfds.h"
#include "system/text.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::cli;

namespace {

enum Exit { kSuccess = 0, kSomeFailed = 1, kUsage = 2 };

// Files worked on at once. A local disk gains little past a few; a network
// share or a cold cache waits for round trips, which many files in flight
// overlap: 8, 16 and 32 ran alike on a cold disk, 64 no better.
constexpr unsigned kDefaultJobs = 16;
constexpr unsigned kMaxJobs = 256;


struct Options {
    std::optional<std::string> from;
    std::optional<std::string> to;
    const Preset *preset = nullptr;
    std::optional<std::string> ffmpeg;
    bool backup = false;
    bool list = false;
    bool dryRun = false;
    bool handler = false;
    bool json = false;
    bool watch = false;
    bool restore = false;
    bool keepTimes = false;
    bool mp4 = false;
    std::optional<SpaceReserve> reserve;
    std::optional<unsigned> settleSeconds;
    std::optional<unsigned> rescanSeconds; // --watch: every folder listed again this often (0: never)
    std::optional<unsigned> jobs;
    std::vector<std::string> paths;

    [[nodiscard]] bool automatic() const { return preset && preset->perFile; }
    [[nodiscard]] bool patching() const { return from.has_value() || automatic(); }
    [[nodiscard]] bool converting() const { return preset && preset->convert; }
};

// Standard output is checked when it is closed: a full disk or a closed pipe
// behind it makes the run fail, whatever it did to the files.
[[nodiscard]] int finishOutput(int status)
{
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int flushError = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (!flushed || !closed) {
        std::fprintf(stderr, "%s: could not write the output: %s\n", kProgram,
                     std::strerror(flushed ? errno : flushError));
        return kSomeFailed;
    }
    return status;
}

// The --preset lines of the help, one row of the preset table each:
// "  --preset NAME       mjpeg: ..." then the help's further lines indented.
std::string presetHelp()
{
    std::string text;
    bool first = true;
    for (const Preset &p : presets()) {
        text += first ? "  --preset NAME       " : "                      ";
        first = false;
        std::string help = std::string(p.name) + ": " + std::string(p.help);
        for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 23)
            help.replace(at, 1, "\n                      ");
        text += help + "\n";
    }
    return text;
}

void printUsage(FILE *out)
{
    std::fprintf(out,
                 "Usage: %s [OPTIONS] PATH...\n"
                 "Change the FourCC code of AVI recordings in place.\n"
                 "\n"
                 "PATHs are AVI files and folders; folders are searched for .avi files\n"
                 "(any letter case), hidden entries left out.\n"
                 "\n"
                 "  --from CODE         the code to look for (after the first \"strf\" tag\n"
                 "                      within the first 1,025 bytes of each file)\n"
                 "  --to CODE           the code to write in its place; no longer than\n"
                 "                      --from; shorter codes are padded with zero bytes\n"
                 "%s"
                 "  --mp4               also make NAME.mp4 beside each recording, a copy\n"
                 "                      that browsers, phones and Macs play: H.264 and\n"
                 "                      H.265 video copied, MJPEG and MPEG-4 Part 2 video\n"
                 "                      re-encoded to H.264 (libx264, CRF 23, veryfast,\n"
                 "                      at most 4 Mbit/s, niced, 2 threads), the sound\n"
                 "                      converted to AAC, the index in front, the date\n"
                 "                      kept; an existing NAME.mp4 is kept\n"
                 "  --reserve SIZE      free space a copy must leave on the file system,\n"
                 "                      as a share (10%%) or a size (500M, 2G); default 10%%\n"
                 "  --ffmpeg PATH       the ffmpeg to run for mp4-audio and --mp4 (default: the\n"
                 "                      ffmpeg beside this program, else the first one\n"
                 "                      on PATH)\n"
                 "  --backup            copy each file to NAME_bak.EXT beside it first; an\n"
                 "                      earlier backup there is kept, never replaced\n"
                 "  --handler           also write the new code into the video stream\n"
                 "                      header's handler field\n"
                 "  --dry-run           change nothing; say what a run would do\n"
                 "  --json              one JSON object per line per file, then a summary\n"
                 "  --watch             after the run, keep watching the folders and handle\n"
                 "                      each AVI file once its writer has closed it or once\n"
                 "                      it is moved in; SIGTERM, SIGINT or SIGHUP ends\n"
                 "                      the watch\n"
                 "  --rescan SECONDS    with --watch: list every watched folder again this\n"
                 "                      often, for changes no event tells of (0: never;\n"
                 "                      default 60 on network and FUSE file systems,\n"
                 "                      never elsewhere)\n"
                 "  --list              change nothing; show the codes each file carries\n"
                 "  --restore           put each recording back from its backup (NAME.avi.bak\n"
                 "                      from a conversion, else NAME_bak.EXT) after checking\n"
                 "                      that the backup reads as an AVI file; what stood\n"
                 "                      there is set aside as NAME.avi.before-restore\n"
                 "  --keep-times        the patch keeps each file's modification time\n"
                 "  --settle SECONDS    a recording converted where no lease tells that\n"
                 "                      nobody writes it must have kept its size and times\n"
                 "                      this long (0 to 3600; default 3)\n"
                 "  --jobs N            work on up to N files at once (1 to 256; 1: one\n"
                 "                      after the other); ffmpeg runs at most once per\n"
                 "                      processor. The output is the same either way.\n"
                 "                      Default: 16 at once while files wait for\n"
                 "                      storage; one per processor while they come\n"
                 "                      quickly (from the page cache).\n"
                 "  -h, --help          show this help and exit\n"
                 "      --version       show the version and exit\n"
                 "\n"
                 "One line per file tells what happened to it, then a summary.\n"
                 "Exit status: 0 when every file went as asked, 1 when any failed, a\n"
                 "path could not be read or the output could not be written, 2 for\n"
                 "wrong usage. SIGINT, SIGTERM or SIGHUP stop the run: the backup in\n"
                 "hand is removed, the ffmpeg in hand ended and its recording left as\n"
                 "it was, the summary printed, and the program then ends by the signal.\n",
                 kProgram, presetHelp().c_str());
}

[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(), kProgram);
    std::exit(kUsage);
}

Options parseOptions(int argc, char **argv)
{
    enum {
        kFrom = 1000, kTo, kPreset, kFfmpeg, kBackup, kList, kVersion, kDryRun, kHandler, kJson, kWatch, kJobs,
        kRestore, kKeepTimes, kSettle, kMp4, kReserve, kRescan
    };
    static const option longOptions[] = {
        {"from", required_argument, nullptr, kFrom},     {"to", required_argument, nullptr, kTo},
        {"preset", required_argument, nullptr, kPreset}, {"ffmpeg", required_argument, nullptr, kFfmpeg},
        {"backup", no_argument, nullptr, kBackup},       {"list", no_argument, nullptr, kList},
        {"dry-run", no_argument, nullptr, kDryRun},      {"handler", no_argument, nullptr, kHandler},
        {"json", no_argument, nullptr, kJson},           {"watch", no_argument, nullptr, kWatch},
        {"jobs", required_argument, nullptr, kJobs},
        {"restore", no_argument, nullptr, kRestore},     {"keep-times", no_argument, nullptr, kKeepTimes},
        {"settle", required_argument, nullptr, kSettle},
        {"mp4", no_argument, nullptr, kMp4},             {"reserve", required_argument, nullptr, kReserve},
        {"rescan", required_argument, nullptr, kRescan},
        {"help", no_argument, nullptr, 'h'},             {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // An option that takes one value may be given once: a second one is a
    // typo or a mistake in a script, not something to settle silently.
    const auto once = [&](auto &slot, const char *name, auto value) {
        if (slot)
            usageError(std::string("option '--") + name + "' given more than once");
        slot = value;
    };
    opterr = 0;
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, ":h", longOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case kFrom: once(options.from, "from", std::string(optarg)); break;
        case kTo: once(options.to, "to", std::string(optarg)); break;
        case kPreset: {
            const Preset *chosen = findPreset(optarg);
            if (!chosen)
                usageError(std::string("unknown preset '") + optarg + "' (" + presetNamesText() + ")");
            once(options.preset, "preset", chosen);
            break;
        }
        case kFfmpeg: once(options.ffmpeg, "ffmpeg", std::string(optarg)); break;
        case kBackup: options.backup = true; break;
        case kList: options.list = true; break;
        case kDryRun: options.dryRun = true; break;
        case kHandler: options.handler = true; break;
        case kJson: options.json = true; break;
        case kWatch: options.watch = true; break;
        case kRestore: options.restore = true; break;
        case kKeepTimes: options.keepTimes = true; break;
        case kMp4: options.mp4 = true; break;
        case kReserve: {
            const std::optional<SpaceReserve> reserve = parseSpaceReserve(optarg);
            if (!reserve)
                usageError(std::string("--reserve takes a share such as 10% or a size such as 2G, not '") + optarg +
                           "'");
            once(options.reserve, "reserve", *reserve);
            break;
        }
        case kSettle: {
            const std::string text = optarg;
            const bool digits = !text.empty() && text.size() <= 4 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            const unsigned long n = digits ? std::stoul(text) : 3601;
            if (n > 3600)
                usageError("--settle takes a number of seconds from 0 to 3600, not '" + text + "'");
            once(options.settleSeconds, "settle", static_cast<unsigned>(n));
            break;
        }
        case kRescan: {
            const std::string text = optarg;
            const bool digits = !text.empty() && text.size() <= 5 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            const unsigned long n = digits ? std::stoul(text) : 86401;
            if (n > 86400)
                usageError("--rescan takes a number of seconds from 0 to 86400, not '" + text + "'");
            once(options.rescanSeconds, "rescan", static_cast<unsigned>(n));
            break;
        }
        case kJobs: {
            // Digits only: no sign, no spaces, no leading "+" that strtoul
            // would take.
            const std::string text = optarg;
            const bool digits = !text.empty() && text.size() <= 3 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            const unsigned long n = digits ? std::stoul(text) : 0;
            if (n < 1 || n > kMaxJobs)
                usageError("--jobs takes a number from 1 to 256, not '" + text + "'");
            once(options.jobs, "jobs", static_cast<unsigned>(n));
            break;
        }
        case 'h':
            printUsage(stdout);
            std::exit(finishOutput(kSuccess));
        case kVersion:
            std::printf("%s %s\n", kProgram, VELMORA_VERSION);
            std::exit(finishOutput(kSuccess));
        case ':':
            usageError(std::string("option '") + argv[previous] + "' needs a value");
        default:
            usageError(std::string("unknown option '") + argv[previous] + "'");
        }
    }
    for (int i = optind; i < argc; ++i)
        options.paths.emplace_back(argv[i]);

    if (options.paths.empty())
        usageError("no files or folders given");
    if (options.preset && (options.from || options.to))
        usageError("--preset cannot be combined with --from or --to");
    if (!options.list && options.from.has_value() != options.to.has_value())
        usageError("--from and --to go together");
    if (options.ffmpeg && !options.converting() && !options.mp4)
        usageError("--ffmpeg goes with --preset mp4-audio or --mp4");
    if (options.reserve && !options.mp4)
        usageError("--reserve goes with --mp4");
    if (options.mp4 && options.list)
        usageError("--list changes nothing; it cannot be combined with --mp4");
    if (options.list && (options.backup || options.to || options.handler || options.dryRun || options.json ||
                         options.watch || (options.preset && options.preset->convert)))
        usageError("--list changes nothing; it cannot be combined with --to, --backup, --handler, --dry-run, "
                   "--json, --watch or a converting preset");
    if (options.restore && (options.list || options.backup || options.mp4 || options.from || options.to || options.preset ||
                            options.handler || options.watch || options.json || options.keepTimes))
        usageError("--restore puts recordings back; it goes with --dry-run alone");
    if (options.restore)
        return options;
    if (options.rescanSeconds && !options.watch)
        usageError("--rescan goes with --watch");
    if (options.watch && options.dryRun)
        usageError("--watch changes files as they arrive; it cannot be combined with --dry-run");
    if (options.handler && !options.from && !options.preset)
        usageError("--handler needs the codes: give --from and --to, or --preset");
    if (!options.list && !options.backup && !options.from && !options.preset && !options.mp4)
        usageError("nothing to do: give --from and --to, --preset, --backup, --mp4 or --list");
    if (options.preset && !options.automatic()) {
        options.from = std::string(options.preset->from);
        options.to = std::string(options.preset->to);
    }
    if (options.from && !options.list) {
        switch (codeProblem(*options.from, *options.to)) {
        case CodeProblem::None: break;
        case CodeProblem::BlankNew:
            usageError("--to cannot be empty: a blank code would write four zero bytes that no player knows");
        case CodeProblem::NewLonger:
            usageError("--to cannot be longer than --from: the new code must fit the place of the old one");
        }
    }
    return options;
}

bool somethingAt(const std::string &path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Raised by SIGINT, SIGTERM or SIGHUP during a run.
std::atomic<bool> stop{false};

void reportUnreadable(const std::string &path, int error, const char *what)
{
    std::fprintf(stderr, "%s: cannot read %s%s: %s\n", kProgram, what, printablePath(path).c_str(),
                 std::strerror(error));
}

// What the gathering had to say, on standard error.
void sayNotice(const Notice &n)
{
    switch (n.kind) {
    case Notice::Kind::Leftover: std::fprintf(stderr, "%s: %s\n", kProgram, n.line.c_str()); break;
    case Notice::Kind::Missing: reportUnreadable(n.path, n.error, ""); break;
    case Notice::Kind::UnreadableFolder: reportUnreadable(n.path, n.error, "folder "); break;
    case Notice::Kind::NotAviName:
        std::fprintf(stderr, "%s: skipping %s: not an AVI file name\n", kProgram, printablePath(n.path).c_str());
        break;
    }
}

// The exit status of a run stopped by a signal, and its last line: the
// process then dies by that signal (see endBySignal), so a shell's loop
// stops too; 128 + the signal's number where it cannot.
int endOfRun(const StopSignals &signals, bool json, int status, std::size_t notReached)
{
    const int signal = signals.caught();
    if (signal == 0)
        return status;
    if (json)
        std::printf("{\"interrupted\":{\"signal\":\"%s\",\"notReached\":%zu}}\n", stopSignalName(signal),
                    notReached);
    else
        std::printf("Interrupted by %s: %zu file(s) not reached.\n", stopSignalName(signal), notReached);
    return 128 + signal;
}

// After the work in hand is finished or undone and everything is said: a
// run a signal stopped ends by that signal, as the sender asked.
int endBySignal(StopSignals &signals, int status)
{
    if (signals.caught() != 0)
        signals.passOn(); // returns only where the signal is ignored
    return status;
}

JobSettings jobFor(const Options &options, const std::string &ffmpeg)
{
    JobSettings job;
    if (options.from) {
        job.from = fourccFromText(*options.from);
        job.to = fourccFromText(*options.to);
    }
    job.automatic = options.automatic();
    job.backup = options.backup;
    job.handler = options.handler;
    job.wantCodes = options.json;
    job.ffmpeg = options.converting() ? ffmpeg : std::string();
    if (options.mp4) {
        job.playableCopyFfmpeg = ffmpeg;
        job.reserve = options.reserve.value_or(SpaceReserve{});
    }
    job.stop = &stop;
    job.keepTimes = options.keepTimes;
    if (options.settleSeconds)
        job.settle = std::chrono::seconds(*options.settleSeconds);
    return job;
}

void reportOutputFailure(int error)
{
    std::fprintf(stderr, "%s: could not write the output: %s\n", kProgram, std::strerror(error));
}

// The run's lines: every line is written from the session's thread, the
// progress line cleared around them, and out of the program when its file
// is done (a service's journal reads a pipe).
class Lines final : public SessionSink {
public:
    Lines(const Report &report, Progress &progress) : m_report(report), m_progress(progress) {}
    void notice(const Notice &n) override
    {
        m_progress.whileCleared([&] {
            sayNotice(n);
            if (n.failure() && !m_report.unreadable(n.path, n.error, n.kind == Notice::Kind::UnreadableFolder))
                m_error = errno;
        });
    }
    bool file(std::size_t index, const FileResult &r) override
    {
        bool told = true;
        if (!r.notReached)
            m_progress.whileCleared([&] {
                told = m_report.file(r) && std::fflush(stdout) == 0;
                if (!told)
                    m_error = errno;
            });
        m_progress.step(index + 1, std::max(index + 1, m_total));
        return told;
    }
    void setTotal(std::size_t total) { m_total = total; }
    [[nodiscard]] int error() const { return m_error; }

private:
    const Report &m_report;
    Progress &m_progress;
    std::size_t m_total = 0;
    int m_error = 0;
};

// One line at the start: what is watched, on which file systems, to do
// what; and one for each folder on a file system whose changes made
// elsewhere no event tells of.
void sayWhatIsWatched(const std::vector<watch::FolderWatch::Root> &roots, const Options &options)
{
    std::string what;
    for (const watch::FolderWatch::Root &root : roots) {
        what += (what.empty() ? "" : ", ") + printablePath(root.path) + " (" + root.fileSystem.name;
        if (root.relistSeconds > 0 && !root.fileSystem.remote)
            what += "; listed again every " + std::to_string(root.relistSeconds) + " s";
        what += ")";
    }
    std::string with;
    if (options.backup)
        with = "--backup";
    if (options.preset)
        with += std::string(with.empty() ? "" : " ") + "--preset " + std::string(options.preset->name);
    else if (options.from)
        with += std::string(with.empty() ? "" : " ") + "--from " + printablePath(*options.from) + " --to " +
                printablePath(*options.to);
    if (options.mp4)
        with += std::string(with.empty() ? "" : " ") + "--mp4";
    std::fprintf(stderr, "%s: watching %s with %s\n", kProgram, what.c_str(), with.c_str());
    for (const watch::FolderWatch::Root &root : roots) {
        if (!root.fileSystem.remote)
            continue;
        const std::string kind = root.fileSystem.name == "fuse" ? "a FUSE file system" : "a network file system";
        std::fprintf(stderr, "%s: %s is on %s (%s): changes made to it elsewhere are not told here, so %s\n",
                     kProgram, printablePath(root.path).c_str(), kind.c_str(), root.fileSystem.name.c_str(),
                     root.relistSeconds > 0
                         ? ("it is listed again every " + std::to_string(root.relistSeconds) + " s").c_str()
                         : "files written there from elsewhere are not seen (--rescan 0)");
    }
}

int watchFolders(const Options &options, const JobSettings &job, StopSignals &signals)
{
    const Report report(options.json, false);
    RunSummary summary;
    std::vector<std::string> roots;
    for (const std::string &given : options.paths) {
        struct stat st {};
        if (::stat(given.c_str(), &st) != 0) {
            reportUnreadable(given, errno, "");
            return kSomeFailed;
        }
        if (!S_ISDIR(st.st_mode))
            usageError("--watch watches folders; " + printablePath(given) + " is not one");
        roots.push_back(withoutTrailingSlashes(given));
    }
    // SIGINT, SIGTERM and SIGHUP end the watch the way they end a run: the
    // file in hand is finished (a backup copy broken off and removed) and
    // the summary printed. A watch is a service: it ends with status 0
    // then, never by the signal.
    (void)signals;
    const JobSettings &watchJob = job;
    watch::WatchSettings settings = watch::settingsFor(
        job, options.rescanSeconds ? std::optional<int>(int(*options.rescanSeconds)) : std::nullopt);
    if (const char *seconds = std::getenv("VELMORA_WATCH_RESCAN_SECONDS"); seconds && std::atoi(seconds) > 0)
        settings.rescanSeconds = std::atoi(seconds);
    watch::WatchSink sink;
    sink.line = [&report](const FileResult &r) { return report.oneLineOf(r); };
    sink.told = [&](const FileResult &r, const std::string &line) {
        if (r.ffmpegCouldNotStart) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: could not start ffmpeg for %s: %s\n", kProgram, printablePath(r.path).c_str(),
                         r.conversionWhy().c_str());
        }
        // One line a file, for the journal that a service writes to.
        if (!Report::write(line))
            stop = true; // the watch ends: nobody hears of its work any more
        summary.add(r);
    };
    // Notices go after the lines told before them (a journal takes both).
    sink.unreadable = [](const std::string &folder, int error) {
        std::fflush(stdout);
        reportUnreadable(folder, error, "folder ");
    };
    sink.notice = [](const std::string &line) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    };
    sink.flush = [] { return std::fflush(stdout) == 0 && !std::ferror(stdout); };
    watch::FolderWatch folders(
        roots,
        [&watchJob](const std::string &path, const FileLook *look) {
            return runFileJob(watchJob, path, JobMode::Work, look);
        },
        std::move(sink), settings);
    if (const int error = folders.startError()) {
        std::fprintf(stderr, "%s: cannot watch folders: %s\n", kProgram, std::strerror(error));
        return kSomeFailed;
    }
    sayWhatIsWatched(folders.roots(), options);
    if (!folders.start())
        return finishOutput(kSomeFailed);
    watch::FolderWatch::End end = watch::FolderWatch::End::Stopped;
    try {
        end = folders.run(stop, signals.wakeFd());
    } catch (const std::bad_alloc &) {
        end = watch::FolderWatch::End::OutOfMemory;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: the watch stops on an internal error: %s\n", kProgram, e.what());
        report.summary(summary, options.patching(), kSomeFailed);
        return finishOutput(kSomeFailed);
    }
    if (end == watch::FolderWatch::End::OutOfMemory) {
        // What was done is told; what was in hand was not begun or undone.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: memory ran out; the watch stops\n", kProgram);
        report.summary(summary, options.patching(), kSomeFailed);
        return finishOutput(kSomeFailed);
    }
    if (end == watch::FolderWatch::End::OutputFailed || std::ferror(stdout)) {
        reportOutputFailure(errno);
        return kSomeFailed;
    }
    const int status = watch::endStatus(end, folders.fellShort());
    report.summary(summary, options.patching(), status);
    printFoldersNotWatched(folders.foldersNotWatched(), folders.sourceTraits(), settings, options.json);
    return finishOutput(status);
}

// --restore: each recording put back from its backup, one line each, then
// a count. Folders give the recordings found in them; a path that names
// nothing is taken as given (its recording may be the very thing missing).
int restore(const Options &options, StopSignals &signals)
{
    JobSettings job;
    job.restore = true;
    job.stop = &stop;
    FileFeed feed(options.paths, options.dryRun, 1, FolderReadAhead::Start::WhenAsked, feedFor(job));
    if (feed.take(1) == 0) {
        feed.noticesBefore(SIZE_MAX, sayNotice);
        std::fprintf(stderr, "%s: no AVI files to restore\n", kProgram);
        return finishOutput(kSomeFailed);
    }
    const Report report(false, options.dryRun);
    Progress progress;
    SessionSettings settings;
    settings.job = job;
    settings.mode = options.dryRun ? JobMode::Plan : JobMode::Work;
    Session session(settings);
    Lines lines(report, progress);
    const SessionEnd end = session.run(feed, lines);
    if (end.halt == Halt::OutputFailed) {
        reportOutputFailure(lines.error());
        return kSomeFailed;
    }
    progress.whileCleared([&] {
        for (const std::string &line : end.summary.restores().closingLines(options.dryRun))
            std::printf("%s\n", line.c_str());
        if (end.unreadablePaths > 0)
            std::printf("%zu path(s) could not be read.\n", end.unreadablePaths);
        if (const std::string line = end.haltLine(); !line.empty())
            std::printf("%s\n", line.c_str());
    });
    return finishOutput(endOfRun(signals, false, end.status(), end.summary.notReached()));
}

} // namespace

int main(int argc, char **argv)
{
    // Descriptors 0, 1 and 2 are what the output and messages go to: a
    // program started with one of them closed would otherwise open a
    // recording or a backup under that number and write its lines into it.
    ensureStandardDescriptors();
    // A file-size limit must make a write fail and be reported, not end the
    // program in the middle of a run; so must a reader that went away (a
    // pipe into `head`): the run then ends with the work in hand finished
    // or undone.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = parseOptions(argc, argv);
    // From here on SIGINT, SIGTERM and SIGHUP stop the work between two
    // steps instead of killing it: the backup in hand is removed, the
    // ffmpeg in hand ended (at once on a second signal), and the summary
    // printed; then the signal takes its course.
    StopSignals signals(stop);
    std::string ffmpeg;
    if (options.converting() || options.mp4) {
        ffmpeg = options.ffmpeg ? *options.ffmpeg : findFfmpeg(argv[0]);
        if (!somethingAt(ffmpeg)) {
            std::fprintf(stderr, "%s: Error: Cannot find ffmpeg at %s\n", kProgram, printablePath(ffmpeg).c_str());
            return kSomeFailed;
        }
    }
    if (options.restore)
        return endBySignal(signals, restore(options, signals));
    JobSettings job = jobFor(options, ffmpeg);
    job.hurry = [&signals] { return signals.count() >= 2; };
    if (options.watch)
        return watchFolders(options, job, signals);

    const unsigned jobs = options.jobs.value_or(kDefaultJobs);
    const bool planOnly = options.dryRun || options.list;
    // Files are worked on while the scan still finds more.
    FileFeed feed(options.paths, planOnly, jobs,
                  options.jobs ? FolderReadAhead::Start::Now : FolderReadAhead::Start::WhenAsked);
    if (feed.take(1) == 0 || stop) {
        const std::size_t found = feed.takeAll();
        feed.noticesBefore(SIZE_MAX, sayNotice);
        if (stop)
            return endBySignal(signals, finishOutput(endOfRun(signals, options.json, kSuccess, found)));
        std::fprintf(stderr, "%s: no AVI files to work on\n", kProgram);
        return finishOutput(kSomeFailed);
    }
    if (options.list) {
        // A listing is a plan of its own: the session's pace and notices,
        // each file's codes instead of its job.
        bool failed = false;
        const std::optional<FourCC> listCode =
            options.from ? std::optional<FourCC>(fourccFromText(*options.from)) : std::nullopt;
        SessionSettings settings;
        settings.mode = JobMode::Plan;
        settings.jobs = jobs;
        settings.adaptive = !options.jobs;
        Session session(settings);
        const SessionEnd end = session.each<Listing>(
            feed, sayNotice,
            [&](std::size_t i) { return listCodesOf(feed.files()[i], listCode, options.automatic()); },
            [&](std::size_t, Listing &&l) {
                std::fputs(l.text.c_str(), stdout);
                failed = failed || l.failed;
            });
        return endBySignal(signals, finishOutput(failed ? kSomeFailed : end.status()));
    }

    const Report report(options.json, options.dryRun);
    Progress progress;
    if (progress.enabled() && !ffmpeg.empty())
        job.conversionProgress = [&progress](const std::string &path, std::chrono::microseconds done,
                                             std::chrono::microseconds length) {
            progress.converting(path, done, length);
        };
    SessionSettings settings;
    settings.job = job;
    settings.mode = options.dryRun ? JobMode::Plan : JobMode::Work;
    settings.jobs = jobs;
    // Without --jobs the storage decides: files that wait for it go 16 at
    // a time, files from the page cache one per processor.
    settings.adaptive = !options.jobs;
    Session session(settings);
    Lines lines(report, progress);
    const SessionEnd end = session.run(feed, lines);
    if (end.halt == Halt::OutputFailed) {
        reportOutputFailure(lines.error());
        return endBySignal(signals, kSomeFailed);
    }
    const int status = end.status();
    progress.whileCleared([&] {
        report.summary(end.summary, options.patching(), signals.caught() ? 128 + signals.caught() : status,
                       end.unreadablePaths, end.notBegun, end.haltLine());
        if (!options.json) {
            for (const std::string &line : end.summary.notConvertedLines())
                std::printf("%s\n", line.c_str());
            if (end.unreadablePaths > 0)
                std::printf("%zu path(s) could not be read.\n", end.unreadablePaths);
            if (const std::string line = end.haltLine(); !line.empty())
                std::printf("%s\n", line.c_str());
        }
    });
    return endBySignal(signals, finishOutput(endOfRun(signals, options.json, status, end.summary.notReached())));
}
