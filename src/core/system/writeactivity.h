// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a recorder is still writing a file. Recorders keep their file open
// and append to it, or close and reopen it for every few frames, and rewrite
// its header counts as they go; neither may be converted or patched under
// them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace velmora {

// How long a file must have kept its size and times, where nothing better
// tells whether it is still written, before it counts as finished.
inline constexpr std::chrono::milliseconds kDefaultSettle{3000};

// Who holds a file open for writing, as a read lease tells it: the kernel
// grants one only while no descriptor anywhere is open for writing. A lease
// is granted only to the file's owner (or a process allowed to take any),
// and not on network file systems: then it is Unknown.
enum class Writers { None, Some, Unknown };
[[nodiscard]] Writers openWriters(const std::string &path);

// Makes SIGIO, which a lease's break sends, harmless to this process; done
// by every call here that takes a lease, and by any other code that takes one.
void ignoreLeaseBreaks();
// The same for a file already open read-only (openForLooking), for a caller
// that looks at it through that descriptor anyway.
[[nodiscard]] Writers openWriters(int readOnlyFd);
// For a file open for writing through `writableFd`: whether anybody else
// holds it open at all, reading or writing (Some), as a write lease tells it:
// the kernel grants one only while this is the file's only open descriptor.
[[nodiscard]] Writers otherOpens(int writableFd);

// What a file looked like at one moment: which file, its size, and the times
// every write moves.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    [[nodiscard]] bool operator==(const FileStamp &other) const;
};
[[nodiscard]] FileStamp stampOf(const struct stat &st);
[[nodiscard]] std::optional<FileStamp> stampOf(int fd);

enum class WritingState {
    Settled,      // no writer holds it open, and it has not changed for the settling time
    BeingWritten, // a writer holds it open, or it changed within the settling time
    Unreadable,   // it could not be opened or examined (missing, no permission, not a file)
    Stopped,      // the stop flag was raised while waiting
};

// The check a front end makes before touching a recording in place (the
// patch). A file some descriptor holds open for writing is being written. A
// file whose last change (its status time) lies `settle` or longer in the
// past is settled; a younger one is watched until it is `settle` old and
// must neither change nor gain a writer meanwhile: only then does it cost a
// wait. The status time is judged against this machine's clock; where the
// file system lies elsewhere (no lease can be had) a second more is asked
// of it, for clocks a little apart. `stop`, when given, is looked at about
// ten times a second while waiting.
[[nodiscard]] WritingState stillBeingWritten(const std::string &path,
                                             std::chrono::milliseconds settle = kDefaultSettle,
                                             const std::atomic<bool> *stop = nullptr);

// Sleeps for `span`, looking at `stop` about ten times a second; false when
// the stop flag ended the wait.
[[nodiscard]] bool pauseUnlessStopped(std::chrono::milliseconds span, const std::atomic<bool> *stop);

// The time between two time stamps, a - b (negative when a is earlier).
[[nodiscard]] std::chrono::nanoseconds between(const timespec &a, const timespec &b);

// When a file (`source`, its status when it was opened) has been unchanged
// for `settle`: its last change is measured against the status time of the
// file `made` just made on the same file system, so a file server's clock
// is compared with itself.
[[nodiscard]] std::chrono::steady_clock::time_point settledAt(const struct stat &source, int made,
                                                              std::chrono::milliseconds settle);

} // namespace velmora
