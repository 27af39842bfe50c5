// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/listrun.h"

#include "run/filekey.h"
#include "run/orderedwork.h"

#include <algorithm>

namespace velmora {

ListRun::ListRun(std::vector<std::string> paths, unsigned jobs, JobSettings settings, JobMode mode)
    : m_paths(std::move(paths)), m_settings(std::move(settings))
{
    // Not begun when either the caller's flag or our own is up.
    const std::atomic<bool> *callerStop = m_settings.stop;
    m_settings.stop = &m_ownStop;
    m_thread = std::thread([this, jobs, mode, callerStop] {
        try {
            // The work runs at most about four times `jobs` files ahead of
            // what the front end has shown (twice on the pool, once ready
            // here, once handed over): a close or a stop then leaves only
            // the files in hand to finish, not the rest of the list.
            const std::size_t ahead = std::max(1u, jobs);
            runOrdered<FileResult>(
                m_paths.size(), jobs, std::size_t{2} * jobs, [this](std::size_t i) { return fileKey(m_paths[i]); },
                [this, mode, callerStop](std::size_t i) {
                    if (callerStop && callerStop->load())
                        m_ownStop = true;
                    return runFileJob(m_settings, m_paths[i], mode);
                },
                [this, ahead](std::size_t, FileResult &&r) {
                    std::unique_lock lock(m_mutex);
                    if (m_results.size() >= ahead && !m_ownStop) {
                        m_producerWaiting = true;
                        m_roomCv.wait(lock, [&] { return m_results.size() < ahead || m_ownStop; });
                        m_producerWaiting = false;
                    }
                    m_results.push_back(std::move(r));
                    if (m_takerWaiting)
                        m_ready.notify_one();
                });
        } catch (...) {
            std::lock_guard guard(m_mutex);
            m_error = std::current_exception();
        }
        std::lock_guard guard(m_mutex);
        m_finished = true;
        m_ready.notify_one();
    });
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
