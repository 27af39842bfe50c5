// SPDX-License-Identifier: GPL-3.0-or-later
// The backup run of the main window on the offscreen platform: the progress
// bar, the event-processing step after each file and the closing box.
#include "copyhook.h"
#include "recordsupport.h"
#include "testsupport.h"
#include "unit1.h"
#include "windowsupport.h"

#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

using namespace testsupport;

namespace {

QString backupOf(const QString &path)
{
    const int dot = path.lastIndexOf('.');
    return path.left(dot) + "_bak" + path.mid(dot);
}

QByteArrayList native(const QStringList &paths)
{
    QByteArrayList out;
    for (const QString &p : paths)
        out << QFile::encodeName(p);
    return out;
}

const QString kAllDone = QStringLiteral("Backup(s) have been created of your file(s).");

// Every name in a folder, hidden ones included: a leftover temporary file
// shows up here.
QStringList listing(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Stop signals that reach the test itself once the window passes them on.
std::atomic<int> signalsPassedOn{0};
std::atomic<int> lastSignalPassedOn{0};
extern "C" void countSignal(int signal)
{
    ++signalsPassedOn;
    lastSignalPassedOn = signal;
}

} // namespace

class TestBackupRun : public QObject {
    Q_OBJECT
private slots:
    void everyEntryCopiedWithProgressAfterEachFile()
    {
        QTemporaryDir tmp;
        const QString mjpeg = tmp.filePath("cam 1/old's.avi"), h264 = tmp.filePath("new.AVI"),
                      empty = tmp.filePath("empty.avi");
        QVERIFY(QDir().mkpath(tmp.filePath("cam 1")));
        QVERIFY(makeMjpegAvi(mjpeg));
        QVERIFY(makeH264Avi(h264));
        QVERIFY(writeAll(empty, {}));
        // The same file listed twice is copied once: the second time its
        // backup is there already, and is kept.
        const QStringList listed{mjpeg, h264, empty, mjpeg};

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        form.FormDropFiles(&form, native(listed));
        QCOMPARE(form.entryCount(), 4);
        form.FileList->setCurrentRow(1); // selection plays no part

        // Runs at every event-processing step: what the bar shows then, and
        // which backups exist by then.
        struct Step {
            int max, position, backups;
            bool operator==(const Step &) const = default;
        };
        QList<Step> steps;
        QTimer ticker;
        ticker.setInterval(0);
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (!form.runInProgress())
                return;
            int backups = 0;
            for (const QString &p : {mjpeg, h264, empty})
                backups += QFile::exists(backupOf(p));
            // The window is served during each copy as well; the bar moves
            // once per file. Copies overlap, so a file's backup may stand
            // before the bar reaches it, never after.
            const Step step{form.ProgressBar->Max(), form.ProgressBar->Position(), backups};
            if (step.position > 0 && (steps.isEmpty() || steps.last().position != step.position))
                steps << step;
            // Meanwhile the list stays as it is and no second run starts.
            form.btnClearFileListClick(form.btnClearFileList);
            form.btnBackupFilesClick(form.btnBackupFiles);
        });
        std::optional<int> positionAtBox;
        messages.onShow = [&](const MessageRequest &) { positionAtBox = form.ProgressBar->Position(); };
        ticker.start();
        QVERIFY(input::click(form.btnBackupFiles));
        ticker.stop();

        QCOMPARE(steps.size(), 4);
        for (int i = 0; i < steps.size(); ++i) {
            QCOMPARE(steps[i].max, 4);
            QCOMPARE(steps[i].position, i + 1);
            QVERIFY2(steps[i].backups >= std::min(i + 1, 3), qPrintable(QString("step %1").arg(i)));
        }
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Information);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Done!"));
        QCOMPARE(messages.shown[0].text, QString("Backup(s) have been created of 3 out of 4 file(s).\n\n"
                                                 "1 file(s) already had a backup: an earlier backup was kept."));
        QCOMPARE(positionAtBox, std::optional<int>(4));
        QCOMPARE(form.ProgressBar->Max(), 4);
        QCOMPARE(form.ProgressBar->Position(), 0);
        QCOMPARE(form.entryCount(), 4);
        for (const QString &p : {mjpeg, h264, empty})
            QCOMPARE(readAll(backupOf(p)), readAll(p));
        QCOMPARE(probeVideoTag(backupOf(mjpeg)), QByteArray("qIVG"));
        QCOMPARE(form.ProgressBar4cc->Position(), 0); // the other bar is not touched
    }

    // One large file alone: the bar moves with the bytes copied, the
    // entry's hint says how far the copy has got, and at the end the bar
    // stands full, as after every run, until the box is closed.
    void barMovesInsideOneLongCopy()
    {
        QTemporaryDir tmp;
        const QString big = tmp.filePath("big.avi");
        constexpr int kLarge = 40 * 1024 * 1024; // five chunks of the copy
        const QByteArray content = syntheticAvi("qIVG", "qIVG", kLarge);
        QVERIFY(writeAll(big, content));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        QVERIFY(input::showActive(form)); // a window becoming active hides any hint
        form.FormDropFiles(&form, native({big}));
        QList<double> shown;
        QStringList hints;
        std::atomic<int> insideShown{0};
        connect(form.ProgressBar, &QProgressBar::valueChanged, &form, [&](int value) {
            if (!form.runInProgress())
                return;
            const double part = double(value - form.ProgressBar->minimum())
                                / (form.ProgressBar->maximum() - form.ProgressBar->minimum());
            shown << part;
            // The pointer comes to rest on the entry once; its hint then
            // follows the copy by itself.
            if (hints.isEmpty()) {
                QWidget *viewport = form.FileList->viewport();
                const QPoint at = form.FileList->visualItemRect(form.FileList->item(0)).center();
                QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
                QApplication::sendEvent(viewport, &help);
            }
            hints << (QToolTip::isVisible() ? QToolTip::text() : QString());
            if (part > 0 && part < 1)
                ++insideShown;
        });
        // After the second and the third chunk, the copy waits until the
        // window has drawn how far the chunk before had got (a bound keeps a
        // failure from hanging the test).
        std::atomic<int> chunks{0};
        copyhook::set(
            [&](copyhook::Call, int, std::uint64_t bytes) {
                if (bytes >= std::uint64_t(kLarge))
                    return;
                const int chunk = ++chunks;
                if (chunk < 2 || chunk > 3)
                    return;
                for (int i = 0; i < 2000 && insideShown < chunk - 1; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            },
            {copyhook::Call::Copy});
        std::optional<int> valueAtBox;
        messages.onShow = [&](const MessageRequest &) { valueAtBox = form.ProgressBar->value(); };
        QVERIFY(input::click(form.btnBackupFiles));
        copyhook::set({});

        QCOMPARE(messages.texts(), QStringList({kAllDone}));
        QCOMPARE(readAll(backupOf(big)), content);
        QList<double> inside;
        for (const double part : std::as_const(shown))
            if (part > 0 && part < 1)
                inside << part;
        QVERIFY2(inside.size() >= 2, qPrintable(QString("%1 steps inside the file").arg(inside.size())));
        QVERIFY(std::is_sorted(inside.begin(), inside.end()));
        static const QRegularExpression copying("\nMaking a backup: \\d+\\.\\d MiB of 40\\.0 MiB \\(\\d+%\\)$");
        QSet<QString> copyingHints;
        for (const QString &hint : std::as_const(hints))
            if (copying.match(hint).hasMatch())
                copyingHints << hint;
        QVERIFY2(copyingHints.size() >= 2, qPrintable(hints.join(" | ")));
        QCOMPARE(valueAtBox, std::optional<int>(form.ProgressBar->maximum()));
        QCOMPARE(form.ProgressBar->Position(), 0);
        QCOMPARE(form.ProgressBar->value(), form.ProgressBar->minimum());
    }

    void emptyListIsRefusedLikeAPatchRun()
    {
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.ProgressBar->setMax(7);
        form.ProgressBar->setPosition(3);
        form.btnBackupFilesClick(form.btnBackupFiles);
        // Nothing to back up is said as Change FourCC says it, and the bar
        // is left as it was.
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Error);
        QCOMPARE(messages.shown[0].title, QString("Velmora - ERROR!"));
        QCOMPARE(messages.shown[0].text, QString("You have not added any files. Please add one or more files to the "
                                                 "list and try again."));
        QCOMPARE(form.ProgressBar->Max(), 7);
        QCOMPARE(form.ProgressBar->Position(), 3);
    }

    void closingBoxNamesWhatWasNotBackedUp_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::newRow("file deleted after it was listed") << "missing";
        QTest::newRow("file locked exclusively by another process") << "locked";
        QTest::newRow("backup name taken by a folder") << "folder at name";
        QTest::newRow("copy stopped part-way by a file-size limit") << "size limit";
        QTest::newRow("a recorder still writes it") << "being written";
    }
    void closingBoxNamesWhatWasNotBackedUp()
    {
        QFETCH(QString, trouble);
        VELMORA_LINUX_ONLY_ROWS("a recorder still writes", "leases (F_SETLEASE) to see a writer that holds the file open");
        QTemporaryDir tmp;
        const QString first = tmp.filePath("first.avi"), bad = tmp.filePath("bad.avi"),
                      last = tmp.filePath("last.avi");
        QVERIFY(writeAll(first, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(last, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(bad, syntheticAvi("qIVG", "qIVG", 1024 * 1024)));
        // An earlier backup stays whatever happens to the file; where the
        // copy itself is to fail, there is none.
        const QByteArray earlier = "earlier backup of bad.avi";
        if (trouble == "missing" || trouble == "locked")
            QVERIFY(writeAll(backupOf(bad), earlier));
        if (trouble == "folder at name")
            QVERIFY(QDir().mkdir(backupOf(bad)));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native({first, bad, last}));
        if (trouble == "missing")
            QVERIFY(QFile::remove(bad));
        std::optional<ForeignLock> lock;
        if (trouble == "locked") {
            lock.emplace(bad, ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }
        // The recorder's descriptor, open for writing while the backup runs.
        const int recorder = trouble == "being written" ? ::open(QFile::encodeName(bad).constData(), O_WRONLY | O_APPEND) : -1;
        if (trouble == "being written")
            QVERIFY(recorder >= 0);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        if (trouble == "size limit") {
            rlimit tight = old;
            tight.rlim_cur = 256 * 1024;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
        }
        form.btnBackupFilesClick(form.btnBackupFiles);
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &old) == 0);
        if (recorder >= 0)
            ::close(recorder);

        // A failure makes it an error box, with the reason per cause and the
        // files named; the details say what happened to every file.
        const QString reason = trouble == "missing" || trouble == "locked" ? "cannot read it, or another program has it locked"
                               : trouble == "folder at name"              ? "cannot create the backup file"
                               : trouble == "being written"               ? "still being written"
                                                                          : "the copy stopped short";
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Error);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Error"));
        QCOMPARE(messages.shown[0].text, QString("Backup(s) have been created of 2 out of 3 file(s).\n\n"
                                                 "1 file(s) could not be backed up: %1.\n\n"
                                                 "These file(s) could not be backed up:\n%2")
                                             .arg(reason, bad));
        // The details add the system's reason, as cp gives it.
        const QString why = trouble == "missing"          ? "cannot read it: No such file or directory"
                            : trouble == "locked"         ? "another program has it locked"
                            : trouble == "folder at name" ? "cannot create the backup file: File exists"
                            : trouble == "being written"  ? "still being written"
                                                          : "the copy stopped short: File too large";
        // The details count first, then tell each file.
        QCOMPARE(messages.shown[0].details, QString("2 copied, 0 skipped (a backup was there already), 1 failed.\n\n"
                                                    "backed up: %1 -> %2\ncould not back up: %3 (%4)\nbacked up: %5 -> %6\n")
                                                .arg(first, backupOf(first), bad, why, last, backupOf(last)));
        QCOMPARE(readAll(backupOf(first)), readAll(first));
        QCOMPARE(readAll(backupOf(last)), readAll(last));
        if (trouble == "missing" || trouble == "locked")
            QCOMPARE(readAll(backupOf(bad)), earlier);
        if (trouble == "size limit" || trouble == "being written")
            QVERIFY(!QFile::exists(backupOf(bad)));
        QCOMPARE(form.ProgressBar->Max(), 3);
        QCOMPARE(form.ProgressBar->Position(), 0);
    }

    void closingBoxSaysEarlierBackupsWereKept()
    {
        QTemporaryDir tmp;
        const QString kept1 = tmp.filePath("kept1.avi"), fresh = tmp.filePath("fresh.avi"),
                      kept2 = tmp.filePath("kept2.avi"), gone = tmp.filePath("gone.avi");
        for (const QString &p : {kept1, fresh, kept2})
            QVERIFY(writeAll(p, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(backupOf(kept1), "first backup of kept1"));
        QVERIFY(writeAll(backupOf(kept2), "first backup of kept2"));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native({kept1, fresh, kept2, gone}));
        form.btnBackupFilesClick(form.btnBackupFiles);

        QCOMPARE(messages.texts(), QStringList({"Backup(s) have been created of 1 out of 4 file(s).\n\n"
                                                "2 file(s) already had a backup: an earlier backup was kept.\n"
                                                "1 file(s) could not be backed up: cannot read it, or another "
                                                "program has it locked.\n\n"
                                                "These file(s) could not be backed up:\n" + gone}));
        QVERIFY2(messages.shown[0].details.startsWith("1 copied, 2 skipped (a backup was there already), 1 failed.\n\n"),
                 qPrintable(messages.shown[0].details));
        QCOMPARE(readAll(backupOf(kept1)), QByteArray("first backup of kept1"));
        QCOMPARE(readAll(backupOf(kept2)), QByteArray("first backup of kept2"));
        QCOMPARE(readAll(backupOf(fresh)), readAll(fresh));

        // Every backup there now: nothing new, and the box says why.
        QVERIFY(writeAll(gone, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(QFile::remove(backupOf(fresh)));
        messages.shown.clear();
        form.btnBackupFilesClick(form.btnBackupFiles);
        QCOMPARE(messages.texts(), QStringList({"Backup(s) have been created of 2 out of 4 file(s).\n\n"
                                                "2 file(s) already had a backup: an earlier backup was kept."}));
        QVERIFY2(messages.shown[0].details.startsWith("2 copied, 2 skipped (a backup was there already), 0 failed.\n\n"),
                 qPrintable(messages.shown[0].details));
    }

    // Three runs over one folder, each a drop, a backup and a patch, the
    // middle one by velmora-cli: the first backup stays the recording as it
    // was first found, no backup of a backup appears, and the drops list
    // only the recordings.
    void rerunsKeepTheFirstBackup()
    {
        QTemporaryDir tmp;
        const QString cam = tmp.filePath("cam");
        QVERIFY(QDir().mkpath(cam));
        const QString clip = cam + "/clip.avi";
        QVERIFY(makeMjpegAvi(clip));
        const QByteArray first = readAll(clip);
        for (int run = 0; run < 3; ++run) {
            if (run == 1) {
                QProcess cli;
                cli.start(QStringLiteral(VELMORA_CLI_PATH), {"--backup", "--preset", "mjpeg", cam});
                QVERIFY(cli.waitForFinished(60000));
                QCOMPARE(cli.exitCode(), 0);
                const QString out = QString::fromUtf8(cli.readAllStandardOutput());
                // Patched already: nothing changes, so no copy is asked for.
                QVERIFY2(out.contains("1 file(s) needed no backup: the run did not change them.\n"), qPrintable(out));
                continue;
            }
            RecordingMessages messages;
            TVelmoraForm form(&messages);
            form.show();
            form.FormDropFiles(&form, {QFile::encodeName(cam)});
            QCOMPARE(form.entryCount(), 1);
            QCOMPARE(form.entryPath(0), QFile::encodeName(clip));
            form.btnBackupFilesClick(form.btnBackupFiles);
            form.btnFixQNAPMJPEGClick(form.btnFixQNAPMJPEG);
            QCOMPARE(messages.texts(),
                     QStringList({run == 0 ? kAllDone
                                           : QString("Backup(s) have been created of 0 out of 1 file(s).\n\n"
                                                     "1 file(s) already had a backup: an earlier backup was kept."),
                                  run == 0 ? QString("Patched 1 out of 1 video file(s).")
                                                   : QString("Patched 0 out of 1 video file(s).\n"
                                                             "1 file(s) did not hold \"qIVG\" in their header.")}));
        }
        QCOMPARE(readAll(cam + "/clip_bak.avi"), first);
        QCOMPARE(probeVideoTag(cam + "/clip_bak.avi"), QByteArray("qIVG"));
        QCOMPARE(probeVideoTag(clip), QByteArray("MJPG"));
        QCOMPARE(listing(cam), QStringList({"clip.avi", "clip_bak.avi"}));
    }

    // A backup dropped on its own is listed; the same backup in a dropped
    // folder is left out beside its recording.
    void backupDroppedOnItsOwnIsListed()
    {
        QTemporaryDir tmp;
        const QString cam = tmp.filePath("cam");
        QVERIFY(QDir().mkpath(cam));
        const QString clip = cam + "/clip.avi", backup = cam + "/clip_bak.avi";
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "qIVG")));
        QVERIFY(writeAll(backup, syntheticAvi("qIVG", "qIVG")));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native({cam, backup}));
        QCOMPARE(form.entryCount(), 2);
        QCOMPARE(form.entryPath(0), QFile::encodeName(clip));
        QCOMPARE(form.entryPath(1), QFile::encodeName(backup));
    }

    // A backup run stopped in the middle of a large copy (after its first
    // chunk, half-way, or while it is flushed), by closing the window or by
    // a stop signal such as the end of the session: the hidden file is gone,
    // the file before keeps its backup, the file after gets none, and no
    // closing box is shown. A signal is passed on once the copy is cleaned
    // up (here to the test's own handler; by default it ends the program).
    void stopDuringACopy_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("when");
        QTest::newRow("window closed after the first chunk") << "close" << "first chunk";
        QTest::newRow("window closed half-way") << "close" << "half-way";
        QTest::newRow("window closed while flushing") << "close" << "flush";
        QTest::newRow("SIGTERM half-way") << "SIGTERM" << "half-way";
        QTest::newRow("SIGHUP while flushing") << "SIGHUP" << "flush";
        QTest::newRow("SIGINT after the first chunk") << "SIGINT" << "first chunk";
    }
    void stopDuringACopy()
    {
        QFETCH(QString, how);
        QFETCH(QString, when);
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), big = tmp.filePath("big.avi"), c = tmp.filePath("c.avi");
        constexpr int kLarge = 24 * 1024 * 1024; // three chunks of the copy
        const QByteArray small = syntheticAvi("qIVG", "qIVG"), large = syntheticAvi("qIVG", "qIVG", kLarge);
        QVERIFY(writeAll(a, small) && writeAll(big, large) && writeAll(c, small));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.show();
        form.FormDropFiles(&form, native({a, big, c}));
        const int signal = how == "SIGTERM" ? SIGTERM : how == "SIGHUP" ? SIGHUP : how == "SIGINT" ? SIGINT : 0;
        struct sigaction mine {}, earlier {};
        mine.sa_handler = countSignal;
        if (signal)
            QVERIFY(::sigaction(signal, &mine, &earlier) == 0);
        signalsPassedOn = 0;

        // Runs on the copy's own thread; the window is closed on its thread
        // while the copy waits.
        std::atomic<bool> struck{false};
        std::atomic<bool> servedMeanwhile{false};
        copyhook::set([&](copyhook::Call call, int, std::uint64_t bytes) {
            // Only the copy of the large file: the small ones are one chunk each.
            const bool now = bytes > 4096
                             && (call == copyhook::Call::Flush ? when == "flush"
                                                               : when == "first chunk" || bytes >= kLarge / 2);
            if (struck || !now)
                return;
            struck = true;
            if (signal) {
                ::raise(signal);
                return;
            }
            QMetaObject::invokeMethod(
                &form,
                [&] {
                    servedMeanwhile = form.runInProgress();
                    form.close();
                },
                Qt::BlockingQueuedConnection);
        });
        form.btnBackupFilesClick(form.btnBackupFiles);
        copyhook::set({});
        if (signal)
            ::sigaction(signal, &earlier, nullptr);

        QVERIFY(struck);
        // Copies overlap: those of a.avi and c.avi were in hand as well, and
        // each either ended whole or was broken off and removed with the
        // one of big.avi. Nothing half made, nothing hidden is left.
        QStringList left = listing(tmp.path());
        if (left.removeAll("a_bak.avi") > 0)
            QCOMPARE(readAll(backupOf(a)), small);
        if (left.removeAll("c_bak.avi") > 0)
            QCOMPARE(readAll(backupOf(c)), readAll(c));
        QCOMPARE(left, QStringList({"a.avi", "big.avi", "c.avi"}));
        QCOMPARE(readAll(big), large);
        QCOMPARE(messages.shown.size(), 0);
        QVERIFY(!form.runInProgress());
        if (signal) {
            QCOMPARE(signalsPassedOn.load(), 1);
            QCOMPARE(lastSignalPassedOn.load(), signal);
        } else {
            QVERIFY(servedMeanwhile);
            QVERIFY(!form.isVisible());
        }
    }

    // A kill broke off an earlier backup copy: its hidden file, which no
    // run holds any more and whose run is over, is removed before the run,
    // and the details say so. A file of the same form that no run of ours
    // recorded is not ours, and stays.
    // Escape half-way through a large copy stops the run as a close does:
    // the copy in hand is broken off and its hidden file removed, nothing
    // further is begun; but the window stays, and its closing box says
    // what was backed up and what was broken off. The next run makes the
    // backup that is missing.
    void escapeDuringACopy()
    {
        QTemporaryDir tmp;
        const QString a = tmp.filePath("a.avi"), big = tmp.filePath("big.avi");
        constexpr int kLarge = 24 * 1024 * 1024; // three chunks of the copy
        const QByteArray small = syntheticAvi("qIVG", "qIVG"), large = syntheticAvi("qIVG", "qIVG", kLarge);
        QVERIFY(writeAll(a, small) && writeAll(big, large));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native({a, big}));
        QVERIFY(input::showActive(form));

        std::atomic<bool> struck{false};
        copyhook::set([&](copyhook::Call, int, std::uint64_t bytes) {
            if (struck || bytes < kLarge / 2)
                return;
            struck = true;
            QMetaObject::invokeMethod(&form, [] { input::key(Qt::Key_Escape); }, Qt::BlockingQueuedConnection);
        });
        QVERIFY(input::click(form.btnBackupFiles));
        copyhook::set({});

        QVERIFY(struck);
        // The copy of a.avi was in hand as well: it either ended whole or
        // was broken off and removed with the one of big.avi.
        QStringList left = listing(tmp.path());
        const int made = int(left.removeAll("a_bak.avi"));
        if (made)
            QCOMPARE(readAll(backupOf(a)), small);
        QCOMPARE(left, QStringList({"a.avi", "big.avi"}));
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Information);
        QCOMPARE(messages.shown[0].title, QString("Velmora - Done!"));
        QVERIFY2(messages.shown[0].text.startsWith(QString("Backup(s) have been created of %1 out of 2 file(s).\n\n").arg(made)),
                 qPrintable(messages.shown[0].text));
        QVERIFY2(messages.shown[0].text.endsWith(QString("\n\nStopped by Escape. %1 file(s) in hand were broken off and "
                                                         "left as they were.")
                                                     .arg(2 - made)),
                 qPrintable(messages.shown[0].text));
        QVERIFY2(messages.shown[0].details.startsWith(
                     QString("%1 copied, 0 skipped (a backup was there already), 0 failed.\n\n").arg(made)),
                 qPrintable(messages.shown[0].details));
        QVERIFY(form.isVisible());
        QVERIFY(!form.runInProgress());
        QCOMPARE(form.ProgressBar->Position(), 0);

        messages.shown.clear();
        QVERIFY(input::click(form.btnBackupFiles));
        QCOMPARE(readAll(backupOf(big)), large);
        QCOMPARE(readAll(backupOf(a)), small);
        if (made)
            QCOMPARE(messages.texts(), QStringList({"Backup(s) have been created of 1 out of 2 file(s).\n\n"
                                                    "1 file(s) already had a backup: an earlier backup was kept."}));
        else
            QCOMPARE(messages.texts(), QStringList({"Backup(s) have been created of your file(s)."}));
    }

    void leftoverOfAKilledCopyIsRemoved()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi");
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "qIVG", 4096)));
        const QString part = tmp.filePath(".clip_bak.avi.0123456789ab.part");
        QVERIFY(writeAll(part, "half a copy"));
        QVERIFY(markAsLeftBy(part, RunOrigin::Ended));
        const QString stranger = tmp.filePath(".clip_bak.avi.ba9876543210.part");
        QVERIFY(writeAll(stranger, "someone else's"));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native({clip}));
        form.btnBackupFilesClick(form.btnBackupFiles);

        QCOMPARE(messages.texts(), QStringList({kAllDone}));
        QVERIFY2(messages.shown[0].details.contains(part), qPrintable(messages.shown[0].details));
        QVERIFY(!QFile::exists(part));
        QCOMPARE(readAll(stranger), QByteArray("someone else's"));
        QCOMPARE(readAll(backupOf(clip)), readAll(clip));
        QCOMPARE(listing(tmp.path()), QStringList({".clip_bak.avi.ba9876543210.part", "clip.avi", "clip_bak.avi"}));
    }

    // The files of a folder gathered again after a killed conversion: the
    // half-made output in the list is removed as a leftover, said in the
    // details, and neither backed up nor patched nor failed with "Could not
    // open file".
    void leftoverInTheListIsRemovedNotWorkedOn()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi"), other = tmp.filePath("other.avi");
        const QString conv = tmp.filePath("clip_conv.avi");
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "qIVG", 4096)));
        QVERIFY(writeAll(other, syntheticAvi("qIVG", "qIVG", 4096)));
        QVERIFY(writeAll(conv, syntheticAvi("qIVG", "qIVG", 4096).left(3000)));
        QVERIFY(markAsLeftBy(conv, RunOrigin::Ended));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native({clip, conv, other}));
        form.btnBackupFilesClick(form.btnBackupFiles);
        form.btnFixQNAPMJPEGClick(form.btnFixQNAPMJPEG);

        QCOMPARE(messages.texts(), QStringList({kAllDone, "Patched 2 out of 2 video file(s)."}));
        QVERIFY2(messages.shown[0].details.contains("Removed the unfinished conversion left by an interrupted run: " +
                                                   conv),
                 qPrintable(messages.shown[0].details));
        QCOMPARE(listing(tmp.path()), QStringList({"clip.avi", "clip_bak.avi", "other.avi", "other_bak.avi"}));
        QCOMPARE(readAll(clip), syntheticAvi("qIVG", "MJPG", 4096));
        QCOMPARE(form.FileList->count(), 2); // the leftover left the list with its file
        QCOMPARE(form.FileCountLabel->text(), QStringLiteral("File Count: 2"));
    }

    // The user's own "_conv.avi" beside a recording, dropped on the window
    // with it (as a folder's files are, after every restart): a file like
    // any other, backed up and patched as asked, never taken away.
    void usersOwnConvIsWorkedOnAsAnyFile()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("clip.avi"), conv = tmp.filePath("clip_conv.avi");
        QVERIFY(writeAll(clip, syntheticAvi("qIVG", "qIVG", 4096)));
        QVERIFY(writeAll(conv, syntheticAvi("qIVG", "qIVG", 4096)));

        for (int start = 0; start < 2; ++start) {
            RecordingMessages messages;
            TVelmoraForm form(&messages);
            form.FormDropFiles(&form, native({clip, conv}));
            form.btnBackupFilesClick(form.btnBackupFiles);
            QCOMPARE(messages.texts(),
                     QStringList({start == 0 ? kAllDone
                                             : QString("Backup(s) have been created of 0 out of 2 file(s).\n\n"
                                                       "2 file(s) already had a backup: an earlier backup was kept.")}));
            QVERIFY2(!messages.shown[0].details.contains("Removed"), qPrintable(messages.shown[0].details));
            QCOMPARE(form.FileList->count(), 2);
        }
        QCOMPARE(readAll(conv), syntheticAvi("qIVG", "qIVG", 4096));
        QCOMPARE(listing(tmp.path()), QStringList({"clip.avi", "clip_bak.avi", "clip_conv.avi", "clip_conv_bak.avi"}));
    }

    void longListOfFailuresIsShortened()
    {
        QTemporaryDir tmp;
        const QString good = tmp.filePath("good.avi");
        QVERIFY(writeAll(good, syntheticAvi("qIVG", "qIVG")));
        QStringList listed{good};
        for (int i = 1; i <= 13; ++i)
            listed << tmp.filePath(QString("gone%1.avi").arg(i, 2, 10, QChar('0')));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FormDropFiles(&form, native(listed));
        QCOMPARE(form.entryCount(), 14);

        form.btnBackupFilesClick(form.btnBackupFiles);
        QString expected = "Backup(s) have been created of 1 out of 14 file(s).\n\n"
                           "13 file(s) could not be backed up: cannot read it, or another program has it locked.\n\n"
                           "These file(s) could not be backed up:";
        for (int i = 1; i <= 10; ++i)
            expected += '\n' + listed[i];
        expected += "\n... and 3 more";
        QCOMPARE(messages.texts(), QStringList({expected}));
        QCOMPARE(readAll(backupOf(good)), readAll(good));
    }
};

QTEST_MAIN(TestBackupRun)
#include "test_backuprun.moc"
