// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli: the window's work in one command, for scripts, servers and
// recorders' network shares.
#include "backup.h"
#include "cliutil.h"
#include "conversion.h"
#include "filejob.h"
#include "fourcc.h"
#include "riff.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::cli;

namespace {

constexpr const char *kProgram = "velmora-cli";

enum Exit { kSuccess = 0, kSomeFailed = 1, kUsage = 2 };

struct Options {
    std::optional<std::string> from;
    std::optional<std::string> to;
    const Preset *preset = nullptr;
    std::optional<std::string> ffmpeg;
    bool backup = false;
    bool list = false;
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
    enum { kFrom = 1000, kTo, kPreset, kFfmpeg, kBackup, kList, kVersion };
    static const option longOptions[] = {
        {"from", required_argument, nullptr, kFrom},   {"to", required_argument, nullptr, kTo},
        {"preset", required_argument, nullptr, kPreset}, {"ffmpeg", required_argument, nullptr, kFfmpeg},
        {"backup", no_argument, nullptr, kBackup},     {"list", no_argument, nullptr, kList},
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
            options.preset = findPreset(optarg);
            if (!options.preset)
                usageError(std::string("unknown preset '") + optarg + "' (mjpeg, mp4 or mp4-audio)");
            break;
        }
        case kFfmpeg: options.ffmpeg = optarg; break;
        case kBackup: options.backup = true; break;
        case kList: options.list = true; break;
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
        options.from = std::string(options.preset->from);
        options.to = std::string(options.preset->to);
    }
    if (options.from && !options.list && newCodeTooLong(*options.from, *options.to))
        usageError("The NEW FourCC code cannot be longer than the CURRENT FourCC. Please correct.");
    return options;
}

// Gathers files exactly as a drop on the window does.
std::vector<std::string> gather(const std::vector<std::string> &paths)
{
    std::vector<std::string> files;
    filesFromPaths(
        paths, [&](std::string &&file) { files.push_back(std::move(file)); },
        [](const std::string &path) {
            std::fprintf(stderr, "%s: skipping %s: not an AVI file name\n", kProgram, printablePath(path).c_str());
        });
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

int listCodes(const std::vector<std::string> &files, const std::optional<std::string> &from)
{
    int status = kSuccess;
    for (const std::string &file : files) {
        const RiffReport report = readStreamCodes(file);
        std::printf("%s\n", printablePath(file).c_str());
        if (report.outcome == RiffOutcome::CouldNotOpen) {
            std::printf("  could not open\n");
            status = kSomeFailed;
            continue;
        }
        if (report.outcome == RiffOutcome::NotAvi) {
            std::printf("  not an AVI file\n");
            status = kSomeFailed;
        }
        for (const StreamCodes &s : report.streams) {
            if (s.type == FourCC{'v', 'i', 'd', 's'})
                std::printf("  stream %d: video, handler \"%s\", format \"%s\"\n", s.index,
                            printableCode(s.handler).c_str(), s.format ? printableCode(*s.format).c_str() : "?");
            else
                std::printf("  stream %d: %s\n", s.index, streamKind(s.type).c_str());
        }
        if (from) {
            // The patch rule itself, on the same bytes the patch would read.
            std::vector<unsigned char> window(kHeaderWindowSize);
            FILE *f = std::fopen(file.c_str(), "rb");
            const std::size_t n = f ? std::fread(window.data(), 1, window.size(), f) : 0;
            if (f)
                std::fclose(f);
            const FourCC code = fourccFromText(*from);
            const auto at = findCodeAfterTag(std::span(window.data(), n), code);
            if (at)
                std::printf("  patch rule: finds \"%s\" at byte %zu\n", printableCode(code).c_str(), *at);
            else
                std::printf("  patch rule: no \"%s\" after the first \"strf\"\n", printableCode(code).c_str());
        }
    }
    return status;
}

bool somethingAt(const std::string &path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}


} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    std::string ffmpeg;
    if (options.preset && options.preset->convert) {
        ffmpeg = options.ffmpeg ? *options.ffmpeg : ffmpegBeside(argv[0]);
        if (!somethingAt(ffmpeg)) {
            std::fprintf(stderr, "%s: Error: Cannot find ffmpeg at %s\n", kProgram, printablePath(ffmpeg).c_str());
            return kSomeFailed;
        }
    }
    const std::vector<std::string> files = gather(options.paths);
    if (files.empty()) {
        std::fprintf(stderr, "%s: no AVI files to work on\n", kProgram);
        return kSomeFailed;
    }
    if (options.list)
        return listCodes(files, options.from);

    int status = kSuccess;
    // A file whose backup was asked for but could not be made is left as it is.
    std::vector<bool> mayChange(files.size(), true);
    if (options.backup) {
        Progress progress(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string &file = files[i];
            const std::string backup = backupName(file);
            const char *why = nullptr;
            switch (copyForBackup(file, backup)) {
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
                std::printf("backed up: %s -> %s\n", printablePath(file).c_str(), printablePath(backup).c_str());
            }
            progress.step(i + 1);
        }
    }
    if (!options.from)
        return status;

    const FourCC current = fourccFromText(*options.from);
    const FourCC replacement = fourccFromText(*options.to);
    int patched = 0;
    Progress progress(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string &file = files[i];
        const std::string shown = printablePath(file);
        if (!mayChange[i]) {
            std::printf("not patched: %s (no backup could be made)\n", shown.c_str());
            status = kSomeFailed;
            continue;
        }
        ConvertFunction convert;
        if (!ffmpeg.empty())
            convert = [&](const std::string &path) { return convertRecording(ffmpeg, path, current, blockUntilEnded); };
        const FileStepResult step = convertAndPatch(file, current, replacement, convert);
        if (step.conversion) {
            const ConversionOutcome outcome = *step.conversion;
            if (outcome == ConversionOutcome::FfmpegMissing || outcome == ConversionOutcome::NoChild) {
                std::fprintf(stderr, "%s: could not start ffmpeg: %s\n", kProgram,
                             std::string(conversionFailureReason(outcome)).c_str());
                std::exit(kSomeFailed);
            }
            if (outcome == ConversionOutcome::Converted) {
                std::printf("converted: %s\n", shown.c_str());
            } else if (outcome != ConversionOutcome::NotHoldingCode) {
                // A file without the code is not converted on purpose; its patch line says why.
                std::printf("not converted: %s (%s)\n", shown.c_str(), std::string(conversionFailureReason(outcome)).c_str());
                if (conversionLeftBeside(outcome))
                    std::printf("left there: %s\n", printablePath(outputName(file)).c_str());
                status = kSomeFailed;
            }
        }
        switch (*step.patch) {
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
            status = kSomeFailed;
            break;
        case PatchOutcome::CouldNotWrite:
            std::printf("could not write: %s\n", shown.c_str());
            status = kSomeFailed;
            break;
        }
        progress.step(i + 1);
    }
    std::printf("Patched %d out of %zu video file(s).\n", patched, files.size());
    return status;
}
