// SPDX-License-Identifier: GPL-3.0-or-later
// Keeping folders fixed as recordings arrive: every folder of the given
// trees watched through an event source (inotify on Linux), each AVI file
// handled once its writer has closed it or once it is moved in, and again
// only when it is written again. The watch follows the trees as they change
// (folders renamed, moved in and out, a watched folder removed and made
// again) and says plainly what it cannot watch; a front end turns its
// results and notices into lines.
#pragma once

#include "run/filejob.h"
#include "system/filesystems.h"
#include "watch/eventsource.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::watch {

struct WatchSettings {
    // A file is handled only after its size and times stayed the same for
    // this long (a writer that closes and opens again is waited for).
    int settleMs = 300;
    // Folders that the source could not watch (its watch limit reached) are
    // listed again this often instead, and watched once the limit allows.
    int rescanSeconds = 60;
    // Every folder of a root is listed again this often, for what no event
    // tells of (the server's own writes to a share mounted here); 0: never.
    // Unset: every 60 s on network and FUSE file systems, never elsewhere.
    std::optional<int> relistSeconds;
    // Files worked on at once; they are told of one at a time all the same,
    // each as soon as its work is done (a quick file does not wait behind a
    // long conversion).
    unsigned jobs = 2;
    // The work's own first open of a file can serve for the look before it
    // (a job that patches only: no backup, no conversion, no handler, the
    // times not kept).
    bool lookInWork = false;
};

// Where the watch's results and notices go; every call comes on the thread
// that runs the watch, one at a time.
struct WatchSink {
    // One file's work, as soon as it is done, with what `line` made of it
    // (empty when `line` is unset).
    std::function<void(const FileResult &, const std::string &line)> told;
    // Makes what `told` will put out for a file, on the worker that did the
    // work (the watch's own thread sets the pace of a first pass); it only
    // reads the record. Optional.
    std::function<std::string(const FileResult &)> line;
    // A folder that could not be read or watched; `error` is an errno value.
    std::function<void(const std::string &folder, int error)> unreadable;
    // One line for a person, without the program's name: what became of the
    // watched folders and what could not be watched.
    std::function<void(const std::string &line)> notice;
    // Puts out what was told so far (a journal reads a pipe); false when
    // the output failed, which ends the watch.
    std::function<bool()> flush;
    // Once, when the first pass is over: every file found at the start taken
    // up and told of (but for those still changing), none due. Optional.
    std::function<void()> firstPassOver;
};

class FolderWatch {
public:
    // Works on one file; called on several threads at once, each time for a
    // file of its own. The watch learns from the record which files the work
    // itself wrote (the file, its backup).
    // `look`, when given, is to be passed to runFileJob.
    using Worker = std::function<FileResult(const std::string &path, const FileLook *look)>;

    // `source`: where events come from; null, the system's own.
    FolderWatch(std::vector<std::string> roots, Worker work, WatchSink sink, WatchSettings settings = {},
                std::unique_ptr<EventSource> source = nullptr);
    ~FolderWatch();
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // 0 when the event source is ready, else the errno of its failure.
    [[nodiscard]] int startError() const { return m_startError; }
    // What the source tells and cannot tell (its name, its watch limit).
    [[nodiscard]] const SourceTraits &sourceTraits() const;

    // Watches the roots; their files are found by run(), folder by folder,
    // each folder watched before its entries are read. False when none of
    // the roots could be watched.
    [[nodiscard]] bool start();

    enum class End {
        Stopped,      // `stop` was raised
        NothingLeft,  // every watched folder went and none can be waited for
        OutputFailed, // the sink's output could not be written
        OutOfMemory,  // a worker could not get the memory it asked for
    };
    // Handles found and arriving files until `stop` is raised; `wakeFd`
    // becomes readable then (StopSignals).
    [[nodiscard]] End run(const std::atomic<bool> &stop, int wakeFd);

    // What is watched: each root, its file system, and how often it is
    // listed again (0: never).
    struct Root {
        std::string path;
        FileSystemKind fileSystem;
        int relistSeconds = 0;
    };
    [[nodiscard]] std::vector<Root> roots() const;

    // Folders that the source could not watch at some time (its limit reached).
    [[nodiscard]] std::size_t foldersNotWatched() const;
    // Whether some folder could not be read, or some part of the trees was
    // not watched: the watch then ends with a failure status.
    [[nodiscard]] bool fellShort() const;

private:
    struct Impl;
    Impl *m_impl;
    int m_startError = 0;
};

} // namespace velmora::watch
