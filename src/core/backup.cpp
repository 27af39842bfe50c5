// SPDX-License-Identifier: GPL-3.0-or-later
#include "backup.h"

#include "filenames.h"
#include "uniquefd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

namespace velmora {

std::string backupName(std::string_view path)
{
    return suffixedName(path, kBackupSuffix);
}

namespace {

// Opens the source for reading under a shared lock; a recorder or player that
// holds it exclusively is never waited for, only tried again after a pause.
UniqueFd openLockedSource(const std::string &path)
{
    for (int attempt = 0; attempt < kBackupOpenAttempts; ++attempt) {
        // O_NONBLOCK keeps a FIFO under a listed name from hanging the open.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
            return fd;
        fd.reset();
        std::this_thread::sleep_for(kBackupRetryPause);
    }
    return {};
}

// The new file replaces whatever stands at the name by a rename, which only
// needs the folder to be writable. A name that could not be opened for
// writing in place (a folder, a file without write permission) keeps what it
// holds, as it would if the copy were written into it directly.
bool mayReplace(const std::string &destination)
{
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode))
        return false;
    return ::faccessat(AT_FDCWD, destination.c_str(), W_OK, AT_EACCESS) == 0;
}

std::uint64_t randomToken()
{
    std::uint64_t token = 0;
    if (::getrandom(&token, sizeof token, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof token))
        return token;
    // Without entropy the clock, the process and a counter still keep
    // concurrent writers apart; O_EXCL settles any clash.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec)
           ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
}

// ".clip_bak.avi.1a2b3c4d5e6f.part" beside "clip_bak.avi": hidden, and not
// an AVI name, so a folder scan running meanwhile does not pick it up.
std::string pendingNameBeside(const std::string &destination, std::uint64_t token)
{
    const std::size_t slash = destination.rfind('/');
    const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    std::string_view base = std::string_view(destination).substr(baseStart);
    // Room for the dot and the tail within the 255-byte name limit; the cut
    // falls on a UTF-8 character boundary.
    constexpr std::size_t kMaxBase = 200;
    if (base.size() > kMaxBase) {
        std::size_t cut = kMaxBase;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
            --cut;
        base = base.substr(0, cut);
    }
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%012llx.part",
                  static_cast<unsigned long long>(token & 0xFFFFFFFFFFFFull));
    std::string name = destination.substr(0, baseStart);
    name += '.';
    name += base;
    name += tail;
    return name;
}

// A file that is removed again unless it was handed over to its final name.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile()
    {
        m_fd.reset();
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    // Mode 0666 lets the kernel apply the umask and any default ACL of the
    // folder, exactly as for any other new file.
    bool createBeside(const std::string &destination)
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string path = pendingNameBeside(destination, randomToken());
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd >= 0) {
                m_fd = UniqueFd(fd);
                m_path = std::move(path);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    [[nodiscard]] int fd() const { return m_fd.get(); }

    // Flushes and closes; only a file whose every byte reached the volume is
    // fit to take the place of an earlier backup.
    bool finish()
    {
        if (::fsync(m_fd.get()) != 0)
            return false;
        return m_fd.close();
    }

    bool renameTo(const std::string &destination)
    {
        if (::rename(m_path.c_str(), destination.c_str()) != 0)
            return false;
        m_path.clear();
        return true;
    }

private:
    std::string m_path;
    UniqueFd m_fd;
};

bool writeFully(int fd, const unsigned char *bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (put == 0)
            return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Plain copy from the current offsets to the end of the source through one
// fixed buffer.
bool copyThroughBuffer(int in, int out)
{
    constexpr std::size_t kBufferSize = std::size_t{1} << 20;
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
    for (;;) {
        const ssize_t got = ::read(in, buffer.get(), kBufferSize);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        if (!writeFully(out, buffer.get(), static_cast<std::size_t>(got)))
            return false;
    }
}

// Copies inside the kernel where the file system allows it (no round trip
// through user memory, and shared blocks where the file system offers them),
// otherwise through a buffer. Both advance the same file offsets, so the
// buffer can take over wherever the kernel copy stops.
bool copyAll(int in, int out)
{
    constexpr std::size_t kKernelChunk = std::size_t{1} << 30;
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
        if (copied > 0)
            continue;
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return false; // ENOSPC, EFBIG, EIO: the copy stops short
        }
        // A zero result is the end of an ordinary file, but some file
        // systems give it when they cannot copy at all; the buffer loop
        // tells the two apart by reading on.
        return copyThroughBuffer(in, out);
    }
}

// Flushes the folder that holds `path`, so that a rename into it survives a
// power cut: without this the backup's bytes are on the volume but its name
// may not be. File systems that cannot flush a folder say so by EINVAL.
bool flushFolderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return false;
    return ::fsync(dir.get()) == 0 || errno == EINVAL;
}

} // namespace

BackupOutcome copyForBackup(const std::string &source, const std::string &destination)
{
    const UniqueFd in = openLockedSource(source);
    if (!in)
        return BackupOutcome::SourceUnavailable;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return BackupOutcome::SourceUnavailable;

    if (!mayReplace(destination))
        return BackupOutcome::CannotCreate;
    PendingFile pending;
    if (!pending.createBeside(destination))
        return BackupOutcome::CannotCreate;
    if (!copyAll(in.get(), pending.fd()) || !pending.finish())
        return BackupOutcome::CopyFailed;
    if (!pending.renameTo(destination))
        return BackupOutcome::CannotCreate;
    // No backup, no patch: a copy whose name may not survive a power cut is
    // not reported as made.
    if (!flushFolderOf(destination))
        return BackupOutcome::CopyFailed;
    return BackupOutcome::Copied;
}

} // namespace velmora
