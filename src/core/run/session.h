// SPDX-License-Identifier: GPL-3.0-or-later
// One run over files, the same for every front end: the window's runs,
// velmora-cli's, --restore's gathering and the watch's files all go through
// it. Paths go in (or a list gathered before); each file goes through
// runFileJob on the core's ordered pool at the storage's pace; a sink is told
// the results, what interrupted runs left and what could not be read, in
// order, on the thread that runs the session. The session keeps the one
// rule for a step that cannot go on (ffmpeg cannot be started, nobody hears
// of the work any more, memory runs out): the files in hand finish and are
// told, the files not begun are counted as not begun, and the run ends with
// its summary and a failure status.
#pragma once

#include "run/filefeed.h"
#include "run/filejob.h"
#include "run/pacedrun.h"
#include "run/runsummary.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace velmora {

class SessionSink {
public:
    virtual ~SessionSink() = default;
    // What the gathering had to say, in order with the files.
    virtual void notice(const Notice &notice) = 0;
    // One file's result, in list order. False when it could not be told (the
    // output is gone): no further file is begun.
    [[nodiscard]] virtual bool file(std::size_t index, const FileResult &result) = 0;
};

// Why a run ended before its last file.
enum class Halt {
    None,
    FfmpegCouldNotStart, // no ffmpeg could be run at all
    OutputFailed,        // the sink could not tell a result
    OutOfMemory,         // an allocation failed
};

struct SessionEnd {
    RunSummary summary;
    bool unreadable = false;     // a path given, or a folder, could not be read
    std::size_t unreadablePaths = 0;
    Halt halt = Halt::None;
    std::string haltReason;      // the system's words for it, where there are any
    std::size_t notBegun = 0;    // files left alone because of the halt (or a stop)

    // 0 when every file went as asked and everything could be read, else 1.
    [[nodiscard]] int status() const;
    // The line that says why the run halted, in the words of the window's
    // closing box; empty when it did not.
    [[nodiscard]] std::string haltLine() const;
};

// Files at once where each waits for storage (a disk, a share, the flush
// every reported change ends with): 8, 16 and 32 ran alike on a cold disk.
inline constexpr unsigned kStorageJobs = 16;

struct SessionSettings {
    JobSettings job;
    JobMode mode = JobMode::Work;
    unsigned jobs = kStorageJobs; // files at once where they wait for storage
    bool adaptive = true;  // follow the storage (patches only; else `jobs`, one ffmpeg a processor at most)
    // The stretches of a paced run (see Pace); the defaults suit a run whose
    // results are told as lines.
    std::size_t firstSpan = 512;
    std::size_t longestSpan = 8192;
    std::function<std::size_t(unsigned threads, std::size_t count)> window;
    std::function<void(std::size_t)> onWindow;
    // Called on the worker's thread as each file is begun.
    std::function<void()> beforeEachFile;
};

class Session {
public:
    explicit Session(SessionSettings settings);

    // Works on the feed's files as the feed delivers them; the caller's stop
    // flag (settings.job.stop) leaves the files not begun alone.
    [[nodiscard]] SessionEnd run(FileFeed &feed, SessionSink &sink);

    // Other work on the feed's files (a listing of their codes), at the
    // same pace and with the gathering's notices told and counted as run()
    // tells and counts them: work(i) on the workers, deliver(i, result) on
    // this thread in list order.
    template <class Result, class Work, class Deliver>
    [[nodiscard]] SessionEnd each(FileFeed &feed, const std::function<void(const Notice &)> &notice, Work work,
                                  Deliver deliver);

    // Test seam: called in place of runFileJob when set.
    std::function<FileResult(const JobSettings &, const std::string &, JobMode)> jobForTests;

private:
    [[nodiscard]] FileResult work(const std::string &path);
    void halt(const std::string &why);
    [[nodiscard]] std::string haltWhy();
    [[nodiscard]] Pace pace() const;
    static void count(SessionEnd &end, const Notice &notice);

    SessionSettings m_settings;
    std::atomic<bool> m_halted{false};
    // Why no further file is begun, set before m_halted (under m_haltLock).
    std::mutex m_haltLock;
    std::string m_haltWhy;
    std::atomic<bool> m_outOfMemory{false};
};

template <class Result, class Work, class Deliver>
SessionEnd Session::each(FileFeed &feed, const std::function<void(const Notice &)> &notice, Work work,
                         Deliver deliver)
{
    SessionEnd end;
    end.summary = RunSummary(m_settings.mode == JobMode::Plan);
    const std::function<void(Notice &&)> tell = [&](Notice &&n) {
        count(end, n);
        notice(n);
    };
    runPaced<Result>(feed, pace(), work, [&](std::size_t i, Result &&r) {
        feed.noticesBefore(i, tell);
        deliver(i, std::move(r));
    });
    feed.noticesBefore(SIZE_MAX, tell);
    end.summary.setListed(feed.files().size());
    if (feed.failed())
        end.unreadable = true;
    return end;
}

} // namespace velmora
