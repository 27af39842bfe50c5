// SPDX-License-Identifier: GPL-3.0-or-later
// Fixtures for the fault tests: a byte-exact picture of a folder tree taken
// before and after a run, the check that the run changed nothing it had no
// business changing, and ways to make files and folders refuse access even
// to root.
#pragma once

#include "avi/fourcc.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <map>

#include <sys/stat.h>
#include <time.h>

namespace faultsupport {

struct Node {
    enum class Kind { File, Folder, Link, Other };
    Kind kind = Kind::Other;
    QByteArray bytes; // a file's content, a link's target
    // A file's or folder's permission bits; a file's size and modification
    // time (a folder's time follows its entries, which are pictured anyway).
    mode_t mode = 0;
    qint64 size = 0;
    timespec modified{};
    bool operator==(const Node &other) const
    {
        return kind == other.kind && bytes == other.bytes && mode == other.mode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Every entry below `root`, keyed by its path relative to `root`; links are
// recorded, not followed. Walks by descriptors, so paths longer than PATH_MAX
// are pictured too.
using Tree = std::map<QByteArray, Node>;
Tree snapshot(const QByteArray &root);

// Dates every file below `root` an hour back, so that any write during a run
// shows in its modification time even on a file system with coarse clocks.
bool backdate(const QByteArray &root);

// What a run was allowed to do to the tree below `root`.
struct Allowance {
    QByteArray root;
    // The file list of the run, as listed (full paths); a path listed twice
    // may be patched twice.
    QByteArrayList listed;
    // Whether listed files may be patched, and with which codes.
    bool patches = true;
    velmora::FourCC current{};
    velmora::FourCC replacement{};
    // Whether copies and set-aside files may appear beside listed files
    // (suffixed "_bak" or "_conv", or the full name followed by ".bak"). A
    // "_bak" copy and a ".bak" set-aside file must hold the listed file's
    // bytes as they were before the run.
    bool companions = false;
    // Whether listed files may have been replaced by ffmpeg's output; such a
    // file must have its old bytes at its full name followed by ".bak".
    bool conversions = false;
};

// Everything the run did that it had no business doing, one line each; empty
// when nothing was lost. Listed files may differ from before only in the
// four bytes that the header-window rule picks (applied as often as the file
// is listed), and only towards the new code; a listed file in which the rule
// finds nothing is not written at all (its time stays), and every file keeps
// its permission bits. Nothing else may be created, changed or removed.
QStringList violations(const Tree &before, const Tree &after, const Allowance &allowance);

// The header-window rule, written out on its own: the first occurrence of
// `code` at or after the first "strf" inside the first 1,025 bytes, or -1.
qsizetype expectedPatchAt(const QByteArray &bytes, const QByteArray &code);
// `bytes` after one patch by that rule.
QByteArray expectedAfterPatch(const QByteArray &bytes, const QByteArray &current, const QByteArray &replacement);

// Sets the immutable attribute (chattr +i), which binds root too, and takes
// it away again on destruction. Run by another user: takes the write
// permission away instead.
class Immutable {
public:
    explicit Immutable(const QString &path);
    ~Immutable();
    Immutable(const Immutable &) = delete;
    Immutable &operator=(const Immutable &) = delete;
    bool ok() const { return m_ok; }

private:
    QString m_path;
    bool m_ok = false;
};

// Root passes every permission check through CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH. While this object lives, the calling thread (the GUI
// thread in the tests) runs without them, so mode bits bind root as they bind
// everyone else. For other users it does nothing.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride();
    ~WithoutPermissionOverride();
    WithoutPermissionOverride(const WithoutPermissionOverride &) = delete;
    WithoutPermissionOverride &operator=(const WithoutPermissionOverride &) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
    bool m_dropped = false;
    unsigned m_saved[6] = {};
};

// Makes the folders `names` one inside the other below `root` and returns the
// full path of the innermost; works past PATH_MAX by going step by step.
QByteArray makeDeepFolders(const QByteArray &root, const QByteArrayList &names);
// Writes a file at a path that may be longer than PATH_MAX.
bool writeDeep(const QByteArray &path, const QByteArray &bytes);
// Reads a file at a path that may be longer than PATH_MAX; empty on failure.
QByteArray readDeep(const QByteArray &path);
// Removes a tree that may hold paths longer than PATH_MAX.
bool removeTree(const QByteArray &path);

} // namespace faultsupport
