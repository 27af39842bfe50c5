// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/session.h"

#include "system/processors.h"
#include "system/writeback.h"

#include <new>
#include <optional>
#include <stdexcept>

namespace velmora {

int SessionEnd::status() const
{
    return summary.failed() > 0 || unreadable || halt != Halt::None ? 1 : 0;
}

std::string SessionEnd::haltLine() const
{
    // Each file not begun is named on its own line; none, no count.
    if (notBegun == 0)
        return {};
    const std::string n = std::to_string(notBegun) + " file(s) were not begun: ";
    switch (halt) {
    case Halt::None: return {};
    case Halt::FfmpegCouldNotStart: return n + "ffmpeg could not be started" + (haltReason.empty() ? "" : " (" + haltReason + ")") + ".";
    case Halt::OutputFailed: return n + "the output could not be written.";
    case Halt::OutOfMemory: return n + "memory ran out.";
    }
    return {};
}

Session::Session(SessionSettings settings) : m_settings(std::move(settings)) {}

FileResult Session::work(const std::string &path)
{
    FileResult r;
    r.path = path;
    r.dryRun = m_settings.mode == JobMode::Plan;
    if (m_settings.beforeEachFile)
        m_settings.beforeEachFile();
    if (m_halted.load()) {
        r.notReached = true;
        return r;
    }
    try {
        r = jobForTests ? jobForTests(m_settings.job, path, m_settings.mode)
                        : runFileJob(m_settings.job, path, m_settings.mode);
    } catch (const std::bad_alloc &) {
        // No further file is begun: the ones in hand finish as they can.
        m_outOfMemory = true;
        halt("memory ran out");
        r = FileResult{};
        r.path = path;
        r.fault = "memory ran out";
    } catch (const std::exception &e) {
        // The job's own steps undo what they had begun as the error passes
        // through them; the file ends as failed, the run goes on.
        r = FileResult{};
        r.path = path;
        r.fault = e.what();
    }
    if (r.ffmpegCouldNotStart) {
        const std::string why = r.conversionWhy();
        halt("ffmpeg could not be started" + (why.empty() ? std::string() : ": " + why));
    }
    return r;
}

void Session::halt(const std::string &why)
{
    {
        const std::lock_guard<std::mutex> lock(m_haltLock);
        if (m_haltWhy.empty())
            m_haltWhy = why;
    }
    m_halted = true;
}

std::string Session::haltWhy()
{
    const std::lock_guard<std::mutex> lock(m_haltLock);
    return m_haltWhy;
}

void Session::count(SessionEnd &end, const Notice &notice)
{
    if (notice.failure()) {
        end.unreadable = true;
        ++end.unreadablePaths;
    }
}

Pace Session::pace() const
{
    Pace pace;
    pace.jobs = std::max(1u, m_settings.jobs);
    pace.adaptive = m_settings.adaptive && m_settings.job.quick();
    if (!m_settings.job.ffmpeg.empty() || m_settings.job.playableCopy())
        pace.jobs = std::min(pace.jobs, usableProcessors()); // each ffmpeg keeps a processor busy
    // One after the other: a backup is itself an AVI file of the folder, so
    // one restore can read what another puts back.
    if (m_settings.job.restore)
        pace.jobs = 1;
    pace.quickThreads = usableProcessors();
    pace.firstSpan = m_settings.firstSpan;
    pace.longestSpan = m_settings.longestSpan;
    if (m_settings.window)
        pace.window = m_settings.window;
    pace.onWindow = m_settings.onWindow;
    return pace;
}

SessionEnd Session::run(FileFeed &feed, SessionSink &sink)
{
    SessionEnd end;
    end.summary = RunSummary(m_settings.mode == JobMode::Plan);
    const auto tell = [&](Notice &&notice) {
        count(end, notice);
        sink.notice(notice);
    };
    Pace pace = this->pace();
    // A run that only patches makes its patches durable a stretch at a time:
    // nothing of a stretch is told before its writes are waited for and its
    // file systems flushed (a stop's last stretch too).
    std::optional<WriteStretch> writes;
    if (m_settings.mode == JobMode::Work && m_settings.job.quick()) {
        writes.emplace();
        pace.settle = [&] { writes->settle(); };
    }
    bool outputGone = false;
    runPaced<FileResult>(
        feed, pace,
        [&](std::size_t i) {
            std::optional<WriteStretch::Slot> slot;
            if (writes)
                slot.emplace(*writes, i);
            if (const std::vector<std::string> *lines = feed.leftoverAt(i)) {
                FileResult r;
                r.path = feed.files()[i];
                r.dryRun = m_settings.mode == JobMode::Plan;
                r.leftover = true;
                r.recovered = *lines;
                return r;
            }
            return work(feed.files()[i]);
        },
        [&](std::size_t i, FileResult &&r) {
            if (writes)
                failedOnTheDisk(r, writes->takeFailure(i));
            feed.noticesBefore(i, tell);
            if (outputGone && !r.notReached) {
                // Done, but nobody hears of it any more.
                r.notReached = false;
            }
            if (r.ffmpegCouldNotStart && end.halt == Halt::None) {
                end.halt = Halt::FfmpegCouldNotStart;
                end.haltReason = r.conversionWhy();
            }
            if (r.notReached && m_halted && !(m_settings.job.stop && m_settings.job.stop->load())) {
                ++end.notBegun;
                r.notBegun = haltWhy();
                if (r.notBegun.empty())
                    r.notBegun = "the output could not be written";
            }
            end.summary.add(r);
            if (!outputGone && !sink.file(i, r)) {
                outputGone = true;
                halt("the output could not be written");
                if (end.halt == Halt::None)
                    end.halt = Halt::OutputFailed;
            }
        });
    feed.noticesBefore(SIZE_MAX, tell);
    if (m_outOfMemory && end.halt == Halt::None)
        end.halt = Halt::OutOfMemory;
    end.summary.setListed(feed.files().size());
    if (feed.failed())
        end.unreadable = true;
    return end;
}

} // namespace velmora
