// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace velmora {

// The processors this process may run on (its affinity), at least 1.
[[nodiscard]] unsigned usableProcessors();

} // namespace velmora
