// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded by the tests into the real programs (velmora, velmora-cli): it
// lets a fault or another writer strike one file at a chosen moment of the
// patch, with nothing of it in the programs themselves. Only positioned reads
// and writes of the file named by VELMORA_SHIM_FILE are touched (the file as
// it was when first seen: same device and inode); VELMORA_SHIM_ACTION says
// what happens to them:
//   read-error                every positioned read fails with EIO
//   write-after-read:OFF:HEX  right after the first read returns, another
//                             writer puts the bytes HEX at offset OFF
//   short-write               the first positioned write stops after two
//                             bytes, every later one fails with EIO
//   rename-after-read:FROM:TO right after the first read returns, another
//                             program renames the folder FROM to TO
//   flush-error               every flush of the file (fdatasync, fsync)
//                             fails with EIO, as a dying disk's would
//   every-flush-error         every flush of any file fails with EIO (a
//                             stretch's one flush of its file system, say)
//   wait-error                waiting for the file's writeback
//                             (sync_file_range with WAIT_AFTER) fails with
//                             EIO, as a page the disk would not take
//   times-error               setting the file's times (futimens) fails
//                             with EPERM
#undef _FILE_OFFSET_BITS // pread and pread64 are both defined here

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using PreadFn = ssize_t (*)(int, void *, size_t, off64_t);
using PwriteFn = ssize_t (*)(int, const void *, size_t, off64_t);

PreadFn realPread() { return reinterpret_cast<PreadFn>(::dlsym(RTLD_NEXT, "pread64")); }
PwriteFn realPwrite() { return reinterpret_cast<PwriteFn>(::dlsym(RTLD_NEXT, "pwrite64")); }

struct Target {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

const Target &target()
{
    static const Target t = [] {
        Target found;
        struct stat st {};
        const char *path = std::getenv("VELMORA_SHIM_FILE");
        if (path && ::stat(path, &st) == 0) {
            found.known = true;
            found.dev = st.st_dev;
            found.ino = st.st_ino;
        }
        return found;
    }();
    return t;
}

bool isTarget(int fd)
{
    const Target &t = target();
    struct stat st {};
    return t.known && ::fstat(fd, &st) == 0 && st.st_dev == t.dev && st.st_ino == t.ino;
}

std::string action()
{
    const char *a = std::getenv("VELMORA_SHIM_ACTION");
    return a ? a : "";
}

std::atomic<int> readsSeen{0};
std::atomic<int> writesSeen{0};

// The other writer: its own descriptor, its own write, as a recorder's.
void otherWriterPuts(const std::string &setting)
{
    // setting: OFF:HEX
    const std::size_t colon = setting.find(':');
    if (colon == std::string::npos)
        return;
    const off64_t offset = std::strtoll(setting.substr(0, colon).c_str(), nullptr, 10);
    const std::string hex = setting.substr(colon + 1);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    const int fd = ::open(std::getenv("VELMORA_SHIM_FILE"), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)realPwrite()(fd, bytes.data(), bytes.size(), offset);
    ::close(fd);
}

ssize_t shimPread(int fd, void *buffer, size_t count, off64_t offset)
{
    if (!isTarget(fd))
        return realPread()(fd, buffer, count, offset);
    const std::string what = action();
    if (what == "read-error") {
        errno = EIO;
        return -1;
    }
    const ssize_t got = realPread()(fd, buffer, count, offset);
    static const std::string kWriter = "write-after-read:";
    if (what.rfind(kWriter, 0) == 0 && readsSeen++ == 0)
        otherWriterPuts(what.substr(kWriter.size()));
    static const std::string kRename = "rename-after-read:";
    if (what.rfind(kRename, 0) == 0 && readsSeen++ == 0) {
        const std::string paths = what.substr(kRename.size());
        const std::size_t colon = paths.find(':');
        if (colon != std::string::npos)
            (void)::rename(paths.substr(0, colon).c_str(), paths.substr(colon + 1).c_str());
    }
    return got;
}

ssize_t shimPwrite(int fd, const void *buffer, size_t count, off64_t offset)
{
    if (!isTarget(fd) || action() != "short-write")
        return realPwrite()(fd, buffer, count, offset);
    if (writesSeen++ == 0)
        return realPwrite()(fd, buffer, count < 2 ? count : 2, offset);
    errno = EIO;
    return -1;
}

template <class Fn>
Fn realNamed(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int shimFlush(const char *name, int fd)
{
    if ((isTarget(fd) && action() == "flush-error") || action() == "every-flush-error") {
        errno = EIO;
        return -1;
    }
    return realNamed<int (*)(int)>(name)(fd);
}

} // namespace

extern "C" {
__attribute__((visibility("default"))) int fdatasync(int fd) { return shimFlush("fdatasync", fd); }
__attribute__((visibility("default"))) int fsync(int fd) { return shimFlush("fsync", fd); }
__attribute__((visibility("default"))) int sync_file_range(int fd, off64_t offset, off64_t count, unsigned flags)
{
    if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) && isTarget(fd) && action() == "wait-error") {
        errno = EIO;
        return -1;
    }
    return realNamed<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range")(fd, offset, count, flags);
}
__attribute__((visibility("default"))) int futimens(int fd, const struct timespec times[2])
{
    if (isTarget(fd) && action() == "times-error") {
        errno = EPERM;
        return -1;
    }
    return realNamed<int (*)(int, const struct timespec *)>("futimens")(fd, times);
}
__attribute__((visibility("default"))) ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset)
{
    return shimPread(fd, buffer, count, offset);
}
__attribute__((visibility("default"))) ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    return shimPread(fd, buffer, count, offset);
}
__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void *buffer, size_t count, off64_t offset)
{
    return shimPwrite(fd, buffer, count, offset);
}
__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    return shimPwrite(fd, buffer, count, offset);
}
}
