// SPDX-License-Identifier: GPL-3.0-or-later
#include "listing.h"

#include "avi/riff.h"
#include "avi/soundformat.h"
#include "run/presets.h"
#include "system/fileio.h"
#include "system/text.h"
#include "system/uniquefd.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <span>

namespace velmora::cli {

namespace {

// Builds what --list shows for one file as a string, without printing it. listCodesOf opens the
// file, adds a line for each stream the AVI reader reports, then settles on one code and runs the
// patch's search for it over the start of the same descriptor. streamKind words the streams that
// are not video, and appendf adds each line. A failure to open, read or recognise the file sets
// the failed flag, and the text made so far is still handed back with it.
std::string streamKind(const FourCC &type)
{
    if (type == FourCC{'a', 'u', 'd', 's'})
        return "audio";
    if (type == FourCC{'t', 'x', 't', 's'})
        return "text";
    return "\"" + printableCode(type) + "\"";
}

// printf into a string: the listing of one file is made on a worker and
// printed, in list order, by the run's own thread.
[[gnu::format(printf, 2, 3)]] void appendf(std::string &out, const char *format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text needs, not what it stored: 600 characters give
    // 600 here, fail the test against 512 and are formatted again below, into 601 bytes.
    if (std::size_t(n) < sizeof buffer) {
        out.append(buffer, std::size_t(n));
        return;
    }
    std::string longer(std::size_t(n) + 1, '\0');
    // The first pass used up args, so it has to be started anew before it is read again.
    va_start(args, format);
    std::vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    out.append(longer.data(), std::size_t(n));
}

} // namespace

Listing listCodesOf(const std::string &file, const std::optional<FourCC> &from, bool automatic)
{
    Listing l;
    appendf(l.text, "%s\n", printablePath(file).c_str());
    const UniqueFd opened(openForLooking(file));
    if (!opened) {
        appendf(l.text, "  could not open (%s)\n", errorReason(errno).c_str());
        l.failed = true;
        return l;
    }
    // Cleared so that a value left by an earlier call is not reported as the reason; if it is
    // still 0 after a failed read, -1 is passed on instead.
    errno = 0;
    const RiffReport report = readStreamCodes(opened.get());
    if (report.outcome == RiffOutcome::CouldNotOpen) {
        // No errno: a folder, pipe or device under an AVI name.
        appendf(l.text, "  could not read (%s)\n", errorReason(errno != 0 ? errno : -1).c_str());
        l.failed = true;
        return l;
    }
    // Unlike the two failures above, this one does not return: streams that were found and the
    // patch rule's answer are still listed.
    if (report.outcome == RiffOutcome::NotAvi) {
        appendf(l.text, "  not an AVI file\n");
        l.failed = true;
    }
    for (const StreamCodes &s : report.streams) {
        if (s.type == FourCC{'v', 'i', 'd', 's'})
            appendf(l.text, "  stream %d: video, handler \"%s\", format \"%s\"\n", s.index,
                    printableCode(s.handler).c_str(), s.format ? printableCode(*s.format).c_str() : "?");
        else if (s.soundFormat)
            appendf(l.text, "  stream %d: %s, %s\n", s.index, streamKind(s.type).c_str(),
                    soundFormatName(*s.soundFormat).c_str());
        else
            appendf(l.text, "  stream %d: %s\n", s.index, streamKind(s.type).c_str());
    }
    // A given code wins over the automatic one; with neither asked for, this stays empty and no
    // patch rule line is written.
    std::optional<FourCC> code;
    if (from) {
        code = from;
    } else if (automatic) {
        const StreamCodes *video = firstVideoStream(report);
        if (video && video->format)
            if (const auto pair = automaticCodes(*video->format))
                code = pair->from;
        if (!code)
            appendf(l.text, "  patch rule: neither \"qIVG\" nor \"q264\" in the video stream header\n");
    }
    if (code) {
        // The patch rule itself, on the same bytes the patch would read.
        std::array<unsigned char, kHeaderWindowSize> window{};
        const ssize_t got = readAt(opened.get(), window.data(), window.size(), 0);
        if (got < 0) {
            appendf(l.text, "  patch rule: could not read the header (%s)\n", errorReason(errno).c_str());
            l.failed = true;
            return l;
        }
        // Only the bytes read are searched: a file of 300 bytes gives a span of 300, and the zeros
        // behind it in the window stay out.
        const auto at = findCodeAfterTag(std::span(window.data(), std::size_t(got)), *code);
        if (at)
            appendf(l.text, "  patch rule: finds \"%s\" at byte %zu\n", printableCode(*code).c_str(), *at);
        else
            appendf(l.text, "  patch rule: no \"%s\" in its header\n", printableCode(*code).c_str());
    }
    return l;
}

} // namespace velmora::cli
