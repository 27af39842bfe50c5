// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/conversion.h"
#include "avi/riff.h"
#include "work/leftovers.h"
#include "testsupport.h"
#include "system/uniquefd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace velmora;
using namespace testsupport;

// Runs the conversion of AVI recordings against real files and checks what is left on disk. Many
// tests take one path: put a recording in a temporary folder, call prepareConversion for a job,
// write the output through the job's descriptor in place of ffmpeg, hand an exit status to
// finishConversion, and compare what stands at the recording's, output and set-aside names. Others
// call convertRecording as a whole, with a shell script or the real ffmpeg, to see stopping and
// progress. Slots ending in _data supply the rows for the slot of the same name. Tests that need
// files make their own folder, so rows do not affect one another.
Q_DECLARE_METATYPE(velmora::ConversionOutcome)

namespace {
// Stands for "no file at this name" in the tables.
const QByteArray absent = QByteArrayLiteral("<absent>");

// This and the next sample have the same code and the same three frames and differ only in the
// last argument. The frame check therefore passes, while a comparison of bytes still tells which
// of the two stands at a name.
const QByteArray recording = wholeAvi("q264", 3, 'R');
const QByteArray converted = wholeAvi("q264", 3, 'C');

// The same file without its "idx1" index, the RIFF size set to match.
QByteArray withoutIndex(const QByteArray &avi)
{
    // Searches from the end, because the index follows the frames and the same four bytes could
    // turn up earlier. The file passed in must have an index.
    const qsizetype at = avi.lastIndexOf("idx1");
    QByteArray cut = avi.left(at);
    // The RIFF size leaves out the eight bytes of the identifier and of the size field itself, so
    // a cut file of 1008 bytes states 1000.
    const quint32 size = quint32(cut.size() - 8);
    // The size is stored lowest byte first in bytes 4 to 7; 1000 is 0x3E8 and becomes E8 03 00 00.
    for (int i = 0; i < 4; ++i)
        cut[4 + i] = char((size >> (8 * i)) & 0xff);
    return cut;
}

// Gives the marker for a missing file, so a single comparison covers both whether a file is there
// and what it holds. The existence check follows links, so a dangling link counts as absent here.
QByteArray contentAt(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return absent;
    return readAll(path);
}

// Given the marker, it writes nothing, which lets a table row leave a name free without a special
// case in the test.
void putAt(const QString &path, const QByteArray &bytes)
{
    if (bytes != absent)
        QVERIFY(writeAll(path, bytes));
}

// Test files are made a moment before they are converted; a settling time
// is given only where it is what a test looks at.
ConversionSettings unsettled()
{
    ConversionSettings settings;
    settings.settle = std::chrono::milliseconds(0);
    return settings;
}

// Gives the name in the file system's encoding, as the system calls and the std::string interfaces
// used here take it.
std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

// The system's calls for the swap, each logged by name, with what stood at
// `watched` before and after each; "link" and "exchange" can be refused as
// a file system without them refuses them.
struct LoggedSwap {
    // Refused calls are logged as well, so the list shows what was tried and in which order, not
    // only what worked.
    QStringList calls;
    // A set, so it tells which contents were ever seen at the path but not how often or when. A
    // refused call adds nothing to it.
    QSet<QByteArray> seenAtName;
    std::function<void()> afterFirst; // runs once, after the first call that succeeded
    // Keeps the callback to a single run and lets a test make sure afterwards that it ran at all.
    bool ranAfterFirst = false;

    // The returned functions hold a pointer to this object, so it must stay alive and in place
    // until the swap is over. The watched path is copied into them.
    SwapCalls make(const QString &watched, bool refuseLink, bool refuseExchange)
    {
        const SwapCalls real = systemSwapCalls();
        auto wrap = [this, watched](const char *name,
                                    std::function<int(const std::string &, const std::string &)> call, bool refused) {
            return [this, watched, name, call, refused](const std::string &a, const std::string &b) {
                calls << QString::fromLatin1(name);
                // A refused call never reaches the system. The error numbers are those Linux
                // gives: EPERM for a hard link the file system cannot make, EINVAL for a rename
                // flag it does not support.
                if (refused)
                    return name == QLatin1String("link") ? EPERM : EINVAL;
                // Looking both before and after the call also catches what the path named between
                // two calls, such as an empty name left by the first of two renames.
                seenAtName.insert(contentAt(watched));
                const int error = call(a, b);
                seenAtName.insert(contentAt(watched));
                // Runs after the second look, so what the callback does to the file is not part of
                // this call's samples. The flag is set first, so later calls skip the callback.
                if (error == 0 && afterFirst && !ranAfterFirst) {
                    ranAfterFirst = true;
                    afterFirst();
                }
                return error;
            };
        };
        SwapCalls calls;
        calls.link = wrap("link", real.link, refuseLink);
        calls.exchange = wrap("exchange", real.exchange, refuseExchange);
        // The two plain renames cannot be refused, since each order of the swap ends with one of
        // them.
        calls.renameOver = wrap("renameOver", real.renameOver, false);
        calls.renameFree = wrap("renameFree", real.renameFree, false);
        return calls;
    }
};

// A stand-in for ffmpeg: a shell script that notes its start (and its
// process number) and any SIGTERM in a log, writes a few bytes into its
// output and runs until it is ended.
QString fakeFfmpeg(const QTemporaryDir &dir, bool endsOnTerm)
{
    const QString path = dir.filePath("fake-ffmpeg");
    // With exit in the handler, SIGTERM ends the script. Without it the handler only logs and the
    // loop goes on, so nothing short of SIGKILL ends it.
    const QByteArray onTerm = endsOnTerm ? "echo TERM >> \"$VELMORA_FAKE_LOG\"; exit 255"
                                         : "echo TERM >> \"$VELMORA_FAKE_LOG\"";
    // The trap is set before "started" is logged, so a test that has seen that word can count on
    // SIGTERM being noted. Descriptor 3 is where the output goes. The sleeps are short because a
    // shell runs a trap only once the command in the foreground has ended, here after about 50 ms.
    const QByteArray script = "#!/bin/sh\n"
                              "trap '" + onTerm + "' TERM\n"
                              "printf RIFF >&3\n"
                              "echo \"started $$\" >> \"$VELMORA_FAKE_LOG\"\n"
                              "while :; do sleep 0.05; done\n";
    // The script is run as a program and so needs its execute bits. An empty path tells the caller
    // that it could not be set up.
    if (!writeAll(path, script) || ::chmod(native(path).c_str(), 0755) != 0)
        return {};
    return path;
}

// Waits (up to a minute) until `ready` holds; false if it never did.
bool eventually(const std::function<bool()> &ready)
{
    // 6000 rounds of 10 ms make 60 seconds, plus whatever time the condition itself takes.
    for (int i = 0; i < 6000; ++i) {
        if (ready())
            return true;
        QThread::msleep(10);
    }
    // One more look, so that a condition which came true during the last sleep still counts.
    return ready();
}
} // namespace

// Qt Test calls the private slots one after the other. A slot with a _data partner runs once for
// each of its rows, with QFETCH reading the row's columns by name and type.
class TestConversion : public QObject {
    Q_OBJECT
private slots:
    // Two rules are pinned down here: "_conv" goes in front of the extension, and ".bak" goes
    // behind the whole name with the extension kept. So clip.avi gives clip_conv.avi and
    // clip.avi.bak.
    void names_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("setAside");
        QTest::newRow("plain") << QByteArray("/x/clip.avi") << QByteArray("/x/clip_conv.avi")
                               << QByteArray("/x/clip.avi.bak");
        QTest::newRow("blanks and apostrophe")
            << QByteArray("/x/Cam 1/it's here.avi") << QByteArray("/x/Cam 1/it's here_conv.avi")
            << QByteArray("/x/Cam 1/it's here.avi.bak");
        QTest::newRow("upper-case extension") << QByteArray("/x/CLIP.AVI") << QByteArray("/x/CLIP_conv.AVI")
                                              << QByteArray("/x/CLIP.AVI.bak");
        QTest::newRow("no extension") << QByteArray("/x/clip") << QByteArray("/x/clip_conv")
                                      << QByteArray("/x/clip.bak");
        // A dot that begins the name does not start an extension, so "_conv" goes at the end
        // instead of before the dot.
        QTest::newRow("only dot first") << QByteArray("/x/.avi") << QByteArray("/x/.avi_conv")
                                        << QByteArray("/x/.avi.bak");
        // What follows the dot holds a backslash and is not taken as an extension, so "_conv" goes
        // behind the whole name.
        QTest::newRow("backslash after dot") << QByteArray("/x/a.b\\c") << QByteArray("/x/a.b\\c_conv")
                                             << QByteArray("/x/a.b\\c.bak");
    }
    void names()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, setAside);
        QCOMPARE(QByteArray::fromStdString(outputName(input.toStdString())), output);
        QCOMPARE(QByteArray::fromStdString(setAsideName(input.toStdString())), setAside);
    }

    // What a file's structure tells about it being whole, and its frames.
    void inventory_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QList<quint64>>("frames");
        const QByteArray whole = wholeAvi("q264", 5);
        QTest::newRow("whole") << whole << true << QList<quint64>{5};
        // The inventory holds one count per video stream, so two streams of four frames give {4,
        // 4}, not 8.
        QTest::newRow("two video streams") << wholeAvi("q264", 4, 'R', 2) << true << QList<quint64>{4, 4};
        // An index entry takes 16 bytes, so five frames need at least 80. Taking 20 off the end
        // stays inside the index and leaves the frames alone, which is why five are still counted.
        QTest::newRow("cut off in its index") << whole.left(whole.size() - 20) << false << QList<quint64>{5};
        // Without its index the count is the stream header's.
        QTest::newRow("cut off in its frames") << wholeAvi("q264", 50).left(1000) << false << QList<quint64>{50};
        // Two zero bytes are added behind the end that the RIFF size states. That is enough for
        // the file not to count as complete, though the frame count stays at five.
        QTest::newRow("one byte more") << whole + '\0' + '\0' << false << QList<quint64>{5};
        QTest::newRow("no index") << withoutIndex(whole) << false << QList<quint64>{5};
        // The length is given because the text holds zero bytes, at the first of which the array
        // would otherwise end. The header is a valid RIFF one of another type, so no video stream
        // is found and the list stays empty.
        QTest::newRow("not an AVI") << QByteArray("RIFF\x04\0\0\0WAVE", 12) << false << QList<quint64>{};
    }
    void inventory()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, complete);
        QFETCH(QList<quint64>, frames);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.avi");
        QVERIFY(writeAll(path, bytes));
        UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY));
        const AviInventory inv = inspectAvi(fd.get());
        QCOMPARE(inv.complete(), complete);
        // Copied into a QList so that both sides of the comparison have the type of the table's
        // column.
        QCOMPARE(QList<quint64>(inv.videoFrames.begin(), inv.videoFrames.end()), frames);
    }

    // One file through the whole sequence: what stands at the three names
    // before, what the stand-in for ffmpeg writes into the file it was given
    // and does to the names, how it ends, which renames fail, and what
    // stands at the three names afterwards.
    void swap_data()
    {
        QTest::addColumn<QByteArray>("setAsideBefore");
        QTest::addColumn<QByteArray>("outputBefore");   // "link": a dangling link
        QTest::addColumn<QByteArray>("ffmpegWrites");
        QTest::addColumn<QByteArray>("ffmpegSetsAside"); // absent: leaves the set-aside name alone
        QTest::addColumn<int>("exitStatus");             // -1: crashed or could not be run
        QTest::addColumn<QList<int>>("failingRenames");  // 1-based numbers of rename calls that fail
        // An outcome can be a column of its own because the type is declared as a metatype at the
        // top.
        QTest::addColumn<ConversionOutcome>("outcome");
        // Counts attempts, including those made to fail: a swap that fails and is taken back makes
        // three.
        QTest::addColumn<int>("renames");
        QTest::addColumn<QByteArray>("inputAfter");
        QTest::addColumn<QByteArray>("setAsideAfter");
        QTest::addColumn<QByteArray>("outputAfter");

        // These texts all differ, so the comparison at the end shows which file ended up at which
        // name.
        const QByteArray stale = "RIFF left by an earlier run";
        const QByteArray earlier = "RIFF set aside by an earlier conversion";
        const QByteArray other = "something else";
        const QByteArray empty = "";
        using O = ConversionOutcome;
        const QList<int> none;

        // The first rename moves the recording to the set-aside name, the second moves the output
        // to the recording's name. That leaves nothing at the output name.
        QTest::newRow("converted") << absent << absent << converted << absent << 0 << none
                                   << O::Converted << 2 << converted << recording << absent;
        QTest::newRow("set-aside name taken: skipped, nothing touched")
            << earlier << absent << converted << absent << 0 << none
            << O::SkippedSetAsideExists << 0 << recording << earlier << absent;
        QTest::newRow("older _conv in the way: never written")
            << absent << stale << converted << absent << 0 << none
            << O::OutputInTheWay << 0 << recording << absent << stale;
        QTest::newRow("dangling link at the _conv name: never followed")
            << absent << QByteArray("link") << converted << absent << 0 << none
            << O::OutputInTheWay << 0 << recording << absent << QByteArray("link");
        // The output is whole here, so only the exit status can rule it out. It is removed all the
        // same.
        QTest::newRow("exit status 1 with whole output: removed")
            << absent << absent << converted << absent << 1 << none
            << O::FfmpegFailed << 0 << recording << absent << absent;
        QTest::newRow("crashed after writing: removed")
            << absent << absent << converted << absent << -1 << none
            << O::FfmpegFailed << 0 << recording << absent << absent;
        QTest::newRow("ended well, wrote nothing: removed")
            << absent << absent << empty << absent << 0 << none
            << O::NoOutput << 0 << recording << absent << absent;
        QTest::newRow("ended well, output cut off (full disk)")
            << absent << absent << converted.left(converted.size() / 2) << absent << 0 << none
            << O::OutputIncomplete << 0 << recording << absent << absent;
        QTest::newRow("ended well, output without index")
            << absent << absent << withoutIndex(converted) << absent << 0 << none
            << O::OutputIncomplete << 0 << recording << absent << absent;
        // This output is a complete AVI with two frames. Only a comparison with the recording's
        // three frames shows that one is missing.
        QTest::newRow("ended well, a frame short")
            << absent << absent << wholeAvi("q264", 2, 'C') << absent << 0 << none
            << O::FramesMissing << 0 << recording << absent << absent;
        // The name was free when the job was prepared and is taken before the swap. The first
        // rename must not replace what stands there, so it fails, and the converted file is kept
        // under its output name.
        QTest::newRow("set-aside name taken while ffmpeg ran")
            << absent << absent << converted << other << 0 << none
            << O::SetAsideFailed << 1 << recording << other << converted;
        QTest::newRow("set-aside rename fails: no second rename")
            << absent << absent << converted << absent << 0 << QList<int>{1}
            << O::SetAsideFailed << 1 << recording << absent << converted;
        // Rename 1 sets the recording aside, rename 2 fails, and rename 3 brings the recording
        // back. Hence three attempts, with the set-aside name free again and the converted file
        // still at its output name.
        QTest::newRow("swap fails: recording moved back")
            << absent << absent << converted << absent << 0 << QList<int>{2}
            << O::SwapFailed << 3 << recording << absent << converted;
        // With the move back failing too, this is the one row that ends with nothing at the
        // recording's own name. The recording must then still be whole at the set-aside name.
        QTest::newRow("swap and move back fail: recording set aside")
            << absent << absent << converted << absent << 0 << QList<int>{2, 3}
            << O::SwapFailedSetAside << 3 << absent << recording << converted;
    }
    void swap()
    {
        QFETCH(QByteArray, setAsideBefore);
        QFETCH(QByteArray, outputBefore);
        QFETCH(QByteArray, ffmpegWrites);
        QFETCH(QByteArray, ffmpegSetsAside);
        QFETCH(int, exitStatus);
        QFETCH(QList<int>, failingRenames);
        QFETCH(ConversionOutcome, outcome);
        QFETCH(int, renames);
        QFETCH(QByteArray, inputAfter);
        QFETCH(QByteArray, setAsideAfter);
        QFETCH(QByteArray, outputAfter);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Dash, colon, blanks and apostrophe are in the name so that any step that splits, quotes
        // or interprets it would show up.
        const QString input = dir.filePath("-Cam 1: it's here.avi");
        const QString output = QString::fromStdString(outputName(input.toStdString()));
        const QString setAside = QString::fromStdString(setAsideName(input.toStdString()));
        const QString linkTarget = dir.filePath("elsewhere");
        putAt(input, recording);
        putAt(setAside, setAsideBefore);
        // Nothing is ever created at the link's target, so the link dangles, and writing through
        // it would make a file appear there.
        if (outputBefore == "link")
            QVERIFY(QFile::link(linkTarget, output));
        else
            putAt(output, outputBefore);

        auto prepared = prepareConversion(input.toStdString(), fourccFromText("q264"), unsettled());
        // prepareConversion gives either an outcome, when the recording is not taken on, or a job.
        // In the first case the row must expect no renames, as finishConversion is never reached.
        if (auto *early = std::get_if<ConversionOutcome>(&prepared)) {
            QCOMPARE(*early, outcome);
            QCOMPARE(0, renames);
        } else {
            ConversionJob &job = std::get<ConversionJob>(prepared);
            QCOMPARE(QString::fromStdString(job.output), output);
            QCOMPARE(QString::fromStdString(job.setAside), setAside);
            // What ffmpeg would do while it runs: write into the file it was
            // handed, and perhaps something at the set-aside name.
            QCOMPARE(::pwrite(job.out.fd(), ffmpegWrites.constData(), size_t(ffmpegWrites.size()), 0),
                     ssize_t(ffmpegWrites.size()));
            // Done after the job was prepared, so the name was still free when prepareConversion
            // looked at it.
            putAt(setAside, ffmpegSetsAside);

            int calls = 0;
            const std::set<int> failing(failingRenames.cbegin(), failingRenames.cend());
            // Counts from 1 before deciding, so {2, 3} lets the first rename through and fails the
            // next two. A failing rename leaves the disk as it is; the others are real and do not
            // replace an existing file.
            const RenameFunction rename = [&](const std::string &from, const std::string &to) {
                ++calls;
                if (failing.count(calls))
                    return false;
                return renameNoReplace(from, to);
            };
            // No value stands for an ffmpeg that crashed or could not be run, as opposed to one
            // that ended with a status of its own.
            const std::optional<int> status = exitStatus < 0 ? std::nullopt : std::optional<int>(exitStatus);
            QCOMPARE(finishConversion(job, status, rename), outcome);
            QCOMPARE(calls, renames);
        }

        QCOMPARE(contentAt(input), inputAfter);
        QCOMPARE(contentAt(setAside), setAsideAfter);
        // contentAt would report a dangling link as absent, so the link itself is looked at, and
        // its target must still not exist.
        if (outputBefore == "link") {
            QVERIFY(QFileInfo(output).isSymLink());
            QVERIFY(!QFile::exists(linkTarget));
        } else {
            QCOMPARE(contentAt(output), outputAfter);
        }
    }

    // Before ffmpeg is started: only a recording that holds the code and
    // that no other program holds locked is taken on.
    void recordingsNotTakenOn_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("lock"); // 0 none, 1 shared, 2 exclusive
        QTest::addColumn<ConversionOutcome>("outcome");
        // Converted only stands for "taken on" in this table, as the test stops after preparing
        // and converts nothing.
        QTest::newRow("holds q264") << recording << 0 << ConversionOutcome::Converted;
        QTest::newRow("holds MJPG") << wholeAvi("MJPG", 3) << 0 << ConversionOutcome::NotHoldingCode;
        QTest::newRow("holds qIVG") << wholeAvi("qIVG", 3) << 0 << ConversionOutcome::NotHoldingCode;
        QTest::newRow("locked shared by another program") << recording << 1 << ConversionOutcome::InUse;
        QTest::newRow("locked exclusively by another program") << recording << 2 << ConversionOutcome::InUse;
        // The text holds "strf" and the wanted code, but no RIFF header comes first. Finding the
        // code among the bytes is not enough to be taken on.
        QTest::newRow("not an AVI") << QByteArray("strfq264").leftJustified(64, 'x') << 0
                                    << ConversionOutcome::RecordingUnreadable;
    }
    void recordingsNotTakenOn()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, lock);
        QFETCH(ConversionOutcome, outcome);
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        QVERIFY(writeAll(input, bytes));
        // Declared outside the branch so that the lock is still held while prepareConversion runs.
        std::optional<ForeignLock> held;
        if (lock) {
            held.emplace(input, lock == 1 ? ForeignLock::Mode::Shared : ForeignLock::Mode::Exclusive);
            QVERIFY(held->held());
        }
        auto prepared = prepareConversion(input.toStdString(), fourccFromText("q264"), unsettled());
        // Preparing a job already creates the file at the output name, while a refusal must leave
        // that name free. In both cases the recording keeps its bytes.
        if (outcome == ConversionOutcome::Converted) {
            QVERIFY(std::holds_alternative<ConversionJob>(prepared));
            QVERIFY(QFile::exists(QString::fromStdString(outputName(input.toStdString()))));
        } else {
            QCOMPARE(std::get<ConversionOutcome>(prepared), outcome);
            QVERIFY(!QFile::exists(QString::fromStdString(outputName(input.toStdString()))));
        }
        QCOMPARE(readAll(input), bytes);
    }

    // The converted file takes the recording's place as the recording was.
    void convertedFileKeepsModeOwnerAndTime()
    {
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        QVERIFY(writeAll(input, recording));
        const QByteArray name = QFile::encodeName(input);
        QCOMPARE(::chmod(name.constData(), 0640), 0);
        // The access time comes first, the modification time second. The odd nanoseconds would
        // expose a copy that keeps whole seconds only.
        const timespec when[2] = {{1500000000, 0}, {1577836800, 123456789}};
        QCOMPARE(::utimensat(AT_FDCWD, name.constData(), when, 0), 0);
        // Only root may give a file to another user. Otherwise the file stays with the user
        // running the test, and the comparison of owners below shows less.
        const bool root = ::geteuid() == 0;
        if (root)
            QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        struct stat before {};
        QCOMPARE(::stat(name.constData(), &before), 0);

        auto prepared = prepareConversion(input.toStdString(), fourccFromText("q264"), unsettled());
        QVERIFY(std::holds_alternative<ConversionJob>(prepared));
        ConversionJob &job = std::get<ConversionJob>(prepared);
        QCOMPARE(::pwrite(job.out.fd(), converted.constData(), size_t(converted.size()), 0), ssize_t(converted.size()));
        QCOMPARE(finishConversion(job, 0), ConversionOutcome::Converted);

        struct stat after {};
        QCOMPARE(::stat(name.constData(), &after), 0);
        QCOMPARE(readAll(input), converted);
        // The mask drops the bits for the file type and keeps the permissions together with the
        // set-user, set-group and sticky bits.
        QCOMPARE(after.st_mode & 07777, mode_t(0640));
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(after.st_mtim.tv_sec, when[1].tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec, when[1].tv_nsec);
        if (!root)
            qInfo("owner checked as the file's own user only (not root)");
    }

    // The swap in each of its three orders: which calls it makes, and what
    // the recording's path named before and after each of them. With a hard
    // link or an exchange the path never names anything but the recording
    // or the whole converted file; only the older order leaves it empty for
    // a moment.
    void swapKeepsTheName_data()
    {
        QTest::addColumn<bool>("refuseLink");
        QTest::addColumn<bool>("refuseExchange");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<bool>("alwaysNamed");
        // The hard link gives the recording its second name while the first stays in place. The
        // rename then puts the converted file over the first name in a single step, so the path is
        // not empty at any time.
        QTest::newRow("hard link, then one rename") << false << false << QStringList{"link", "renameOver"} << true;
        // After the refused link, the exchange swaps the recording with the converted file. The
        // recording then stands at the output name, from where the last rename takes it to the
        // set-aside name.
        QTest::newRow("no hard links: the names exchanged")
            << true << false << QStringList{"link", "exchange", "renameFree"} << true;
        // The first rename takes the recording away from its name and the second brings the
        // converted file in. Between the two the path names nothing, which the log sees as absent.
        QTest::newRow("neither: one rename after the other")
            << true << true << QStringList{"link", "exchange", "renameFree", "renameFree"} << false;
    }
    void swapKeepsTheName()
    {
        QFETCH(bool, refuseLink);
        QFETCH(bool, refuseExchange);
        QFETCH(QStringList, calls);
        QFETCH(bool, alwaysNamed);
        // Only this row needs a real exchange to work. The first row succeeds with the link, and
        // the last has the exchange refused before it reaches the system.
        if (refuseLink && !refuseExchange)
            VELMORA_LINUX_ONLY("an exchanging rename (renameat2 with RENAME_EXCHANGE)");
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        putAt(input, recording);
        const timespec when[2] = {{1500000000, 0}, {1577836800, 5}};
        QCOMPARE(::utimensat(AT_FDCWD, native(input).c_str(), when, 0), 0);
        auto prepared = prepareConversion(native(input), fourccFromText("q264"), unsettled());
        QVERIFY(std::holds_alternative<ConversionJob>(prepared));
        ConversionJob &job = std::get<ConversionJob>(prepared);
        QCOMPARE(::pwrite(job.out.fd(), converted.constData(), size_t(converted.size()), 0), ssize_t(converted.size()));

        LoggedSwap logged;
        QCOMPARE(finishConversion(job, 0, logged.make(input, refuseLink, refuseExchange)), ConversionOutcome::Converted);
        QCOMPARE(logged.calls, calls);
        QCOMPARE(contentAt(input), converted);
        QCOMPARE(contentAt(QString::fromStdString(job.setAside)), recording);
        QCOMPARE(contentAt(QString::fromStdString(job.output)), absent);
        // Hidden files are listed too, so a temporary file left by the swap would make this fail.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"clip.avi", "clip.avi.bak"}));
        const QSet<QByteArray> whole{recording, converted};
        // The sets must be equal: both files were seen at the path and nothing else, neither an
        // empty name nor a partly written file. For the older order it is enough that the gap was
        // seen.
        if (alwaysNamed)
            QCOMPARE(logged.seenAtName, whole);
        else
            QVERIFY(logged.seenAtName.contains(absent));
        struct stat st {};
        QCOMPARE(::stat(native(input).c_str(), &st), 0);
        QCOMPARE(st.st_mtim.tv_sec, when[1].tv_sec);
        QCOMPARE(st.st_mtim.tv_nsec, when[1].tv_nsec);
    }

    // A recorder strikes right at the swap: it writes to the recording
    // (opening and closing it again), or opens it for writing and keeps it
    // open. The set-aside recording is looked at once more after the swap,
    // which is undone: the recording stands under its name as the writer
    // left it, nothing else is left.
    void writerAtTheSwap_data()
    {
        QTest::addColumn<bool>("refuseLink");
        QTest::addColumn<bool>("refuseExchange");
        QTest::addColumn<bool>("keepsOpen");
        // Three orders of the swap times two kinds of writer make six rows.
        for (const bool keepsOpen : {false, true}) {
            const char *how = keepsOpen ? "held open" : "written";
            QTest::addRow("hard link, %s", how) << false << false << keepsOpen;
            QTest::addRow("exchange, %s", how) << true << false << keepsOpen;
            QTest::addRow("older order, %s", how) << true << true << keepsOpen;
        }
    }
    void writerAtTheSwap()
    {
        QFETCH(bool, refuseLink);
        QFETCH(bool, refuseExchange);
        QFETCH(bool, keepsOpen);
        // A writer that only holds the file open changes neither its size nor its times, so it can
        // be noticed only through a lease. The rows that write and close do not need one.
        if (keepsOpen)
            VELMORA_LINUX_ONLY("leases (F_SETLEASE) to see a writer that holds the file open");
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        putAt(input, recording);
        auto prepared = prepareConversion(native(input), fourccFromText("q264"), unsettled());
        QVERIFY(std::holds_alternative<ConversionJob>(prepared));
        ConversionJob &job = std::get<ConversionJob>(prepared);
        QCOMPARE(::pwrite(job.out.fd(), converted.constData(), size_t(converted.size()), 0), ssize_t(converted.size()));

        const QByteArray more = "00dc more frames";
        // Lives outside the callback, so that a descriptor kept open is still open when
        // finishConversion looks at the recording again.
        UniqueFd writer;
        LoggedSwap logged;
        // Runs in the middle of the swap, right after the first call that was carried out, when
        // the earlier checks of the recording are already over.
        logged.afterFirst = [&] {
            // The recorder's own descriptor of its file, wherever its name is.
            const std::string self = "/proc/self/fd/" + std::to_string(job.recording.get());
            writer = UniqueFd(::open(self.c_str(), O_WRONLY | O_APPEND));
            QVERIFY(writer);
            // Here the writer is gone again at once, and only the changed file can give it away.
            if (!keepsOpen) {
                QCOMPARE(::write(writer.get(), more.constData(), size_t(more.size())), ssize_t(more.size()));
                writer.reset();
            }
        };
        QCOMPARE(finishConversion(job, 0, logged.make(input, refuseLink, refuseExchange)),
                 ConversionOutcome::StillBeingWritten);
        // Without this the test could pass although no writer ever struck.
        QVERIFY(logged.ranAfterFirst);
        // What the writer added during the swap must survive the undoing, so the recording is
        // compared with the new bytes at its end.
        QCOMPARE(contentAt(input), keepsOpen ? recording : recording + more);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"clip.avi"}));
    }

    // A recording whose writer keeps it open is not taken on at all.
    void writerHoldsItOpen()
    {
        VELMORA_LINUX_ONLY("leases (F_SETLEASE) to see a writer that holds the file open");
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        putAt(input, recording);
        // Opened before the job is prepared and kept until the test ends, so the refusal must come
        // from prepareConversion.
        const UniqueFd writer(::open(native(input).c_str(), O_WRONLY | O_APPEND));
        QVERIFY(writer);
        auto prepared = prepareConversion(native(input), fourccFromText("q264"), unsettled());
        QVERIFY(std::holds_alternative<ConversionOutcome>(prepared));
        QCOMPARE(std::get<ConversionOutcome>(prepared), ConversionOutcome::StillBeingWritten);
        // A refused recording leaves no output file behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"clip.avi"}));
    }

    // Through the settling time: a recording that a recorder writes to now
    // and then (opening and closing it each time) is not converted; one left
    // alone is, once it has been quiet for the settling time.
    void settlesBeforeTheSwap_data()
    {
        QTest::addColumn<bool>("written");
        QTest::newRow("left alone: converted") << false;
        QTest::newRow("written to meanwhile: left as it is") << true;
    }
    void settlesBeforeTheSwap()
    {
        QFETCH(bool, written);
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        putAt(input, recording);
        ConversionSettings settings;
        // Twenty times the recorder's pause of 20 ms, so a file it keeps writing to does not get a
        // quiet spell of this length.
        settings.settle = std::chrono::milliseconds(400);
        auto prepared = prepareConversion(native(input), fourccFromText("q264"), settings);
        QVERIFY(std::holds_alternative<ConversionJob>(prepared));
        ConversionJob &job = std::get<ConversionJob>(prepared);
        QCOMPARE(::pwrite(job.out.fd(), converted.constData(), size_t(converted.size()), 0), ssize_t(converted.size()));

        std::atomic<bool> done{false};
        std::atomic<int> writes{0};
        // Started in both rows so that the join below fits both; for a recording left alone it
        // returns at once.
        std::thread recorder([&] {
            if (!written)
                return;
            while (!done) {
                const UniqueFd fd(::open(native(input).c_str(), O_WRONLY | O_APPEND));
                // Only writes that succeeded are counted, which gives the exact number of bytes to
                // expect at the end.
                if (fd && ::write(fd.get(), "x", 1) == 1)
                    ++writes;
                QThread::msleep(20);
            }
        });
        const ConversionOutcome outcome = finishConversion(job, 0);
        // The recorder goes on until finishConversion has returned. It is joined before the file
        // and the count are read, so writes made after the outcome are in both.
        done = true;
        recorder.join();
        if (written) {
            QCOMPARE(outcome, ConversionOutcome::StillBeingWritten);
            QCOMPARE(contentAt(input), recording + QByteArray(writes, 'x'));
            QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"clip.avi"}));
        } else {
            QCOMPARE(outcome, ConversionOutcome::Converted);
            QCOMPARE(contentAt(input), converted);
        }
    }

    // A stop asked for while ffmpeg runs: ffmpeg gets SIGTERM (and SIGKILL
    // on a second request when it does not end), its output is removed, the
    // recording stays as it was, and the outcome says Stopped.
    void stopEndsFfmpeg_data()
    {
        QTest::addColumn<bool>("endsOnTerm");
        QTest::newRow("ends on SIGTERM") << true;
        QTest::newRow("ignores SIGTERM: killed on a second request") << false;
    }
    void stopEndsFfmpeg()
    {
        QFETCH(bool, endsOnTerm);
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        putAt(input, recording);
        const QString ffmpeg = fakeFfmpeg(dir, endsOnTerm);
        QVERIFY(!ffmpeg.isEmpty());
        const QString log = dir.filePath("log");
        // The script finds its log through the environment it inherits, so this has to be set
        // before the conversion starts it.
        qputenv("VELMORA_FAKE_LOG", QFile::encodeName(log));

        std::atomic<bool> stop{false};
        std::atomic<bool> secondRequest{false};
        ConversionSettings settings = unsettled();
        settings.stop = &stop;
        // Asked for by the running conversion; a true answer stands for the second request to
        // stop.
        settings.hurry = [&] { return secondRequest.load(); };
        std::atomic<int> outcome{-1};
        // convertRecording returns only when ffmpeg has ended, so it needs a thread of its own
        // while the test looks at the output and asks for the stop.
        std::thread run([&] {
            outcome = int(convertRecording(native(ffmpeg), native(input), fourccFromText("q264"), settings));
        });
        // From here on the script has its trap set and has written to its output, so the looks at
        // the output below meet a conversion that is really running.
        const bool started = eventually([&] { return readAll(log).contains("started"); });
        // Meanwhile its output is locked (by ffmpeg's copy of our descriptor
        // too), and a recovery pass of another run leaves it alone.
        const QString output = dir.filePath("clip_conv.avi");
        const UniqueFd look(::open(native(output).c_str(), O_RDONLY));
        // A flock lock belongs to the open file, not to the process, so this separate opening is
        // refused even within the same process. LOCK_NB makes the call return at once instead of
        // waiting.
        const bool locked = look && ::flock(look.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        const bool leftAlone = recoverFolderLeftovers(native(dir.path())).empty() && QFile::exists(output);
        stop = true;
        // The second request waits until the script has logged the first signal, so the kill is
        // shown to follow a SIGTERM that was ignored.
        if (started && !endsOnTerm) {
            QVERIFY(eventually([&] { return readAll(log).contains("TERM"); }));
            secondRequest = true;
        }
        run.join();
        // The earlier findings were only stored and are checked after the join, as a failing check
        // returns from the test while the thread would still be running.
        QVERIFY(started);
        QVERIFY(locked);
        QVERIFY(leftAlone);
        QCOMPARE(ConversionOutcome(outcome.load()), ConversionOutcome::Stopped);
        QVERIFY(readAll(log).contains("TERM"));
        // The first line reads like "started 1234": the second word is the process number. A
        // missing line or word gives 0, which the next check rejects.
        const pid_t pid = pid_t(readAll(log).split('\n').value(0).split(' ').value(1).toInt());
        QVERIFY(pid > 0);
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH means that it has
        // ended and has been waited for, since one not yet waited for would still be found.
        QCOMPARE(::kill(pid, 0), -1);
        QCOMPARE(errno, ESRCH);
        QCOMPARE(contentAt(input), recording);
        // The pattern leaves out the script and its log, which lie in the same folder.
        QCOMPARE(QDir(dir.path()).entryList({"clip*"}, QDir::Files | QDir::Hidden), QStringList({"clip.avi"}));
    }

    // A recording reached through a symbolic link is converted where it
    // lies, through the real ffmpeg; the link still leads to it.
    void linkedRecording()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("real"));
        QVERIFY(QDir(dir.path()).mkpath("links"));
        const QString real = dir.filePath("real/clip.avi");
        const QString link = dir.filePath("links/clip.avi");
        QVERIFY(makeH264Avi(real));
        const QByteArray original = readAll(real);
        // The target is relative and so counts from the folder of the link, not from the current
        // directory.
        QCOMPARE(::symlink("../real/clip.avi", native(link).c_str()), 0);

        QCOMPARE(convertRecording(VELMORA_TEST_FFMPEG, native(link), fourccFromText("q264"), unsettled()),
                 ConversionOutcome::Converted);
        QVERIFY(QFileInfo(link).isSymLink());
        // QDir::System makes dangling links show up as well. Neither the output nor the set-aside
        // file may appear beside the link.
        QCOMPARE(QDir(dir.filePath("links")).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList({"clip.avi"}));
        QCOMPARE(QDir(dir.filePath("real")).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"clip.avi", "clip.avi.bak"}));
        QCOMPARE(readAll(dir.filePath("real/clip.avi.bak")), original);
        const QByteArray now = readAll(link);
        QVERIFY(now != original);
        UniqueFd fd(::open(native(real).c_str(), O_RDONLY));
        UniqueFd before(::open(native(dir.filePath("real/clip.avi.bak")).c_str(), O_RDONLY));
        const AviInventory inv = inspectAvi(fd.get());
        QVERIFY(inv.complete());
        // The converted file must hold as many frames in each video stream as the recording that
        // was set aside.
        QCOMPARE(inv.videoFrames, inspectAvi(before.get()).videoFrames);
    }

    // With a progress callback the real ffmpeg reports how far it has got:
    // times that only grow, ending at the recording's length, which its
    // header gives. The recording plays for 4 s (40 frames at 10 a second).
    void progressOfTheRealFfmpeg()
    {
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        // The tag gives the stream the code that convertRecording is asked for; without it the
        // recording would not be taken on.
        QCOMPARE(run(QStringLiteral(VELMORA_TEST_FFMPEG),
                     {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-vtag", "q264", input}),
                 0);
        // The callback runs on another thread than the test, so all that it collects is guarded.
        std::mutex mutex;
        std::vector<std::pair<std::chrono::microseconds, std::chrono::microseconds>> told;
        std::set<std::thread::id> threads;
        ConversionSettings settings = unsettled();
        settings.progress = [&](std::chrono::microseconds done, std::chrono::microseconds length) {
            const std::lock_guard guard(mutex);
            told.emplace_back(done, length);
            threads.insert(std::this_thread::get_id());
        };
        QCOMPARE(convertRecording(VELMORA_TEST_FFMPEG, native(input), fourccFromText("q264"), settings),
                 ConversionOutcome::Converted);
        const std::lock_guard guard(mutex);
        QVERIFY(!told.empty());
        // Reports must not come from the thread that called convertRecording, so a callback has to
        // do its own locking.
        QVERIFY(!threads.contains(std::this_thread::get_id()));
        for (std::size_t i = 0; i < told.size(); ++i) {
            QCOMPARE(told[i].second, std::chrono::microseconds(4'000'000));
            // Each time must be greater than the one before; telling the same time twice would
            // fail as well.
            if (i > 0)
                QVERIFY2(told[i].first > told[i - 1].first, "the times told only grow");
        }
        // The last frame begins 100 ms before the end.
        QVERIFY2(told.back().first >= std::chrono::microseconds(3'900'000)
                     && told.back().first <= std::chrono::microseconds(4'000'000),
                 std::to_string(told.back().first.count()).c_str());
    }

    // What ffmpeg writes before its first packet ("N/A"), times below zero
    // and times that go back are not told; nothing is told after the end.
    void progressReportsRead()
    {
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        putAt(input, recording);
        const QString ffmpeg = dir.filePath("stand-in");
        // Called as ffmpeg is; copies the recording as its output.
        QVERIFY(writeAll(ffmpeg, "#!/bin/sh\n"
                                 "case \"$*\" in *'-progress pipe:4 -nostats -i '*) ;; *) exit 9 ;; esac\n"
                                 "printf 'frame=0\\nout_time_us=N/A\\nprogress=continue\\n' >&4\n"
                                 "printf 'out_time_us=-40000\\nout_time_us=500000\\n' >&4\n"
                                 "printf 'out_time_us=400000\\nout_ti' >&4\n"
                                 "sleep 0.2\n"
                                 "printf 'me_us=2000000\\nprogress=end\\n' >&4\n"
                                 "cat \"${7#file:}\" >&3\n"));
        QCOMPARE(::chmod(native(ffmpeg).c_str(), 0755), 0);
        std::mutex mutex;
        std::vector<std::chrono::microseconds> told;
        // Set once convertRecording has returned; a callback that still comes after that sets
        // toldLate.
        std::atomic<bool> returned{false};
        std::atomic<bool> toldLate{false};
        ConversionSettings settings = unsettled();
        settings.progress = [&](std::chrono::microseconds done, std::chrono::microseconds) {
            const std::lock_guard guard(mutex);
            told.push_back(done);
            if (returned)
                toldLate = true;
        };
        QCOMPARE(convertRecording(native(ffmpeg), native(input), fourccFromText("q264"), settings),
                 ConversionOutcome::Converted);
        returned = true;
        const std::lock_guard guard(mutex);
        std::string toldText;
        for (const std::chrono::microseconds t : told)
            toldText += std::to_string(t.count()) + " ";
        // Of N/A, -40000, 500000, 400000 and 2000000 only the third and the last are told: the
        // first is no number, the second is below zero and the fourth goes back. The extra
        // parentheses keep the macro from splitting its arguments at the comma inside the braces.
        QVERIFY2((told == std::vector<std::chrono::microseconds>{std::chrono::microseconds(500'000),
                                                                 std::chrono::microseconds(2'000'000)}),
                 toldText.c_str());
        QVERIFY(!toldLate);
    }

    // ffmpeg is asked for its progress only by a conversion that wants it.
    void progressArguments()
    {
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        putAt(input, recording);
        auto prepared = prepareConversion(native(input), fourccFromText("q264"), unsettled());
        QVERIFY(std::holds_alternative<ConversionJob>(prepared));
        const ConversionJob &job = std::get<ConversionJob>(prepared);
        // The "file:" prefix keeps ffmpeg from reading a colon in the name as a protocol. The
        // output is the descriptor the process inherits as number 3, and the video is copied
        // without being encoded again.
        const std::vector<std::string> plain{"-nostdin", "-y", "-i", "file:" + job.input, "-map", "0", "-c:v", "copy",
                                             "-f", "avi", "file:/dev/fd/3"};
        // Leaving the settings out and passing settings without a callback must come to the same
        // arguments.
        QVERIFY(ffmpegArguments(job) == plain);
        QVERIFY(ffmpegArguments(job, unsettled()) == plain);
        ConversionSettings settings = unsettled();
        // The callback does nothing; that one is set is enough for ffmpeg to be asked.
        settings.progress = [](std::chrono::microseconds, std::chrono::microseconds) {};
        std::vector<std::string> asking = plain;
        // The options go behind the first two arguments and before "-i". The script in
        // progressReportsRead relies on this order to find its input.
        asking.insert(asking.begin() + 2, {"-progress", "pipe:4", "-nostats"});
        QVERIFY(ffmpegArguments(job, settings) == asking);
    }

    // The check a front end makes before it patches a recording in place.
    void stillBeingWrittenCheck_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("expected");
        // The states pass through the table as numbers, and the result is cast in the same way
        // before it is compared.
        QTest::newRow("quiet through the settling time") << "quiet" << int(WritingState::Settled);
        QTest::newRow("held open for writing") << "open" << int(WritingState::BeingWritten);
        QTest::newRow("written to meanwhile") << "written" << int(WritingState::BeingWritten);
        QTest::newRow("missing") << "missing" << int(WritingState::Unreadable);
        QTest::newRow("a folder") << "folder" << int(WritingState::Unreadable);
        QTest::newRow("stop asked for while waiting") << "stopped" << int(WritingState::Stopped);
    }
    void stillBeingWrittenCheck()
    {
        QFETCH(QString, state);
        QFETCH(int, expected);
        if (state == "open")
            VELMORA_LINUX_ONLY("leases (F_SETLEASE) to see a writer that holds the file open");
        QTemporaryDir dir;
        const QString path = dir.filePath("clip.avi");
        // The folder takes the very name that is then asked about. For a missing file nothing is
        // made at all.
        if (state == "folder")
            QVERIFY(QDir(dir.path()).mkpath("clip.avi"));
        else if (state != "missing")
            putAt(path, recording);
        // Declared here so that the file stays open for writing until the test ends.
        UniqueFd writer;
        if (state == "open")
            writer = UniqueFd(::open(native(path).c_str(), O_WRONLY));
        // For the row about stopping, the request is already there when the call begins.
        std::atomic<bool> stop{state == "stopped"};
        std::atomic<bool> done{false};
        std::thread recorder([&] {
            // Only the row that is written to loops; in the others the thread ends at once and is
            // merely joined.
            while (state == "written" && !done) {
                const UniqueFd fd(::open(native(path).c_str(), O_WRONLY | O_APPEND));
                (void)!::write(fd.get(), "x", 1);
                QThread::msleep(20);
            }
        });
        // The settling time of 300 ms is far longer than the writer's pause of 20 ms, so its
        // writes fall within the wait.
        const WritingState got = stillBeingWritten(native(path), std::chrono::milliseconds(300), &stop);
        done = true;
        recorder.join();
        QCOMPARE(int(got), expected);
        // Looking at a quiet recording must leave its bytes alone.
        if (state == "quiet")
            QCOMPARE(contentAt(path), recording);
    }

    // Both ways of moving a file have to keep the same promise, so they go through the same
    // checks, with the one by link and unlink called directly.
    void renameNeverReplaces_data()
    {
        QTest::addColumn<bool>("byLink");
        QTest::newRow("renameat2") << false;
        QTest::newRow("link and unlink") << true;
    }
    void renameNeverReplaces()
    {
        QFETCH(bool, byLink);
        const auto move = byLink ? detail::renameNoReplaceByLink : renameNoReplace;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString a = dir.filePath("a.avi");
        const QString b = dir.filePath("b.avi");
        const QString c = dir.filePath("c.avi");
        QVERIFY(writeAll(a, "first"));
        QVERIFY(writeAll(b, "second"));

        // The target exists, so the move must fail and leave both files as they were.
        QVERIFY(!move(a.toStdString(), b.toStdString()));
        QCOMPARE(readAll(a), QByteArray("first"));
        QCOMPARE(readAll(b), QByteArray("second"));

        // With a free target the file moves: the old name is gone and the content stands at the
        // new one.
        QVERIFY(move(a.toStdString(), c.toStdString()));
        QVERIFY(!QFile::exists(a));
        QCOMPARE(readAll(c), QByteArray("first"));

        // A missing source makes the move fail, and no empty file may be left at the target.
        QVERIFY(!move(dir.filePath("missing.avi").toStdString(), dir.filePath("d.avi").toStdString()));
        QVERIFY(!QFile::exists(dir.filePath("d.avi")));
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The include below brings in
// what moc makes of the class, as a class with Q_OBJECT in a source file requires.
QTEST_GUILESS_MAIN(TestConversion)
#include "test_conversion.moc"
