// SPDX-License-Identifier: GPL-3.0-or-later
#include "work/workfile.h"

#include "system/filemarks.h"
#include "system/flush.h"
#include "system/nameless.h"
#include "system/names.h"
#include "system/pathparts.h"
#include "system/random.h"
#include "system/renames.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace velmora {

namespace {

std::uint64_t randomToken()
{
    std::uint64_t token = 0;
    if (systemRandom(&token, sizeof token))
        return token;
    // Without entropy the clock, the process and a counter still keep
    // concurrent writers apart; O_EXCL settles any clash.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec)
           ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
}

int failure() { return errno != 0 ? errno : EIO; }

// Moves a descriptor to `lowest` or above.
bool atOrAbove(UniqueFd &fd, int lowest)
{
    if (fd.get() >= lowest)
        return true;
    UniqueFd higher(::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest));
    if (!higher)
        return false;
    fd = std::move(higher);
    return true;
}

} // namespace

WorkFile::WorkFile(WorkFile &&other) noexcept
    : m_path(std::exchange(other.m_path, std::string())), m_fd(std::move(other.m_fd)),
      m_lock(std::move(other.m_lock)), m_record(std::move(other.m_record))
{
}

WorkFile &WorkFile::operator=(WorkFile &&other) noexcept
{
    if (this != &other) {
        discard();
        m_path = std::exchange(other.m_path, std::string());
        m_fd = std::move(other.m_fd);
        m_lock = std::move(other.m_lock);
        m_record = std::move(other.m_record);
    }
    return *this;
}

WorkFile::~WorkFile() { discard(); }

void WorkFile::discard()
{
    const int held = m_fd ? m_fd.get() : m_lock.get();
    if (!m_path.empty() && (held < 0 || nameIsFile(m_path, held)))
        (void)::unlink(m_path.c_str());
    forget();
    m_record.remove();
}

void WorkFile::forget()
{
    m_path.clear();
    m_fd.reset();
    m_lock.reset();
}

void WorkFile::leaveStanding()
{
    m_record.keep();
    forget();
}

WorkFile::Made WorkFile::createAt(const std::string &name, mode_t permissions, int lowestFd)
{
    discard();
    (void)thisRun(); // ready before the file exists: the mark follows its making at once
    UniqueFd nameless(openNamelessIn(folderOf(name), O_RDWR | O_CLOEXEC | O_NOCTTY, permissions));
    if (nameless && atOrAbove(nameless, lowestFd)) {
        (void)::flock(nameless.get(), LOCK_EX | LOCK_NB);
        if (markAsOurs(nameless.get(), name, m_record)) {
            if (nameNameless(nameless.get(), name)) {
                // Opened again through its name, so that a child's descriptor
                // (and what anyone looking at it sees) names the file, not a
                // nameless one; the run's record covers the moment between
                // the two locks.
                UniqueFd named(::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
                struct stat a {}, b {};
                if (!named || !atOrAbove(named, lowestFd) || ::fstat(named.get(), &a) != 0
                    || ::fstat(nameless.get(), &b) != 0 || !sameFile(a, b)) {
                    m_path = name;
                    m_fd = std::move(nameless);
                    discard();
                    return Made::NotRecorded;
                }
                nameless.reset();
                (void)::flock(named.get(), LOCK_EX | LOCK_NB);
                m_path = name;
                m_fd = std::move(named);
                return Made::Done;
            }
            const int error = errno;
            m_record.remove();
            if (error == EEXIST)
                return Made::InTheWay;
        }
    }
    nameless.reset();
    // By its name: a fresh, empty file that no link leads to.
    UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, permissions));
    if (!fd)
        return errno == EEXIST || errno == ELOOP ? Made::InTheWay : Made::Failed;
    m_path = name;
    if (!atOrAbove(fd, lowestFd)) {
        const int error = errno;
        m_fd = std::move(fd);
        discard();
        errno = error;
        return Made::Failed;
    }
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    m_fd = std::move(fd);
    if (!markAsOurs(m_fd.get(), m_path, m_record)) {
        discard();
        return Made::NotRecorded;
    }
    return Made::Done;
}

int WorkFile::create(const std::string &target, WorkKind kind, mode_t permissions)
{
    (void)thisRun(); // ready before the file exists: the mark follows its making at once
    const int attempts = kind == WorkKind::RestoreCopy ? 1 : 16;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::string path = workFileName(target, kind, randomToken());
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, permissions));
        if (!fd) {
            if (errno == EEXIST && attempt + 1 < attempts)
                continue;
            return failure();
        }
        m_fd = std::move(fd);
        m_path = std::move(path);
        switch (takeLock()) {
        case Lock::Held:
            if (markAsOurs(m_fd.get(), m_path, m_record))
                return 0;
            {
                // Unmarked, no later run could tell it for ours.
                const int error = failure();
                discard();
                return error;
            }
        case Lock::TakenAway: // removed by a look for leftovers: the name is no longer ours
            m_path.clear();
            break;
        case Lock::NotGiven: (void)::unlink(m_path.c_str()); m_path.clear(); break;
        }
        forget();
    }
    return EEXIST;
}

// Ours while it is written: a run that finds such a file without this lock
// (and recorded by a run that is over) removes it. The lock is held through
// a second descriptor of its own, so that it lasts past the checked close
// in finish() until the file has its final name.
//
// A look for leftovers (in another run, or in a scan of this one entering
// the folder again) may hold the young file for a moment to find out what
// it is: it is waited for, and a file it took away all the same is given
// up.
WorkFile::Lock WorkFile::takeLock()
{
    constexpr int kAttempts = 2000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) == 0) {
            struct stat st {};
            if (::fstat(m_fd.get(), &st) != 0 || st.st_nlink == 0)
                return Lock::TakenAway;
            // Without a second descriptor the lock ends with the close, a
            // moment before the rename; that is all that is lost.
            m_lock = UniqueFd(::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0));
            return Lock::Held;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return Lock::Held; // a file system without locks: nothing to guard against
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Lock::NotGiven;
}

bool WorkFile::finish()
{
    if (!flushToDrive(m_fd.get()))
        return false;
    return m_fd.close();
}

int WorkFile::handOver(const std::string &to, bool replace)
{
    errno = 0;
    const bool done = replace ? ::rename(m_path.c_str(), to.c_str()) == 0 : renameNoReplace(m_path, to);
    if (!done)
        return failure();
    handedOver();
    return 0;
}

void WorkFile::handedOver()
{
    // A finished file is no work in progress: its mark and record go.
    const int held = m_lock ? m_lock.get() : m_fd.get();
    if (held >= 0)
        (void)removeFileMark(held, std::string(kRunMarkName));
    forget();
    m_record.remove();
}

} // namespace velmora
