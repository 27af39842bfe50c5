// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping folders fixed as recordings arrive: inotify on every folder of the
// given trees, each AVI file handled once its writer has closed it or once it
// is moved in, and again only when it is written again.
#pragma once

#include "run/filejob.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace velmora::cli {

struct WatchSettings {
    // A file is handled only after its size and times stayed the same for
    // this long since the event that announced it (a writer that closes
    // and opens again is waited for).
    int settleMs = 300;
};

class FolderWatch {
public:
    // Works on one file and tells of it; the watch learns from the record
    // which files the work itself wrote (the file, its backup).
    using Handler = std::function<FileResult(const std::string &path)>;
    // A folder that could not be read or watched; `error` is an errno value.
    using ErrorHandler = std::function<void(const std::string &folder, int error)>;

    FolderWatch(std::vector<std::string> roots, Handler handle, ErrorHandler onError,
                WatchSettings settings = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // 0 when inotify is ready, else the errno of its failure.
    [[nodiscard]] int startError() const { return m_startError; }

    // Scans the roots as a drop is scanned, watching each folder before its
    // entries are read, and queues every AVI file found. False when a root
    // could not be read or watched.
    [[nodiscard]] bool start();

    // Handles queued and arriving files until `stop` is raised; `wakeFd`
    // becomes readable then (StopSignals). Returns false when standard output
    // could not be written.
    [[nodiscard]] bool run(const std::atomic<bool> &stop, int wakeFd);

private:
    struct Impl;
    Impl *m_impl;
    int m_startError = 0;
};

} // namespace velmora::cli
