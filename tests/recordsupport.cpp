// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordsupport.h"

#include "work/workrecord.h"
#include "system/filemarks.h"

#include <QFile>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

namespace {

// Builds the record the three functions below write out. Running gives this process's own record;
// the other origins get an invented run, so nothing here creates or locks the file named in
// `lock`.
velmora::RunRecord recordOfOrigin(RunOrigin origin)
{
    using velmora::RunRecord;
    if (origin == RunOrigin::Running)
        return velmora::thisRun();
    // A run id that no run holds a lock for: the lock file is gone with it.
    static int count = 0;
    char id[33];
    // Two 8-digit fields and one of 16 make 32 hex digits, which with the ending NUL fill `id`
    // exactly. The counter keeps ids apart within one process: pid 4660 on its first call gives
    // 00001234, 00000001, 0000000000005eed.
    std::snprintf(id, sizeof id, "%08x%08x%016llx", unsigned(::getpid()), unsigned(++count), 0x5eedull);
    RunRecord r;
    r.run = id;
    if (origin == RunOrigin::Ended || origin == RunOrigin::EarlierBoot) {
        r.host = velmora::hostName();
        // Ended and EarlierBoot differ only in this field; host and lock path are built alike.
        r.boot = origin == RunOrigin::Ended ? velmora::bootId() : "00000000-0000-0000-0000-000000000001";
        r.lock = "/tmp/velmora-test-gone/run-" + r.run + ".lock";
    } else {
        r.host = "other-host.invalid";
        r.boot = "00000000-0000-0000-0000-000000000000";
        r.lock = "/run/velmora/run-" + r.run + ".lock";
    }
    return r;
}

std::string nativeName(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Replaces what stood at `path`. Empty text still creates the file and counts as success, which
// the lock file below relies on; the folder must exist already.
bool writeEntry(const std::string &path, const std::string &text)
{
    QFile f(QFile::decodeName(QByteArray::fromStdString(path)));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.data(), qint64(text.size())) == qint64(text.size());
}

} // namespace

bool markAsLeftBy(const QString &path, RunOrigin origin, bool byJournal)
{
    const std::string name = nativeName(path);
    const velmora::RunRecord record = recordOfOrigin(origin);
    if (!byJournal) {
        const std::string text = velmora::recordText(record);
        // The l-variant marks a symbolic link itself, not its target. Flags of 0 let a second call
        // replace an earlier mark.
        return ::lsetxattr(name.c_str(), std::string(velmora::kRunMarkName).c_str(), text.data(), text.size(), 0) == 0;
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0)
        return false;
    // The entry names the file by its identity from lstat, so the file must exist before it is
    // marked.
    return writeEntry(velmora::journalName(name), velmora::journalText(record, "made", {{"file", velmora::fileIdText(st)}}));
}

QString markAsLeftByRunWithLockFile(const QString &path, const QString &lockFolder)
{
    velmora::RunRecord record = recordOfOrigin(RunOrigin::Ended);
    // The path must change before recordText below, or the mark would name the invented lock.
    record.lock = nativeName(lockFolder) + "/run-" + record.run + ".lock";
    if (!writeEntry(record.lock, "") )
        return {};
    const std::string text = velmora::recordText(record);
    if (::lsetxattr(nativeName(path).c_str(), std::string(velmora::kRunMarkName).c_str(), text.data(), text.size(), 0) != 0)
        return {};
    return QFile::decodeName(QByteArray::fromStdString(record.lock));
}

bool recordSwapBy(const QString &recording, const QString &recordingFile, const QString &outputFile, RunOrigin origin)
{
    struct stat rec {}, out {};
    if (::lstat(nativeName(recordingFile).c_str(), &rec) != 0 || ::lstat(nativeName(outputFile).c_str(), &out) != 0)
        return false;
    // The entry is filed under the recording's name, but the identities come from wherever the two
    // files lie now, so a test can pose a swap before or after the names changed.
    return writeEntry(velmora::journalName(nativeName(recording)),
                      velmora::journalText(recordOfOrigin(origin), "swap",
                                           {{"recording", velmora::fileIdText(rec)}, {"output", velmora::fileIdText(out)}}));
}

} // namespace testsupport
