// SPDX-License-Identifier: GPL-3.0-or-later
// Forced into every compile of the posix build but those of the platform
// folders: a use of an interface that only Linux has is an error there, so
// none gets in outside system/linux/. The system headers that declare them
// come first, so that their own declarations pass.
#pragma once

#ifndef VELMORA_PLATFORM_SOURCE

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#if __has_include(<sys/inotify.h>)
#include <sys/inotify.h>
#endif
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#endif
#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif

// Macros are taken away before they are poisoned (poisoning a defined macro
// only warns). A header included later that defines one is an error too.
#undef RENAME_NOREPLACE
#undef RENAME_EXCHANGE
#undef F_SETLEASE
#undef F_GETLEASE
#undef O_NOATIME
#undef O_PATH
#undef PR_SET_PDEATHSIG
#undef GRND_NONBLOCK
#undef RUSAGE_THREAD
#undef SYS_pidfd_open
#undef IN_NONBLOCK
#undef IN_CLOEXEC
#undef CPU_COUNT
#undef FICLONE
#undef O_TMPFILE
#undef AT_EMPTY_PATH
#undef STATX_ATTR_MOUNT_ROOT

#pragma GCC poison renameat2 RENAME_NOREPLACE RENAME_EXCHANGE copy_file_range
#pragma GCC poison F_SETLEASE F_GETLEASE O_NOATIME O_PATH statx
#pragma GCC poison inotify_init inotify_init1 inotify_add_watch inotify_rm_watch inotify_event IN_NONBLOCK IN_CLOEXEC
#pragma GCC poison prctl PR_SET_PDEATHSIG pipe2 getrandom GRND_NONBLOCK RUSAGE_THREAD
#pragma GCC poison st_mtim st_atim st_ctim sched_getaffinity CPU_COUNT pidfd_open SYS_pidfd_open FICLONE
#pragma GCC poison sync_file_range
#pragma GCC poison O_TMPFILE AT_EMPTY_PATH STATX_ATTR_MOUNT_ROOT lgetxattr lsetxattr lremovexattr

#endif
