// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/writeactivity.h"

#include "avi/riff.h"
#include "system/leases.h"
#include "system/stamps.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

namespace velmora {

namespace {

// Judges whether a file is still being written from two kinds of evidence: what a lease tells of
// other opens, and how long ago the file's status time moved. stillBeingWritten joins both: it
// stamps the open file, asks for writers, waits out what is missing of the settling time, then
// compares the stamp and asks again. openWriters and otherOpens give the lease's answer alone,
// settledAt only a moment to wait for. The lease questions pass through leaseTells, so SIGIO is
// ignored before a lease is tried.
bool sameTime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

// Holding a lease, even for the instant we hold one, makes the kernel send
// SIGIO when another program opens the file meanwhile, and SIGIO's default
// action ends the process. Every program that asks about writers (the
// window, velmora-cli, the watch) ignores it, from the first ask on.
void ignoreLeaseBreaks()
{
    // A signal's action belongs to the whole process, so one call covers every thread, and a
    // handler installed later is not overwritten by the next ask.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGIO, SIG_IGN); });
}

namespace {

enum class Lease { Read, Write };

Writers leaseTells(int fd, Lease lease)
{
    ignoreLeaseBreaks();
    return writersByLease(fd, lease == Lease::Write);
}

Writers writersOf(int fd) { return leaseTells(fd, Lease::Read); }

bool stopRequested(const std::atomic<bool> *stop) { return stop && stop->load(std::memory_order_relaxed); }

} // namespace

bool FileStamp::operator==(const FileStamp &o) const
{
    // The status time counts too, because a program can set the modification time back after a
    // write.
    return device == o.device && inode == o.inode && size == o.size && sameTime(modified, o.modified)
        && sameTime(changed, o.changed);
}

FileStamp stampOf(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, modifiedTime(st), changedTime(st)};
}

std::optional<FileStamp> stampOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return stampOf(st);
}

std::chrono::nanoseconds between(const timespec &a, const timespec &b)
{
    // The nanosecond part may be negative and the sum evens it out: 5 s 100 ns less 3 s 900 ns is
    // 2 s - 800 ns, or 1999999200 ns.
    return std::chrono::seconds(a.tv_sec - b.tv_sec) + std::chrono::nanoseconds(a.tv_nsec - b.tv_nsec);
}

std::chrono::steady_clock::time_point settledAt(const struct stat &source, int made, std::chrono::milliseconds settle)
{
    const auto now = std::chrono::steady_clock::now();
    struct stat st {};
    if (::fstat(made, &st) != 0)
        return now + settle;
    const std::chrono::nanoseconds age = between(changedTime(st), changedTime(source));
    if (age < std::chrono::nanoseconds(0))
        return now + settle;
    // With a settle of 3000 ms, an age of 1200 ms gives now + 1800 ms. A negative age, the source
    // having changed after `made`, has already taken the whole settle above.
    return age >= settle ? now : now + (settle - age);
}

Writers openWriters(const std::string &path)
{
    UniqueFd fd(openForLooking(path));
    if (!fd)
        return Writers::Unknown;
    return writersOf(fd.get());
}

Writers openWriters(int readOnlyFd) { return writersOf(readOnlyFd); }

Writers otherOpens(int writableFd) { return leaseTells(writableFd, Lease::Write); }

bool pauseUnlessStopped(std::chrono::milliseconds span, const std::atomic<bool> *stop)
{
    constexpr std::chrono::milliseconds kStep{100};
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        if (stopRequested(stop))
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        // The last step is cut to what is left: a span of 250 ms sleeps about 100, 100 and 50 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kStep));
    }
}

WritingState stillBeingWritten(const std::string &path, std::chrono::milliseconds settle,
                               const std::atomic<bool> *stop)
{
    UniqueFd fd(openForLooking(path));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return WritingState::Unreadable;
    const FileStamp before = stampOf(st);
    const Writers writers = writersOf(fd.get());
    if (writers == Writers::Some)
        return WritingState::BeingWritten;
    const auto slack = writers == Writers::Unknown ? std::chrono::seconds(1) : std::chrono::seconds(0);

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::chrono::nanoseconds age = between(now, changedTime(st));
    const std::chrono::nanoseconds needed = settle + slack;
    if (age >= needed)
        return WritingState::Settled;
    // A time in the future (another machine's clock) is waited out in full.
    const auto remaining = age < std::chrono::nanoseconds(0) ? needed : needed - age;
    // Rounded up, so that the wait cannot end a fraction of a millisecond early. With a settle of
    // 3 s, writers Unknown and an age of 1.5 s, 4 s are needed and 2.5 s are waited.
    if (!pauseUnlessStopped(std::chrono::ceil<std::chrono::milliseconds>(remaining), stop))
        return WritingState::Stopped;

    // The descriptor stays with the old file if another is renamed over the path, so the name is
    // looked up again and must lead to the same inode.
    struct stat byName {};
    const std::optional<FileStamp> after = stampOf(fd.get());
    if (!after || !(*after == before) || ::stat(path.c_str(), &byName) != 0 || byName.st_ino != st.st_ino
        || byName.st_dev != st.st_dev)
        return WritingState::BeingWritten;
    // Unknown counts as Settled here: the unchanged stamp then decides.
    return writersOf(fd.get()) == Writers::Some ? WritingState::BeingWritten : WritingState::Settled;
}

} // namespace velmora
