// SPDX-License-Identifier: GPL-3.0-or-later
// Patches made durable a stretch at a time. A patch overwrites a few bytes
// of a block the file already has on the disk; such a write needs no
// metadata to survive a power cut, only its page written out and the
// drive's cache flushed. So each patch's page is sent to the drive as it is
// written (its writeback started, not awaited) and its file kept open; at
// the end of a stretch of files the run waits for those writes and flushes
// the drive's cache once per file system, through one of the stretch's own
// files: only our pages are forced out, never a recorder's stream beside
// them (as syncfs would). Where that does not hold (a block shared with a
// clone, or not yet written or allocated; a file system that writes
// elsewhere than in place, or over a network) the patch flushes its file on
// its own, as it always did.
#pragma once

#include "system/uniquefd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velmora {

// Which write of a file a stretch holds.
enum class HeldWrite { Code, Handler };

class WriteStretch {
public:
    // At most `mostOpen` files are held open at once (0: a share of the
    // descriptor limit that leaves the rest of the program its room); once
    // as many are held, they are waited for and flushed there and then.
    explicit WriteStretch(std::size_t mostOpen = 0);
    // Waits for and flushes whatever is still held.
    ~WriteStretch();
    WriteStretch(const WriteStretch &) = delete;
    WriteStretch &operator=(const WriteStretch &) = delete;

    // While it lives, the writes the calling thread makes belong to file
    // `slot` of this stretch (the run's own number for the file).
    class Slot {
    public:
        Slot(WriteStretch &stretch, std::size_t slot);
        ~Slot();
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;

    private:
        WriteStretch *m_before;
        std::size_t m_beforeSlot;
    };

    // Waits for every write held, flushes each file system they are on once
    // and closes the files. A write whose wait failed, or whose file
    // system's flush failed, is noted against its slot with the system's
    // reason. Safe to call from any thread.
    void settle();

    // What settling found for `slot` (0: on the disk, or nothing was held),
    // forgotten once asked.
    struct Failure {
        int code = 0;
        int handler = 0;
        explicit operator bool() const { return code != 0 || handler != 0; }
    };
    [[nodiscard]] Failure takeFailure(std::size_t slot);

    // How many flushes of a file system settling has made so far (each
    // stands for one flush of a drive's cache).
    [[nodiscard]] std::size_t flushes() const;
    [[nodiscard]] std::size_t mostOpen() const { return m_mostOpen; }

private:
    friend bool canHoldWrite(int, const struct stat &, off_t, std::size_t);
    friend bool holdWrite(UniqueFd &, const struct stat &, off_t, std::size_t, HeldWrite);

    struct Held {
        UniqueFd fd;
        dev_t device;
        off_t offset;
        std::size_t length;
        std::size_t slot;
        HeldWrite what;
    };
    bool fileSystemHolds(int fd, dev_t device);
    void hold(Held &&held);
    void settleLocked();

    std::size_t m_mostOpen;
    mutable std::mutex m_mutex;
    std::vector<Held> m_held;
    std::unordered_map<dev_t, bool> m_kinds; // whether a file system keeps to the rule
    std::unordered_map<std::size_t, Failure> m_failures;
    std::size_t m_flushes = 0;
};

// For a write about to overwrite [offset, offset + length) of `fd` (its
// fstat `st`): whether its flush may wait for the stretch the calling
// thread works for (none: false). Asked before the write, since the write
// itself may make a block that was plain into one that is not.
[[nodiscard]] bool canHoldWrite(int fd, const struct stat &st, off_t offset, std::size_t length);

// After that write: starts its writeback and hands `fd` to the stretch,
// which closes it once the write is on the disk. False (fd left as it was)
// when there is no stretch or the system refused the call: the caller
// flushes the file itself.
[[nodiscard]] bool holdWrite(UniqueFd &fd, const struct stat &st, off_t offset, std::size_t length, HeldWrite what);

namespace writeback {

// The system's side (system/linux/, system/posix/). False with errno set
// where a call failed or does not exist here.
[[nodiscard]] bool fileSystemKeepsInPlace(int fd);                               // per file system
[[nodiscard]] bool blockIsPlain(int fd, off_t offset, std::size_t length);        // per file
[[nodiscard]] bool startWriting(int fd, off_t offset, std::size_t length);        // as it is written
[[nodiscard]] bool awaitWritten(int fd, off_t offset, std::size_t length);        // at the stretch's end
[[nodiscard]] bool flushDriveOf(int fd);                                          // once per file system

} // namespace writeback

} // namespace velmora
