// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The times of struct stat, which systems name differently (st_mtim on
// Linux and the BSDs, st_mtimespec on macOS).

#include <sys/stat.h>
#include <time.h>

namespace velmora {

[[nodiscard]] timespec modifiedTime(const struct stat &st);
[[nodiscard]] timespec accessedTime(const struct stat &st);
[[nodiscard]] timespec changedTime(const struct stat &st);

} // namespace velmora
