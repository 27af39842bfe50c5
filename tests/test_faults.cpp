// SPDX-License-Identifier: GPL-3.0-or-later
// The window under faults and bad input: files that vanish, refuse access or
// are locked by others, writes that stop part-way, folders that disappear or
// loop while they are scanned, huge folders, hostile names, very long paths
// and awkward contents, and an ffmpeg that crashes, fails, writes nothing or
// takes its time. Every patch, backup and conversion run is checked against
// a picture of its folder taken before it: listed files may differ only in
// the four bytes the header-window rule picks (or be ffmpeg's output with
// the recording kept at its ".bak" name), copies must be exact, and nothing
// else may appear, change or vanish.
#include "avi/patch.h"
#include "backup/backup.h"
#include "convert/conversion.h"
#include "faultsupport.h"
#include "intake/filenames.h"
#include "avi/riff.h"
#include "testsupport.h"
#include "unit1.h"
#include "versionreader.h"
#include "windowsupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>

using namespace faultsupport;
using namespace testsupport;

namespace {

const QByteArray kAvi = syntheticAvi("qIVG", "qIVG", 2048);

QByteArrayList listed(const TVelmoraForm &form)
{
    QByteArrayList paths;
    for (int i = 0; i < form.entryCount(); ++i)
        paths << form.entryPath(i);
    return paths;
}

// A drop as the desktop delivers it: a text/uri-list with the path's bytes
// percent-encoded, so blanks, newlines and bytes that are not UTF-8 survive.
void dropPaths(TVelmoraForm &form, const QByteArrayList &paths)
{
    QByteArray uris;
    for (const QByteArray &path : paths)
        uris += "file://" + path.toPercentEncoding("/") + "\r\n";
    QMimeData data;
    data.setData(QStringLiteral("text/uri-list"), uris);
    QDragEnterEvent enter(QPoint(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&form, &drop);
}

// Records a failure without leaving the function (for lambdas that must
// return what they hold).
void expect(bool ok, const char *what)
{
    if (!ok)
        QTest::qFail(what, __FILE__, __LINE__);
}

// A patch run over the window's list with the given codes; the test fails
// when the run changed anything below `root` that it had no business
// changing. `during` runs just before the click and its result lives as long
// as the run does (locks, dropped rights).
template <typename During = std::nullptr_t>
void checkedPatchRun(TVelmoraForm &form, const QByteArray &root, const QByteArray &current = "qIVG",
                     const QByteArray &replacement = "MJPG", During during = nullptr)
{
    form.cbCurrentFourCC->setEditText(QString::fromLatin1(current));
    form.cbNewFourCC->setEditText(QString::fromLatin1(replacement));
    expect(backdate(root), "dating the files back");
    const Tree before = snapshot(root);
    {
        [[maybe_unused]] auto held = [&] {
            if constexpr (std::is_same_v<During, std::nullptr_t>)
                return 0;
            else
                return during();
        }();
        form.btnChangeFourCCClick(form.btnChangeFourCC);
    }
    const Tree after = snapshot(root);
    Allowance allowance;
    allowance.root = root;
    allowance.listed = listed(form);
    allowance.current = velmora::fourccFromText(current.toStdString());
    allowance.replacement = velmora::fourccFromText(replacement.toStdString());
    const QStringList broken = violations(before, after, allowance);
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join('\n')));
}

QString couldNotOpen(const QByteArray &path)
{
    return QStringLiteral("Could not open file \"") + QString::fromUtf8(path) + QStringLiteral("\"");
}

QString summary(int patched, int of)
{
    return QStringLiteral("Patched %1 out of %2 video file(s).").arg(patched).arg(of);
}

// The summary of a run over one file that either held `current` or did not.
QString summaryOfOne(int patched, const QByteArray &current)
{
    return summary(patched, 1)
         + (patched ? QString() : QStringLiteral("\n1 file(s) did not hold \"%1\" in their header.")
                                      .arg(QString::fromLatin1(current)));
}

bool makeFfmpegAvi(const QString &path, const QStringList &maps)
{
    QStringList args{"-nostdin", "-y", "-loglevel", "error",
                     "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1",
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1"};
    args << maps << "-c:v" << "mjpeg" << "-pix_fmt" << "yuvj420p" << "-vtag" << "qIVG" << "-c:a" << "pcm_s16le"
         << path;
    return run(QStringLiteral(VELMORA_TEST_FFMPEG), args) == 0;
}

QByteArrayList videoTags(const QString &path)
{
    QByteArray out;
    run(QStringLiteral(VELMORA_TEST_FFPROBE),
        {"-v", "error", "-select_streams", "v", "-show_entries", "stream=codec_tag_string", "-of",
         "default=noprint_wrappers=1:nokey=1", path},
        &out);
    return out.trimmed().split('\n');
}

enum class Fault {
    Removed,
    ReplacedByFolder,
    ReplacedByPipe,
    Emptied,
    LinkToItself,
    LinkToMissingFile,
    Immutable,
    InImmutableFolder,
    NoWritePermission,
    FolderNotEnterable,
    SharedLock,
    ExclusiveLock,
};

// The three files of the fault tables: a.avi and c.avi at the top, b.avi,
// the one that meets the fault, in a folder of its own so that the folder
// can be made to refuse access.
struct ThreeFiles {
    QTemporaryDir tmp;
    QByteArray root, a, box, b, c;
    ThreeFiles()
        : root(QFile::encodeName(tmp.path())), a(root + "/a.avi"), box(root + "/box"), b(box + "/b.avi"),
          c(root + "/c.avi")
    {
    }
    bool make() const
    {
        if (::mkdir(box.constData(), 0755) != 0)
            return false;
        for (const QByteArray &p : {a, b, c})
            if (!writeAll(QFile::decodeName(p), kAvi))
                return false;
        return true;
    }
};

// Faults that change the folder happen before the run's picture is taken:
// they are the world the run meets, not its doing.
bool changeBeforeRun(Fault fault, const ThreeFiles &f)
{
    const char *b = f.b.constData();
    switch (fault) {
    case Fault::Removed:
        return ::unlink(b) == 0;
    case Fault::ReplacedByFolder:
        return ::unlink(b) == 0 && ::mkdir(b, 0755) == 0;
    case Fault::ReplacedByPipe:
        return ::unlink(b) == 0 && ::mkfifo(b, 0644) == 0;
    case Fault::Emptied:
        return ::truncate(b, 0) == 0;
    case Fault::LinkToItself:
        return ::unlink(b) == 0 && ::symlink("b.avi", b) == 0;
    case Fault::LinkToMissingFile:
        return ::unlink(b) == 0 && ::symlink("gone.avi", b) == 0;
    case Fault::NoWritePermission:
        return ::chmod(b, 0444) == 0;
    default:
        return true;
    }
}

// Faults that only refuse access, held while the returned object lives.
struct HeldFault {
    std::optional<Immutable> immutable;
    std::optional<ForeignLock> lock;
    std::optional<WithoutPermissionOverride> noOverride;
    QByteArray closedFolder;
    ~HeldFault()
    {
        noOverride.reset();
        if (!closedFolder.isEmpty())
            ::chmod(closedFolder.constData(), 0755);
    }
};

std::shared_ptr<HeldFault> holdDuringRun(Fault fault, const ThreeFiles &f)
{
    auto held = std::make_shared<HeldFault>();
    switch (fault) {
    case Fault::Immutable:
        held->immutable.emplace(QFile::decodeName(f.b));
        expect(held->immutable->ok(), "chattr +i");
        break;
    case Fault::InImmutableFolder:
        held->immutable.emplace(QFile::decodeName(f.box));
        expect(held->immutable->ok(), "chattr +i");
        break;
    case Fault::NoWritePermission:
        held->noOverride.emplace();
        expect(held->noOverride->ok(), "dropping the permission override");
        break;
    case Fault::FolderNotEnterable:
        expect(::chmod(f.box.constData(), 0) == 0, "chmod 0");
        held->closedFolder = f.box;
        held->noOverride.emplace();
        expect(held->noOverride->ok(), "dropping the permission override");
        break;
    case Fault::SharedLock:
    case Fault::ExclusiveLock:
        held->lock.emplace(QFile::decodeName(f.b),
                           fault == Fault::SharedLock ? ForeignLock::Mode::Shared : ForeignLock::Mode::Exclusive);
        expect(held->lock->held(), "lock in the other process");
        break;
    default:
        break;
    }
    return held;
}

// Faults that strike the real programs in the middle of a patch, through the
// preloaded I/O shim or a file-size limit of the process.
enum class IoFault {
    ReadError,           // reading b.avi fails with EIO
    SizeLimit,           // a file-size limit inside the code: every write stops part-way
    NoFileSize,          // a file-size limit of 0 (ulimit -f 0): no write gets anywhere
    ShortWriteNotUndone, // b.avi's write stops after two bytes, and putting them back fails
    WriterUpdatesHeader, // another program updates b.avi's frame count between read and write
    WriterChangesCode,   // another program writes another code over b.avi's between read and write
};

// Where the writer strikes: a field of the main header, and the code itself.
constexpr int kFrameCountAt = 48;
constexpr int kCodeAt = 184;
const QByteArray kFrameCount("\x10\x27\x00\x00", 4);

struct ProgramRun {
    bool ended = false; // ended by itself, not by a signal or the timeout
    int exitCode = -1;
    QStringList lines; // the command line's output, or the window's boxes as "title|text"
};

// Runs the window (with the probe that clicks "Change FourCC" and reports the
// boxes) or velmora-cli --preset mjpeg over `files`, with a file-size limit
// unless it is RLIM_INFINITY.
ProgramRun runProgram(bool window, const QByteArrayList &files, const QByteArray &shimFile, const QByteArray &shimAction,
                      rlim_t sizeLimit)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList preload;
    if (window)
        preload << QStringLiteral(VELMORA_TEST_PATCH_PROBE);
    if (!shimAction.isEmpty()) {
        preload << QStringLiteral(VELMORA_TEST_IO_SHIM);
        env.insert("VELMORA_SHIM_FILE", QFile::decodeName(shimFile));
        env.insert("VELMORA_SHIM_ACTION", QString::fromLatin1(shimAction));
    }
    if (!preload.isEmpty())
        env.insert("LD_PRELOAD", preload.join(':'));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    if (sizeLimit != RLIM_INFINITY) {
        process.setChildProcessModifier([limit = sizeLimit] {
            rlimit r{};
            if (::getrlimit(RLIMIT_FSIZE, &r) == 0) {
                r.rlim_cur = limit;
                (void)::setrlimit(RLIMIT_FSIZE, &r);
            }
        });
    }
    QStringList args;
    if (window)
        args << "-platform" << "offscreen";
    else
        args << "--preset" << "mjpeg";
    for (const QByteArray &f : files)
        args << QFile::decodeName(f);
    process.start(window ? QStringLiteral(VELMORA_TEST_PROGRAM) : QStringLiteral(VELMORA_CLI_PATH), args);
    ProgramRun r;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return r;
    }
    r.ended = process.exitStatus() == QProcess::NormalExit;
    r.exitCode = process.exitCode();
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.isEmpty())
            continue;
        if (!window) {
            r.lines << QString::fromUtf8(line);
        } else if (line.startsWith("box:")) {
            const QList<QByteArray> parts = line.mid(4).split(':');
            r.lines << QString::fromUtf8(QByteArray::fromHex(parts.value(0))) + '|' +
                           QString::fromUtf8(QByteArray::fromHex(parts.value(1)));
        }
    }
    if (!r.ended || r.lines.isEmpty())
        qWarning("%s", process.readAllStandardError().constData());
    return r;
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    // Three listed files; between listing and run the middle one meets a
    // fault. The patch run reports what it could not open, patches the
    // others and leaves everything else alone; the backup run copies what it
    // can read and names the rest in its closing box.
    void patchRunUnderFileFaults_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<int>("patched");
        QTest::addColumn<bool>("backedUp");
        QTest::newRow("file removed after listing") << Fault::Removed << true << 2 << false;
        QTest::newRow("file replaced by a folder") << Fault::ReplacedByFolder << true << 2 << false;
        QTest::newRow("file replaced by a named pipe") << Fault::ReplacedByPipe << true << 2 << false;
        QTest::newRow("file emptied after listing") << Fault::Emptied << false << 2 << true;
        QTest::newRow("file replaced by a link to itself") << Fault::LinkToItself << true << 2 << false;
        QTest::newRow("file replaced by a link to a missing file") << Fault::LinkToMissingFile << true << 2 << false;
        QTest::newRow("immutable file") << Fault::Immutable << true << 2 << true;
        QTest::newRow("file in an immutable folder") << Fault::InImmutableFolder << false << 3 << false;
        QTest::newRow("file without write permission") << Fault::NoWritePermission << true << 2 << true;
        QTest::newRow("file in a folder that cannot be entered") << Fault::FolderNotEnterable << true << 2 << false;
        QTest::newRow("shared lock held by another process") << Fault::SharedLock << true << 2 << true;
        QTest::newRow("exclusive lock held by another process") << Fault::ExclusiveLock << true << 2 << false;
    }
    void patchRunUnderFileFaults()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, reported);
        QFETCH(int, patched);

        ThreeFiles f;
        QVERIFY(f.make());
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        dropPaths(form, {f.a, f.b, f.c});
        QCOMPARE(form.entryCount(), 3);
        QVERIFY(changeBeforeRun(fault, f));

        checkedPatchRun(form, f.root, "qIVG", "MJPG", [&] { return holdDuringRun(fault, f); });
        if (QTest::currentTestFailed())
            return;

        QStringList expected;
        if (reported)
            expected << couldNotOpen(f.b);
        // An emptied file does not hold the code any more; the box counts it apart.
        expected << summary(patched, 3) + (reported ? QStringLiteral("\n1 file(s) could not be opened.") : QString())
                        + (fault == Fault::Emptied ? QStringLiteral("\n1 file(s) did not hold \"qIVG\" in their header.")
                                                   : QString());
        QCOMPARE(messages.texts(), expected);
        if (reported) {
            QCOMPARE(messages.shown[0].title, QString("Velmora - Error"));
            QCOMPARE(messages.shown[0].kind, MessageKind::Error);
        }
        const QByteArray patchedBytes = expectedAfterPatch(kAvi, "qIVG", "MJPG");
        QCOMPARE(readAll(QFile::decodeName(f.a)), patchedBytes);
        QCOMPARE(readAll(QFile::decodeName(f.c)), patchedBytes);
        struct stat st {};
        const bool bIsFile = ::lstat(f.b.constData(), &st) == 0 && S_ISREG(st.st_mode);
        if (bIsFile && fault != Fault::Emptied)
            QCOMPARE(readAll(QFile::decodeName(f.b)), patched == 3 ? patchedBytes : kAvi);
        QCOMPARE(form.FileList->currentRow(), 2);
        QCOMPARE(form.ProgressBar4cc->Position(), 0);
    }

    void backupRunUnderFileFaults_data() { patchRunUnderFileFaults_data(); }
    void backupRunUnderFileFaults()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, backedUp);

        ThreeFiles f;
        QVERIFY(f.make());
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        dropPaths(form, {f.a, f.b, f.c});
        QVERIFY(changeBeforeRun(fault, f));

        const Tree before = snapshot(f.root);
        {
            const auto held = holdDuringRun(fault, f);
            form.btnBackupFilesClick(form.btnBackupFiles);
        }
        if (QTest::currentTestFailed())
            return;
        Allowance allowance;
        allowance.root = f.root;
        allowance.listed = listed(form);
        allowance.patches = false;
        allowance.companions = true;
        const QStringList broken = violations(before, snapshot(f.root), allowance);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join('\n')));

        // A file without a backup makes it an error box that gives the cause
        // and names the file.
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].title, backedUp ? QString("Velmora - Done!") : QString("Velmora - Error"));
        QCOMPARE(messages.shown[0].kind, backedUp ? MessageKind::Information : MessageKind::Error);
        const QString text = messages.shown[0].text;
        if (backedUp) {
            QCOMPARE(text, QString("Backup(s) have been created of your file(s)."));
        } else {
            QVERIFY2(text.startsWith("Backup(s) have been created of 2 out of 3 file(s).\n\n"
                                     "1 file(s) could not be backed up: "), qPrintable(text));
            QVERIFY2(text.endsWith(".\n\nThese file(s) could not be backed up:\n" + QFile::decodeName(f.b)),
                     qPrintable(text));
        }
        for (const QByteArray &p : {f.a, f.c})
            QCOMPARE(readAll(QFile::decodeName(velmora::suffixedName(p.toStdString(), "_bak").c_str())), kAvi);
        QCOMPARE(QFile::exists(f.box + "/b_bak.avi"), backedUp);
    }

    // The preset with audio conversion, with ffmpeg (the real one or a stand-in
    // script) misbehaving, or the recording meeting a fault. A recording is
    // either converted, with the original kept at its ".bak" name, or left
    // as it was; either way it is patched where it can be opened, the box
    // says which files were not converted and why, and nothing is lost.
    void conversionUnderFaults_data()
    {
        QTest::addColumn<QByteArray>("ffmpeg"); // a stand-in's script, or empty for the real one
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("patched");
        const int converted = int(velmora::ConversionOutcome::Converted);
        const int failed = int(velmora::ConversionOutcome::FfmpegFailed);
        const int noOutput = int(velmora::ConversionOutcome::NoOutput);
        // A stand-in is called as ffmpeg is: -nostdin -y -progress pipe:4
        // -nostats -i file:<input> -map 0 -c:v copy -f avi file:/dev/fd/3, the
        // output open as descriptor 3; it finds its input as "$in".
        QTest::newRow("real ffmpeg converts") << QByteArray() << "" << converted << 1;
        QTest::newRow("ffmpeg crashes at once") << QByteArray("kill -SEGV $$\n") << "" << failed << 1;
        QTest::newRow("ffmpeg crashes half-way through its output")
            << QByteArray("head -c 200 \"$in\" > /dev/fd/3\nkill -SEGV $$\n") << "" << failed << 1;
        QTest::newRow("ffmpeg exits with an error") << QByteArray("exit 1\n") << "" << failed << 1;
        QTest::newRow("ffmpeg writes nothing") << QByteArray("exit 0\n") << "" << noOutput << 1;
        QTest::newRow("ffmpeg writes an empty file") << QByteArray(": > /dev/fd/3\n") << "" << noOutput << 1;
        QTest::newRow("ffmpeg writes a cut-off AVI and exits 0")
            << QByteArray("head -c 200 \"$in\" > /dev/fd/3\nexit 0\n") << ""
            << int(velmora::ConversionOutcome::OutputIncomplete) << 1;
        QTest::newRow("ffmpeg hangs for three seconds, then converts")
            << QByteArray("sleep 3\ncat \"$in\" > /dev/fd/3\n") << "" << converted << 1;
        QTest::newRow("recording removed after listing")
            << QByteArray() << "removed" << int(velmora::ConversionOutcome::RecordingUnreadable) << 0;
        QTest::newRow("recording in an immutable folder")
            << QByteArray() << "immutable folder" << int(velmora::ConversionOutcome::CannotCreateOutput) << 1;
        QTest::newRow("recording locked exclusively by another process")
            << QByteArray() << "locked" << int(velmora::ConversionOutcome::InUse) << 0;
    }
    void conversionUnderFaults()
    {
        QFETCH(QByteArray, ffmpeg);
        QFETCH(QString, fault);
        QFETCH(int, outcome);
        QFETCH(int, patched);

        QTemporaryDir tools;
        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const QString folder = tmp.filePath("rec");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/cam 1.avi";
        if (ffmpeg.isEmpty())
            QVERIFY(makeH264Avi(path, "q264"));
        else
            QVERIFY(writeAll(path, wholeAvi("q264", 3)));
        const QByteArray original = readAll(path);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        if (ffmpeg.isEmpty()) {
            form.FFmpegPath = QStringLiteral(VELMORA_TEST_FFMPEG);
        } else {
            form.FFmpegPath = tools.filePath("ffmpeg");
            QVERIFY(writeAll(form.FFmpegPath, "#!/bin/sh\nfor a in \"$@\"; do [ \"$prev\" = -i ] && in=${a#file:}; prev=$a; done\n"
                                                  + ffmpeg));
            QVERIFY(QFile::setPermissions(form.FFmpegPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        dropPaths(form, {QFile::encodeName(path)});
        if (fault == "removed")
            QVERIFY(QFile::remove(path));

        const Tree before = snapshot(root);
        QElapsedTimer clock;
        clock.start();
        {
            std::optional<Immutable> immutable;
            std::optional<ForeignLock> lock;
            if (fault == "immutable folder") {
                immutable.emplace(folder);
                QVERIFY(immutable->ok());
            } else if (fault == "locked") {
                lock.emplace(path, ForeignLock::Mode::Exclusive);
                QVERIFY(lock->held());
            }
            form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);
        }
        const qint64 took = clock.elapsed();
        Allowance allowance;
        allowance.root = root;
        allowance.listed = listed(form);
        allowance.current = velmora::fourccFromText("q264");
        allowance.replacement = velmora::fourccFromText("H264");
        allowance.companions = true;
        allowance.conversions = true;
        const QStringList broken = violations(before, snapshot(root), allowance);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join('\n')));

        QStringList expected;
        if (fault == "removed" || fault == "locked")
            expected << couldNotOpen(QFile::encodeName(path));
        QString text = summary(patched, 1);
        if (fault == "removed" || fault == "locked")
            text += "\n1 file(s) could not be opened.";
        if (outcome != int(velmora::ConversionOutcome::Converted)) {
            const std::string_view reason = velmora::conversionFailureReason(velmora::ConversionOutcome(outcome));
            text += QStringLiteral("\n\n1 file(s) were not converted: %1.\n%2")
                        .arg(QString::fromUtf8(reason.data(), qsizetype(reason.size())), path);
        }
        expected << text;
        QCOMPARE(messages.texts(), expected);

        if (outcome == int(velmora::ConversionOutcome::Converted)) {
            QCOMPARE(readAll(path + ".bak"), original);
            if (ffmpeg.isEmpty())
                QCOMPARE(probeVideoTag(path), QByteArray("H264"));
            else // the stand-in copies its input
                QCOMPARE(readAll(path), expectedAfterPatch(original, "q264", "H264"));
        } else {
            QVERIFY(!QFile::exists(path + ".bak"));
            QVERIFY(!QFileInfo::exists(QString::fromStdString(velmora::outputName(path.toStdString()))));
            if (fault == "locked")
                QCOMPARE(readAll(path), original);
            else if (fault != "removed")
                QCOMPARE(readAll(path), expectedAfterPatch(original, "q264", "H264"));
        }
        if (ffmpeg.startsWith("sleep"))
            QVERIFY(took >= 3000); // the run waited for ffmpeg's end
    }

    // A file-size limit for the process makes the write stop short at
    // different places: before the code, inside it. The run says it could not
    // write, does not count the file, and the file keeps every byte it had.
    // A limit past the code lets the patch through: only the code's four
    // bytes are written, nothing beyond them.
    void writeThatFailsPartWay_data()
    {
        QTest::addColumn<int>("limit");
        QTest::newRow("nothing may be written") << 0;
        QTest::newRow("stops before the code") << 16;
        QTest::newRow("stops inside the code") << 186;
        QTest::newRow("limit past the code: the four bytes fit") << 1024;
    }
    void writeThatFailsPartWay()
    {
        QFETCH(int, limit);
        QCOMPARE(expectedPatchAt(kAvi, "qIVG"), 184); // where the code of the fixture lies

        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const QByteArray path = root + "/clip.avi";
        QVERIFY(writeAll(QFile::decodeName(path), kAvi));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        dropPaths(form, {path});

        struct Limit {
            rlimit old{};
            bool set = false;
            explicit Limit(rlim_t bytes)
            {
                std::signal(SIGXFSZ, SIG_IGN);
                if (::getrlimit(RLIMIT_FSIZE, &old) != 0)
                    return;
                rlimit tight = old;
                tight.rlim_cur = bytes;
                set = ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
            }
            ~Limit()
            {
                if (set)
                    ::setrlimit(RLIMIT_FSIZE, &old);
                std::signal(SIGXFSZ, SIG_DFL);
            }
        };
        checkedPatchRun(form, root, "qIVG", "MJPG", [&] {
            auto held = std::make_shared<Limit>(rlim_t(limit));
            expect(held->set, "setrlimit");
            return held;
        });
        if (QTest::currentTestFailed())
            return;
        if (limit > expectedPatchAt(kAvi, "qIVG") + 4) {
            QCOMPARE(messages.texts(), QStringList({summary(1, 1)}));
            QCOMPARE(readAll(QFile::decodeName(path)), expectedAfterPatch(kAvi, "qIVG", "MJPG"));
            return;
        }
        QCOMPARE(messages.texts(),
                 QStringList({QStringLiteral("Could not write to file \"%1\"").arg(QFile::decodeName(path)),
                              summary(0, 1) + "\n1 file(s) could not be written."}));
        QCOMPARE(messages.shown[0].title, QString("Velmora - Error"));
        QCOMPARE(messages.shown[0].kind, MessageKind::Error);
        QCOMPARE(readAll(QFile::decodeName(path)), kAvi);
    }

    // The real window and the real velmora-cli, each with its own main(),
    // meet a fault in the middle of a patch: a read that fails, a file-size
    // limit that stops every write inside the code or lets none through (no
    // signal ends them), a write that stops part-way and cannot be undone, or
    // another program writing into the header between our read and our
    // write. Failures are reported and not counted; another program's bytes
    // survive byte for byte, and a code it changed is left as it wrote it.
    void programsUnderIoFaults_data()
    {
        QTest::addColumn<bool>("window");
        QTest::addColumn<IoFault>("fault");
        for (const bool window : {true, false}) {
            const char *who = window ? "window" : "velmora-cli";
            QTest::addRow("%s: read error", who) << window << IoFault::ReadError;
            QTest::addRow("%s: file-size limit inside the code", who) << window << IoFault::SizeLimit;
            QTest::addRow("%s: file-size limit of nothing", who) << window << IoFault::NoFileSize;
            QTest::addRow("%s: write stops part-way and cannot be undone", who)
                << window << IoFault::ShortWriteNotUndone;
            QTest::addRow("%s: another program updates the header meanwhile", who)
                << window << IoFault::WriterUpdatesHeader;
            QTest::addRow("%s: another program changes the code meanwhile", who)
                << window << IoFault::WriterChangesCode;
        }
    }
    void programsUnderIoFaults()
    {
        QFETCH(bool, window);
        QFETCH(IoFault, fault);
        QCOMPARE(expectedPatchAt(kAvi, "qIVG"), qsizetype(kCodeAt));

        ThreeFiles f;
        QVERIFY(f.make());
        QVERIFY(backdate(f.root));
        Tree before = snapshot(f.root);

        QByteArray action;
        QByteArray written; // what the other program writes, and where
        int writtenAt = -1;
        switch (fault) {
        case IoFault::ReadError: action = "read-error"; break;
        case IoFault::SizeLimit:
        case IoFault::NoFileSize: break;
        case IoFault::ShortWriteNotUndone: action = "short-write"; break;
        case IoFault::WriterUpdatesHeader: written = kFrameCount, writtenAt = kFrameCountAt; break;
        case IoFault::WriterChangesCode: written = "XVID", writtenAt = kCodeAt; break;
        }
        if (writtenAt >= 0)
            action = "write-after-read:" + QByteArray::number(writtenAt) + ':' + written.toHex();
        const rlim_t limit = fault == IoFault::SizeLimit    ? rlim_t(kCodeAt + 2)
                             : fault == IoFault::NoFileSize ? rlim_t(0)
                                                            : RLIM_INFINITY;
        const ProgramRun run = runProgram(window, {f.a, f.b, f.c}, f.b, action, limit);
        QVERIFY2(run.ended, "the program did not end by itself");
        const Tree after = snapshot(f.root);

        // The other program's write belongs to the world the run meets.
        QByteArray bBefore = kAvi;
        if (writtenAt >= 0) {
            Node &b = before[QByteArray("box/b.avi")];
            b.bytes.replace(writtenAt, written.size(), written);
            b.modified = after.at(QByteArray("box/b.avi")).modified;
            bBefore = b.bytes;
        }
        Allowance allowance;
        allowance.root = f.root;
        allowance.listed = {f.a, f.b, f.c};
        allowance.current = velmora::fourccFromText("qIVG");
        allowance.replacement = velmora::fourccFromText("MJPG");
        const QStringList broken = violations(before, after, allowance);
        QVERIFY2(broken.isEmpty(), qPrintable(broken.join('\n')));

        // What each file met: patched, or the line or box that says why not.
        enum class Met { Patched, NotRead, NotWritten, NotUndone, ChangedByOther };
        const bool limited = fault == IoFault::SizeLimit || fault == IoFault::NoFileSize;
        const Met bMet = fault == IoFault::ReadError             ? Met::NotRead
                         : limited                               ? Met::NotWritten
                         : fault == IoFault::ShortWriteNotUndone ? Met::NotUndone
                         : fault == IoFault::WriterChangesCode   ? Met::ChangedByOther
                                                                 : Met::Patched;
        const Met othersMet = limited ? Met::NotWritten : Met::Patched;
        QStringList expected;
        int patched = 0;
        for (const QByteArray &file : {f.a, f.b, f.c}) {
            const Met met = file == f.b ? bMet : othersMet;
            const QString path = QFile::decodeName(file);
            if (met == Met::Patched)
                ++patched;
            if (window) {
                if (met == Met::NotRead)
                    expected << "Velmora - Error|Could not read file \"" + path + "\"";
                else if (met == Met::NotUndone)
                    expected << "Velmora - Error|Could not write to file \"" + path +
                                    "\"\n\nThe write stopped part-way and could not be undone: "
                                    "the code in its header is partly changed.";
                else if (met != Met::Patched)
                    expected << "Velmora - Error|Could not write to file \"" + path + "\"";
            } else {
                switch (met) {
                case Met::Patched:
                    expected << "patched: " + path + " (\"qIVG\" at byte " + QString::number(kCodeAt) + " -> \"MJPG\")";
                    break;
                case Met::NotRead: expected << "could not read: " + path + " (Input/output error)"; break;
                case Met::NotWritten: expected << "could not write: " + path + " (File too large)"; break;
                case Met::NotUndone:
                    expected << "could not write: " + path +
                                    " (stopped part-way and could not be undone; the code is partly changed)";
                    break;
                case Met::ChangedByOther:
                    expected << "not patched: " + path + " (changed by another program meanwhile; left as it is)";
                    break;
                }
            }
        }
        // The closing lines add up: one per kind of failure after the count,
        // and a failure makes the window's box an error box.
        QStringList failures;
        const auto count = [&](Met kind) {
            int n = 0;
            for (const QByteArray &file : {f.a, f.b, f.c})
                n += (file == f.b ? bMet : othersMet) == kind ? 1 : 0;
            return n;
        };
        if (const int n = count(Met::NotRead))
            failures << QString("%1 file(s) could not be read.").arg(n);
        if (const int n = count(Met::NotWritten))
            failures << QString("%1 file(s) could not be written.").arg(n);
        if (const int n = count(Met::NotUndone))
            failures << QString("%1 file(s) could not be written, and the code in their header is partly changed.").arg(n);
        if (const int n = count(Met::ChangedByOther))
            failures << QString("%1 file(s) were changed by another program meanwhile and left as they are.").arg(n);
        if (window) {
            expected << (patched == 3 ? "Velmora - Done|" : "Velmora - Error|") + summary(patched, 3) +
                            (failures.isEmpty() ? QString() : "\n" + failures.join('\n'));
        } else {
            expected << summary(patched, 3);
            expected += failures;
        }
        QCOMPARE(run.lines, expected);
        QCOMPARE(run.exitCode, window || patched == 3 ? 0 : 1);

        const QByteArray patchedBytes = expectedAfterPatch(kAvi, "qIVG", "MJPG");
        QByteArray bAfter = bBefore;
        if (bMet == Met::Patched)
            bAfter = expectedAfterPatch(bBefore, "qIVG", "MJPG");
        else if (bMet == Met::NotUndone) // reported: the two bytes that got through stay
            bAfter.replace(kCodeAt, 2, "MJ");
        QCOMPARE(readAll(QFile::decodeName(f.b)), bAfter);
        for (const QByteArray &file : {f.a, f.c})
            QCOMPARE(readAll(QFile::decodeName(file)), othersMet == Met::Patched ? patchedBytes : kAvi);
    }

    // The first file the scan lists removes the sibling folders not yet
    // scanned: their files are not listed, the rest of the scan goes on, the
    // label agrees with the list, and the run over what was listed is clean.
    void foldersRemovedWhileTheScanRuns()
    {
        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const QString top = tmp.filePath("F");
        QStringList subs;
        for (int i = 0; i < 5; ++i) {
            subs << top + QStringLiteral("/s%1").arg(i);
            QVERIFY(QDir().mkpath(subs.last()));
            for (int j = 0; j < 3; ++j)
                QVERIFY(writeAll(subs.last() + QStringLiteral("/clip%1.avi").arg(j), kAvi));
        }
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        QString survivor;
        connect(form.FileList->model(), &QAbstractItemModel::rowsInserted, &form, [&] {
            if (!survivor.isEmpty())
                return;
            survivor = QFileInfo(QFile::decodeName(form.entryPath(0))).path();
            for (const QString &sub : subs)
                if (sub != survivor)
                    QVERIFY(QDir(sub).removeRecursively());
        });
        form.FormDropFiles(&form, {QFile::encodeName(top)});
        QVERIFY(subs.contains(survivor));
        QStringList got;
        for (const QByteArray &p : listed(form))
            got << QFile::decodeName(p);
        got.sort();
        QCOMPARE(got, QStringList({survivor + "/clip0.avi", survivor + "/clip1.avi", survivor + "/clip2.avi"}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 3"));
        QCOMPARE(messages.shown.size(), 0);

        checkedPatchRun(form, root);
        QCOMPARE(messages.texts(), QStringList({summary(3, 3)}));
    }

    // The folder being scanned disappears, with everything in it, right
    // after its first file is listed. Whatever the listing still delivers is
    // listed (a drop checks no existence), the label agrees, and the run
    // reports each missing file and creates nothing.
    void scannedFolderRemovedWhileTheScanRuns()
    {
        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const QString top = tmp.filePath("F");
        QVERIFY(QDir().mkpath(top + "/deeper"));
        QSet<QString> made;
        for (int j = 0; j < 20; ++j) {
            const QString clip = top + QStringLiteral("/clip%1.avi").arg(j);
            made << clip;
            QVERIFY(writeAll(clip, kAvi));
        }
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        bool removed = false;
        connect(form.FileList->model(), &QAbstractItemModel::rowsInserted, &form, [&] {
            if (!removed)
                removed = QDir(top).removeRecursively();
        });
        form.FormDropFiles(&form, {QFile::encodeName(top)});
        QVERIFY(removed);
        QVERIFY(form.entryCount() >= 1);
        for (const QByteArray &p : listed(form))
            QVERIFY2(made.contains(QFile::decodeName(p)), p.constData());
        QCOMPARE(form.FileCountLabel->text(), QStringLiteral("File Count: %1").arg(form.entryCount()));

        checkedPatchRun(form, root);
        QStringList expected;
        for (const QByteArray &p : listed(form))
            expected << couldNotOpen(p);
        expected << summary(0, form.entryCount()) + QString("\n%1 file(s) could not be opened.").arg(form.entryCount());
        QCOMPARE(messages.texts(), expected);
    }

    // A folder that cannot be read is passed over in silence; the rest of
    // the scan lists what it finds.
    void unreadableSubfolderIsSkipped()
    {
        QTemporaryDir tmp;
        const QString top = tmp.filePath("F");
        QVERIFY(QDir().mkpath(top + "/closed"));
        QVERIFY(writeAll(top + "/a.avi", kAvi));
        QVERIFY(writeAll(top + "/closed/b.avi", kAvi));
        QVERIFY(writeAll(top + "/c.avi", kAvi));
        const QByteArray closed = QFile::encodeName(top + "/closed");
        QVERIFY(::chmod(closed.constData(), 0) == 0);
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        {
            WithoutPermissionOverride noOverride;
            QVERIFY(noOverride.ok());
            form.FormDropFiles(&form, {QFile::encodeName(top)});
        }
        QVERIFY(::chmod(closed.constData(), 0755) == 0);
        QStringList got;
        for (const QByteArray &p : listed(form))
            got << QFile::decodeName(p);
        got.sort();
        QCOMPARE(got, QStringList({top + "/a.avi", top + "/c.avi"}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 2"));
        QCOMPARE(messages.shown.size(), 0);
    }

    // Links that lead round in circles: the scan ends, lists each real file
    // once, leaves out links that never arrive anywhere; a looping link
    // dropped by itself is listed and then reported by the run.
    void linkLoops()
    {
        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const QString top = tmp.filePath("F");
        QVERIFY(QDir().mkpath(top + "/sub"));
        QVERIFY(writeAll(top + "/a.avi", kAvi));
        QVERIFY(writeAll(top + "/sub/b.avi", kAvi));
        QVERIFY(QFile::link(top, top + "/sub/up"));
        QVERIFY(QFile::link("..", top + "/sub/parent"));
        QVERIFY(::symlink("self.avi", QFile::encodeName(top + "/self.avi")) == 0);
        QVERIFY(::symlink("pong.avi", QFile::encodeName(top + "/ping.avi")) == 0);
        QVERIFY(::symlink("ping.avi", QFile::encodeName(top + "/pong.avi")) == 0);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        QElapsedTimer clock;
        clock.start();
        form.FormDropFiles(&form, {QFile::encodeName(top), QFile::encodeName(top + "/self.avi")});
        QVERIFY(clock.elapsed() < 10000);
        QStringList got;
        for (const QByteArray &p : listed(form))
            got << QFile::decodeName(p);
        QCOMPARE(got.last(), top + "/self.avi");
        got.removeLast();
        got.sort();
        QCOMPARE(got, QStringList({top + "/a.avi", top + "/sub/b.avi"}));

        checkedPatchRun(form, root);
        QCOMPARE(messages.texts(), QStringList({couldNotOpen(QFile::encodeName(top + "/self.avi")), summary(2, 3) + "\n1 file(s) could not be opened."}));
    }

    // A folder of 100,000 entries, three in four of them AVI names in
    // various letter cases: every AVI is listed, nothing else, and the
    // label shows the number.
    void hundredThousandEntries()
    {
        QTemporaryDir tmp;
        const QByteArray top = QFile::encodeName(tmp.filePath("many"));
        QVERIFY(::mkdir(top.constData(), 0755) == 0);
        const int dirFd = ::open(top.constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(dirFd >= 0);
        static constexpr const char *kEndings[] = {".avi", ".AVI", ".aVi", ".avi.part"};
        QSet<QByteArray> expected;
        for (int i = 0; i < 100000; ++i) {
            const QByteArray name = "rec" + QByteArray::number(i) + kEndings[i % 4];
            QVERIFY(::mknodat(dirFd, name.constData(), S_IFREG | 0644, 0) == 0); // one call per empty file
            if (i % 4 != 3)
                expected << top + '/' + name;
        }
        ::close(dirFd);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, {top});
        const QByteArrayList got = listed(form);
        QCOMPARE(got.size(), 75000);
        QCOMPARE(QSet<QByteArray>(got.begin(), got.end()), expected);
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 75000"));
        QCOMPARE(messages.shown.size(), 0);
        QVERIFY(removeTree(top)); // by descriptors: quicker than a removal by paths
    }

    // A named pipe under an AVI name (dropped, or put in a listed file's
    // place): every reader of the core refuses it at once instead of waiting
    // for someone to write into it. A helper thread writes into the pipe
    // after three seconds, so a reader that does wait is freed and the test
    // fails instead of hanging.
    void namedPipesAreRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("reader");
        QTest::newRow("patch") << "patch";
        QTest::newRow("backup copy") << "backup";
        QTest::newRow("stream codes of the command line's listing") << "streams";
        QTest::newRow("version block") << "version";
    }
    void namedPipesAreRefusedAtOnce()
    {
        QFETCH(QString, reader);
        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const std::string pipe = (root + "/pipe.avi").toStdString();
        QVERIFY(::mkfifo(pipe.c_str(), 0644) == 0);

        std::atomic<bool> done = false;
        std::thread rescuer([&] {
            QElapsedTimer waited;
            waited.start();
            while (!done && waited.elapsed() < 3000)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while (!done) {
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    const QByteArray bytes(2048, '\0');
                    (void)!::write(fd, bytes.constData(), size_t(bytes.size()));
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        QElapsedTimer clock;
        clock.start();
        bool refused = false;
        if (reader == "patch") {
            refused = velmora::patchFile(pipe, velmora::fourccFromText("qIVG"), velmora::fourccFromText("MJPG")) ==
                      velmora::PatchOutcome::CouldNotOpen;
        } else if (reader == "backup") {
            refused = velmora::copyForBackup(pipe, velmora::backupName(pipe)) ==
                      velmora::BackupOutcome::SourceUnavailable;
        } else if (reader == "streams") {
            refused = velmora::readStreamCodes(pipe).outcome == velmora::RiffOutcome::CouldNotOpen;
        } else {
            velmora::VersionInfo info;
            refused = velmora::readVersionInfo(pipe, info) == velmora::VersionReadOutcome::CouldNotOpen;
        }
        const qint64 took = clock.elapsed();
        done = true;
        rescuer.join();
        QVERIFY2(took < 2000, "the reader waited on the pipe");
        QVERIFY(refused);
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList({"pipe.avi"}));
    }

    // Names that trip up shells, parsers and text handling. Each is taken in
    // byte for byte by a drop of the file and by a scan of its folder,
    // patched, and named exactly in the message when it cannot be opened.
    void hostileNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("blanks") << QByteArray("  clip with  blanks .avi");
        QTest::newRow("quotes") << QByteArray("say \"cheese\" 'now'.avi");
        QTest::newRow("newline and carriage return") << QByteArray("two\nlines\r.avi");
        QTest::newRow("leading dashes") << QByteArray("--help -rf.avi");
        QTest::newRow("invalid utf-8") << QByteArray("caf\xe9 \xff\xfe\xc3.avi");
        QTest::newRow("utf-8 letters") << QByteArray("K\xc3\xa4mera \xe2\x80\x93 \xf0\x9f\x8e\xa5.AVI");
        QTest::newRow("backslash and glob characters") << QByteArray("a\\b*?[c]$(x)%20.avi");
        QTest::newRow("longest name the file system takes") << QByteArray(251, 'n') + ".avi";
    }
    void hostileNames()
    {
        QFETCH(QByteArray, name);
        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const QByteArray folder = root + "/in";
        QVERIFY(::mkdir(folder.constData(), 0755) == 0);
        const QByteArray path = folder + '/' + name;
        QVERIFY(writeDeep(path, kAvi));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        const Tree beforeIntake = snapshot(root);
        dropPaths(form, {folder, path});
        QCOMPARE(listed(form), QByteArrayList({path, path}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 2"));
        QVERIFY(snapshot(root) == beforeIntake);

        // Listed twice: the first pass patches, the second finds no further
        // code after the tag.
        checkedPatchRun(form, root);
        QCOMPARE(messages.texts(),
                 QStringList({summary(1, 2) + "\n1 file(s) did not hold \"qIVG\" in their header."}));
        QCOMPARE(readDeep(path), expectedAfterPatch(kAvi, "qIVG", "MJPG"));

        QVERIFY(::unlink(path.constData()) == 0);
        messages.shown.clear();
        checkedPatchRun(form, root);
        QCOMPARE(messages.texts(), QStringList({couldNotOpen(path), couldNotOpen(path), summary(0, 2) + "\n2 file(s) could not be opened."}));
    }

    // Folders nested deeper than PATH_MAX allows a path to be. The scan goes
    // down by descriptors and lists the file under its full path; the system
    // refuses to open that path, and the run says so.
    void pathsLongerThanPathMax()
    {
        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        QByteArrayList names;
        for (int i = 0; i < 20; ++i)
            names << QByteArray::number(i) + QByteArray(240, 'd');
        const QByteArray deepest = makeDeepFolders(root, names);
        QVERIFY(!deepest.isEmpty());
        const QByteArray path = deepest + "/clip.avi";
        QVERIFY(path.size() > PATH_MAX);
        QVERIFY(writeDeep(path, kAvi));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, {root + '/' + names.first(), path});
        QCOMPARE(listed(form), QByteArrayList({path, path}));
        QCOMPARE(form.FileCountLabel->text(), QString("File Count: 2"));

        checkedPatchRun(form, root);
        QCOMPARE(messages.texts(), QStringList({couldNotOpen(path), couldNotOpen(path), summary(0, 2) + "\n2 file(s) could not be opened."}));
        QCOMPARE(readDeep(path), kAvi);
        QVERIFY(removeTree(root + '/' + names.first()));
    }

    // Contents that are short, cut, misplaced or not AVI at all: each file
    // gets the rule, keeps its length, and only a file with the code after
    // the tag inside the window is counted.
    void awkwardContents_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<QByteArray>("replacement");
        QTest::addColumn<int>("patched");

        const auto at = [](QByteArray bytes, qsizetype offset, const QByteArray &what) {
            bytes.replace(offset, what.size(), what);
            return bytes;
        };
        const QByteArray filler(2048, 'x');
        QTest::newRow("empty") << QByteArray() << QByteArray("qIVG") << QByteArray("MJPG") << 0;
        QTest::newRow("three bytes") << QByteArray("str") << QByteArray("str") << QByteArray("MJP") << 0;
        QTest::newRow("tag in the last four bytes") << QByteArray("qIVGxxstrf") << QByteArray("qIVG")
                                                   << QByteArray("MJPG") << 0;
        QTest::newRow("tag and code in the last eight bytes") << QByteArray("xxxxstrfqIVG") << QByteArray("qIVG")
                                                             << QByteArray("MJPG") << 1;
        QTest::newRow("tag at byte 1,021, code past the window")
            << at(at(filler, 1021, "strf"), 1025, "qIVG") << QByteArray("qIVG") << QByteArray("MJPG") << 0;
        QTest::newRow("tag at byte 1,021 replaced as the code itself")
            << at(filler, 1021, "strf") << QByteArray("strf") << QByteArray("STRF") << 1;
        QTest::newRow("code across the window's end")
            << at(at(filler, 0, "strf"), 1023, "qIVG") << QByteArray("qIVG") << QByteArray("MJPG") << 0;
        QTest::newRow("code only before the tag") << at(at(filler, 10, "qIVG"), 20, "strf") << QByteArray("qIVG")
                                                 << QByteArray("MJPG") << 0;
        QTest::newRow("not an AVI: text") << QByteArray("These are notes about qIVG, not a video.\n")
                                         << QByteArray("qIVG") << QByteArray("MJPG") << 0;
        QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
        png += QByteArray(3000, '\x7f');
        QTest::newRow("not an AVI: picture") << png << QByteArray("qIVG") << QByteArray("MJPG") << 0;
        QTest::newRow("AVI cut inside its header") << kAvi.left(100) << QByteArray("qIVG") << QByteArray("MJPG") << 0;
        QTest::newRow("AVI cut inside the code") << kAvi.left(186) << QByteArray("qIVG") << QByteArray("MJPG") << 0;
        QTest::newRow("AVI cut right after the code") << kAvi.left(188) << QByteArray("qIVG") << QByteArray("MJPG")
                                                     << 1;
    }
    void awkwardContents()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, replacement);
        QFETCH(int, patched);
        QCOMPARE(expectedPatchAt(content, current.leftJustified(4, '\0', true)) >= 0, patched == 1);

        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const QByteArray path = root + "/file.avi";
        QVERIFY(writeAll(QFile::decodeName(path), content));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        dropPaths(form, {path});
        checkedPatchRun(form, root, current, replacement);
        QCOMPARE(messages.texts(), QStringList({summaryOfOne(patched, current)}));
        QCOMPARE(readAll(QFile::decodeName(path)),
                 expectedAfterPatch(content, current.leftJustified(4, '\0', true),
                                    replacement.leftJustified(4, '\0', true)));
    }

    // Real layouts from ffmpeg's AVI writer, which reserves room with JUNK
    // chunks and writes an OpenDML header. Only the window counts: with
    // audio first the video stream's headers lie beyond byte 1,025 and the
    // file is left as it is; with two video streams only the first changes.
    void ffmpegMadeLayouts_data()
    {
        QTest::addColumn<QStringList>("maps");
        QTest::addColumn<int>("patched");
        QTest::addColumn<QByteArrayList>("tagsAfter");
        QTest::newRow("video then audio") << QStringList{"-map", "0:v", "-map", "1:a"} << 1
                                          << QByteArrayList{"MJPG"};
        QTest::newRow("audio first") << QStringList{"-map", "1:a", "-map", "0:v"} << 0 << QByteArrayList{"qIVG"};
        QTest::newRow("two video streams and audio") << QStringList{"-map", "0:v", "-map", "0:v", "-map", "1:a"} << 1
                                                     << QByteArrayList{"MJPG", "qIVG"};
    }
    void ffmpegMadeLayouts()
    {
        QFETCH(QStringList, maps);
        QFETCH(int, patched);
        QFETCH(QByteArrayList, tagsAfter);
        QTemporaryDir tmp;
        const QByteArray root = QFile::encodeName(tmp.path());
        const QString path = tmp.filePath("rec.avi");
        QVERIFY(makeFfmpegAvi(path, maps));
        const QByteArray before = readAll(path);
        // The layout this is about: JUNK inside the window, an OpenDML
        // header further on.
        QVERIFY(before.indexOf("JUNK") > 0 && before.indexOf("JUNK") < 1025);
        QVERIFY(before.indexOf("odml") > 0 && before.indexOf("dmlh") > before.indexOf("odml"));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        dropPaths(form, {QFile::encodeName(path)});
        checkedPatchRun(form, root);
        QCOMPARE(messages.texts(), QStringList({summaryOfOne(patched, "qIVG")}));
        QCOMPARE(readAll(path), expectedAfterPatch(before, "qIVG", "MJPG"));
        QCOMPARE(videoTags(path), tagsAfter);
    }
};

QTEST_MAIN(TestFaults)
#include "test_faults.moc"
