// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli: the window's work in one command, for scripts, servers and
// recorders' network shares.
#include "listing.h"
#include "options.h"
#include "program.h"
#include "progress.h"
#include "report.h"
#include "watch.h"

#include "avi/fourcc.h"
#include "convert/ffmpeglocation.h"
#include "convert/playablecopy.h"
#include "intake/intake.h"
#include "recovery/restore.h"
#include "run/filejob.h"
#include "run/presets.h"
#include "run/session.h"
#include "run/runsummary.h"
#include "run/stopsignals.h"
#include "watch/watchjob.h"
#include "system/standardfds.h"
#include "system/text.h"
#include "system/trust.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::cli;

namespace {

// Files worked on at once. A local disk gains little past a few; a network
// share or a cold cache waits for round trips, which many files in flight
// overlap: 8, 16 and 32 ran alike on a cold disk, 64 no better.
constexpr unsigned kDefaultJobs = kStorageJobs;

bool somethingAt(const std::string &path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Raised by SIGINT, SIGTERM or SIGHUP during a run.
std::atomic<bool> stop{false};

// The watch's lines to a pipe or a file start with the time (a log has none
// of its own), unless --no-timestamps; a terminal's and a run's do not.
bool timedOut = false, timedErr = false;
std::string outStart() { return timedOut ? lineTime() : std::string(); }
std::string errStart() { return timedErr ? lineTime() : std::string(); }

void reportUnreadable(const std::string &path, int error, const char *what)
{
    std::fprintf(stderr, "%s%s: cannot read %s%s: %s\n", errStart().c_str(), kProgram, what,
                 printablePath(path).c_str(), std::strerror(error));
}

// What the gathering had to say, on standard error.
void sayNotice(const Notice &n)
{
    switch (n.kind) {
    case Notice::Kind::Leftover:
    case Notice::Kind::LinkLeftAlone: std::fprintf(stderr, "%s: %s\n", kProgram, n.line.c_str()); break;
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
    job.restore = options.restore;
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

// The closing lines of a run that did not get to all it was given: the
// paths it could not read, and why it halted.
void sayWhatWasLeft(const SessionEnd &end)
{
    if (end.unreadablePaths > 0)
        std::printf("%zu path(s) could not be read.\n", end.unreadablePaths);
    if (const std::string line = end.haltLine(); !line.empty())
        std::printf("%s\n", line.c_str());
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
        // A file the run halted before is named; one a stop left is counted
        // in the last line.
        if (!r.notReached || !r.notBegun.empty())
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
    std::fprintf(stderr, "%s%s: watching %s with %s\n", errStart().c_str(), kProgram, what.c_str(), with.c_str());
    for (const watch::FolderWatch::Root &root : roots)
        if (ownersMeanLittle(root.fileSystem.name))
            std::fprintf(stderr,
                         "%s%s: %s is on %s, where %s: whether a backup or a link there is trusted comes down to its "
                         "write bits\n",
                         errStart().c_str(), kProgram, printablePath(root.path).c_str(), root.fileSystem.name.c_str(),
                         root.fileSystem.name == "nfs"
                             ? "a file's owner may be the server's squashed user (root_squash, all_squash), not "
                               "the one who wrote it"
                             : "every file has the owner the mount gives it, not the one who wrote it");
    for (const watch::FolderWatch::Root &root : roots) {
        if (!root.fileSystem.remote)
            continue;
        const std::string kind = root.fileSystem.name == "fuse" ? "a FUSE file system" : "a network file system";
        std::fprintf(stderr, "%s%s: %s is on %s (%s): changes made to it elsewhere are not told here, so %s\n",
                     errStart().c_str(), kProgram, printablePath(root.path).c_str(), kind.c_str(), root.fileSystem.name.c_str(),
                     root.relistSeconds > 0
                         ? ("it is listed again every " + std::to_string(root.relistSeconds) + " s").c_str()
                         : "files written there from elsewhere are not seen (--rescan 0)");
    }
}

int watchFolders(const Options &options, const JobSettings &job, StopSignals &signals)
{
    timedOut = options.timestamps && !options.json && ::isatty(STDOUT_FILENO) == 0;
    timedErr = options.timestamps && ::isatty(STDERR_FILENO) == 0;
    Report report(options.json, false);
    report.setLineStart(outStart);
    RunSummary summary;
    // A restart finds every recording fixed before again: while the first
    // pass runs, those are counted by why instead of told a line each. JSON
    // keeps a record per file.
    FixedAlready fixedAlready;
    const auto sayFixedAlready = [&] {
        for (const std::string &line : fixedAlready.firstPassOver())
            (void)Report::write(outStart() + line + "\n");
    };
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
    watch::WatchSettings settings = watch::settingsFor(
        job, options.rescanSeconds ? std::optional<int>(int(*options.rescanSeconds)) : std::nullopt, options.jobs);
    if (const char *seconds = std::getenv("VELMORA_WATCH_RESCAN_SECONDS"); seconds && std::atoi(seconds) > 0)
        settings.rescanSeconds = std::atoi(seconds);
    watch::WatchSink sink;
    sink.line = [&report](const FileResult &r) { return report.oneLineOf(r); };
    sink.told = [&](const FileResult &r, const std::string &line) {
        if (r.ffmpegCouldNotStart) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s%s: could not start ffmpeg for %s: %s\n", errStart().c_str(), kProgram,
                         printablePath(r.path).c_str(), r.conversionWhy().c_str());
        }
        summary.add(r);
        if (!options.json && fixedAlready.count(r))
            return;
        // One line a file, for the journal that a service writes to.
        if (!Report::write(eachLineAfter(outStart(), line)))
            stop = true; // the watch ends: nobody hears of its work any more
    };
    sink.firstPassOver = [&] {
        sayFixedAlready();
        std::fflush(stdout);
    };
    // Notices go after the lines told before them (a journal takes both).
    sink.unreadable = [](const std::string &folder, int error) {
        std::fflush(stdout);
        reportUnreadable(folder, error, "folder ");
    };
    sink.notice = [](const std::string &line) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s: %s\n", errStart().c_str(), kProgram, line.c_str());
    };
    sink.flush = [] { return std::fflush(stdout) == 0 && !std::ferror(stdout); };
    watch::FolderWatch folders(
        roots,
        [&job](const std::string &path, const FileLook *look) {
            return runFileJob(job, path, JobMode::Work, look);
        },
        std::move(sink), settings);
    if (const int error = folders.startError()) {
        std::fprintf(stderr, "%s%s: cannot watch folders: %s\n", errStart().c_str(), kProgram, std::strerror(error));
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
        std::fprintf(stderr, "%s%s: the watch stops on an internal error: %s\n", errStart().c_str(), kProgram,
                     e.what());
        sayFixedAlready();
        report.summary(summary, options.patching(), kSomeFailed);
        return finishOutput(kSomeFailed);
    }
    if (end == watch::FolderWatch::End::OutOfMemory) {
        // What was done is told; what was in hand was not begun or undone.
        std::fflush(stdout);
        std::fprintf(stderr, "%s%s: memory ran out; the watch stops\n", errStart().c_str(), kProgram);
        sayFixedAlready();
        report.summary(summary, options.patching(), kSomeFailed);
        return finishOutput(kSomeFailed);
    }
    if (end == watch::FolderWatch::End::OutputFailed || std::ferror(stdout)) {
        reportOutputFailure(errno);
        return kSomeFailed;
    }
    const int status = watch::endStatus(end, folders.fellShort());
    sayFixedAlready(); // stopped before its first pass was over
    report.summary(summary, options.patching(), status);
    printFoldersNotWatched(folders.foldersNotWatched(), folders.sourceTraits(), settings, options.json, outStart());
    return finishOutput(status);
}

// --restore: each recording put back from its backup, one line each, then
// a count. Folders give the recordings found in them; a path that names
// nothing is taken as given (its recording may be the very thing missing).
int restore(const Options &options, StopSignals &signals)
{
    JobSettings job = jobFor(options, {});
    job.restoreNamed = options.paths;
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
        sayWhatWasLeft(end);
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
            sayWhatWasLeft(end);
        }
    });
    return endBySignal(signals, finishOutput(endOfRun(signals, options.json, status, end.summary.notReached())));
}
