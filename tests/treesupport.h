// SPDX-License-Identifier: GPL-3.0-or-later
// The watch's tree in the core run over one folder on a thread of its own,
// through the event source a test hands it, patching qIVG to MJPG with the
// real job; what it tells and says is kept for the test to read.
#pragma once

#include "avi/fourcc.h"
#include "run/filejob.h"
#include "watch/eventsource.h"
#include "watch/folderwatch.h"

#include <QFile>
#include <QStringList>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace treesupport {

inline std::string local(const QString &path) { return QFile::encodeName(path).toStdString(); }

class RunningWatch {
public:
    RunningWatch(const QString &root, std::unique_ptr<velmora::watch::EventSource> source,
                 std::optional<int> relistSeconds = std::nullopt)
    {
        using namespace velmora;
        using namespace velmora::watch;
        if (::pipe(m_wake) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_job.from = fourccFromText("qIVG");
        m_job.to = fourccFromText("MJPG");
        WatchSettings settings;
        settings.settleMs = 50;
        settings.relistSeconds = relistSeconds;
        WatchSink sink;
        sink.told = [this](const FileResult &r, const std::string &) {
            const std::lock_guard lock(m_mutex);
            m_told.push_back(QString::fromStdString(r.path) + (r.patched() ? "" : " (not patched)"));
            m_changed.notify_all();
        };
        sink.unreadable = [this](const std::string &folder, int error) {
            say("unreadable " + folder + ": " + std::to_string(error));
        };
        sink.notice = [this](const std::string &line) { say(line); };
        sink.flush = [] { return true; };
        m_watch = std::make_unique<FolderWatch>(
            std::vector<std::string>{local(root)},
            [this](const std::string &path, const FileLook *look) { return runFileJob(m_job, path, JobMode::Work, look); },
            std::move(sink), settings, std::move(source));
        m_started = m_watch->start();
        m_thread = std::thread([this] { m_end = m_watch->run(m_stop, m_wake[0]); });
    }
    ~RunningWatch()
    {
        stop();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    bool started() const { return m_started; }

    // The first `n` files told of (paths), waiting for them (two minutes at
    // most, as a safety net only).
    QStringList told(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return std::size_t(m_told.size()) >= n; });
        return m_told;
    }
    // The notices so far; `n`: waits until there are that many.
    QStringList said(std::size_t n = 0)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return std::size_t(m_said.size()) >= n; });
        return m_said;
    }
    velmora::watch::FolderWatch::End stop()
    {
        if (m_thread.joinable()) {
            m_stop = true;
            const char one = 1;
            (void)::write(m_wake[1], &one, 1);
            m_thread.join();
        }
        return m_end;
    }
    // Ends when every watched folder went for good.
    velmora::watch::FolderWatch::End ended()
    {
        m_thread.join();
        return m_end;
    }

private:
    void say(const std::string &line)
    {
        const std::lock_guard lock(m_mutex);
        m_said << QString::fromStdString(line);
        m_changed.notify_all();
    }

    velmora::JobSettings m_job;
    std::unique_ptr<velmora::watch::FolderWatch> m_watch;
    bool m_started = false;
    std::atomic<bool> m_stop{false};
    int m_wake[2] = {-1, -1};
    velmora::watch::FolderWatch::End m_end = velmora::watch::FolderWatch::End::Stopped;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QStringList m_told;
    QStringList m_said;
    std::thread m_thread;
};

} // namespace treesupport
