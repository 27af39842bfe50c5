// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/filemarks.h"

#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

std::string readHostName()
{
    // POSIX bounds a host name at 255 bytes (macOS has no HOST_NAME_MAX).
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    return buffer;
}

} // namespace

const std::string &bootId()
{
    static const std::string id = systemBootId();
    return id;
}

const std::string &hostName()
{
    static const std::string name = readHostName();
    return name;
}

} // namespace velmora
