// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/filemarks.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace velmora {

MarkWrite setFileMark(int fd, const std::string &name, const std::string &value)
{
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0)
        return MarkWrite::Done;
    return errno == ENOTSUP || errno == EOPNOTSUPP ? MarkWrite::NotKept : MarkWrite::Failed;
}

std::optional<std::string> fileMarkAt(const std::string &path, const std::string &name)
{
    // Records are short; a longer value is none of ours.
    char buffer[512];
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
    if (got < 0)
        return std::nullopt;
    return std::string(buffer, std::size_t(got));
}

bool removeFileMark(int fd, const std::string &name)
{
    return ::fremovexattr(fd, name.c_str()) == 0 || errno == ENODATA || errno == ENOTSUP;
}

namespace {

std::string readBootId()
{
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    std::string id = got > 0 ? std::string(buffer, std::size_t(got)) : std::string();
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

std::string readHostName()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return buffer;
}

} // namespace

const std::string &bootId()
{
    static const std::string id = readBootId();
    return id;
}

const std::string &hostName()
{
    static const std::string name = readHostName();
    return name;
}

} // namespace velmora
