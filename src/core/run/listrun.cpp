// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/listrun.h"

#include <algorithm>

namespace velmora {

// The session's sink: results go to the front end's queue, what was put
// right around the list goes with the next result.
class ListRun::Handover final : public SessionSink {
public:
    explicit Handover(ListRun &run) : m_run(run) {}
    void notice(const Notice &n) override
    {
        if (n.kind == Notice::Kind::Leftover)
            m_pending.push_back(n.line);
    }
    bool file(std::size_t, const FileResult &r) override
    {
        FileResult copy = r;
        if (!m_pending.empty()) {
            copy.recovered.insert(copy.recovered.begin(), m_pending.begin(), m_pending.end());
            m_pending.clear();
        }
        m_run.hand(std::move(copy));
        return true;
    }

private:
    ListRun &m_run;
    std::vector<std::string> m_pending;
};

ListRun::ListRun(std::vector<std::string> paths, unsigned jobs, JobSettings settings, JobMode mode)
    : m_count(paths.size())
{
    // Not begun when either the caller's flag or our own is up: the job
    // looks at ours, which the work raises as soon as it sees the caller's.
    const std::atomic<bool> *callerStop = settings.stop;
    settings.stop = &m_ownStop;
    m_thread = std::thread([this, paths = std::move(paths), jobs, settings, mode, callerStop]() mutable {
        try {
            FileFeed feed(std::move(paths), mode == JobMode::Plan, feedFor(settings));
            SessionSettings s;
            s.job = settings;
            s.mode = mode;
            s.jobs = jobs;
            s.adaptive = true;
            const bool quick = settings.quick();
            // The stretches also set how far the work may run ahead of the
            // front end: at first only a few files, so that a close or a
            // stop right at the start still finds nearly all of the list
            // untouched; later as long as velmora-cli's, so that the workers
            // never idle while the front end paints, and the looks between
            // stretches (a few files one after the other, each waiting for its
            // flush) are as few. Copies and conversions run a file or two per
            // thread ahead.
            s.firstSpan = 64;
            s.longestSpan = 8192;
            s.window = [quick](unsigned threads, std::size_t count) {
                return quick ? std::max<std::size_t>(std::size_t{2} * threads, count) : std::size_t{2} * threads;
            };
            s.onWindow = [this, quick, jobs](std::size_t window) {
                m_ahead = quick ? window : std::max<std::size_t>(1, std::min<std::size_t>(jobs, window));
            };
            s.beforeEachFile = [this, callerStop] {
                if (callerStop && callerStop->load())
                    m_ownStop = true;
            };
            Session session(s);
            Handover handover(*this);
            SessionEnd end = session.run(feed, handover);
            std::lock_guard guard(m_mutex);
            m_end = std::move(end);
        } catch (...) {
            std::lock_guard guard(m_mutex);
            m_error = std::current_exception();
        }
        std::lock_guard guard(m_mutex);
        m_finished = true;
        m_ready.notify_one();
    });
}

void ListRun::hand(FileResult &&r)
{
    std::unique_lock lock(m_mutex);
    const std::size_t ahead = m_ahead.load();
    if (m_results.size() >= ahead && !m_ownStop) {
        m_producerWaiting = true;
        m_roomCv.wait(lock, [&] { return m_results.size() < m_ahead.load() || m_ownStop; });
        m_producerWaiting = false;
    }
    m_results.push_back(std::move(r));
    if (m_takerWaiting)
        m_ready.notify_one();
}

ListRun::~ListRun()
{
    stopStarting();
    m_thread.join();
}

void ListRun::stopStarting()
{
    std::lock_guard guard(m_mutex);
    m_ownStop = true;
    m_roomCv.notify_all();
}

std::optional<FileResult> ListRun::next(std::chrono::milliseconds wait)
{
    if (m_handedOver.empty()) {
        std::unique_lock lock(m_mutex);
        if (m_results.empty() && !m_finished) {
            m_takerWaiting = true;
            m_ready.wait_for(lock, wait, [&] { return !m_results.empty() || m_finished; });
            m_takerWaiting = false;
        }
        if (m_results.empty()) {
            if (m_error)
                std::rethrow_exception(std::exchange(m_error, nullptr));
            return std::nullopt;
        }
        m_handedOver.swap(m_results);
        m_taken += m_handedOver.size();
        if (m_producerWaiting)
            m_roomCv.notify_all();
    }
    FileResult r = std::move(m_handedOver.front());
    m_handedOver.pop_front();
    return r;
}

bool ListRun::done() const
{
    if (!m_handedOver.empty())
        return false;
    std::lock_guard guard(m_mutex);
    return m_taken == m_count || (m_finished && m_results.empty());
}

} // namespace velmora
