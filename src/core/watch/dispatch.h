// SPDX-License-Identifier: GPL-3.0-or-later
// Dispatch: the files taken up are worked on by the core's one pool, whose
// threads live as long as the watch, each told of as soon as its work is done
// and its line flushed out soon after (a journal reads a pipe), while the
// watch goes on with what it does meanwhile (folders to look through, events
// to take in) through its Host.
#pragma once

#include "run/orderedwork.h"
#include "run/settledtelling.h"
#include "system/writeback.h"
#include "watch/filelook.h"
#include "watch/folderwatch.h"
#include "watch/treebasics.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

namespace velmora::watch::tree {

class Dispatch {
public:
    // What the watch does around the work on the files in hand, on its own
    // thread.
    class Host {
    public:
        virtual ~Host() = default;
        // The queued files whose time has come, up to `limit` of them, each
        // held (hold) for the time it is in hand.
        [[nodiscard]] virtual std::vector<Job> takeDue(std::size_t limit) = 0;
        // Whether some file is to be taken up: one whose time has come, or
        // one to be looked for again.
        [[nodiscard]] virtual bool somethingToTake() = 0;
        // Reads the events that came and takes in those it can; before
        // files are taken up and after the files in hand are all told of.
        virtual void catchUp() = 0;
        virtual void readEvents() = 0;
        // What became of one file: tells of it (unless `outputFailed`) and
        // learns from it. `stopped`: nothing more is to be begun. True when
        // a line was told.
        virtual bool tell(const Job &j, Taken &&t, bool stopped, bool outputFailed) = 0;
        // After each file told of: the events held back until it was.
        virtual void afterTold() = 0;
        // Something to do while the files are worked on (a folder to look
        // through); true when it did something.
        virtual bool meanwhile() = 0;
        // Puts out what was told so far; false when the output failed.
        [[nodiscard]] virtual bool flush() = 0;
    };

    Dispatch(const FolderWatch::Worker &work, const WatchSink &sink, const WatchSettings &settings)
        : m_work(work), m_sink(sink), m_settings(settings)
    {
    }
    ~Dispatch();
    Dispatch(const Dispatch &) = delete;
    Dispatch &operator=(const Dispatch &) = delete;

    enum class Handled { Fine, OutputFailed, OutOfMemory };
    // Takes up the files whose time has come on `settings.jobs` threads,
    // in bunches while at most `batchLimit` are in hand, for up to a second;
    // tells of each as soon as it is done.
    Handled handle(const std::atomic<bool> &stop, Host &host, std::size_t batchLimit);

    // Whether the file is in hand and not told of yet (its events wait).
    [[nodiscard]] bool inHand(const FileKey &key) const { return m_inBatch.count(key) != 0; }
    [[nodiscard]] bool nothingInHand() const { return m_inBatch.empty(); }
    // Holds the file (fileOf) for a job about to be taken up: false when
    // another name of it is in hand. A file held and not taken up after all
    // is let go (release).
    [[nodiscard]] bool hold(std::uint64_t file) { return m_filesInHand.insert(file).second; }
    void release(std::uint64_t file) { m_filesInHand.erase(file); }

private:
    // The pool's work on one file taken up, on a worker; an error outside
    // the job's own steps (the look before it, say) fails that file alone,
    // with its line (faulted). Nothing is begun after a stop, once the
    // output failed or memory ran out (halt), nor after the batch's time.
    Taken takeOn(std::size_t i) const;
    Taken faulted(std::size_t i, const char *what) const;
    // The files of a stretch told of, once their patches are on the disk.
    template <class Emit>
    void tellSettled(SettledTelling<std::pair<Job, Taken>> &settling, Host &host, Emit &emit);

    const FolderWatch::Worker &m_work;
    const WatchSink &m_sink;
    const WatchSettings &m_settings;
    std::unordered_set<FileKey, FileKeyHash> m_inBatch;
    std::unordered_set<std::uint64_t> m_filesInHand; // two names of one file are never worked on at once
    // What the workers look at before each file (set before the pool's run
    // starts, which the workers see): the files in hand by their place in
    // the batch.
    std::vector<Job> m_inHand;
    const std::atomic<bool> *m_stopAt = nullptr;
    Clock::time_point m_until;
    std::atomic<bool> m_halt{false};
    // The patches of the files in hand, made durable a stretch at a time.
    std::unique_ptr<WriteStretch> m_writes;
    // The core's pool. The watch hands over no two names of one file at
    // once (hold), so the files need no key. Last, so that its threads end
    // before anything they use.
    using Crew = OrderedPool<Taken, std::size_t>;
    std::unique_ptr<Crew> m_crew;
};

} // namespace velmora::watch::tree
