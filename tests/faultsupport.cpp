// SPDX-License-Identifier: GPL-3.0-or-later
#include "faultsupport.h"

#include "intake/filenames.h"
#include "testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <map>
#include <set>

namespace faultsupport {

namespace {

// Records folder trees, judges the difference between two records, and sets up conditions in which
// file operations fail. A test takes a snapshot() before and after the work and hands both to
// violations() with an Allowance, which says what may have changed. The folder walks and the
// functions for deep paths open one name at a time below an open descriptor, so they also reach
// paths longer than a single system call accepts. The two guard classes put their condition in
// place when built and lift it when destroyed.
QByteArray readFd(int fd)
{
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Zero is the end of the file, a negative count an error; either way the bytes read so far
        // are returned.
        if (got <= 0)
            break;
        bytes.append(buffer, got);
    }
    return bytes;
}

// Adds all it can examine below `dirFd` to `tree`, keyed by the path relative to the root. A
// folder that cannot be opened is still recorded, but without its entries. Descriptors stay open
// for each level until the recursion returns.
void walk(int dirFd, const QByteArray &prefix, Tree &tree)
{
    // closedir() closes the descriptor its stream was made from, so the stream gets a duplicate;
    // `dirFd` is still needed for the calls below and belongs to the caller.
    const int listFd = ::dup(dirFd);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray rel = prefix.isEmpty() ? name : prefix + '/' + name;
        struct stat st {};
        // Links are described themselves, not followed, so a link to a folder higher up cannot
        // make the walk run in circles.
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        Node node;
        if (S_ISDIR(st.st_mode)) {
            node.kind = Node::Kind::Folder;
            // A folder's modification time is left out, since it moves whenever an entry is added
            // or removed.
            node.mode = st.st_mode;
            tree[rel] = node;
            const int child = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                walk(child, rel, tree);
                ::close(child);
            }
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            node.kind = Node::Kind::File;
            node.mode = st.st_mode;
            node.size = st.st_size;
            node.modified = st.st_mtim;
            // O_NONBLOCK keeps the open from waiting if a pipe has taken the name since fstatat().
            const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                node.bytes = readFd(fd);
                ::close(fd);
            }
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = Node::Kind::Link;
            char target[8192];
            const ssize_t n = ::readlinkat(dirFd, name.constData(), target, sizeof target);
            if (n > 0)
                node.bytes = QByteArray(target, n);
        }
        // Anything else, such as a pipe, is entered with the kind a Node starts with.
        tree[rel] = node;
    }
    ::closedir(dir);
}

// Sets regular files below `dirFd` one hour back and leaves the times of folders and links alone.
// `ok` is only ever turned to false here, so the caller must start it as true.
void backdateBelow(int dirFd, bool &ok)
{
    const int listFd = ::dup(dirFd);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        ok = false;
        return;
    }
    timespec past[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &past[0]);
    past[0].tv_sec -= 3600;
    past[1] = past[0];
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            // The call stands before "&& ok" so that it is still made for the files after a
            // failure.
            ok = ::utimensat(dirFd, name.constData(), past, AT_SYMLINK_NOFOLLOW) == 0 && ok;
        } else if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                backdateBelow(child, ok);
                ::close(child);
            }
        }
    }
    ::closedir(dir);
}

// The listed path relative to `root`, repeated slashes folded (a scan of
// "F/" lists "F//a.avi"); empty when it lies elsewhere.
QByteArray relativeTo(const QByteArray &root, const QByteArray &path)
{
    // The added slash keeps root "F" from matching "Fx/a.avi".
    if (!path.startsWith(root + '/'))
        return {};
    // "F///a.avi" under "F" leaves "//a.avi", folded to "/a.avi" and then stripped to "a.avi".
    QByteArray rel = path.mid(root.size() + 1);
    while (rel.contains("//"))
        rel.replace("//", "/");
    while (rel.startsWith('/'))
        rel.remove(0, 1);
    return rel;
}

// The length is given, so a zero byte inside a code does not cut it short.
QByteArray codeBytes(const velmora::FourCC &code)
{
    return QByteArray(reinterpret_cast<const char *>(code.data()), 4);
}

// For messages only, where a very deep path would drown the text; comparisons use the full bytes.
QString show(const QByteArray &path) { return QString::fromUtf8(path.left(200)); }

// Opens every folder of `path` but the last part, one step at a time.
int openParent(const QByteArray &path, QByteArray *last)
{
    QByteArrayList parts = path.split('/');
    *last = parts.takeLast();
    int fd = ::open(path.startsWith('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QByteArray &part : parts) {
        // "/a/b" splits into "", "a" and "b"; with "b" taken off, the empty part is skipped and
        // "a" opened. After a failed step the remaining parts are skipped too, and the caller gets
        // the negative descriptor.
        if (part.isEmpty() || fd < 0)
            continue;
        const int next = ::openat(fd, part.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

// Removes a file, a link itself, or a folder with its contents. A name that does not exist counts
// as removed.
bool removeAt(int dirFd, const QByteArray &name)
{
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirFd, name.constData(), 0) == 0;
    const int child = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0)
        return false;
    // The names are gathered before anything is deleted, because readdir() makes no promise about
    // entries removed while it is listing.
    QByteArrayList names;
    if (DIR *dir = ::fdopendir(::dup(child))) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray n(entry->d_name);
            if (n != "." && n != "..")
                names << n;
        }
        ::closedir(dir);
    }
    bool ok = true;
    for (const QByteArray &n : names)
        ok = removeAt(child, n) && ok;
    ::close(child);
    // Tried even after a failure below; a folder that still holds something is refused by the
    // system.
    return ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0 && ok;
}

} // namespace

// The root itself gets no entry. A root that cannot be opened gives an empty tree, the same as an
// empty folder.
Tree snapshot(const QByteArray &root)
{
    Tree tree;
    const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        walk(fd, {}, tree);
        ::close(fd);
    }
    return tree;
}

bool backdate(const QByteArray &root)
{
    const int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    backdateBelow(fd, ok);
    ::close(fd);
    return ok;
}

// The offset of the first `code` at or after the first "strf", or -1. Both must lie wholly within
// the first 1025 bytes: with "strf" at 172 and the code at 192 the result is 192, while a
// four-byte code starting at 1022 would end outside the window, so 1021 is the last offset
// possible.
qsizetype expectedPatchAt(const QByteArray &bytes, const QByteArray &code)
{
    const QByteArray window = bytes.left(1025);
    const qsizetype tag = window.indexOf("strf");
    return tag < 0 ? -1 : window.indexOf(code, tag);
}

// Where the rule finds nothing, the bytes come back as they were.
QByteArray expectedAfterPatch(const QByteArray &bytes, const QByteArray &current, const QByteArray &replacement)
{
    QByteArray out = bytes;
    const qsizetype at = expectedPatchAt(bytes, current);
    if (at >= 0)
        out.replace(at, 4, replacement);
    return out;
}

// The first loop goes through what existed before, the second through what is new. A path adds at
// most one line, because each finding ends its turn; an empty list means that every difference was
// allowed.
QStringList violations(const Tree &before, const Tree &after, const Allowance &allowance)
{
    std::map<QByteArray, int> timesListed;
    // Companion name -> the listed file whose old bytes it must hold (empty:
    // any content, as for ffmpeg's output).
    std::map<QByteArray, QByteArray> companions;
    for (const QByteArray &path : allowance.listed) {
        const QByteArray rel = relativeTo(allowance.root, path);
        if (rel.isEmpty())
            continue;
        // A file listed twice may be patched twice, so the count matters.
        if (allowance.patches)
            ++timesListed[rel];
        if (allowance.companions) {
            companions[QByteArray::fromStdString(velmora::suffixedName(rel.toStdString(), "_bak"))] = rel;
            companions[QByteArray::fromStdString(velmora::suffixedName(rel.toStdString(), "_conv"))] = {};
            companions[rel + ".bak"] = rel;
        }
    }
    const QByteArray current = codeBytes(allowance.current);
    const QByteArray replacement = codeBytes(allowance.replacement);

    QStringList found;
    for (const auto &[path, was] : before) {
        const auto now = after.find(path);
        if (now == after.end()) {
            found << QStringLiteral("removed: %1").arg(show(path));
            continue;
        }
        // Unchanged entries need no permission. Each test below either accepts the change, reports
        // it, or passes it on to the next, so their order matters.
        if (now->second == was)
            continue;
        // An earlier copy replaced by a fresh one of the same file.
        if (const auto companion = companions.find(path);
            companion != companions.end() && !companion->second.isEmpty() && now->second.kind == Node::Kind::File) {
            // Compared with the source as it was before, since the source may have been patched
            // after the copy was made.
            const auto source = before.find(companion->second);
            if (source != before.end() && source->second.kind == Node::Kind::File &&
                source->second.bytes == now->second.bytes)
                continue;
        }
        if (now->second.kind != was.kind) {
            found << QStringLiteral("changed kind: %1").arg(show(path));
            continue;
        }
        const auto listed = timesListed.find(path);
        if (was.kind != Node::Kind::File || listed == timesListed.end()) {
            found << QStringLiteral("changed: %1").arg(show(path));
            continue;
        }
        const QByteArray &a = was.bytes;
        const QByteArray &b = now->second.bytes;
        if (allowance.conversions) {
            // Converted: the recording itself now stands at the ".bak" name.
            const auto setAside = after.find(path + ".bak");
            // The ".bak" file must be new: one that was there already would not prove that this
            // run set the recording aside. The new content at the old name is not compared.
            if (!before.contains(path + ".bak") && setAside != after.end() &&
                setAside->second.kind == Node::Kind::File && setAside->second.bytes == a)
                continue;
        }
        if (a.size() != b.size()) {
            found << QStringLiteral("length %1 -> %2: %3").arg(a.size()).arg(b.size()).arg(show(path));
            continue;
        }
        // The bytes each patch of this file may have written, and what they
        // hold once the file has been patched as often as it was listed.
        std::set<qsizetype> allowed;
        QByteArray target = a;
        // Each pass searches the result of the one before. With the code at 188 and 232 and a
        // different replacement, a file listed twice has 188 to 191 and 232 to 235 allowed.
        for (int pass = 0; pass < listed->second; ++pass) {
            const qsizetype at = expectedPatchAt(target, current);
            if (at < 0)
                break;
            for (qsizetype i = at; i < at + 4; ++i)
                allowed.insert(i);
            target.replace(at, 4, replacement);
        }
        bool bytesOk = true;
        for (qsizetype i = 0; i < a.size(); ++i) {
            // A changed byte must lie in a patch and hold its final value. Bytes left as they were
            // pass, so a patch that was not made is no violation.
            if (a[i] != b[i] && (!allowed.contains(i) || b[i] != target[i])) {
                found << QStringLiteral("byte %1 changed: %2").arg(i).arg(show(path));
                bytesOk = false;
                break;
            }
        }
        if (!bytesOk)
            continue;
        // Base 8 shows the modes in octal; st_mode carries the file type too, so an ordinary file
        // reads like 100644.
        if (now->second.mode != was.mode)
            found << QStringLiteral("permissions %1 -> %2: %3")
                         .arg(was.mode, 0, 8)
                         .arg(now->second.mode, 0, 8)
                         .arg(show(path));
        else if (allowed.empty()) // nothing to patch: nothing may have been written
            found << QStringLiteral("written though the rule finds nothing: %1").arg(show(path));
    }
    for (const auto &[path, node] : after) {
        if (before.contains(path))
            continue;
        const auto companion = companions.find(path);
        // Only a regular file at a companion name may appear; new folders and links are reported.
        if (node.kind != Node::Kind::File || companion == companions.end()) {
            found << QStringLiteral("created: %1").arg(show(path));
            continue;
        }
        // An empty source name stands for any content.
        if (companion->second.isEmpty())
            continue;
        const auto source = before.find(companion->second);
        if (source == before.end() || source->second.kind != Node::Kind::File ||
            source->second.bytes != node.bytes)
            found << QStringLiteral("not a copy of what %1 held: %2").arg(show(companion->second), show(path));
    }
    return found;
}

// Other users may not set the attribute; for them taking away the write
// permission has the same effect.
Immutable::Immutable(const QString &path) : m_path(path)
{
    // Root is not held back by permission bits, so it needs the attribute.
    if (::geteuid() == 0)
        m_ok = testsupport::run(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) == 0;
    else
        m_ok = ::chmod(QFile::encodeName(path).constData(), QFileInfo(path).isDir() ? 0555 : 0444) == 0;
}

// Without this the test's folder could not be cleaned up. Other users get the fixed modes 0755 or
// 0644 back, whatever the path had before.
Immutable::~Immutable()
{
    if (!m_ok)
        return;
    if (::geteuid() == 0)
        testsupport::run(QStringLiteral("chattr"), {QStringLiteral("-i"), m_path});
    else
        ::chmod(QFile::encodeName(m_path).constData(), QFileInfo(m_path).isDir() ? 0755 : 0644);
}

// Makes permission bits count for root by dropping the two capabilities that override them. Other
// users have nothing to drop, so m_ok is set at once. Capabilities belong to a thread: the object
// must be destroyed on the thread that built it.
WithoutPermissionOverride::WithoutPermissionOverride()
{
    if (::geteuid() != 0) {
        m_ok = true;
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    static_assert(sizeof m_saved == sizeof data);
    std::memcpy(m_saved, data, sizeof data);
    // Version 3 spreads the sets over two 32-bit words; both capabilities are in the first. Only
    // the effective set is cut: the permitted one stays, which is what lets the destructor raise
    // them again.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    m_dropped = ::syscall(SYS_capset, &header, data) == 0;
    m_ok = m_dropped;
}

WithoutPermissionOverride::~WithoutPermissionOverride()
{
    // m_dropped, not m_ok, decides: for other users m_ok is true though nothing was saved.
    if (!m_dropped)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    std::memcpy(data, m_saved, sizeof data);
    (void)::syscall(SYS_capset, &header, data);
}

// Makes each folder from inside the one above and returns the joined path, which may be too long
// for a plain open(). Folders that exist already are accepted. On failure the result is empty, and
// those made so far remain.
QByteArray makeDeepFolders(const QByteArray &root, const QByteArrayList &names)
{
    int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QByteArray path = root;
    for (const QByteArray &name : names) {
        if (fd < 0)
            return {};
        if (::mkdirat(fd, name.constData(), 0755) != 0 && errno != EEXIST) {
            ::close(fd);
            return {};
        }
        const int next = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path += '/' + name;
    }
    if (fd < 0)
        return {};
    ::close(fd);
    return path;
}

// The parent folders must exist; an existing file is emptied first.
bool writeDeep(const QByteArray &path, const QByteArray &bytes)
{
    QByteArray name;
    const int dirFd = openParent(path, &name);
    if (dirFd < 0)
        return false;
    const int fd = ::openat(dirFd, name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(dirFd);
    if (fd < 0)
        return false;
    // A short write counts as a failure and is not continued.
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // close() comes first so that it runs even after a failed write, and its own error counts too.
    return ::close(fd) == 0 && ok;
}

// A file that cannot be opened and an empty one both give an empty result.
QByteArray readDeep(const QByteArray &path)
{
    QByteArray name;
    const int dirFd = openParent(path, &name);
    if (dirFd < 0)
        return {};
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_CLOEXEC);
    ::close(dirFd);
    if (fd < 0)
        return {};
    const QByteArray bytes = readFd(fd);
    ::close(fd);
    return bytes;
}

// True if the last name was missing already, but false if a folder on the way to it cannot be
// opened.
bool removeTree(const QByteArray &path)
{
    QByteArray name;
    const int dirFd = openParent(path, &name);
    if (dirFd < 0)
        return false;
    const bool ok = removeAt(dirFd, name);
    ::close(dirFd);
    return ok;
}

} // namespace faultsupport
