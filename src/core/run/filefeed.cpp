// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/filefeed.h"

#include "intake/filenames.h"
#include "intake/intake.h"
#include "work/leftovers.h"
#include "recovery/restore.h"
#include "system/names.h"
#include "system/processors.h"
#include "system/trust.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <set>

namespace velmora {

namespace {

// Lines already told, so that each is told once.
class Said {
public:
    explicit Said(const std::function<void(Notice &&)> &onNotice) : m_onNotice(onNotice) {}
    void line(std::string &&line)
    {
        if (m_said.insert(line).second)
            m_onNotice(Notice{Notice::Kind::Leftover, {}, std::move(line), 0});
    }
    void leftovers(const std::vector<Leftover> &leftovers)
    {
        for (const Leftover &l : leftovers)
            line(leftoverLine(l));
    }

private:
    const std::function<void(Notice &&)> &m_onNotice;
    std::set<std::string> m_said;
};

} // namespace

FeedSettings feedFor(const JobSettings &job)
{
    FeedSettings gathering;
    if (job.restore) {
        gathering.putLeftoversRight = false;
        gathering.missingAsGiven = true;
        gathering.backupsAsGiven = true;
    }
    return gathering;
}

void gatherWithLeftovers(const std::vector<std::string> &paths, bool planOnly,
                         const std::function<void(std::string &&, std::optional<ListedIdentity>)> &onFile,
                         const std::function<void(Notice &&)> &onNotice,
                         const std::function<void(const std::string &)> &onFolder, FeedSettings gathering)
{
    IntakeHooks hooks;
    hooks.onFile = onFile;
    hooks.inNameOrder = gathering.inNameOrder;
    if (!gathering.missingAsGiven)
        hooks.onMissing = [&](const std::string &path, int error) {
            onNotice(Notice{Notice::Kind::Missing, path, {}, error});
        };
    hooks.onUnreadableFolder = [&](const std::string &folder, int error) {
        onNotice(Notice{Notice::Kind::UnreadableFolder, folder, {}, error});
    };
    hooks.onSkipped = [&](const std::string &path) {
        if (gathering.backupsAsGiven && !recordingOfBackup(path).empty())
            onFile(std::string(path), std::nullopt);
        else
            onNotice(Notice{Notice::Kind::NotAviName, path, {}, 0});
    };
    LinkWarden links([&](std::string &&line) { onNotice(Notice{Notice::Kind::LinkLeftAlone, {}, std::move(line), 0}); });
    hooks.followLink = [&links](int dirFd, const std::string &path, std::string_view name) {
        return links.follow(dirFd, path, name);
    };
    if (!gathering.putLeftoversRight) {
        hooks.onFolder = onFolder;
        gatherFiles(paths, hooks);
        return;
    }
    Said said(onNotice);
    // The half-made output of a killed conversion named among the files
    // ("*.avi" in a shell) is put right first and not taken: before the look
    // around its recording below would take it away from under the run.
    std::vector<std::string> rest;
    rest.reserve(paths.size());
    for (const std::string &given : paths) {
        std::vector<std::string> lines;
        if (removedAsLeftover(given, planOnly, lines)) {
            for (std::string &line : lines)
                said.line(std::move(line));
            continue;
        }
        rest.push_back(given);
    }
    for (const std::string &given : rest) {
        struct stat st {};
        if (!given.empty() && (::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) && isAviName(given))
            said.leftovers(recoverRecordingLeftovers(given, planOnly));
    }
    hooks.onFolder = [&](const std::string &folder) {
        said.leftovers(recoverFolderLeftovers(folder, planOnly));
        if (onFolder)
            onFolder(folder);
    };
    gatherFiles(rest, hooks);
}

FileFeed::FileFeed(const std::vector<std::string> &paths, bool planOnly, unsigned readAheadThreads,
                   FolderReadAhead::Start start, FeedSettings gathering)
{
    m_scan = std::thread([this, paths, planOnly, readAheadThreads, start, gathering] {
        // The scan goes one folder after the other; the folders below are
        // listed ahead of it on other threads, by default only once a
        // folder is slow to list (a cold disk, a network share): from the
        // page cache the scan is quicker on its own.
        FolderReadAhead readAhead(paths, readAheadThreads > 1 ? readAheadThreads : 0, start);
        auto last = std::chrono::steady_clock::now();
        long lastWaits = threadWaits();
        bool complete = true;
        gatherWithLeftovers(
            paths, planOnly,
            [this](std::string &&file, std::optional<ListedIdentity> identity) { found(std::move(file), identity); },
            [&](Notice &&notice) {
                complete = complete && !notice.failure();
                noticed(std::move(notice));
            },
            [&](const std::string &) {
                // Slow, and the scan waited (it did not only lose the
                // processor to the workers or to other programs, as it
                // does from the page cache).
                const auto now = std::chrono::steady_clock::now();
                const long waits = threadWaits();
                if (now - last > std::chrono::milliseconds(1) && waits > lastWaits)
                    readAhead.engage();
                last = now;
                lastWaits = waits;
            },
            gathering);
        ended(complete);
    });
}

FileFeed::FileFeed(std::vector<std::string> files, bool planOnly, FeedSettings gathering) : m_files(std::move(files))
{
    m_identities.resize(m_files.size());
    m_ended = true;
    if (!gathering.putLeftoversRight)
        return;
    // The half-made output of a killed conversion that is itself in the list
    // is put right before the folders are looked through, so that it comes
    // back as what it was, not as a file that could not be read. It keeps
    // its place in the list (a front end drops the entry), told as a
    // leftover of its own.
    // A plan meets what it would remove again from the folder's side: each
    // line is told once.
    std::set<std::string> said;
    for (auto &[at, lines] : leftoversAmong(m_files, planOnly)) {
        said.insert(lines.begin(), lines.end());
        m_leftoverAt.emplace(at, std::move(lines));
    }
    // Then each folder of the list once, before its first file.
    std::set<std::string> folders;
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        std::string folder = folderOf(m_files[i]);
        if (!folders.insert(folder).second)
            continue;
        for (const Leftover &l : recoverFolderLeftovers(folder, planOnly))
            if (std::string line = leftoverLine(l); said.insert(line).second)
                m_notices.emplace_back(i, Notice{Notice::Kind::Leftover, {}, std::move(line), 0});
    }
}

FileFeed::~FileFeed()
{
    if (m_scan.joinable())
        m_scan.join();
}

void FileFeed::found(std::string &&file, std::optional<ListedIdentity> identity)
{
    std::lock_guard guard(m_mutex);
    m_found.push_back(std::move(file));
    m_foundIdentities.push_back(identity);
    if (m_wanted && foundSoFar() >= m_wanted)
        m_more.notify_one();
}

void FileFeed::noticed(Notice &&notice)
{
    std::lock_guard guard(m_mutex);
    m_notices.emplace_back(foundSoFar(), std::move(notice));
}

void FileFeed::ended(bool complete)
{
    std::lock_guard guard(m_mutex);
    m_failed = !complete;
    m_ended = true;
    m_more.notify_one();
}

std::size_t FileFeed::take(std::size_t count)
{
    std::unique_lock lock(m_mutex);
    if (foundSoFar() < count && !m_ended) {
        m_wanted = count;
        m_more.wait(lock, [&] { return m_ended || foundSoFar() >= count; });
        m_wanted = 0;
    }
    std::move(m_found.begin(), m_found.end(), std::back_inserter(m_files));
    m_identities.insert(m_identities.end(), m_foundIdentities.begin(), m_foundIdentities.end());
    m_found.clear();
    m_foundIdentities.clear();
    return m_files.size();
}

void FileFeed::noticesBefore(std::size_t index, const std::function<void(Notice &&)> &tell)
{
    std::vector<Notice> due;
    {
        std::lock_guard guard(m_mutex);
        // Notices after the last file are told once the scan has ended.
        if (index == SIZE_MAX && !m_ended)
            return;
        while (m_noticesTold < m_notices.size() && m_notices[m_noticesTold].first <= index &&
               (index != SIZE_MAX || m_ended))
            due.push_back(std::move(m_notices[m_noticesTold++].second));
    }
    for (Notice &n : due)
        tell(std::move(n));
}

bool FileFeed::failed()
{
    std::lock_guard guard(m_mutex);
    return m_failed;
}

FileFeed::Keys FileFeed::keys(std::size_t from, std::size_t to) const
{
    const bool listed = std::all_of(m_identities.begin() + std::ptrdiff_t(from),
                                    m_identities.begin() + std::ptrdiff_t(to),
                                    [](const std::optional<ListedIdentity> &id) { return id.has_value(); });
    if (listed)
        return {[this](std::size_t i) { return FileKey{m_identities[i]->device, m_identities[i]->inode, {}}; },
                KeyCost::Cheap};
    return {[this](std::size_t i) { return fileKey(m_files[i]); }, KeyCost::Costly};
}

} // namespace velmora
