// SPDX-License-Identifier: GPL-3.0-or-later
// Records of work in progress in a folder two users write: user B's
// recordings, and user M, who writes records and marks of his own beside
// them. Runs go as B (util-linux setpriv, two uids no account has) or as
// root; M's files are M's by their owner, as if M had written them. Each
// case runs in a sticky folder (1777) and in a plain one everyone may
// write (0777). Needs root; skipped (77) without.
#include "testsupport.h"
#include "work/names.h"
#include "work/workrecord.h"
#include "system/filemarks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

using namespace testsupport;

namespace {

constexpr uid_t kB = 61001; // the recordings' owner
constexpr uid_t kM = 61002; // the other user of the folder

std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

bool own(const QString &path, uid_t uid, mode_t mode)
{
    return ::lchown(native(path).c_str(), uid, uid) == 0 && ::chmod(native(path).c_str(), mode) == 0;
}

std::string fileId(const QString &path)
{
    struct stat st {};
    return ::lstat(native(path).c_str(), &st) == 0 ? velmora::fileIdText(st) : std::string();
}

// A run that is over, as M would write it: this host and boot, and a lock
// file that does not exist.
velmora::RunRecord deadRun()
{
    velmora::RunRecord r;
    r.run = "0123456789abcdef0123456789abcdef";
    r.host = velmora::hostName();
    r.boot = velmora::bootId();
    r.lock = "/nonexistent/run-" + r.run + ".lock";
    return r;
}

bool writeAs(const QString &path, const std::string &text, uid_t uid)
{
    return writeAll(path, QByteArray::fromStdString(text)) && own(path, uid, 0644);
}

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

QProcessEnvironment runEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("XDG_RUNTIME_DIR"); // each user's lock file under /tmp/velmora-UID
    env.insert("HOME", "/");
    return env;
}

// velmora-cli as `uid` (root for 0).
QProcess *startCli(const QStringList &args, uid_t uid)
{
    auto *process = new QProcess;
    process->setProcessEnvironment(runEnvironment());
    process->setStandardInputFile(QProcess::nullDevice());
    if (uid == 0) {
        process->start(QStringLiteral(VELMORA_CLI_PATH), args);
    } else {
        const QString id = QString::number(uid);
        process->start("setpriv", QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                              QStringLiteral(VELMORA_CLI_PATH)}
                                      + args);
    }
    return process;
}

Result cli(const QStringList &args, uid_t uid)
{
    QProcess *process = startCli(args, uid);
    Result r;
    if (process->waitForFinished(120000) && process->exitStatus() == QProcess::NormalExit)
        r.exitCode = process->exitCode();
    r.out = QString::fromUtf8(process->readAllStandardOutput());
    r.err = QString::fromUtf8(process->readAllStandardError());
    delete process;
    return r;
}

// velmora-cli --watch as `uid` until its standard error holds `line` (or a
// minute passed, as a safety net only), then ended by SIGTERM; what it said
// there.
QString watchUntil(const QStringList &args, uid_t uid, const QString &line)
{
    QProcess *process = startCli(QStringList{"--watch"} + args, uid);
    QString err;
    for (int waited = 0; !err.contains(line) && waited < 600 && process->state() != QProcess::NotRunning; ++waited) {
        process->waitForReadyRead(100);
        err += QString::fromUtf8(process->readAllStandardError());
    }
    if (process->state() != QProcess::NotRunning)
        ::kill(pid_t(process->processId()), SIGTERM);
    process->waitForFinished(60000);
    err += QString::fromUtf8(process->readAllStandardError());
    delete process;
    return err;
}

QString leftAloneLine(const QString &record)
{
    return "velmora-cli: Left alone a record of work in progress that another user could have written: " + record +
           "\n";
}

// A folder of the test's own that everyone may pass through, and in it the
// shared folder of the case.
struct Shared {
    QTemporaryDir tmp;
    QString folder;
    explicit Shared(mode_t mode)
    {
        QFile::setPermissions(tmp.path(), QFileDevice::Permissions(0x7755));
        folder = tmp.filePath("shared");
        QDir().mkdir(folder);
        ::chmod(native(folder).c_str(), mode);
    }
};

// The two kinds of shared folder each case runs in.
void folderRows()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("sticky") << 01777;
    QTest::newRow("everyone may write") << 0777;
}

} // namespace

class TestTwoUsers : public QObject {
    Q_OBJECT
private slots:
    // M's record of a made file names B's "_conv" file: nothing of B's goes.
    void forgedRecordOfAMadeFile_data() { folderRows(); }
    void forgedRecordOfAMadeFile()
    {
        QFETCH(int, mode);
        Shared shared{mode_t(mode)};
        const QString cam = shared.folder + "/cam.avi", conv = shared.folder + "/cam_conv.avi";
        QVERIFY(makeMjpegAvi(cam, "qIVG"));
        QVERIFY(makeMjpegAvi(conv, "MJPG"));
        QVERIFY(own(cam, kB, 0644) && own(conv, kB, 0644));
        const QByteArray bytes = readAll(conv);
        const QString record = shared.folder + "/.cam_conv.avi.velmora";
        QVERIFY(writeAs(record, velmora::journalText(deadRun(), "made", {{"file", fileId(conv)}}), kM));

        for (const uid_t runner : {uid_t(0), kB}) {
            const Result r = cli({"--preset", "mjpeg", shared.folder}, runner);
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(readAll(conv), bytes);
            QCOMPARE(r.err, leftAloneLine(record));
            // The watch's first look at the folder goes by the same rule.
            const QString watched = watchUntil({"--preset", "mjpeg", shared.folder}, runner, leftAloneLine(record));
            QCOMPARE(watched.count(leftAloneLine(record)), 1);
            QCOMPARE(readAll(conv), bytes);
        }
    }

    // M's record of a swap names B's "cam.avi.bak" (B deleted "cam.avi")
    // and "cam_conv.avi": the recording does not come back, nothing goes.
    void forgedRecordOfASwap_data() { folderRows(); }
    void forgedRecordOfASwap()
    {
        QFETCH(int, mode);
        Shared shared{mode_t(mode)};
        const QString cam = shared.folder + "/cam.avi", conv = shared.folder + "/cam_conv.avi";
        QVERIFY(makeMjpegAvi(cam, "qIVG"));
        QVERIFY(QFile::rename(cam, cam + ".bak"));
        QVERIFY(makeMjpegAvi(conv, "MJPG"));
        QVERIFY(own(cam + ".bak", kB, 0644) && own(conv, kB, 0644));
        const QString record = shared.folder + "/.cam.avi.velmora";
        QVERIFY(writeAs(record,
                        velmora::journalText(deadRun(), "swap",
                                             {{"recording", fileId(cam + ".bak")}, {"output", fileId(conv)}}),
                        kM));
        const QString other = shared.folder + "/other.avi";
        QVERIFY(makeMjpegAvi(other, "qIVG"));
        QVERIFY(own(other, kB, 0644));
        for (const uid_t runner : {uid_t(0), kB}) {
            const Result r = cli({"--preset", "mjpeg", shared.folder}, runner);
            QCOMPARE(r.err, leftAloneLine(record));
            const QString watched = watchUntil({"--preset", "mjpeg", shared.folder}, runner, leftAloneLine(record));
            QCOMPARE(watched.count(leftAloneLine(record)), 1);
            QVERIFY(!QFile::exists(cam));
            QVERIFY(QFile::exists(cam + ".bak"));
            QVERIFY(QFile::exists(conv));
        }
    }

    // A run mark on a file everyone may write: M could have set it.
    void markOnAFileEveryoneMayWrite_data() { folderRows(); }
    void markOnAFileEveryoneMayWrite()
    {
        QFETCH(int, mode);
        Shared shared{mode_t(mode)};
        const QString cam = shared.folder + "/cam.avi", conv = shared.folder + "/cam_conv.avi";
        QVERIFY(makeMjpegAvi(cam, "qIVG"));
        QVERIFY(makeMjpegAvi(conv, "MJPG"));
        QVERIFY(own(cam, kB, 0644) && own(conv, kB, 0666));
        const std::string text = velmora::recordText(deadRun());
        if (::lsetxattr(native(conv).c_str(), std::string(velmora::kRunMarkName).c_str(), text.data(), text.size(),
                        0) != 0)
            QSKIP("this file system keeps no extended attributes");
        const Result r = cli({"--preset", "mjpeg", shared.folder}, 0);
        QCOMPARE(r.err, leftAloneLine(conv));
        QVERIFY(QFile::exists(conv));
    }

    // B's own conversion killed with -9 (its ffmpeg too) is put right by
    // B's next run, and by root's; so it is when the lock files went with
    // the machine's /tmp, as when the image is started anew.
    void ownKilledWorkIsPutRight_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<uid_t>("rerunBy");
        QTest::addColumn<bool>("lockFolderGone");
        QTest::newRow("sticky, B again") << 01777 << kB << false;
        QTest::newRow("sticky, root") << 01777 << uid_t(0) << false;
        QTest::newRow("sticky, B in a fresh image") << 01777 << kB << true;
        QTest::newRow("everyone may write, B again") << 0777 << kB << false;
        QTest::newRow("everyone may write, root") << 0777 << uid_t(0) << false;
        QTest::newRow("everyone may write, B in a fresh image") << 0777 << kB << true;
        // Root's run keeps its lock elsewhere: B's lock folder stays gone.
        QTest::newRow("sticky, root after /tmp was emptied") << 01777 << uid_t(0) << true;
        QTest::newRow("everyone may write, root after /tmp was emptied") << 0777 << uid_t(0) << true;
    }
    void ownKilledWorkIsPutRight()
    {
        QFETCH(int, mode);
        QFETCH(uid_t, rerunBy);
        QFETCH(bool, lockFolderGone);
        Shared shared{mode_t(mode)};
        const QString cam = shared.folder + "/cam.avi", conv = shared.folder + "/cam_conv.avi";
        QVERIFY(makeH264Avi(cam, "q264"));
        QVERIFY(own(cam, kB, 0644));
        // An ffmpeg that writes a little and then hangs, until it is killed.
        const QString ffmpeg = shared.tmp.filePath("hanging-ffmpeg");
        const QString pidFile = shared.folder + "/ffmpeg.pid";
        QVERIFY(writeAll(ffmpeg, "#!/bin/sh\necho $$ > " + QFile::encodeName(pidFile) +
                                     "\necho partial >&3\nexec sleep 60\n"));
        QVERIFY(own(ffmpeg, 0, 0755));
        QProcess *run = startCli({"--settle", "0", "--preset", "mp4-audio", "--ffmpeg", ffmpeg, cam}, kB);
        QVERIFY(run->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(conv).size() > 0 && readAll(pidFile).endsWith('\n'), 60000);
        ::kill(pid_t(run->processId()), SIGKILL);
        ::kill(pid_t(readAll(pidFile).trimmed().toInt()), SIGKILL);
        QVERIFY(run->waitForFinished(60000));
        delete run;
        QVERIFY(QFile::remove(pidFile));
        QVERIFY(QFile::exists(conv));
        if (lockFolderGone)
            QCOMPARE(QProcess::execute("rm", {"-rf", "/tmp/velmora-" + QString::number(kB)}), 0);
        const Result r = cli({"--preset", "mp4", cam}, rerunBy);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, "velmora-cli: Removed the unfinished conversion left by an interrupted run: " + conv + "\n");
        QVERIFY(!QFile::exists(conv));
        QCOMPARE(QDir(shared.folder).entryList({".*"}, QDir::Files | QDir::Hidden), QStringList());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty()) {
        std::fprintf(stderr, "needs root and setpriv to run as two users: skipped\n");
        return 77;
    }
    TestTwoUsers test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_twousers.moc"
