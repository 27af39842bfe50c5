// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/listrun.h"

#include "run/filekey.h"
#include "run/orderedwork.h"
#include "run/storagepace.h"
#include "recovery/leftovers.h"

#include <algorithm>

#include "system/processors.h"

namespace velmora {

ListRun::ListRun(std::vector<std::string> paths, unsigned jobs, JobSettings settings, JobMode mode,
                 std::optional<std::vector<std::pair<std::size_t, std::vector<std::string>>>> leftovers)
    : m_paths(std::move(paths)), m_settings(std::move(settings))
{
    if (!leftovers)
        leftovers = leftoversAmong(m_paths, mode == JobMode::Plan);
    for (auto &[at, lines] : *leftovers)
        m_leftovers.emplace(at, std::move(lines));
    // Not begun when either the caller's flag or our own is up.
    const std::atomic<bool> *callerStop = m_settings.stop;
    m_settings.stop = &m_ownStop;
    m_thread = std::thread([this, jobs, mode, callerStop] {
        try {
            const auto work = [this, mode, callerStop](std::size_t i) {
                if (callerStop && callerStop->load())
                    m_ownStop = true;
                if (const auto left = m_leftovers.find(i); left != m_leftovers.end()) {
                    FileResult r;
                    r.path = m_paths[i];
                    r.dryRun = mode == JobMode::Plan;
                    r.leftover = true;
                    r.recovered = left->second;
                    return r;
                }
                return runFileJob(m_settings, m_paths[i], mode);
            };
            if (m_settings.ffmpeg.empty() && !m_settings.backup)
                runQuick(jobs, work);
            else
                runStretch(0, m_paths.size(), jobs, std::size_t{2} * jobs, std::max(1u, jobs), work);
        } catch (...) {
            std::lock_guard guard(m_mutex);
            m_error = std::current_exception();
        }
        std::lock_guard guard(m_mutex);
        m_finished = true;
        m_ready.notify_one();
    });
}

void ListRun::hand(FileResult &&r, std::size_t ahead)
{
    std::unique_lock lock(m_mutex);
    if (m_results.size() >= ahead && !m_ownStop) {
        m_producerWaiting = true;
        m_roomCv.wait(lock, [&] { return m_results.size() < ahead || m_ownStop; });
        m_producerWaiting = false;
    }
    m_results.push_back(std::move(r));
    if (m_takerWaiting)
        m_ready.notify_one();
}

void ListRun::runStretch(std::size_t start, std::size_t count, unsigned threads, std::size_t window,
                         std::size_t ahead, const std::function<FileResult(std::size_t)> &work)
{
    // The work runs at most `window` files ahead of what is handed over, and
    // `ahead` more wait here for the front end: a close or a stop leaves
    // only the files in hand to finish, not the rest of the list.
    runOrdered<FileResult>(
        count, threads, window, [this, start](std::size_t i) { return fileKey(m_paths[start + i]); },
        [&work, start](std::size_t i) { return work(start + i); },
        [this, ahead](std::size_t, FileResult &&r) { hand(std::move(r), ahead); });
}

void ListRun::runQuick(unsigned jobs, const std::function<FileResult(std::size_t)> &work)
{
    // The stretches between looks at the storage (StoragePace) also set how
    // far the work may run ahead of the front end: at first only a few
    // files, so that a close or a stop right at the start still finds nearly
    // all of the list untouched; later enough that the workers never idle
    // while the front end paints.
    constexpr std::size_t kFirstSpan = 64;
    constexpr std::size_t kLongestSpan = 1024;
    StoragePace pace(jobs, usableProcessors(), kFirstSpan, kLongestSpan);
    const std::size_t n = m_paths.size();
    for (std::size_t start = 0; start < n && !m_ownStop;) {
        const std::size_t looked = std::min(StoragePace::kLook, n - start);
        for (std::size_t i = start; i < start + looked; ++i)
            hand(pace.timed([&] { return work(i); }), StoragePace::kLook);
        start += looked;
        const StoragePace::Stretch next = pace.next();
        const std::size_t count = std::min(next.span, n - start);
        const std::size_t window = std::max<std::size_t>(std::size_t{2} * next.threads, count);
        runStretch(start, count, next.threads, window, window, work);
        start += count;
    }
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
    return m_taken == m_paths.size() || (m_finished && m_results.empty());
}

} // namespace velmora
