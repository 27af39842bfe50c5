// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::cli {

struct ChildEnd {
    bool started = false;          // false: no child could be made at all
    std::optional<int> exitStatus; // set when the child ended on its own
    int startError = 0;            // errno when the program could not be run
};

// Runs `program` with `args` (no shell, argument by argument), standard
// input, output and error on the null device, the current folder and
// environment inherited, and waits for its end.
[[nodiscard]] ChildEnd runAndWait(const std::string &program, const std::vector<std::string> &args);

} // namespace velmora::cli
