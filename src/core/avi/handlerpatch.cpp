// SPDX-License-Identifier: GPL-3.0-or-later
#include "avi/handlerpatch.h"

#include "system/fileio.h"
#include "avi/riff.h"
#include "system/uniquefd.h"
#include "system/writeback.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora {

namespace {

// Reads exactly four bytes at `offset`; false on a short read or an error.
bool readCode(int fd, off_t offset, FourCC &code)
{
    return readAt(fd, code.data(), code.size(), offset) == ssize_t(code.size());
}

} // namespace

HandlerPatch patchHandler(const std::string &path, const FourCC &current, const FourCC &replacement,
                          const std::function<void()> &beforeWrite)
{
    HandlerPatch result;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const auto failed = [&](int error) {
        result.error = error;
        return result;
    };
    if (!fd)
        return failed(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failed(errno);
    if (!S_ISREG(st.st_mode))
        return failed(S_ISDIR(st.st_mode) ? EISDIR : -1);
    // O_NONBLOCK kept a named pipe from holding up the open; for a regular
    // file it changes nothing.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return failed(errno);

    const RiffReport report = readStreamCodes(fd.get());
    const StreamCodes *video = firstVideoStream(report);
    if (!video) {
        result.outcome = HandlerOutcome::NoVideoStream;
        return result;
    }
    result.offset = video->handlerOffset;
    result.before = video->handler;
    if (video->handler == replacement) {
        result.outcome = HandlerOutcome::AlreadyNew;
        return result;
    }
    if (video->handler != current) {
        result.outcome = HandlerOutcome::OtherCode;
        return result;
    }

    if (beforeWrite)
        beforeWrite();
    // Our lock keeps out only those who ask for locks; a recorder or an
    // editor that writes without one may have been at these bytes since the
    // look. Whatever they wrote stays.
    const off_t at = off_t(video->handlerOffset);
    FourCC now{};
    if (!readCode(fd.get(), at, now)) {
        result.outcome = HandlerOutcome::CouldNotWrite;
        return failed(errno != 0 ? errno : EIO);
    }
    if (now != video->handler) {
        result.outcome = HandlerOutcome::ChangedMeanwhile;
        return result;
    }
    const bool later = canHoldWrite(fd.get(), st, at, replacement.size());
    errno = 0;
    const std::size_t written = writeAt(fd.get(), replacement.data(), replacement.size(), at);
    if (written < replacement.size()) {
        const int error = errno != 0 ? errno : ENOSPC;
        if (written > 0)
            (void)writeAt(fd.get(), now.data(), written, at);
        result.outcome = HandlerOutcome::CouldNotWrite;
        return failed(error);
    }
    // On the disk before the run says so, as the code's own patch.
    result.outcome = HandlerOutcome::Written;
    if (later && ::flock(fd.get(), LOCK_UN) == 0 && holdWrite(fd, st, at, replacement.size(), HeldWrite::Handler))
        return result;
    if (::fdatasync(fd.get()) != 0 && errno != EINVAL) {
        result.outcome = HandlerOutcome::CouldNotWrite;
        return failed(errno);
    }
    if (!fd.close()) {
        result.outcome = HandlerOutcome::CouldNotWrite;
        return failed(errno);
    }
    result.outcome = HandlerOutcome::Written;
    return result;
}

} // namespace velmora
