// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli: the window's work in one command, for scripts, servers and
// recorders' network shares.
#include "backup.h"
#include "cliutil.h"
#include "conversion.h"
#include "filenames.h"
#include "folderreadahead.h"
#include "folderscan.h"
#include "fourcc.h"
#include "orderedwork.h"
#include "programfolder.h"
#include "riff.h"
#include "spawn.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using namespace velmora::cli;

namespace {

constexpr const char *kProgram = "velmora-cli";

enum Exit { kSuccess = 0, kSomeFailed = 1, kUsage = 2 };

// Files worked on at once. Each file costs a few waits for the disk or the
// server (folder entry, inode, the header's block); with many files in
// flight these overlap. On a local disk with a cold cache 8 to 32 ran alike
// and 4 clearly slower (bench/bench_cold); a network share, where every wait
// is a round trip, gains from more files in flight rather than fewer.
// Hence 16, the middle of the flat stretch.
constexpr unsigned kDefaultJobs = 16;
constexpr unsigned kMaxJobs = 256;

struct Preset {
    const char *name;
    const char *from;
    const char *to;
    bool convert;
};
constexpr Preset kPresets[] = {
    {"mjpeg", "qIVG", "MJPG", false},
    {"mp4", "q264", "H264", false},
    {"mp4-audio", "q264", "H264", true},
};

struct Options {
    std::optional<std::string> from;
    std::optional<std::string> to;
    const Preset *preset = nullptr;
    std::optional<std::string> ffmpeg;
    bool backup = false;
    bool list = false;
    unsigned jobs = kDefaultJobs;
    std::vector<std::string> paths;
};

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
                 "  --preset NAME       mjpeg: qIVG -> MJPG (older recordings)\n"
                 "                      mp4: q264 -> H264 (newer recordings)\n"
                 "                      mp4-audio: remux each file through ffmpeg first\n"
                 "                      (video copied; the original kept as FILE.bak),\n"
                 "                      then q264 -> H264\n"
                 "  --ffmpeg PATH       the ffmpeg to run for mp4-audio (default: the\n"
                 "                      ffmpeg beside this program)\n"
                 "  --backup            copy each file to NAME_bak.EXT beside it first\n"
                 "  --list              change nothing; show the codes each file carries\n"
                 "  --jobs N            work on up to N files at once (1 to 256, default 16;\n"
                 "                      1: one after the other); ffmpeg runs at most once\n"
                 "                      per processor. The output is the same either way.\n"
                 "  -h, --help          show this help and exit\n"
                 "      --version       show the version and exit\n"
                 "\n"
                 "One line per file tells what happened to it, then a summary.\n"
                 "Exit status: 0 when every file went as asked, 1 when any failed,\n"
                 "2 for wrong usage.\n",
                 kProgram);
}

[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(), kProgram);
    std::exit(kUsage);
}

Options parseOptions(int argc, char **argv)
{
    enum { kFrom = 1000, kTo, kPreset, kFfmpeg, kBackup, kList, kJobs, kVersion };
    static const option longOptions[] = {
        {"from", required_argument, nullptr, kFrom},   {"to", required_argument, nullptr, kTo},
        {"preset", required_argument, nullptr, kPreset}, {"ffmpeg", required_argument, nullptr, kFfmpeg},
        {"backup", no_argument, nullptr, kBackup},     {"list", no_argument, nullptr, kList},
        {"jobs", required_argument, nullptr, kJobs},
        {"help", no_argument, nullptr, 'h'},           {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, ":h", longOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case kFrom: options.from = optarg; break;
        case kTo: options.to = optarg; break;
        case kPreset: {
            for (const Preset &p : kPresets)
                if (std::strcmp(p.name, optarg) == 0)
                    options.preset = &p;
            if (!options.preset)
                usageError(std::string("unknown preset '") + optarg + "' (mjpeg, mp4 or mp4-audio)");
            break;
        }
        case kFfmpeg: options.ffmpeg = optarg; break;
        case kBackup: options.backup = true; break;
        case kList: options.list = true; break;
        case kJobs: {
            // Digits only: no sign, no spaces, no leading "+" that strtoul
            // would take.
            const std::string text = optarg;
            const bool digits = !text.empty() && text.size() <= 3
                                && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            const unsigned long n = digits ? std::stoul(text) : 0;
            if (n < 1 || n > kMaxJobs)
                usageError("--jobs takes a number from 1 to 256, not '" + text + "'");
            options.jobs = static_cast<unsigned>(n);
            break;
        }
        case 'h':
            printUsage(stdout);
            std::exit(kSuccess);
        case kVersion:
            std::printf("%s %s\n", kProgram, VELMORA_VERSION);
            std::exit(kSuccess);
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
    if (options.ffmpeg && !(options.preset && options.preset->convert))
        usageError("--ffmpeg goes with --preset mp4-audio");
    if (options.list && (options.backup || options.to || (options.preset && options.preset->convert)))
        usageError("--list changes nothing; it cannot be combined with --to, --backup or a converting preset");
    if (!options.list && !options.backup && !options.from && !options.preset)
        usageError("nothing to do: give --from and --to, --preset, --backup or --list");
    if (options.preset) {
        options.from = options.preset->from;
        options.to = options.preset->to;
    }
    if (options.from && !options.list && newCodeTooLong(*options.from, *options.to))
        usageError("The NEW FourCC code cannot be longer than the CURRENT FourCC. Please correct.");
    return options;
}

bool isFolder(const std::string &path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gathers files exactly as a drop on the window does.
std::vector<std::string> gather(const std::vector<std::string> &paths)
{
    std::vector<std::string> files;
    for (const std::string &path : paths) {
        if (isFolder(path))
            scanFolder(path, [&](std::string &&file) { files.push_back(std::move(file)); });
        else if (path.empty())
            continue;
        else if (isAviName(path))
            files.push_back(path);
        else
            std::fprintf(stderr, "%s: skipping %s: not an AVI file name\n", kProgram, printablePath(path).c_str());
    }
    return files;
}

// "[i/n]" on standard error while a long run goes on, for a person at a
// terminal only.
class Progress {
public:
    explicit Progress(std::size_t total) : m_total(total), m_enabled(::isatty(STDERR_FILENO) == 1) {}
    ~Progress()
    {
        if (m_shown)
            std::fprintf(stderr, "\r\033[K");
    }
    void step(std::size_t done)
    {
        if (!m_enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_start < std::chrono::milliseconds(500) || now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        m_shown = true;
        std::fprintf(stderr, "\r[%zu/%zu]", done, m_total);
        std::fflush(stderr);
    }

private:
    std::size_t m_total;
    bool m_enabled;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

std::string streamKind(const FourCC &type)
{
    if (type == FourCC{'a', 'u', 'd', 's'})
        return "audio";
    if (type == FourCC{'t', 'x', 't', 's'})
        return "text";
    return "\"" + printableCode(type) + "\"";
}

// What --list finds in one file; printed in list order by showCodes.
struct CodesRecord {
    RiffReport report;
    std::optional<std::size_t> ruleAt; // where the patch rule finds --from
};

CodesRecord readCodes(const std::string &file, const std::optional<std::string> &from)
{
    CodesRecord record{readStreamCodes(file), {}};
    if (from && record.report.outcome != RiffOutcome::CouldNotOpen) {
        // The patch rule itself, on the same bytes the patch would read.
        std::vector<unsigned char> window(kHeaderWindowSize);
        FILE *f = std::fopen(file.c_str(), "rb");
        const std::size_t n = f ? std::fread(window.data(), 1, window.size(), f) : 0;
        if (f)
            std::fclose(f);
        record.ruleAt = findCodeAfterTag(std::span(window.data(), n), fourccFromText(*from));
    }
    return record;
}

// Prints one file's codes; false when the file could not be read as an AVI.
bool showCodes(const std::string &file, const CodesRecord &record, const std::optional<std::string> &from)
{
    const RiffReport &report = record.report;
    std::printf("%s\n", printablePath(file).c_str());
    if (report.outcome == RiffOutcome::CouldNotOpen) {
        std::printf("  could not open\n");
        return false;
    }
    if (report.outcome == RiffOutcome::NotAvi)
        std::printf("  not an AVI file\n");
    for (const StreamCodes &s : report.streams) {
        if (s.type == FourCC{'v', 'i', 'd', 's'})
            std::printf("  stream %d: video, handler \"%s\", format \"%s\"\n", s.index,
                        printableCode(s.handler).c_str(), s.format ? printableCode(*s.format).c_str() : "?");
        else
            std::printf("  stream %d: %s\n", s.index, streamKind(s.type).c_str());
    }
    if (from) {
        const FourCC code = fourccFromText(*from);
        if (record.ruleAt)
            std::printf("  patch rule: finds \"%s\" at byte %zu\n", printableCode(code).c_str(), *record.ruleAt);
        else
            std::printf("  patch rule: no \"%s\" after the first \"strf\"\n", printableCode(code).c_str());
    }
    return report.outcome != RiffOutcome::NotAvi;
}

bool somethingAt(const std::string &path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// What happened to one file in the patch pass; printed in list order by
// showPatch.
struct PatchRecord {
    bool abandoned = false;         // not touched: ffmpeg could not be started
    int ffmpegStartError = 0;       // set: this file's ffmpeg could not be started
    std::optional<ConversionOutcome> conversion;
    PatchOutcome patch = PatchOutcome::NotFound;
};

// Rewrites one file through ffmpeg (video copied), swaps the result in with
// the same safeguards as the window, then patches it. Once an ffmpeg could
// not be started at all the run ends: files not begun by then are left alone.
PatchRecord convertAndPatch(const std::string &ffmpeg, const std::string &file, const FourCC &current,
                            const FourCC &replacement, std::atomic<bool> &ffmpegFailed)
{
    PatchRecord record;
    if (!ffmpeg.empty()) {
        if (ffmpegFailed.load()) {
            record.abandoned = true;
            return record;
        }
        const ConversionPlan plan = planConversion(file);
        if (plan.skip) {
            record.conversion = *plan.skip;
        } else {
            const ChildEnd end = runAndWait(ffmpeg, {"-i", file, "-c:v", "copy", plan.output});
            if (!end.started) {
                ffmpegFailed = true;
                record.ffmpegStartError = end.startError;
                return record;
            }
            record.conversion = finishConversion(plan, end.exitStatus);
        }
    }
    record.patch = patchFile(file, current, replacement);
    return record;
}

// Prints one file's lines; false when something asked for failed.
bool showPatch(const std::string &file, const PatchRecord &record, const FourCC &current, int &patched)
{
    const std::string shown = printablePath(file);
    bool ok = true;
    if (record.conversion) {
        if (*record.conversion == ConversionOutcome::Converted) {
            std::printf("converted: %s\n", shown.c_str());
        } else {
            std::printf("not converted: %s (%s)\n", shown.c_str(),
                        std::string(conversionFailureReason(*record.conversion)).c_str());
            ok = false;
        }
    }
    switch (record.patch) {
    case PatchOutcome::Patched:
        ++patched;
        std::printf("patched: %s\n", shown.c_str());
        break;
    case PatchOutcome::NotFound:
        std::printf("not patched: %s (no \"%s\" after the first \"strf\")\n", shown.c_str(),
                    printableCode(current).c_str());
        break;
    case PatchOutcome::Empty:
        std::printf("not patched: %s (empty file)\n", shown.c_str());
        break;
    case PatchOutcome::CouldNotOpen:
        std::printf("could not open: %s\n", shown.c_str());
        ok = false;
        break;
    case PatchOutcome::CouldNotWrite:
        std::printf("could not write: %s\n", shown.c_str());
        ok = false;
        break;
    }
    return ok;
}

// How far the work may run ahead of the output: a few files per worker, so
// that one file that waits long for the disk holds up only its own line, not
// every worker. Measured with a cold cache: a window of 4 x jobs ran 1.5
// times as fast as a window of jobs, 16 x jobs no faster than 4 x.
std::size_t window(unsigned jobs) { return std::size_t{4} * jobs; }

// Files that are one file (two paths to it) are never worked on at once.
auto keyOfFile(const std::vector<std::string> &files)
{
    return [&files](std::size_t i) { return fileKey(files[i]); };
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    std::string ffmpeg;
    if (options.preset && options.preset->convert) {
        ffmpeg = options.ffmpeg ? *options.ffmpeg : programFolder(argv[0]) + "ffmpeg";
        if (!somethingAt(ffmpeg)) {
            std::fprintf(stderr, "%s: Error: Cannot find ffmpeg at %s\n", kProgram, printablePath(ffmpeg).c_str());
            return kSomeFailed;
        }
    }
    std::vector<std::string> files;
    {
        // The scan goes one folder after the other; with more than one job
        // the folders below are listed ahead of it on as many threads.
        const FolderReadAhead readAhead(options.paths, options.jobs > 1 ? options.jobs : 0);
        files = gather(options.paths);
    }
    if (files.empty()) {
        std::fprintf(stderr, "%s: no AVI files to work on\n", kProgram);
        return kSomeFailed;
    }
    if (options.list) {
        int status = kSuccess;
        runOrdered<CodesRecord>(
            files.size(), options.jobs, window(options.jobs), keyOfFile(files),
            [&](std::size_t i) { return readCodes(files[i], options.from); },
            [&](std::size_t i, CodesRecord &&record) {
                if (!showCodes(files[i], record, options.from))
                    status = kSomeFailed;
            });
        return status;
    }

    int status = kSuccess;
    // A file whose backup was asked for but could not be made is left as it is.
    std::vector<bool> mayChange(files.size(), true);
    if (options.backup) {
        Progress progress(files.size());
        runOrdered<BackupOutcome>(
            files.size(), options.jobs, window(options.jobs), keyOfFile(files),
            [&](std::size_t i) { return copyForBackup(files[i], backupName(files[i])); },
            [&](std::size_t i, BackupOutcome outcome) {
                const std::string &file = files[i];
                const char *why = nullptr;
                switch (outcome) {
                case BackupOutcome::Copied: break;
                case BackupOutcome::SourceUnavailable: why = "cannot read it, or another program has it locked"; break;
                case BackupOutcome::CannotCreate: why = "cannot create the backup file"; break;
                case BackupOutcome::CopyFailed: why = "the copy stopped short"; break;
                }
                if (why) {
                    std::printf("could not back up: %s (%s)\n", printablePath(file).c_str(), why);
                    mayChange[i] = false;
                    status = kSomeFailed;
                } else {
                    std::printf("backed up: %s -> %s\n", printablePath(file).c_str(),
                                printablePath(backupName(file)).c_str());
                }
                progress.step(i + 1);
            });
    }
    if (!options.from)
        return status;

    const FourCC current = fourccFromText(*options.from);
    const FourCC replacement = fourccFromText(*options.to);
    // No more ffmpeg processes than processors: each one keeps a core busy.
    const unsigned jobs = ffmpeg.empty() ? options.jobs
                                         : std::min(options.jobs, std::max(1u, std::thread::hardware_concurrency()));
    int patched = 0;
    std::atomic<bool> ffmpegFailed{false};
    int ffmpegStartError = 0;
    Progress progress(files.size());
    runOrdered<PatchRecord>(
        files.size(), jobs, window(jobs), keyOfFile(files),
        [&](std::size_t i) {
            if (!mayChange[i])
                return PatchRecord{};
            return convertAndPatch(ffmpeg, files[i], current, replacement, ffmpegFailed);
        },
        [&](std::size_t i, PatchRecord &&record) {
            // Once ffmpeg could not be started the run ends; files that other
            // workers had already converted by then are still reported.
            if (record.abandoned || (ffmpegStartError && (record.ffmpegStartError || !mayChange[i])))
                return;
            if (record.ffmpegStartError) {
                ffmpegStartError = record.ffmpegStartError;
                std::fprintf(stderr, "%s: could not start ffmpeg: %s\n", kProgram, std::strerror(ffmpegStartError));
                return;
            }
            if (!mayChange[i]) {
                std::printf("not patched: %s (no backup could be made)\n", printablePath(files[i]).c_str());
                status = kSomeFailed;
            } else if (!showPatch(files[i], record, current, patched)) {
                status = kSomeFailed;
            }
            progress.step(i + 1);
        });
    if (ffmpegStartError)
        return kSomeFailed;
    std::printf("Patched %d out of %zu video file(s).\n", patched, files.size());
    return status;
}
