// SPDX-License-Identifier: GPL-3.0-or-later
// A way for tests to strike in the middle of a backup copy: linked into a
// test (or preloaded into a program), it stands in for copy_file_range(),
// fsync(), flock() and the renames and, at each such call on a hidden ".part"
// file of a backup (or the hidden ".restore" copy of a restore), runs a hook on the calling thread (write() too, for the
// copy through a buffer). The calls themselves
// go on unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace copyhook {

enum class Call {
    Copy,   // after a copy_file_range() or a write() into the file
    Flush,  // before an fsync() of it
    Lock,   // before a flock() of it (by anyone: the hook's own calls excepted)
    Rename, // before it is renamed (rename(), renameat2(), link()); `fd` is -1
};

// `bytesSoFar`: how far the ".part" file behind `fd` has been written.
using Hook = std::function<void(Call call, int fd, std::uint64_t bytesSoFar)>;

// Set before a copy starts and cleared after it has ended; not while a copy
// runs on another thread. The hook hears only of the calls named.
void set(Hook hook, std::initializer_list<Call> calls = {Call::Copy, Call::Flush});

} // namespace copyhook
