// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli in a folder that two users write: one owns the recordings, the
// other plants files beside them, and root (or the owner) runs the work.
// The users are two uids without accounts, taken on through setpriv; the
// whole test needs root for that, and is skipped (77) without it.
#include "testsupport.h"
#include "watchsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

using namespace testsupport;

namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kOwner = 61011;   // owns the recordings
constexpr uid_t kPlanter = 61012; // writes into the same folders

QString uidText(uid_t uid) { return QString("uid %1").arg(uid); }
QString gidText(gid_t gid) { return QString("gid %1").arg(gid); }

std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs `program` as `uid` (with the group of the same number and no others),
// under `umask`; as this process itself for root.
Result runAs(uid_t uid, const QString &program, const QStringList &args, const QString &umask = "022")
{
    QStringList command = {"sh", "-c", "umask " + umask + " && exec \"$0\" \"$@\"", program};
    command += args;
    if (uid != kRoot)
        command = QStringList{"setpriv", QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(uid),
                              "--clear-groups", "--"} +
                  command;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(command.first(), command.mid(1));
    Result r;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

Result cli(uid_t uid, const QStringList &args, const QString &umask = "022")
{
    return runAs(uid, QStringLiteral(VELMORA_CLI_PATH), args, umask);
}

QStringList lines(const QString &text) { return text.split('\n', Qt::SkipEmptyParts); }

// `bytes` written at `path` by `uid` itself, then given `mode`.
bool writeAs(uid_t uid, const QString &path, const QByteArray &bytes, const QString &mode)
{
    const QString staged = path + ".staged";
    if (!writeAll(staged, bytes) || !QFile::setPermissions(staged, QFile::Permissions(0x6444)))
        return false;
    const Result r = runAs(uid, "sh", {"-c", "cat \"$0\" > \"$1\" && chmod \"$2\" \"$1\"", staged, path, mode}, "000");
    QFile::remove(staged);
    return r.exitCode == 0;
}

struct Owned {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const Owned &) const = default;
};
std::optional<Owned> ownedAs(const QString &path)
{
    struct stat st {};
    if (::lstat(native(path).c_str(), &st) != 0)
        return std::nullopt;
    return Owned{st.st_uid, st.st_gid, mode_t(st.st_mode & 07777)};
}

bool makeFolder(const QString &path, uid_t owner, mode_t mode)
{
    return QDir().mkpath(path) && ::chown(native(path).c_str(), owner, owner) == 0 &&
           ::chmod(native(path).c_str(), mode) == 0;
}

QByteArray recording(const QByteArray &handler) { return syntheticAvi(handler, handler); }

} // namespace

class TestSharedFolders : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        for (const uid_t uid : {kOwner, kPlanter})
            if (::getpwuid(uid) != nullptr)
                QSKIP("the uids the test takes for its two users have accounts here");
        if (cli(kPlanter, {"--version"}).exitCode != 0)
            QSKIP("another user cannot reach the built program (a build folder below a private home)");
    }

    void plantedBackupIsNotRestored_data()
    {
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("backupName");
        QTest::addColumn<QString>("backupMode");
        QTest::addColumn<uint>("runner");
        for (const auto &[folder, mode] : {std::pair{"sticky", 01777}, std::pair{"everyone's", 0777}})
            for (const char *name : {"victim_bak.avi", "victim.avi.bak"})
                for (const char *backupMode : {"666", "644"})
                    for (const uid_t runner : {kRoot, kOwner})
                        QTest::addRow("%s folder, %s (%s), run by %s", folder, name, backupMode,
                                      runner == kRoot ? "root" : "the owner")
                            << mode << QString(name) << QString(backupMode) << uint(runner);
    }

    // Another user's file under a backup's name is no backup of the owner's
    // recording: a restore of the folder leaves the recording as it is and
    // says why, and how to restore from it all the same. Named on the
    // command line, it is restored from; the recording keeps its owner and
    // mode, not the planted file's.
    void plantedBackupIsNotRestored()
    {
        QFETCH(int, folderMode);
        QFETCH(QString, backupName);
        QFETCH(QString, backupMode);
        QFETCH(uint, runner);
        QTemporaryDir tmp;
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::Permissions(0x7755)));
        const QString shared = tmp.filePath("shared"), victim = shared + "/victim.avi", planted = shared + "/" + backupName;
        QVERIFY(makeFolder(shared, kRoot, mode_t(folderMode)));
        QVERIFY(writeAs(kOwner, victim, recording("MJPG"), "640"));
        QVERIFY(writeAs(kPlanter, planted, recording("XVID"), backupMode));
        const QByteArray owners = readAll(victim);

        Result r = cli(uid_t(runner), {"--restore", shared});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, QString());
        QCOMPARE(lines(r.out), QStringList({"not restored: " + victim + " (its backup " + planted + " is owned by " +
                                                uidText(kPlanter) +
                                                ", not by the recording's owner; to restore from it all the same, "
                                                "give that file to --restore)",
                                            "Restored 0 out of 1 file(s)."}));
        QCOMPARE(readAll(victim), owners);
        QCOMPARE(ownedAs(victim), std::optional(Owned{kOwner, kOwner, 0640}));
        QVERIFY(!QFile::exists(victim + ".before-restore"));

        r = cli(uid_t(runner), {"--restore", planted});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({"restored: " + victim + " <- " + planted +
                                                " (the file there set aside as " + victim + ".before-restore)",
                                            "Restored 1 out of 1 file(s)."}));
        QCOMPARE(readAll(victim), recording("XVID"));
        QCOMPARE(ownedAs(victim), std::optional(Owned{kOwner, kOwner, 0640}));
        QCOMPARE(readAll(victim + ".before-restore"), owners);
    }

    void backupWhereNoRecordingStands_data()
    {
        QTest::addColumn<uint>("folderOwner");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<uint>("writer");
        QTest::addColumn<bool>("restored");
        QTest::newRow("root's sticky folder, the planter's backup") << uint(kRoot) << 01777 << uint(kPlanter) << false;
        QTest::newRow("root's open folder, the planter's backup") << uint(kRoot) << 0777 << uint(kPlanter) << false;
        QTest::newRow("the owner's open folder, the planter's backup") << uint(kOwner) << 0777 << uint(kPlanter) << false;
        QTest::newRow("the owner's open folder, the owner's backup") << uint(kOwner) << 0777 << uint(kOwner) << true;
        QTest::newRow("the owner's sticky folder, the owner's backup") << uint(kOwner) << 01777 << uint(kOwner) << true;
    }

    // Where nothing stands at the recording's path, the folder's owner is
    // the one a backup must belong to (or root, or the run's user).
    void backupWhereNoRecordingStands()
    {
        QFETCH(uint, folderOwner);
        QFETCH(int, folderMode);
        QFETCH(uint, writer);
        QFETCH(bool, restored);
        QTemporaryDir tmp;
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::Permissions(0x7755)));
        const QString shared = tmp.filePath("shared"), missing = shared + "/gone.avi", backup = shared + "/gone_bak.avi";
        QVERIFY(makeFolder(shared, uid_t(folderOwner), mode_t(folderMode)));
        QVERIFY(writeAs(uid_t(writer), backup, recording("XVID"), "644"));

        const Result r = cli(kRoot, {"--restore", missing});
        if (restored) {
            QCOMPARE(r.exitCode, 0);
            QCOMPARE(lines(r.out), QStringList({"restored: " + missing + " <- " + backup, "Restored 1 out of 1 file(s)."}));
            QCOMPARE(readAll(missing), recording("XVID"));
            QCOMPARE(ownedAs(missing), std::optional(Owned{uid_t(writer), uid_t(writer), 0644}));
        } else {
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(lines(r.out), QStringList({"not restored: " + missing + " (its backup " + backup + " is owned by " +
                                                    uidText(uid_t(writer)) +
                                                    ", not by the folder's owner; to restore from it all the same, "
                                                    "give that file to --restore)",
                                                "Restored 0 out of 1 file(s)."}));
            QVERIFY(!QFile::exists(missing));
        }
    }

    // What must keep working: the owner's backup made under umask 002 (its
    // group may write it, the recording's own group), restored by root; a
    // conversion's set-aside original restored by the owner's own run; and
    // a run that may not give a file away, which says so.
    void legitimateRestoresKeepWorking()
    {
        QTemporaryDir tmp;
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::Permissions(0x7755)));
        const QString shared = tmp.filePath("shared");
        QVERIFY(makeFolder(shared, kRoot, 01777));

        // umask 002: the owner backs up, then patches.
        const QString cam = shared + "/cam.avi";
        QVERIFY(writeAs(kOwner, cam, recording("qIVG"), "664"));
        Result r = cli(kOwner, {"--backup", "--preset", "mjpeg", cam}, "002");
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(ownedAs(shared + "/cam_bak.avi"), std::optional(Owned{kOwner, kOwner, 0664}));
        r = cli(kRoot, {"--restore", shared});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({"restored: " + cam + " <- " + shared + "/cam_bak.avi (the file there set aside as " +
                                                cam + ".before-restore)",
                                            "Restored 1 out of 1 file(s)."}));
        QCOMPARE(readAll(cam), recording("qIVG"));
        QCOMPARE(ownedAs(cam), std::optional(Owned{kOwner, kOwner, 0664}));

        // A converted recording, restored by its owner's own run.
        const QString converted = shared + "/converted.avi";
        QVERIFY(makeH264Avi(tmp.filePath("source.avi"), "q264"));
        QVERIFY(writeAs(kOwner, converted, readAll(tmp.filePath("source.avi")), "640"));
        r = cli(kOwner, {"--preset", "mp4-audio", "--ffmpeg", QStringLiteral(VELMORA_TEST_FFMPEG), converted});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(ownedAs(converted + ".bak"), std::optional(Owned{kOwner, kOwner, 0640}));
        r = cli(kOwner, {"--restore", converted});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out).value(0), "restored: " + converted + " <- " + converted + ".bak (the file there set aside as " +
                                            converted + ".before-restore)");
        QCOMPARE(readAll(converted), readAll(tmp.filePath("source.avi")));
        QCOMPARE(ownedAs(converted), std::optional(Owned{kOwner, kOwner, 0640}));

        // In a folder everyone may write, the owner's run restores over the
        // planter's file: the run may not give the restored file to the
        // planter, so it keeps the run's user and the mode, and says so.
        // (The generic POSIX build renames without replacing through a
        // second name, which the kernel's protected_hardlinks refuses for
        // another user's file: there the file cannot be set aside at all.)
        if (kPosixPlatform)
            return;
        const QString open = tmp.filePath("open"), theirs = open + "/theirs.avi";
        QVERIFY(makeFolder(open, kRoot, 0777));
        QVERIFY(writeAs(kPlanter, theirs, recording("MJPG"), "644"));
        QVERIFY(writeAs(kOwner, open + "/theirs_bak.avi", recording("qIVG"), "644"));
        r = cli(kOwner, {"--restore", theirs});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({"restored: " + theirs + " <- " + open +
                                                "/theirs_bak.avi (the file there set aside as " + theirs +
                                                ".before-restore; it belongs to " + uidText(kOwner) + " and the group " +
                                                gidText(kOwner) + " now, not to " + uidText(kPlanter) +
                                                " and the group " + gidText(kPlanter) +
                                                " as the file it replaced: this run may not give a file away)",
                                            "Restored 1 out of 1 file(s)."}));
        QCOMPARE(ownedAs(theirs), std::optional(Owned{kOwner, kOwner, 0644}));
    }

    void plantedLinkIsNotFollowed_data()
    {
        QTest::addColumn<int>("folderMode");
        QTest::newRow("folder everyone may write") << 0777;
        QTest::newRow("sticky folder") << 01777;
    }

    // A link another user planted leads the scan nowhere: not to the owner's
    // file in a folder the planter cannot write, not into a folder there.
    // The owner's own link to the owner's file is followed; so is the
    // planted link when root names it.
    void plantedLinkIsNotFollowed()
    {
        QFETCH(int, folderMode);
        QTemporaryDir tmp;
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::Permissions(0x7755)));
        const QString shared = tmp.filePath("shared"), elsewhere = tmp.filePath("elsewhere");
        QVERIFY(makeFolder(shared, kRoot, mode_t(folderMode)));
        QVERIFY(makeFolder(elsewhere, kRoot, 0755));
        QVERIFY(makeFolder(elsewhere + "/inner", kOwner, 0755));
        const QString privateFile = elsewhere + "/private.avi", inner = elsewhere + "/inner/deep.avi";
        for (const QString &file : {privateFile, inner, elsewhere + "/mine.avi"}) {
            QVERIFY(writeAll(file, recording("qIVG")));
            QCOMPARE(::chown(native(file).c_str(), kOwner, kOwner), 0);
        }
        QCOMPARE(runAs(kPlanter, "ln", {"-s", privateFile, shared + "/evil.avi"}).exitCode, 0);
        QCOMPARE(runAs(kPlanter, "ln", {"-s", elsewhere + "/inner", shared + "/evil folder"}).exitCode, 0);
        QCOMPARE(runAs(kOwner, "ln", {"-s", elsewhere + "/mine.avi", shared + "/mine.avi"}).exitCode, 0);
        QVERIFY(writeAs(kPlanter, shared + "/own.avi", recording("qIVG"), "644"));

        const QString why = ", who owns neither its folder nor what it leads to, which belongs to " + uidText(kOwner) + ")";
        const QStringList refused = {
            "velmora-cli: link not followed: " + shared + "/evil folder (a link owned by " + uidText(kPlanter) + why,
            "velmora-cli: link not followed: " + shared + "/evil.avi (a link owned by " + uidText(kPlanter) + why};
        Result r = cli(kRoot, {"--from", "qIVG", "--to", "MJPG", shared});
        QCOMPARE(r.exitCode, 0);
        QStringList said = lines(r.err);
        said.sort();
        QCOMPARE(said, refused);
        QStringList done = lines(r.out);
        done.sort();
        QCOMPARE(done, QStringList({"Patched 2 out of 2 video file(s).", mjpegPatched(shared + "/mine.avi"),
                                    mjpegPatched(shared + "/own.avi")}));
        QCOMPARE(readAll(privateFile), recording("qIVG"));
        QCOMPARE(readAll(inner), recording("qIVG"));

        // The watch, from its first look and for a link moved in later.
        {
            Watcher watch({"--from", "qIVG", "--to", "MJPG", shared});
            QStringList first = {watch.nextErrorLine(), watch.nextErrorLine()};
            first.sort();
            QCOMPARE(first, refused);
            QCOMPARE(runAs(kPlanter, "sh", {"-c", "ln -s \"$0\" \"$1/.new\" && mv \"$1/.new\" \"$1/later.avi\"",
                                            privateFile, shared})
                         .exitCode,
                     0);
            QCOMPARE(watch.nextErrorLine(), "velmora-cli: link not followed: " + shared + "/later.avi (a link owned by " +
                                                uidText(kPlanter) + why);
            QVERIFY(writeAs(kPlanter, shared + "/after.avi", recording("qIVG"), "644"));
            QString line;
            while (!(line = watch.nextLine()).isEmpty() && !line.contains("after.avi"))
                ;
            QVERIFY2(line.startsWith("patched: " + shared + "/after.avi"), qPrintable(line));
            QCOMPARE(watch.stop(SIGTERM), 0);
        }
        QCOMPARE(readAll(privateFile), recording("qIVG"));

        r = cli(kRoot, {"--from", "qIVG", "--to", "MJPG", shared + "/evil.avi"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(lines(r.out), QStringList({mjpegPatched(shared + "/evil.avi"), "Patched 1 out of 1 video file(s)."}));
        QCOMPARE(readAll(privateFile), syntheticAvi("qIVG", "MJPG"));
    }
};

int main(int argc, char **argv)
{
    if (::geteuid() != 0) {
        std::puts("SKIP: two users are taken on through setpriv, which needs root");
        return 77;
    }
    QCoreApplication app(argc, argv);
    TestSharedFolders test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_sharedfolders.moc"
