// SPDX-License-Identifier: GPL-3.0-or-later
// A file in the making beside a recording: a backup copy, an MP4 copy, a
// restore's copy under a hidden name (names.h), or a conversion's output
// under its own. It is made exclusively and never through a link, held
// under an exclusive lock while it is written, and carries the run's record
// (workrecord.h) before a byte is in it, so that a later run that finds it
// unlocked, recorded by a run that is over, knows it for the leftover of a
// run that was killed (leftovers.h). It is removed again unless it is
// handed over to its name (or left standing on purpose).
#pragma once

#include "system/uniquefd.h"
#include "work/names.h"
#include "work/workrecord.h"

#include <sys/types.h>

#include <string>

namespace velmora {

class WorkFile {
public:
    WorkFile() = default;
    WorkFile(const WorkFile &) = delete;
    WorkFile &operator=(const WorkFile &) = delete;
    WorkFile(WorkFile &&other) noexcept;
    WorkFile &operator=(WorkFile &&other) noexcept;
    // Removed while still held (and only while its name is still this
    // file), so that nobody takes it for a leftover in between.
    ~WorkFile();

    // Makes the hidden file of `kind` beside `target` (the name it is to
    // take), with `permissions` less the umask from its first moment; the
    // creating open gives a writable descriptor whatever they say. 0, or
    // the errno of the call that failed (EEXIST for a RestoreCopy whose one
    // name is taken).
    [[nodiscard]] int create(const std::string &target, WorkKind kind, mode_t permissions);

    // Makes the file at `name` itself, for a file whose name is seen from
    // its first moment (a conversion's output), with `permissions` less the
    // umask and its descriptor at `lowestFd` or above: made without a name
    // (O_TMPFILE), locked and marked, and only then linked at `name`, where
    // the file system allows, so that no unmarked file ever stands there;
    // elsewhere made there, locked and marked at once. InTheWay when
    // something (a link included) stands at the name; Failed with errno.
    enum class Made { Done, InTheWay, NotRecorded, Failed };
    [[nodiscard]] Made createAt(const std::string &name, mode_t permissions, int lowestFd = 0);

    [[nodiscard]] int fd() const { return m_fd.get(); }
    [[nodiscard]] const std::string &path() const { return m_path; }

    // Flushes the bytes and closes the descriptor, the close checked; the
    // lock stays on (through a descriptor of its own) until the file has
    // its name. False, with errno, when either fails.
    [[nodiscard]] bool finish();

    // Gives the file the name `to`: only while nothing stands there, or
    // (`replace`) over what does. 0, or the errno of the rename.
    [[nodiscard]] int handOver(const std::string &to, bool replace = false);

    // The caller moved the file to `path` itself: it is still in the making
    // there, and removed from there unless handed over.
    void movedTo(const std::string &path) { m_path = path; }

    // Removes the file now (if its name is still this file) with its record.
    void discard();

    // Lets go of the file and leaves it standing with its record, for a later
    // run to put right (work stopped halfway that is not to be undone here).
    void leaveStanding();

    // Lets go of the file without removing it: it is no longer at its name
    // (another file took the name, or the work was undone over it).
    void forget();

    // The caller gave the file another name itself (an exchange of names):
    // it is no work in progress any more, and nothing is removed.
    void handedOver();

private:
    enum class Lock { Held, TakenAway, NotGiven };
    Lock takeLock();

    std::string m_path;
    UniqueFd m_fd;
    UniqueFd m_lock;
    JournalWriter m_record; // where the file system keeps no mark
};

} // namespace velmora
