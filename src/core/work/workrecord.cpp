// SPDX-License-Identifier: GPL-3.0-or-later
#include "work/workrecord.h"

#include "system/names.h"
#include "system/pathparts.h"
#include "system/trust.h"

#include "system/filemarks.h"
#include "system/flush.h"
#include "system/random.h"
#include "system/renames.h"
#include "system/stamps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace velmora {

namespace {

std::atomic<bool> g_noMarks{false};

constexpr std::string_view kRecordHeader = "velmora-record 1";

bool isHex(std::string_view text, std::size_t size)
{
    if (text.size() != size)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool clean(std::string_view value) { return value.find('\n') == std::string_view::npos; }

// A name cut to fit (names.h) does not give its target back: the entry then
// carries the target's name, in hex so that any byte of it may stand there.
constexpr std::string_view kTargetField = "target";

std::string hexText(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

std::optional<std::string> fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (const char c : hex.substr(i, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else
                return std::nullopt;
        }
        bytes += static_cast<char>(value);
    }
    return bytes;
}

std::string randomRunId()
{
    unsigned char bytes[16] = {};
    std::size_t got = 0;
    if (systemRandom(bytes, sizeof bytes))
        got = sizeof bytes;
    if (got < sizeof bytes) {
        // Without the kernel's randomness the clock and the process still
        // make an id no earlier run of this boot had.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const unsigned long long a = (unsigned long long)now.tv_sec ^ ((unsigned long long)::getpid() << 32);
        const unsigned long long b = (unsigned long long)now.tv_nsec;
        for (int i = 0; i < 8; ++i) {
            bytes[i] = (unsigned char)(a >> (8 * i));
            bytes[8 + i] = (unsigned char)(b >> (8 * i));
        }
    }
    std::string id;
    char hex[3];
    for (const unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id;
}

// The folders a run's lock file may go in, the first that takes it wins:
// the session's runtime folder, the system's (for a service run as root),
// then one of this user's own under /tmp.
std::vector<std::string> lockFolders()
{
    std::vector<std::string> folders;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        folders.push_back(std::string(runtime) + "/velmora");
    if (runUser() == 0)
        folders.emplace_back("/run/velmora");
    folders.push_back("/tmp/velmora-" + std::to_string(runUser()));
    return folders;
}

// A folder of our own: made with mode 0755 (others may look at the locks in
// it, not change them), or one that stands, is ours and not a link.
bool ownFolder(const std::string &folder)
{
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == runUser()
        && (st.st_mode & 022) == 0;
}

std::string g_lockPath; // this run's, removed as the process ends

void removeLockFile()
{
    if (!g_lockPath.empty())
        (void)::unlink(g_lockPath.c_str());
}

// The lock files of runs that are over (killed: none of them removed its
// own). A run locks its file right after making it; one found unlocked that
// is older than a few seconds is free to go.
void sweepLockFiles(const std::string &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with("run-") || !name.ends_with(".lock"))
            continue;
        const std::string path = folder + "/" + std::string(name);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (::fstat(fd, &st) == 0 && changedTime(st).tv_sec + 10 < now.tv_sec && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            (void)::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

RunRecord makeRun()
{
    RunRecord r;
    r.run = randomRunId();
    r.host = hostName();
    r.boot = bootId();
    for (const std::string &folder : lockFolders()) {
        if (!ownFolder(folder))
            continue;
        sweepLockFiles(folder);
        const std::string path = folder + "/run-" + r.run + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            ::unlink(path.c_str());
            continue;
        }
        // Held for the life of the process: the descriptor is never closed.
        r.lock = path;
        g_lockPath = path;
        std::atexit(removeLockFile);
        break;
    }
    return r;
}

// A lock file that is missing tells that its run is over only where nobody
// but the record's owner (or root) could have removed it: its folder is
// theirs and nobody else may write it; or, where the folder is missing
// too, its parent is theirs and nobody else may write it or remove
// another's entry from it (sticky, as /tmp is).
bool lockGoneFor(const std::string &lock, uid_t owner)
{
    const std::string folder = folderOf(lock);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0)
        return folderVouchesFor(st, owner);
    if (errno != ENOENT || ::lstat(folderOf(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return (st.st_uid == 0 || st.st_uid == owner) && (!othersThanOwnerMayWrite(st) || (st.st_mode & S_ISVTX) != 0);
}

// Whether the run whose lock file is `lock` still holds it. A name of any
// other form than a run's lock file is not looked at.
std::optional<bool> lockHeld(const RunRecord &r, uid_t owner)
{
    if (r.lock.empty())
        return std::nullopt;
    const std::string tail = "/run-" + r.run + ".lock";
    if (r.lock.front() != '/' || !r.lock.ends_with(tail) || r.lock.find("/../") != std::string::npos)
        return true; // no lock of ours: not known to be over
    const int fd = ::open(r.lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT && lockGoneFor(r.lock, owner) ? std::optional<bool>() : std::optional<bool>(true);
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// By the modification time, which every write of the other run moves; a
// look or a rename from here does not.
bool newest(const struct stat &st, time_t now, time_t age) { return now - modifiedTime(st).tv_sec < age; }

} // namespace

std::string recordText(const RunRecord &r)
{
    std::string text(kRecordHeader);
    text += "\nrun=" + r.run + "\nhost=" + r.host + "\nboot=" + r.boot + "\nlock=" + r.lock + "\n";
    return text;
}

std::optional<RunRecord> parseRecord(std::string_view text)
{
    if (!text.starts_with(kRecordHeader) || text.size() > 4096)
        return std::nullopt;
    RunRecord r;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "run")
            r.run = value;
        else if (key == "host")
            r.host = value;
        else if (key == "boot")
            r.boot = value;
        else if (key == "lock")
            r.lock = value;
    }
    if (!isHex(r.run, 32))
        return std::nullopt;
    return r;
}

const RunRecord &thisRun()
{
    static const RunRecord run = makeRun();
    return run;
}

RunState runState(const RunRecord &r, const struct stat &file) { return runState(r, file, file.st_uid); }

RunState runState(const RunRecord &r, const struct stat &file, uid_t recordOwner)
{
    if (r.run == thisRun().run)
        return RunState::Live;
    if (r.host != hostName() || r.host.empty()) {
        // Another client of the share: its locks are not seen from here.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return newest(file, now.tv_sec, kForeignRunAge) ? RunState::Live : RunState::Over;
    }
    if (!r.boot.empty() && !bootId().empty() && r.boot != bootId())
        return RunState::Over; // nothing outlives the boot it ran in
    // Without its lock file (gone with its run, or in another mount
    // namespace) the lock on the file itself, which the caller looks at,
    // tells.
    const std::optional<bool> held = lockHeld(r, recordOwner);
    return held.value_or(false) ? RunState::Live : RunState::Over;
}

std::string JournalEntry::field(std::string_view key) const
{
    for (const auto &[k, v] : fields)
        if (k == key)
            return v;
    return {};
}

std::optional<JournalEntry> readJournal(const std::string &journalPath)
{
    const UniqueFd fd(::open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    JournalEntry e;
    if (!fd || ::fstat(fd.get(), &e.status) != 0 || !S_ISREG(e.status.st_mode) || e.status.st_size > 4096)
        return std::nullopt;
    char buffer[4097];
    ssize_t got = 0;
    for (;;) {
        got = ::pread(fd.get(), buffer, sizeof buffer - 1, 0);
        if (got >= 0 || errno != EINTR)
            break;
    }
    if (got <= 0)
        return std::nullopt;
    const std::string_view text(buffer, std::size_t(got));
    std::optional<RunRecord> run = parseRecord(text);
    if (!run)
        return std::nullopt;
    e.run = std::move(*run);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        constexpr std::string_view kStep = "step=", kField = "field.";
        if (line.starts_with(kStep)) {
            e.step = line.substr(kStep.size());
        } else if (line.starts_with(kField)) {
            const std::size_t eq = line.find('=');
            if (eq != std::string_view::npos)
                e.fields.emplace_back(line.substr(kField.size(), eq - kField.size()), line.substr(eq + 1));
        }
    }
    if (e.step.empty())
        return std::nullopt;
    e.target = journalTarget(journalPath);
    if (const std::string carried = e.field(kTargetField); !carried.empty()) {
        // Only a name of this very folder whose entry this is.
        const std::optional<std::string> name = fromHex(carried);
        if (name && !name->empty() && name->find('/') == std::string::npos) {
            std::string target(folderWithSlash(journalPath));
            target += *name;
            if (journalName(target) == journalPath)
                e.target = std::move(target);
        }
    }
    return e;
}

std::string journalText(const RunRecord &record, std::string_view step,
                        const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string text = recordText(record);
    text += "step=";
    text += step;
    text += '\n';
    for (const auto &[k, v] : fields)
        text += "field." + k + "=" + v + "\n";
    return text;
}

JournalWriter::JournalWriter(JournalWriter &&other) noexcept
    : m_path(std::exchange(other.m_path, std::string())), m_fd(std::move(other.m_fd)), m_st(other.m_st)
{
}

JournalWriter &JournalWriter::operator=(JournalWriter &&other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::move(other.m_path);
        other.m_path.clear();
        m_fd = std::move(other.m_fd);
        m_st = other.m_st;
    }
    return *this;
}

JournalWriter::~JournalWriter() { remove(); }

bool JournalWriter::write(const std::string &target, std::string_view step,
                          const std::vector<std::pair<std::string, std::string>> &fields)
{
    remove();
    m_st = {};
    for (const auto &[k, v] : fields)
        if (!clean(k) || !clean(v) || k.find('=') != std::string::npos)
            return false;
    const std::string path = journalName(target);
    std::vector<std::pair<std::string, std::string>> all = fields;
    if (journalTarget(path) != target)
        all.emplace_back(kTargetField, hexText(nameOf(target)));
    const std::string text = journalText(thisRun(), step, all);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd)
        return false;
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    m_path = path;
    m_fd = std::move(fd);
    const bool written = ::pwrite(m_fd.get(), text.data(), text.size(), 0) == ssize_t(text.size())
        && flushToDrive(m_fd.get()) && ::fstat(m_fd.get(), &m_st) == 0 && syncFolderOf(path);
    if (!written) {
        remove();
        return false;
    }
    return true;
}

void JournalWriter::remove()
{
    if (m_path.empty())
        return;
    struct stat now {};
    // Only the entry we wrote: never another's that took its name.
    if (::lstat(m_path.c_str(), &now) == 0 && sameFile(now, m_st))
        (void)::unlink(m_path.c_str());
    else if (m_st.st_ino == 0)
        (void)::unlink(m_path.c_str()); // removed right after a failed write, before its status was taken
    m_path.clear();
    m_fd.reset();
}

void JournalWriter::keep()
{
    m_path.clear();
    m_fd.reset();
}

std::string fileIdText(const struct stat &st)
{
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}

bool markAsOurs(int fd, const std::string &path, JournalWriter &journal)
{
    // A file made without write permission for its owner (a backup keeps
    // the recording's bits) takes no attribute either: the journal then
    // carries its record too.
    if (!g_noMarks.load() && setFileMark(fd, std::string(kRunMarkName), recordText(thisRun())) == MarkWrite::Done)
        return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    return journal.write(path, "made", {{"file", fileIdText(st)}});
}

std::optional<RunRecord> recordOf(const std::string &path, const struct stat &st, uid_t *owner, std::string *leftAlone)
{
    if (std::optional<std::string> mark = fileMarkAt(path, std::string(kRunMarkName))) {
        // Whoever may write the file may have set it.
        if (!everyoneMayWrite(st)) {
            if (owner)
                *owner = st.st_uid;
            return parseRecord(*mark);
        }
        if (leftAlone)
            *leftAlone = path;
    }
    const std::string journal = journalName(path);
    const std::optional<JournalEntry> entry = readJournal(journal);
    if (entry && entry->step == "made" && entry->field("file") == fileIdText(st)) {
        if (writtenOnlyByTrusted(entry->status, {st.st_uid})) {
            if (owner)
                *owner = entry->status.st_uid;
            return entry->run;
        }
        if (leftAlone)
            *leftAlone = journal;
    }
    return std::nullopt;
}

namespace detail {
void pretendNoFileMarks(bool on) { g_noMarks = on; }
} // namespace detail

} // namespace velmora
