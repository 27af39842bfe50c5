// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping folders fixed as recordings arrive: inotify on every folder of the
// given trees, each AVI file handled once its writer has closed it or once it
// is moved in, and again only when it is written again. The watch follows the
// trees as they change (folders renamed, moved in and out, a watched folder
// removed and made again) and says plainly what it cannot watch.
#pragma once

#include "run/filejob.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velmora::cli {

struct WatchSettings {
    // A file is handled only after its size and times stayed the same for
    // this long (a writer that closes and opens again is waited for).
    int settleMs = 300;
    // Folders that inotify could not watch (its watch limit reached) are
    // listed again this often instead, and watched once the limit allows.
    int rescanSeconds = 60;
    // Files worked on at once; they are told of one at a time all the same,
    // in the order they were taken up.
    unsigned jobs = 2;
    // The work's own first open of a file can serve for the look before it
    // (a job that patches only: no backup, no conversion, no handler, the
    // times not kept).
    bool lookInWork = false;
};

class FolderWatch {
public:
    // Works on one file; called on several threads at once, each time for a
    // file of its own. The watch learns from the record which files the work
    // itself wrote (the file, its backup).
    // `look`, when given, is to be passed to runFileJob.
    using Worker = std::function<FileResult(const std::string &path, const FileLook *look)>;
    // Tells of one file's work, on the thread that runs the watch, one file
    // at a time.
    using Teller = std::function<void(const FileResult &)>;
    // A folder that could not be read or watched; `error` is an errno value.
    using ErrorHandler = std::function<void(const std::string &folder, int error)>;
    // One line for standard error, without the program's name: what became
    // of the watched folders and what could not be watched.
    using NoticeHandler = std::function<void(const std::string &line)>;

    FolderWatch(std::vector<std::string> roots, Worker work, Teller tell, ErrorHandler onError,
                NoticeHandler onNotice, WatchSettings settings = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // 0 when inotify is ready, else the errno of its failure.
    [[nodiscard]] int startError() const { return m_startError; }

    // Watches the roots; their files are found by run(), folder by folder,
    // each folder watched before its entries are read. False when none of
    // the roots could be watched.
    [[nodiscard]] bool start();

    enum class End {
        Stopped,      // `stop` was raised
        NothingLeft,  // every watched folder went and none can be waited for
        OutputFailed, // standard output could not be written
        OutOfMemory,  // a worker could not get the memory it asked for
    };
    // Handles found and arriving files until `stop` is raised; `wakeFd`
    // becomes readable then (StopSignals).
    [[nodiscard]] End run(const std::atomic<bool> &stop, int wakeFd);

    // Folders that inotify could not watch at some time (its limit reached).
    [[nodiscard]] std::size_t foldersNotWatched() const;
    // Whether some folder could not be read, or some part of the trees was
    // not watched: the watch then ends with a failure status.
    [[nodiscard]] bool fellShort() const;

private:
    struct Impl;
    Impl *m_impl;
    int m_startError = 0;
};

// The closing line that tells how many folders inotify could not watch, as
// text or as one JSON object; nothing when there were none.
void printFoldersNotWatched(std::size_t folders, const WatchSettings &settings, bool json);

} // namespace velmora::cli
