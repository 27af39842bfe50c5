// SPDX-License-Identifier: GPL-3.0-or-later
// What interrupted runs leave beside recordings and how a later run puts it
// right; recordings put back from their backups.
#include "avi/patch.h"
#include "avi/riff.h"
#include "backup/backup.h"
#include "convert/conversion.h"
#include "work/leftovers.h"
#include "recovery/restore.h"
#include "work/workrecord.h"
#include "run/filejob.h"
#include "run/listrun.h"
#include "run/runsummary.h"
#include "system/uniquefd.h"
#include "recordsupport.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <optional>

using namespace velmora;
using namespace testsupport;

// Lets a table column hold a RestoreOutcome: addColumn and QFETCH pass values through Qt's
// metatype system.
Q_DECLARE_METATYPE(velmora::RestoreOutcome)

namespace {

// Encodes a path the way Qt encodes file names for the system, for the POSIX calls and the
// functions under test that take a std::string.
std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

// The files of a folder in the tables: name -> content code.
//   R the recording, C a whole conversion of it, P a conversion cut off,
//   X some other file, =NAME a second (hard) name of NAME.
using Entries = QMap<QString, QString>;

// The two differ in their last argument only. Their bytes must differ, since codeFor() tells a
// recording from its conversion by content alone.
const QByteArray kRecording = wholeAvi("q264", 3, 'R');
const QByteArray kConverted = wholeAvi("q264", 3, 'C');

// Gives the same bytes for a code each time, so a file can be recognised later. P is the first
// half of C. Codes other than R, C and P, X among them, all give the same short text, which is no
// AVI file.
QByteArray bytesFor(const QString &code)
{
    if (code == "R")
        return kRecording;
    if (code == "C")
        return kConverted;
    if (code == "P")
        return kConverted.left(kConverted.size() / 2);
    return "some other file";
}

// The reverse of bytesFor(), by exact comparison of all bytes. A file changed in even one byte
// therefore reads as X, so a recording damaged by a recovery shows up as a difference in the
// table.
QString codeFor(const QByteArray &bytes)
{
    for (const QString code : {"R", "C", "P"})
        if (bytes == bytesFor(code))
            return code;
    return "X";
}

// Recordings are older than what a conversion made of them.
constexpr time_t kRecorded = 1600000000;
constexpr time_t kConvertedAt = 1700000000;

// A mark after a code says which run made the file (a conversion output, a
// backup's hidden file) and left its record: * a run of this host that has
// ended, ! the test's own run (still going), ^ a run on another host that
// touched the file just now, ~ one on another host two days ago. A key that
// is a journal entry's name (".clip.avi.velmora") with "swap" and such a mark
// is the entry of a swap that run began, of the R and C files beside it.
// % is a run of this host in an earlier boot.
RunOrigin originOf(QChar mark)
{
    return mark == '*'   ? RunOrigin::Ended
           : mark == '!' ? RunOrigin::Running
           : mark == '%' ? RunOrigin::EarlierBoot
                         : RunOrigin::OtherHost;
}

bool isJournalKey(const QString &name) { return !journalTarget(native(name)).empty(); }

void make(const QString &folder, const Entries &entries, bool byJournal = false)
{
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString path = folder + '/' + it.key();
        if (isJournalKey(it.key()))
            continue;
        if (it.value().startsWith('=')) {
            QCOMPARE(::link(native(folder + '/' + it.value().mid(1)).c_str(), native(path).c_str()), 0);
            continue;
        }
        QVERIFY(writeAll(path, bytesFor(it.value().left(1))));
        const QChar mark = it.value().size() > 1 ? it.value().at(1) : QChar();
        time_t when = it.value().startsWith('R') ? kRecorded : kConvertedAt;
        if (mark == '^' || mark == '%')
            when = std::time(nullptr);
        else if (mark == '~')
            when = std::time(nullptr) - 2 * 24 * 60 * 60;
        const timespec times[2] = {{when, 0}, {when, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, native(path).c_str(), times, 0), 0);
        if (!mark.isNull())
            QVERIFY(markAsLeftBy(path, originOf(mark), byJournal));
    }
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!isJournalKey(it.key()))
            continue;
        const QString target = QString::fromStdString(journalTarget(native(folder + '/' + it.key())));
        const QString base = target.chopped(4);
        QString recording, output;
        for (const QString &name : {target, target + ".bak", base + "_conv.avi"}) {
            const QString code = entries.value(name.mid(folder.size() + 1)).left(1);
            if (code == "R" && recording.isEmpty())
                recording = name;
            if (code == "C" && output.isEmpty())
                output = name;
        }
        QVERIFY(recordSwapBy(target, recording, output, originOf(it.value().back())));
    }
}

// The entries as the folder shows them: no marks, no journal entries.
Entries plain(const Entries &entries)
{
    Entries out;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        if (!isJournalKey(it.key()))
            out[it.key()] = it.value().startsWith('=') ? it.value() : it.value().left(1);
    return out;
}

QStringList journalsIn(const QString &folder)
{
    QStringList found;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        if (isJournalKey(name))
            found << name;
    return found;
}

Entries contents(const QString &folder)
{
    Entries found;
    std::map<ino_t, QString> seen;
    const QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        if (isJournalKey(name))
            continue;
        struct stat st {};
        if (::lstat(native(folder + '/' + name).c_str(), &st) == 0 && seen.count(st.st_ino)) {
            found[name] = '=' + seen[st.st_ino];
            continue;
        }
        seen[st.st_ino] = name;
        found[name] = codeFor(readAll(folder + '/' + name));
    }
    return found;
}

QString kindName(LeftoverKind kind)
{
    switch (kind) {
    case LeftoverKind::HalfConversion: return "HalfConversion";
    case LeftoverKind::HalfBackup: return "HalfBackup";
    case LeftoverKind::HalfPlayableCopy: return "HalfPlayableCopy";
    case LeftoverKind::HalfRestore: return "HalfRestore";
    case LeftoverKind::SwapLink: return "SwapLink";
    case LeftoverKind::RecordingPutBack: return "RecordingPutBack";
    case LeftoverKind::SwapCompleted: return "SwapCompleted";
    case LeftoverKind::RecordLeftAlone: return "RecordLeftAlone";
    }
    return "?";
}

// "Kind name" for each leftover, the name relative to the folder.
QStringList described(const std::vector<Leftover> &leftovers, const QString &folder)
{
    // The lines are sorted so that a test does not depend on the order in which the recovery
    // reports its finds. Expected lists must be written sorted as well: "HalfConversion ..."
    // stands before "RecordingPutBack ...". The extra 1 in the cut drops the slash after the
    // folder.
    QStringList out;
    for (const Leftover &l : leftovers)
        out << kindName(l.kind) + ' ' + QFile::decodeName(QByteArray::fromStdString(l.path)).mid(folder.size() + 1);
    out.sort();
    return out;
}

// Runs ffmpeg's stand-in: the whole conversion, swapped in, through the
// real ffmpeg.
ConversionOutcome convertNow(const QString &path)
{
    ConversionSettings settings;
    settings.settle = std::chrono::milliseconds(0);
    return convertRecording(VELMORA_TEST_FFMPEG, native(path), fourccFromText("q264"), settings);
}

} // namespace

class TestRecovery : public QObject {
    Q_OBJECT
private slots:
    // The states a killed run leaves, and what one recovery pass over the
    // folder makes of them: first as a dry run (which changes nothing), then
    // for real. `locked`: a name another run holds locked meanwhile.
    void leftovers_data()
    {
        QTest::addColumn<Entries>("before");
        QTest::addColumn<QString>("locked"); // "w:NAME": held open for writing, without a lock
        QTest::addColumn<bool>("byJournal");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<Entries>("after");

        const Entries recordingOnly{{"clip.avi", "R"}};
        const Entries converted{{"clip.avi", "C"}, {"clip.avi.bak", "R"}};
        struct Row {
            const char *name;
            Entries before;
            QString locked;
            QStringList found;
            Entries after;
        };
        const QList<Row> rows{
            // What killed runs leave, each part recorded: put right.
            {"killed while ffmpeg wrote", {{"clip.avi", "R"}, {"clip_conv.avi", "P*"}}, {},
             {"HalfConversion clip_conv.avi"}, recordingOnly},
            {"ffmpeg finished alone", {{"clip.avi", "R"}, {"clip_conv.avi", "C*"}}, {},
             {"HalfConversion clip_conv.avi"}, recordingOnly},
            {"killed after the link",
             {{"clip.avi", "R"}, {"clip.avi.bak", "=clip.avi"}, {"clip_conv.avi", "C*"}, {".clip.avi.velmora", "swap*"}},
             {}, {"HalfConversion clip_conv.avi", "SwapLink clip.avi.bak"}, recordingOnly},
            {"killed between the two renames",
             {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C*"}, {".clip.avi.velmora", "swap*"}}, {},
             {"HalfConversion clip_conv.avi", "RecordingPutBack clip.avi"}, recordingOnly},
            {"killed with the names exchanged",
             {{"clip.avi", "C"}, {"clip_conv.avi", "R"}, {".clip.avi.velmora", "swap*"}}, {},
             {"SwapCompleted clip.avi.bak"}, converted},
            {"killed after the swap, before its record went",
             {{"clip.avi", "C"}, {"clip.avi.bak", "R"}, {".clip.avi.velmora", "swap*"}}, {}, {}, converted},
            {"killed copying a backup", {{"clip.avi", "R"}, {".clip_bak.avi.0123456789ab.part", "P*"}}, {},
             {"HalfBackup .clip_bak.avi.0123456789ab.part"}, recordingOnly},
            // Each file in the making is named for what it was.
            {"killed making an MP4 copy", {{"clip.avi", "R"}, {".clip.mp4.0123456789ab.mp4part", "P*"}}, {},
             {"HalfPlayableCopy .clip.mp4.0123456789ab.mp4part"}, recordingOnly},
            {"killed making an MP4 copy, an earlier version's name",
             {{"clip.avi", "R"}, {".clip.mp4.0123456789ab.part", "P*"}}, {},
             {"HalfPlayableCopy .clip.mp4.0123456789ab.part"}, recordingOnly},
            {"killed copying a restore", {{"clip.avi.bak", "R"}, {".clip.avi.restore", "P*"}}, {},
             {"HalfRestore .clip.avi.restore"}, {{"clip.avi.bak", "R"}}},
            {"an unmarked hidden file of a restore's form", {{"clip.avi", "R"}, {".clip.avi.restore", "P"}}, {}, {},
             {{"clip.avi", "R"}, {".clip.avi.restore", "P"}}},
            {"another host's output, two days untouched", {{"clip.avi", "R"}, {"clip_conv.avi", "P~"}}, {},
             {"HalfConversion clip_conv.avi"}, recordingOnly},
            {"an output of an earlier boot, written just now", {{"clip.avi", "R"}, {"clip_conv.avi", "P%"}}, {},
             {"HalfConversion clip_conv.avi"}, recordingOnly},
            // The user's own files, which only look like what a run leaves:
            // never touched.
            {"converted: nothing to do", converted, {}, {}, converted},
            {"backup copy: never touched", {{"clip.avi", "R"}, {"clip_bak.avi", "R"}}, {}, {},
             {{"clip.avi", "R"}, {"clip_bak.avi", "R"}}},
            {"a \"_conv\" file alone is nobody's output", {{"other_conv.avi", "C"}}, {}, {}, {{"other_conv.avi", "C"}}},
            {"the user's whole \"_conv\" beside the recording", {{"clip.avi", "R"}, {"clip_conv.avi", "C"}}, {}, {},
             {{"clip.avi", "R"}, {"clip_conv.avi", "C"}}},
            {"the user's partial \"_conv\"", {{"clip.avi", "R"}, {"clip_conv.avi", "P"}}, {}, {},
             {{"clip.avi", "R"}, {"clip_conv.avi", "P"}}},
            {"the user's \"_conv\" as long as the recording, older", {{"clip.avi", "C"}, {"clip_conv.avi", "R"}}, {},
             {}, {{"clip.avi", "C"}, {"clip_conv.avi", "R"}}},
            {"the recording deleted after its conversion", {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C"}}, {}, {},
             {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C"}}},
            {"a second name of the user's", {{"clip.avi", "R"}, {"clip.avi.bak", "=clip.avi"}}, {}, {},
             {{"clip.avi", "R"}, {"clip.avi.bak", "=clip.avi"}}},
            {"an unmarked hidden file of a backup's form", {{"clip.avi", "R"}, {".clip_bak.avi.0123456789ab.part", "P"}},
             {}, {}, {{"clip.avi", "R"}, {".clip_bak.avi.0123456789ab.part", "P"}}},
            // Work whose run is not known to be over: left alone.
            {"another run writes its output", {{"clip.avi", "R"}, {"clip_conv.avi", "P*"}}, "clip_conv.avi", {},
             {{"clip.avi", "R"}, {"clip_conv.avi", "P"}}},
            {"a writer holds the output open", {{"clip.avi", "R"}, {"clip_conv.avi", "P*"}}, "w:clip_conv.avi", {},
             {{"clip.avi", "R"}, {"clip_conv.avi", "P"}}},
            {"a writer holds the set-aside recording open",
             {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C*"}, {".clip.avi.velmora", "swap*"}}, "w:clip.avi.bak", {},
             {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C"}}},
            {"this run's own output", {{"clip.avi", "R"}, {"clip_conv.avi", "P!"}}, {}, {},
             {{"clip.avi", "R"}, {"clip_conv.avi", "P"}}},
            {"another host's output, written just now", {{"clip.avi", "R"}, {"clip_conv.avi", "P^"}}, {}, {},
             {{"clip.avi", "R"}, {"clip_conv.avi", "P"}}},
            {"another host's swap, just now",
             {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C^"}, {".clip.avi.velmora", "swap^"}}, {}, {},
             {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C"}}},
            {"another run swaps", {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C*"}, {".clip.avi.velmora", "swap*"}},
             "clip.avi.bak", {}, {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C"}}},
            {"another run copies a backup", {{"clip.avi", "R"}, {".clip_bak.avi.0123456789ab.part", "P*"}},
             ".clip_bak.avi.0123456789ab.part", {}, {{"clip.avi", "R"}, {".clip_bak.avi.0123456789ab.part", "P"}}},
        };
        for (const Row &row : rows) {
            QTest::addRow("%s", row.name) << row.before << row.locked << false << row.found << row.after;
            QTest::addRow("%s (records in journal entries)", row.name)
                << row.before << row.locked << true << row.found << row.after;
        }
    }
    // Each leftover is named for what it was: a killed --mp4 run's hidden
    // file is no backup copy.
    void leftoverLinesSayWhatItWas_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("line");
        QTest::newRow("conversion") << int(LeftoverKind::HalfConversion)
                                    << "Removed the unfinished conversion left by an interrupted run: /x/f";
        QTest::newRow("backup copy") << int(LeftoverKind::HalfBackup)
                                     << "Removed the unfinished backup copy left by an interrupted run: /x/f";
        QTest::newRow("MP4 copy") << int(LeftoverKind::HalfPlayableCopy)
                                  << "Removed the unfinished MP4 copy left by an interrupted run: /x/f";
        QTest::newRow("restore") << int(LeftoverKind::HalfRestore)
                                 << "Removed the unfinished restore left by an interrupted run: /x/f";
    }
    void leftoverLinesSayWhatItWas()
    {
        QFETCH(int, kind);
        QFETCH(QString, line);
        Leftover l;
        l.kind = LeftoverKind(kind);
        l.path = "/x/f";
        l.done = true;
        QCOMPARE(QString::fromStdString(leftoverLine(l)), line);
    }

    void leftovers()
    {
        VELMORA_LINUX_ONLY_ROWS("a writer holds", "leases (F_SETLEASE) to see a writer that holds the file open");
        QFETCH(Entries, before);
        QFETCH(QString, locked);
        QFETCH(bool, byJournal);
        QFETCH(QStringList, found);
        QFETCH(Entries, after);
        QTemporaryDir dir;
        const QString folder = dir.path();
        make(folder, before, byJournal);
        std::optional<ForeignLock> lock;
        UniqueFd writer;
        if (locked.startsWith("w:")) {
            writer = UniqueFd(::open(native(folder + '/' + locked.mid(2)).c_str(), O_WRONLY | O_APPEND));
            QVERIFY(writer);
        } else if (!locked.isEmpty()) {
            lock.emplace(folder + '/' + locked, ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }
        const QStringList journalsBefore = journalsIn(folder);

        const std::vector<Leftover> looked = recoverFolderLeftovers(native(folder), true);
        QCOMPARE(described(looked, folder), found);
        for (const Leftover &l : looked)
            QVERIFY(!l.done);
        QCOMPARE(contents(folder), plain(before));
        QCOMPARE(journalsIn(folder), journalsBefore);

        const std::vector<Leftover> done = recoverFolderLeftovers(native(folder));
        QCOMPARE(described(done, folder), found);
        for (const Leftover &l : done) {
            QVERIFY(l.done);
            const std::string line = leftoverLine(l);
            QVERIFY(line.find(l.path) != std::string::npos);
            QVERIFY(line.find('\n') == std::string::npos);
        }
        QCOMPARE(contents(folder), after);
        // The records of work put right go with it.
        const bool recordsOver = !lock && !writer && !before.values().join("").contains(QRegularExpression("[!^]"));
        if (recordsOver)
            QCOMPARE(journalsIn(folder), QStringList());
        else
            QCOMPARE(journalsIn(folder), journalsBefore);
        // The recording has its own times again where a swap was finished.
        if (after.value("clip.avi.bak") == "R" && after.value("clip.avi") == "C" && !found.isEmpty()) {
            struct stat st {};
            QCOMPARE(::stat(native(folder + "/clip.avi").c_str(), &st), 0);
            QCOMPARE(st.st_mtim.tv_sec, kRecorded);
        }
        // A second pass finds nothing more.
        if (lock || writer)
            return;
        QVERIFY(recoverFolderLeftovers(native(folder)).empty());
    }

    // A run that is still going, seen by its lock file alone (the lock on
    // the output itself binds nobody through another mount of a share): its
    // output stays while the lock file is held, and is put right once the
    // lock is free or the file gone.
    void runAliveByItsLockFile_data()
    {
        QTest::addColumn<bool>("removeLockFile");
        QTest::addColumn<int>("lockFolderMode");
        QTest::addColumn<bool>("over");
        QTest::newRow("its lock given up") << false << 0700 << true;
        QTest::newRow("its lock file gone") << true << 0700 << true;
        // Whoever else may write the folder may have removed the lock file:
        // its being gone then tells nothing.
        QTest::newRow("its lock file gone from a folder everyone may write") << true << 0777 << false;
        QTest::newRow("its lock file gone from a folder its group may write") << true << 0770 << false;
    }
    void runAliveByItsLockFile()
    {
        QFETCH(bool, removeLockFile);
        QFETCH(int, lockFolderMode);
        QFETCH(bool, over);
        QTemporaryDir dir, runtime;
        QCOMPARE(::chmod(native(runtime.path()).c_str(), mode_t(lockFolderMode)), 0);
        make(dir.path(), {{"clip.avi", "R"}, {"clip_conv.avi", "P"}});
        const QString lockFile = markAsLeftByRunWithLockFile(dir.filePath("clip_conv.avi"), runtime.path());
        QVERIFY(!lockFile.isEmpty());
        {
            ForeignLock running(lockFile, ForeignLock::Mode::Exclusive);
            QVERIFY(running.held());
            QVERIFY(recoverFolderLeftovers(native(dir.path())).empty());
            QCOMPARE(contents(dir.path()), Entries({{"clip.avi", "R"}, {"clip_conv.avi", "P"}}));
        }
        if (removeLockFile)
            QVERIFY(QFile::remove(lockFile));
        QCOMPARE(described(recoverFolderLeftovers(native(dir.path())), dir.path()),
                 over ? QStringList{"HalfConversion clip_conv.avi"} : QStringList());
        QCOMPARE(contents(dir.path()),
                 over ? Entries({{"clip.avi", "R"}}) : Entries({{"clip.avi", "R"}, {"clip_conv.avi", "P"}}));
    }

    // A run given the half-made output itself (a folder's files gathered
    // again after a kill, "*.avi" in a shell) puts it right before it starts
    // and does nothing else with it: no backup of it, no patch; the summary does not count it
    // among the user's files.
    void leftoverGivenAsAFile_data()
    {
        QTest::addColumn<Entries>("before");
        QTest::addColumn<bool>("dryRun");
        QTest::addColumn<bool>("inWork"); // locked by the run converting the recording
        QTest::addColumn<bool>("leftover");
        QTest::addColumn<Entries>("after");
        const Entries both{{"clip.avi", "R"}, {"clip_conv.avi", "P*"}};
        QTest::newRow("beside its recording") << both << false << false << true << Entries{{"clip.avi", "R"}};
        QTest::newRow("dry run") << both << true << false << true << plain(both);
        QTest::newRow("a conversion in work") << both << false << true << false << plain(both);
        QTest::newRow("no recording beside it")
            << Entries{{"clip_conv.avi", "P*"}} << false << false << false << Entries{{"clip_conv.avi", "P"}};
        QTest::newRow("the user's own, beside the recording")
            << Entries{{"clip.avi", "R"}, {"clip_conv.avi", "C"}} << false << false << false
            << Entries{{"clip.avi", "R"}, {"clip_conv.avi", "C"}};
        QTest::newRow("a swap by exchange stopped halfway")
            << Entries{{"clip.avi", "C"}, {"clip_conv.avi", "R"}, {".clip.avi.velmora", "swap*"}} << false << false
            << true << Entries{{"clip.avi", "C"}, {"clip.avi.bak", "R"}};
    }

    void leftoverGivenAsAFile()
    {
        QFETCH(Entries, before);
        QFETCH(bool, dryRun);
        QFETCH(bool, inWork);
        QFETCH(bool, leftover);
        QFETCH(Entries, after);
        QTemporaryDir tmp;
        make(tmp.path(), before);
        if (before.value("clip_conv.avi") == "R") { // the recording older, as the swap leaves them
            const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
            QVERIFY(::utimensat(AT_FDCWD, native(tmp.filePath("clip_conv.avi")).c_str(), past, 0) == 0);
        }
        const QString output = tmp.filePath("clip_conv.avi");
        std::optional<ForeignLock> lock;
        if (inWork) {
            lock.emplace(tmp.filePath("clip.avi"), ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }
        JobSettings settings;
        settings.backup = true;
        settings.from = fourccFromText("qIVG"); // nothing here holds it: only the backup writes
        settings.to = fourccFromText("MJPG");
        std::optional<FileResult> r;
        {
            ListRun run({native(output)}, 1, settings, dryRun ? JobMode::Plan : JobMode::Work);
            for (int wait = 0; !r && !run.done() && wait < 500; ++wait)
                r = run.next(std::chrono::milliseconds(10));
        }
        lock.reset();
        QVERIFY(r);

        QCOMPARE(r->leftover, leftover);
        RunSummary summary(dryRun);
        summary.add(*r);
        QCOMPARE(summary.total(), std::size_t(leftover ? 0 : 1));
        QCOMPARE(summary.failed(), std::size_t(0));
        const QString text = QString::fromStdString(describeFile(*r));
        if (leftover) {
            QVERIFY2(text.contains(output) && text.count('\n') == 1, qPrintable(text));
            QVERIFY2(text.startsWith(dryRun ? "Would " : before.value("clip_conv.avi") == "R" ? "Set aside " : "Removed "),
                     qPrintable(text));
            QCOMPARE(r->backup, BackupStep::NotAsked);
            QCOMPARE(r->patch, PatchStep::NotAsked);
            QCOMPARE(contents(tmp.path()), after);
        } else {
            QVERIFY2(!text.contains("Removed"), qPrintable(text));
            // Worked on as any other file: looked for the code, and given no
            // backup since nothing in it changes.
            QCOMPARE(r->patch, PatchStep::NotFound);
            QCOMPARE(r->backup, BackupStep::NotNeeded);
            for (auto it = after.begin(); it != after.end(); ++it)
                QCOMPARE(contents(tmp.path()).value(it.key()), it.value());
        }
    }

    // A recording named through a link whose target's name is missing: the
    // recovery works beside the target.
    void recordingThroughALink()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath("real"));
        QVERIFY(QDir(dir.path()).mkpath("links"));
        make(dir.filePath("real"), {{"clip.avi.bak", "R"}, {"clip_conv.avi", "C*"}, {".clip.avi.velmora", "swap*"}});
        QCOMPARE(::symlink("../real/clip.avi", native(dir.filePath("links/clip.avi")).c_str()), 0);
        const std::vector<Leftover> done = recoverRecordingLeftovers(native(dir.filePath("links/clip.avi")));
        QCOMPARE(described(done, dir.filePath("real")),
                 QStringList({"HalfConversion clip_conv.avi", "RecordingPutBack clip.avi"}));
        QCOMPARE(contents(dir.filePath("real")), Entries({{"clip.avi", "R"}}));
        QCOMPARE(readAll(dir.filePath("links/clip.avi")), kRecording);
    }

    // Round trips through the real ffmpeg, the patch and the backup: the
    // recording comes back byte for byte as a file of its own, the backup
    // stays, what stood at its name is set aside, a second restore finds
    // nothing to do, and the recording can be converted anew afterwards.
    void restoreRoundTrip_data()
    {
        QTest::addColumn<bool>("backUp");
        QTest::addColumn<bool>("convert");
        QTest::addColumn<bool>("removeCurrent");
        QTest::addColumn<QString>("from");
        QTest::newRow("converted and patched: from the set-aside recording") << false << true << false << "clip.avi.bak";
        QTest::newRow("patched: from the backup copy") << true << false << false << "clip_bak.avi";
        QTest::newRow("both: the set-aside recording first") << true << true << false << "clip.avi.bak";
        QTest::newRow("nothing at the name") << false << true << true << "clip.avi.bak";
    }
    void restoreRoundTrip()
    {
        QFETCH(bool, backUp);
        QFETCH(bool, convert);
        QFETCH(bool, removeCurrent);
        QFETCH(QString, from);
        QTemporaryDir dir;
        const QString clip = dir.filePath("clip.avi");
        QVERIFY(makeH264Avi(clip));
        const QByteArray original = readAll(clip);
        if (backUp)
            QCOMPARE(copyForBackup(native(clip), backupName(native(clip))), BackupOutcome::Copied);
        if (convert)
            QCOMPARE(convertNow(clip), ConversionOutcome::Converted);
        QCOMPARE(patchFile(native(clip), fourccFromText("q264"), fourccFromText("H264")), PatchOutcome::Patched);
        const QByteArray current = readAll(clip);
        if (removeCurrent)
            QVERIFY(QFile::remove(clip));
        const QStringList listed = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);

        const RestoreResult dry = restoreRecording(native(clip), true);
        QCOMPARE(dry.outcome, RestoreOutcome::WouldRestore);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), listed);

        const RestoreResult r = restoreRecording(native(clip));
        QCOMPARE(r.outcome, RestoreOutcome::Restored);
        QCOMPARE(QFileInfo(QString::fromStdString(r.backup)).fileName(), from);
        QCOMPARE(r.backup, dry.backup);
        QCOMPARE(r.setAside, dry.setAside);
        QCOMPARE(readAll(clip), original);
        QCOMPARE(readAll(dir.filePath(from)), original);
        struct stat restored {}, backup {};
        QCOMPARE(::stat(native(clip).c_str(), &restored), 0);
        QCOMPARE(::stat(native(dir.filePath(from)).c_str(), &backup), 0);
        QVERIFY(restored.st_ino != backup.st_ino);
        QCOMPARE(restored.st_nlink, nlink_t(1));
        if (removeCurrent) {
            QVERIFY(r.setAside.empty());
        } else {
            QCOMPARE(QString::fromStdString(r.setAside), clip + ".before-restore");
            QCOMPARE(readAll(clip + ".before-restore"), current);
        }
        if (backUp && from != "clip_bak.avi")
            QCOMPARE(readAll(dir.filePath("clip_bak.avi")), original);
        const QStringList restoredOnce = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        const RestoreResult second = restoreRecording(native(clip));
        QCOMPARE(second.outcome, RestoreOutcome::AlreadyRestored);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), restoredOnce);
        // Restored, the recording is converted anew like any other, its
        // backup beside it byte for byte what it holds.
        QCOMPARE(convertNow(clip), ConversionOutcome::Converted);
        QCOMPARE(readAll(clip + ".bak"), original);
        QCOMPARE(readAll(dir.filePath(from)), original);
    }

    // What stands in the way of a restore leaves every file as it was.
    void restoreRefused_data()
    {
        QTest::addColumn<Entries>("before");
        QTest::addColumn<QString>("locked");
        QTest::addColumn<RestoreOutcome>("outcome");
        QTest::newRow("no backup") << Entries{{"clip.avi", "C"}} << QString() << RestoreOutcome::NoBackup;
        QTest::newRow("backup not an AVI file") << Entries{{"clip.avi", "C"}, {"clip.avi.bak", "X"}} << QString()
                                                << RestoreOutcome::BackupUnreadable;
        QTest::newRow("backup locked by another program")
            << Entries{{"clip.avi", "C"}, {"clip.avi.bak", "R"}} << "clip.avi.bak" << RestoreOutcome::InUse;
        QTest::newRow("file locked by another program")
            << Entries{{"clip.avi", "C"}, {"clip_bak.avi", "R"}} << "clip.avi" << RestoreOutcome::InUse;
    }
    void restoreRefused()
    {
        QFETCH(Entries, before);
        QFETCH(QString, locked);
        QFETCH(RestoreOutcome, outcome);
        QTemporaryDir dir;
        make(dir.path(), before);
        std::optional<ForeignLock> lock;
        if (!locked.isEmpty()) {
            lock.emplace(dir.filePath(locked), ForeignLock::Mode::Exclusive);
            QVERIFY(lock->held());
        }
        for (const bool dryRun : {true, false}) {
            const RestoreResult r = restoreRecording(native(dir.filePath("clip.avi")), dryRun);
            QCOMPARE(r.outcome, outcome);
            QVERIFY(!restoreOutcomeReason(r.outcome).empty());
            QCOMPARE(contents(dir.path()), before);
        }
    }

    // A recording that is a second name of its backup's data becomes a file
    // of its own, so that a later patch cannot write through to the backup;
    // one that is a copy already is left as it is.
    void restoreSharedOrEqual_data()
    {
        QTest::addColumn<Entries>("before");
        QTest::addColumn<RestoreOutcome>("outcome");
        QTest::newRow("second name of the backup")
            << Entries{{"clip.avi", "R"}, {"clip.avi.bak", "=clip.avi"}} << RestoreOutcome::Restored;
        QTest::newRow("a copy of the backup")
            << Entries{{"clip.avi", "R"}, {"clip.avi.bak", "R"}} << RestoreOutcome::AlreadyRestored;
        QTest::newRow("a copy of the backup copy")
            << Entries{{"clip.avi", "R"}, {"clip_bak.avi", "R"}} << RestoreOutcome::AlreadyRestored;
    }
    void restoreSharedOrEqual()
    {
        QFETCH(Entries, before);
        QFETCH(RestoreOutcome, outcome);
        QTemporaryDir dir;
        make(dir.path(), before);
        const RestoreResult r = restoreRecording(native(dir.filePath("clip.avi")));
        QCOMPARE(r.outcome, outcome);
        Entries after = before;
        for (auto it = after.begin(); it != after.end(); ++it)
            if (it.value().startsWith('='))
                it.value() = "R";
        QCOMPARE(contents(dir.path()), after);
        struct stat st {};
        QCOMPARE(::stat(native(dir.filePath("clip.avi")).c_str(), &st), 0);
        QCOMPARE(st.st_nlink, nlink_t(1));
    }

    // An unreadable set-aside recording is passed over for the backup copy;
    // a name taken by an earlier restore is not reused.
    void restorePassesOverAndNumbers()
    {
        QTemporaryDir dir;
        make(dir.path(), {{"clip.avi", "C"},
                          {"clip.avi.bak", "X"},
                          {"clip_bak.avi", "R"},
                          {"clip.avi.before-restore", "X"}});
        const RestoreResult r = restoreRecording(native(dir.filePath("clip.avi")));
        QCOMPARE(r.outcome, RestoreOutcome::Restored);
        QCOMPARE(QString::fromStdString(r.setAside), dir.filePath("clip.avi.before-restore-2"));
        QCOMPARE(contents(dir.path()), Entries({{"clip.avi", "R"},
                                                {"clip.avi.bak", "X"},
                                                {"clip_bak.avi", "R"},
                                                {"clip.avi.before-restore", "X"},
                                                {"clip.avi.before-restore-2", "C"}}));
    }
};

QTEST_GUILESS_MAIN(TestRecovery)
#include "test_recovery.moc"
