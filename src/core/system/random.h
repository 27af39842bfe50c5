// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>

namespace velmora {

// Fills `buffer` from the system's random source without waiting for it to
// be seeded; false when it could not (too early in boot, no source).
[[nodiscard]] bool systemRandom(void *buffer, std::size_t size);

} // namespace velmora
