// SPDX-License-Identifier: GPL-3.0-or-later
#include "options.h"

#include "program.h"

#include "avi/fourcc.h"
#include "run/runsummary.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::cli {

namespace {

// Turns the command line into a checked Options value, and holds the ways the program ends with a
// message. parseOptions first reads the options one by one, then refuses combinations that
// contradict each other, then fills in the codes of a preset and checks the pair. A refusal ends
// the process through usageError, so an Options value that comes back has passed these checks.
// Help and version end the process from inside the parsing loop. finishOutput closes standard
// output, so nothing may be printed there after it.
constexpr unsigned kMaxJobs = 256;

// A number written in digits only (no sign, no spaces, no "+" that strtoul
// would take), no longer than `high` is written, from `low` to `high`.
std::optional<unsigned> plainNumber(const std::string &text, unsigned low, unsigned high)
{
    // The length limit comes before the conversion, so stoul cannot throw on a number too large
    // for it. With a high of 256, "007" passes and gives 7, while "0007" and "1000" are refused
    // for having four characters.
    const bool digits = !text.empty() && text.size() <= std::to_string(high).size() &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        return std::nullopt;
    const unsigned long n = std::stoul(text);
    // The length alone does not keep the range: 999 has as many digits as 256 and is refused only
    // here.
    if (n < low || n > high)
        return std::nullopt;
    return static_cast<unsigned>(n);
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
        // Each newline in a help text becomes a newline and 22 spaces, the width of the "
        // --preset NAME       " column. The step of 23 jumps over just that; with no step the
        // search would find the newline it has just written, again and again.
        for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 23)
            help.replace(at, 1, "\n                      ");
        text += help + "\n";
    }
    return text;
}

void printUsage(FILE *out)
{
    // This is a printf format, so a percent sign in the text has to be doubled, as in 10%%. The
    // preset lines come in as an argument and are printed as they are. The two %s take the program
    // name and the preset lines, in that order.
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
                 "  --ffmpeg PATH       the ffmpeg to run for mp4-audio, auto-audio and --mp4\n"
                 "                      (default: the ffmpeg beside this program, else\n"
                 "                      the first one on PATH)\n"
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
                 "  --no-timestamps     with --watch: no time at the start of the lines\n"
                 "                      (they carry one where they go to a pipe or a\n"
                 "                      file, for a log that has none of its own)\n"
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

} // namespace

// Gives back the status it was handed, unless the output could not be written: then even 0 becomes
// kSomeFailed, so a script does not take a cut-off output for a complete one. Call it once, as the
// last step before the process ends.
int finishOutput(int status)
{
    // ferror also catches a write that failed earlier in the run, which a flush that now succeeds
    // would not show.
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    // Kept at once, because fclose below may change errno before the message is made.
    const int flushError = errno;
    // Closed here and not left to the exit, where an error that only shows on closing would go
    // unnoticed.
    const bool closed = std::fclose(stdout) == 0;
    if (!flushed || !closed) {
        // If the flush went well, it was the closing that failed, and errno is still its own;
        // otherwise the saved value tells the reason.
        std::fprintf(stderr, "%s: could not write the output: %s\n", kProgram,
                     std::strerror(flushed ? errno : flushError));
        return kSomeFailed;
    }
    return status;
}

// Never returns, and callers lean on that: parseOptions reads *n or *reserve right after a failed
// check without a return of its own. Making this return would let those lines read an empty
// optional.
[[noreturn]] void usageError(const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(), kProgram);
    std::exit(kUsage);
}

// Meant to be called once, at the start: getopt_long keeps its place in the global optind, which
// is not reset here. The checks after the loop run in order and the first that applies is the one
// reported, so where a check stands decides which message a user sees.
Options parseOptions(int argc, char **argv)
{
    // The values start at 1000 to stay clear of the characters getopt_long returns itself: ':'
    // (58), '?' (63) and the short option 'h' (104).
    enum {
        kFrom = 1000, kTo, kPreset, kFfmpeg, kBackup, kList, kVersion, kDryRun, kHandler, kJson, kWatch, kJobs,
        kRestore, kKeepTimes, kSettle, kMp4, kReserve, kRescan, kNoTimestamps
    };
    // --help shares the value of -h, so both reach one case. The row of nulls ends the table;
    // getopt_long reads on until it finds it.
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
        {"rescan", required_argument, nullptr, kRescan}, {"no-timestamps", no_argument, nullptr, kNoTimestamps},
        {"help", no_argument, nullptr, 'h'},             {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // An option that takes one value may be given once: a second one is a
    // typo or a mistake in a script, not something to settle silently.
    const auto once = [&](auto &slot, const char *name, auto value) {
        // Asks whether the slot is filled, not what it holds: after --settle 0, a second --settle
        // is refused too, even with the same number. Plain switches do not come through here and
        // may be repeated.
        if (slot)
            usageError(std::string("option '--") + name + "' given more than once");
        slot = value;
    };
    // Silences getopt's own messages, so that a mistake is reported by usageError alone. The colon
    // that opens ":h" below makes a missing value come back as ':' instead of '?', which lets the
    // two mistakes have different messages.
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
            // The options keep the pointer to the preset, not a copy of it.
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
        case kNoTimestamps: options.timestamps = false; break;
        case kReserve: {
            const std::optional<SpaceReserve> reserve = parseSpaceReserve(optarg);
            if (!reserve)
                usageError(std::string("--reserve takes a share such as 10% or a size such as 2G, not '") + optarg +
                           "'");
            once(options.reserve, "reserve", *reserve);
            break;
        }
        case kSettle: {
            // 0 is a value in its own right here, not the same as leaving the option out: the
            // job's settle time is set only when one was given.
            const std::optional<unsigned> n = plainNumber(optarg, 0, 3600);
            if (!n)
                usageError(std::string("--settle takes a number of seconds from 0 to 3600, not '") + optarg + "'");
            once(options.settleSeconds, "settle", *n);
            break;
        }
        case kRescan: {
            const std::optional<unsigned> n = plainNumber(optarg, 0, 86400);
            if (!n)
                usageError(std::string("--rescan takes a number of seconds from 0 to 86400, not '") + optarg + "'");
            once(options.rescanSeconds, "rescan", *n);
            break;
        }
        case kJobs: {
            // The message below and the help spell out 256, so a change of kMaxJobs has to be made
            // in both as well. The lower limit of 1 refuses --jobs 0.
            const std::optional<unsigned> n = plainNumber(optarg, 1, kMaxJobs);
            if (!n)
                usageError(std::string("--jobs takes a number from 1 to 256, not '") + optarg + "'");
            once(options.jobs, "jobs", *n);
            break;
        }
        case 'h':
            // Acts as soon as it is met: a mistake before -h is still reported, while what follows
            // it is not looked at. Going through finishOutput makes help that could not be written
            // end with a failure.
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
    // By default getopt_long has by now moved the paths behind the options, so a path given before
    // an option is collected as well.
    for (int i = optind; i < argc; ++i)
        options.paths.emplace_back(argv[i]);

    if (options.paths.empty())
        usageError("no files or folders given");
    // Has to stand before the preset's own codes are copied into from and to below; after that, a
    // preset with fixed codes would look like one combined with --from and --to.
    if (options.preset && (options.from || options.to))
        usageError("--preset cannot be combined with --from or --to");
    if (!options.list && options.from.has_value() != options.to.has_value())
        usageError("--from and --to go together");
    if (options.ffmpeg && !options.converting() && !options.mp4)
        usageError("--ffmpeg goes with a converting preset (mp4-audio, auto-audio) or --mp4");
    if (options.reserve && !options.mp4)
        usageError("--reserve goes with --mp4");
    if (options.mp4 && options.list)
        usageError("--list changes nothing; it cannot be combined with --mp4");
    // options.to can only be the user's own --to at this point, so a preset that does not convert
    // still goes with --list.
    if (options.list && (options.backup || options.to || options.handler || options.dryRun || options.json ||
                         options.watch || (options.preset && options.preset->convert)))
        usageError("--list changes nothing; it cannot be combined with --to, --backup, --handler, --dry-run, "
                   "--json, --watch or a converting preset");
    // timestamps is tested the other way round because its option clears the flag instead of
    // setting it.
    if (options.restore && (options.list || options.backup || options.mp4 || options.from || options.to || options.preset ||
                            options.handler || options.watch || options.json || options.keepTimes || !options.timestamps))
        usageError("--restore puts recordings back; it goes with --dry-run alone");
    // Leaves before the checks below: a restore names no codes and no backup, so the "nothing to
    // do" check would refuse it.
    if (options.restore)
        return options;
    if (options.rescanSeconds && !options.watch)
        usageError("--rescan goes with --watch");
    if (!options.timestamps && !options.watch)
        usageError("--no-timestamps goes with --watch");
    if (options.watch && options.dryRun)
        usageError("--watch changes files as they arrive; it cannot be combined with --dry-run");
    // Catches --backup --handler, for one, where there is work to do but no new code to write into
    // the handler field.
    if (options.handler && !options.from && !options.preset)
        usageError("--handler needs the codes: give --from and --to, or --preset");
    // Switches that only change how the work is done, such as --json, --watch or --dry-run, do not
    // count as work.
    if (!options.list && !options.backup && !options.from && !options.preset && !options.mp4)
        usageError("nothing to do: give --from and --to, --preset, --backup, --mp4 or --list");
    // From here on a preset with fixed codes looks the same as --from and --to typed by hand. An
    // automatic preset leaves both empty, as its codes depend on the video stream of each file.
    if (options.preset && !options.automatic()) {
        options.from = std::string(options.preset->from);
        options.to = std::string(options.preset->to);
    }
    // --list can have --from without --to, so *options.to may only be read outside it. As the
    // preset's codes are already filled in, they go through the same check as typed ones.
    if (options.from && !options.list) {
        // The two problem cases need no break, since usageError does not return.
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

} // namespace velmora::cli
