// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <string>

namespace velmora {

// A new file without a name in `folder`, open with `flags` (read and write
// among them), or -1 with errno; where the system or the file system makes
// none (only Linux does, O_TMPFILE), EOPNOTSUPP and the caller makes the
// file by name.
[[nodiscard]] int openNamelessIn(const std::string &folder, int flags, mode_t mode);

// Gives the nameless file open on `fd` the name `path`, only while that
// name is free (EEXIST otherwise); false with errno.
[[nodiscard]] bool nameNameless(int fd, const std::string &path);

} // namespace velmora
