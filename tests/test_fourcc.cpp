// SPDX-License-Identifier: GPL-3.0-or-later
#include "avi/fourcc.h"
#include "run/runsummary.h"
#include "avi/patch.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>

using namespace velmora;
using namespace testsupport;

namespace {
// If stat fails, the zeroed structure yields time 0 instead of a leftover value.
timespec modified(const QString &path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mtim;
}

// Dates the file an hour back and returns the time it now has.
timespec backdate(const QString &path)
{
    timespec times[2] = {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Slot 0 is the access time and slot 1 the modification time; both get the same value. The
    // caller receives the time read back from the file, since a file system may store it more
    // coarsely than it was set.
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
    return modified(path);
}

// Views the window's bytes without copying them and returns an offset into it. The code goes
// through fourccFromText first, so "MJ" is searched for as M, J and two zero bytes.
std::optional<std::size_t> search(const QByteArray &window, const QByteArray &code)
{
    return findCodeAfterTag(std::span(reinterpret_cast<const unsigned char *>(window.constData()),
                                      static_cast<std::size_t>(window.size())),
                            fourccFromText(code.toStdString()));
}
} // namespace

class TestFourCC : public QObject {
    Q_OBJECT
private slots:
    void codesArePaddedWithZeroBytes_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("code");
        QTest::newRow("four letters") << QByteArray("MJPG") << QByteArray("MJPG");
        // The explicit length matters: without it QByteArray would stop at the first zero byte and
        // the expected code would be two bytes long.
        QTest::newRow("two letters") << QByteArray("MJ") << QByteArray("MJ\0\0", 4);
        QTest::newRow("empty") << QByteArray() << QByteArray(4, '\0');
        // Text beyond four bytes is dropped. The next row shows that bytes are counted, not
        // letters: the accented letter takes two, t takes one, and a single zero fills the rest.
        QTest::newRow("seven letters") << QByteArray("qIVGabc") << QByteArray("qIVG");
        QTest::newRow("utf-8 bytes") << QByteArray("\xc3\xa9t") << QByteArray("\xc3\xa9t\0", 4);
    }
    void codesArePaddedWithZeroBytes()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, code);
        const FourCC built = fourccFromText(text.toStdString());
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(built.data()), 4), code);
    }

    void codesRefusedBeforeAnyFile()
    {
        // The lengths of the two texts are compared with each other, not with four: "a" is refused
        // against an empty old code, while "MJPG" is accepted against the seven-letter one.
        QCOMPARE(codeProblem("MJPG", "MJPG "), CodeProblem::NewLonger);
        QCOMPARE(codeProblem("", "a"), CodeProblem::NewLonger);
        QCOMPARE(codeProblem("qIVGabc", "MJPG"), CodeProblem::None);
        // Shorter codes keep their zero padding; only a blank one is refused.
        QCOMPARE(codeProblem("qIVG", "MJ"), CodeProblem::None);
        QCOMPARE(codeProblem("qIVG", ""), CodeProblem::BlankNew);
        // Here the lengths are equal, so it is the blank new code that causes the refusal.
        QCOMPARE(codeProblem("", ""), CodeProblem::BlankNew);
    }

    void searchStartsAtFirstTag_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<int>("expected"); // -1: not found
        // Offsets count from the start of the window, not from the tag: two bytes, the four of
        // strf and two more put the code at 8.
        QTest::newRow("code after tag") << QByteArray("xxstrfyyqIVGzz") << QByteArray("qIVG") << 8;
        QTest::newRow("code only before tag") << QByteArray("qIVGstrfyyyy") << QByteArray("qIVG") << -1;
        QTest::newRow("before and after: after wins") << QByteArray("qIVGstrfqIVG") << QByteArray("qIVG") << 8;
        QTest::newRow("twice after tag: first") << QByteArray("strfqIVGqIVG") << QByteArray("qIVG") << 4;
        QTest::newRow("no tag") << QByteArray("qIVGqIVGqIVG") << QByteArray("qIVG") << -1;
        // The search begins at the tag's first byte, not behind its fourth. The tag can therefore
        // match itself at 2, and in the next row "trfc" matches at 3, overlapping it.
        QTest::newRow("code is the tag") << QByteArray("abstrfcd") << QByteArray("strf") << 2;
        QTest::newRow("code inside tag") << QByteArray("abstrfcd") << QByteArray("trfc") << 3;
        QTest::newRow("case matters") << QByteArray("strfqIVG") << QByteArray("qivg") << -1;
        // Padding takes part in the comparison, so MJ with two zeros does not match the start of
        // MJPG.
        QTest::newRow("zero padding must match") << QByteArray("strfMJPG") << QByteArray("MJ") << -1;
        QTest::newRow("zero bytes match zero bytes") << QByteArray("strfMJ\0\0", 8) << QByteArray("MJ") << 4;
        QTest::newRow("shorter than four") << QByteArray("str") << QByteArray("str") << -1;
        QTest::newRow("code at the very end") << QByteArray("strfxxqIVG") << QByteArray("qIVG") << 6;
        // Three of the code's bytes are present, but a match needs all four inside the window.
        QTest::newRow("code cut by the end") << QByteArray("strfxxqIV") << QByteArray("qIVG") << -1;
    }
    void searchStartsAtFirstTag()
    {
        QFETCH(QByteArray, window);
        QFETCH(QByteArray, code);
        QFETCH(int, expected);
        const auto at = search(window, code);
        QCOMPARE(at ? int(*at) : -1, expected);
    }

    void searchStaysInsideFullWindow()
    {
        // The last code the window can hold starts at 1,021; one starting at
        // 1,022 runs past the 1,025th byte and is never seen.
        QByteArray file(2048, 'x');
        file.replace(0, 4, "strf");
        file.replace(1021, 4, "qIVG");
        // The file is longer than the window and holds the whole code in both cases, so the cut
        // made by left() is what decides.
        QCOMPARE(search(file.left(kHeaderWindowSize), "qIVG").value_or(0), 1021u);
        file.replace(1021, 4, "xxxx");
        // The window now ends in "qIV": its last index is 1,024, and the G lies at 1,025.
        file.replace(1022, 4, "qIVG");
        QVERIFY(!search(file.left(kHeaderWindowSize), "qIVG"));
    }

    void patchChangesOnlyFourBytes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(path));
        const QByteArray before = readAll(path);
        // Confirms the starting point, so that the new tag read at the end is known to come from
        // the patch.
        QCOMPARE(probeVideoTag(path), QByteArray("qIVG"));

        QCOMPARE(patchFile(QFile::encodeName(path).toStdString(), fourccFromText("qIVG"), fourccFromText("MJPG")),
                 PatchOutcome::Patched);

        // Exactly the first code after the first tag changed, nothing else.
        const qsizetype at = before.indexOf("qIVG", before.indexOf("strf"));
        QVERIFY(at > 0);
        QByteArray expected = before;
        expected.replace(at, 4, "MJPG");
        QCOMPARE(readAll(path), expected);
        QCOMPARE(probeVideoTag(path), QByteArray("MJPG"));
    }

    void patchOutcomes_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray small = syntheticAvi("qIVG", "qIVG", 500);
        QByteArray smallPatched = small;
        // In an AVI video stream the tag and the chunk size take 8 bytes, and the compression code
        // lies 16 bytes into the header that follows, hence 24.
        smallPatched.replace(small.indexOf("strf") + 24, 4, "MJPG");
        QTest::newRow("500-byte file keeps its length") << small << int(PatchOutcome::Patched) << smallPatched;
        // An empty file has an outcome of its own, while a file too short to hold a code counts as
        // not found.
        QTest::newRow("empty file") << QByteArray() << int(PatchOutcome::Empty) << QByteArray();
        QTest::newRow("three bytes") << QByteArray("str") << int(PatchOutcome::NotFound) << QByteArray("str");
        // The first code stands before the tag and the second after it, so the qIVG in this file
        // must not be touched.
        const QByteArray plain = syntheticAvi("qIVG", "XVID", 500);
        QTest::newRow("no code after tag") << plain << int(PatchOutcome::NotFound) << plain;
        // Exactly 1,025 bytes, so the code fills 1,021 to 1,024, the last place where it can be
        // found.
        QByteArray atEnd(1025, 'y');
        atEnd.replace(0, 4, "strf");
        atEnd.replace(1021, 4, "qIVG");
        QByteArray atEndPatched = atEnd;
        atEndPatched.replace(1021, 4, "MJPG");
        QTest::newRow("tag at byte 0, code in the last four bytes") << atEnd << int(PatchOutcome::Patched) << atEndPatched;
    }
    void patchOutcomes()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, outcome);
        QFETCH(QByteArray, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath("f.avi");
        QVERIFY(writeAll(path, content));
        // Dated back, so that any write shows in the modification time.
        const timespec past = backdate(path);
        QCOMPARE(int(patchFile(path.toStdString(), fourccFromText("qIVG"), fourccFromText("MJPG"))), outcome);
        QCOMPARE(readAll(path), expected);
        // A file the patch does not change is not written at all.
        QCOMPARE(modified(path).tv_sec == past.tv_sec, outcome != int(PatchOutcome::Patched));
    }

    // Another program (a recorder finishing its file, which takes no lock,
    // perhaps from another machine) writes into the file between our read
    // and our write. Its bytes survive: the patch writes only the code's four
    // bytes, and leaves the file alone when the code itself changed or the
    // file was shortened, replaced or removed meanwhile.
    void anotherWriterMeanwhile_data()
    {
        // The writers of the first two rows leave the code's four bytes alone, so the patch goes
        // through. In the others those bytes, or the file behind the name, are no longer what was
        // read.
        QTest::addColumn<QString>("writer");
        QTest::addColumn<int>("outcome");
        QTest::newRow("updates the frame count and RIFF size") << "header" << int(PatchOutcome::Patched);
        QTest::newRow("updates the whole window but the code") << "window" << int(PatchOutcome::Patched);
        QTest::newRow("writes another code") << "code" << int(PatchOutcome::ChangedByOther);
        // Two new bytes over qIVG leave MJVG, which is neither the old code nor the new one.
        QTest::newRow("writes half of the new code") << "half code" << int(PatchOutcome::ChangedByOther);
        QTest::newRow("shortens the file into the code") << "shorten" << int(PatchOutcome::ChangedByOther);
        QTest::newRow("renames a new file over it") << "replace" << int(PatchOutcome::ChangedByOther);
        QTest::newRow("removes it") << "remove" << int(PatchOutcome::ChangedByOther);
    }
    void anotherWriterMeanwhile()
    {
        QFETCH(QString, writer);
        QFETCH(int, outcome);
        QTemporaryDir dir;
        const QString path = dir.filePath("rec.avi");
        const QByteArray original = syntheticAvi("qIVG", "qIVG", 4096);
        const qsizetype codeAt = original.indexOf("qIVG", original.indexOf("strf"));
        QVERIFY(codeAt > 0);
        QVERIFY(writeAll(path, original));
        // The new file lies in the same folder, so that rename can put it in place in one step. It
        // carries the code qIVG as well, so a look at the code would not tell the two files apart.
        const QString newer = dir.filePath("rec.avi.new");
        const QByteArray newerBytes = syntheticAvi("qIVG", "qIVG", 3000);

        QByteArray theirs = original; // the file as the other program leaves it
        // ReadWrite is used because WriteOnly alone would empty the file. The QFile closes when
        // the lambda ends, so the bytes are written out before the patch continues, and theirs
        // follows every change.
        const auto put = [&](qsizetype at, const QByteArray &bytes) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite)); // its own descriptor, no lock
            QVERIFY(file.seek(at));
            QCOMPARE(file.write(bytes), bytes.size());
            theirs.replace(at, bytes.size(), bytes);
        };
        // Runs once the patch has read the file and before it writes, which places the other
        // program's change exactly in that gap.
        const auto meanwhile = [&] {
            if (writer == "header") {
                put(4, QByteArray("\x00\x10\x00\x00", 4));  // RIFF size
                put(48, QByteArray("\x2a\x00\x00\x00", 4)); // total frames of the main header
            } else if (writer == "window") {
                QByteArray all = original.left(1025);
                // XOR with a value other than zero changes every byte it touches, so a single byte
                // written back from the patch's earlier read would show.
                for (qsizetype i = 0; i < all.size(); ++i)
                    if (i < codeAt || i >= codeAt + 4)
                        all[i] = char(all[i] ^ 0x5a);
                put(0, all);
            } else if (writer == "code") {
                put(codeAt, "XVID");
            } else if (writer == "half code") {
                put(codeAt, "MJ");
            } else if (writer == "shorten") {
                // Two of the code's bytes remain. A write at the old place would make the file
                // longer again.
                QVERIFY(QFile::resize(path, codeAt + 2));
                theirs.truncate(codeAt + 2);
            } else if (writer == "replace") {
                QVERIFY(writeAll(newer, newerBytes));
                QVERIFY(::rename(QFile::encodeName(newer).constData(), QFile::encodeName(path).constData()) == 0);
                theirs = newerBytes;
            } else if (writer == "remove") {
                QVERIFY(QFile::remove(path));
            }
        };
        const PatchOutcome got = detail::patchFile(QFile::encodeName(path).toStdString(), fourccFromText("qIVG"),
                                                   fourccFromText("MJPG"), meanwhile);
        QCOMPARE(int(got), outcome);
        if (writer == "remove") {
            // The patch must not bring a removed file back.
            QVERIFY(!QFile::exists(path));
            return;
        }
        // The expectation starts from what the other program left, not from the original, so a
        // lost update fails the comparison.
        QByteArray expected = theirs;
        if (got == PatchOutcome::Patched)
            expected.replace(codeAt, 4, "MJPG");
        QCOMPARE(readAll(path), expected);
    }

    // A recorder updates its frame count over and over while the code is
    // changed back and forth beside it, and every patch waits between its
    // read and its write until the recorder has made one more update. Before
    // each update the recorder checks that the field still holds its last
    // value: a patch that wrote back what it had read would roll it back.
    void writerInALoopKeepsEveryUpdate()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("rec.avi");
        const QByteArray original = syntheticAvi("qIVG", "qIVG", 4096);
        QVERIFY(writeAll(path, original));
        const std::string name = QFile::encodeName(path).toStdString();
        constexpr off_t kFrames = 48;

        // These atomics are all that the two threads share besides the file. updates announces
        // progress while the loop runs, and last holds the final value once it has ended.
        std::atomic<bool> stop = false;
        std::atomic<int> rollbacks = 0;
        std::atomic<quint32> last = 0;
        std::atomic<quint32> updates = 0;
        std::atomic<bool> recording = true;
        std::thread recorder([&] {
            const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                // Clearing this flag also frees oneMoreUpdate, which would otherwise wait forever
                // for an update that never comes.
                recording = false;
                return;
            }
            quint32 value = 0;
            quint32 seen = 0;
            if (::pwrite(fd, &value, 4, kFrames) != 4)
                ++rollbacks;
            while (!stop) {
                // The recorder is the sole writer of this field, so any other value means that the
                // patch has written there. Short reads and writes are counted as rollbacks too.
                if (::pread(fd, &seen, 4, kFrames) != 4 || seen != value)
                    ++rollbacks;
                ++value;
                if (::pwrite(fd, &value, 4, kFrames) != 4)
                    ++rollbacks;
                // Published after the write, so whoever sees the new count can rely on the bytes
                // being in the file.
                updates = value;
            }
            last = value;
            recording = false;
            ::close(fd);
        });
        const auto oneMoreUpdate = [&] {
            const quint32 seen = updates;
            while (recording && updates == seen)
                std::this_thread::yield();
        };
        int patched = 0;
        // Even runs turn qIVG into MJPG and odd runs turn it back. A run that failed would leave
        // the next one without the code it looks for, so the count of patched runs would fall
        // short.
        for (int run = 0; run < 400; ++run) {
            const bool forth = run % 2 == 0;
            patched += detail::patchFile(name, fourccFromText(forth ? "qIVG" : "MJPG"),
                                         fourccFromText(forth ? "MJPG" : "qIVG"), oneMoreUpdate) == PatchOutcome::Patched;
        }
        // Before stop is set, the recorder ends early only if it could not open the file; the
        // patches would then have run with no writer beside them.
        QVERIFY(recording);
        stop = true;
        // Joining first makes the counters and the file final before they are compared.
        recorder.join();
        QCOMPARE(rollbacks.load(), 0);
        QCOMPARE(patched, 400);
        QByteArray expected = original;
        const quint32 frames = last;
        expected.replace(kFrames, 4, QByteArray(reinterpret_cast<const char *>(&frames), 4));
        QCOMPARE(readAll(path), expected); // 400 runs: the code is back where it started
    }

    void filesThatCannotBeOpenedAreLeftAlone()
    {
        QTemporaryDir dir;
        const QByteArray content = syntheticAvi("qIVG", "qIVG");
        const QString missing = dir.filePath("missing.avi");
        QCOMPARE(patchFile(missing.toStdString(), fourccFromText("qIVG"), fourccFromText("MJPG")),
                 PatchOutcome::CouldNotOpen);
        QVERIFY(!QFile::exists(missing));

        const QString locked = dir.filePath("locked.avi");
        QVERIFY(writeAll(locked, content));
        // A shared lock held elsewhere is enough to turn the patch away, not just an exclusive
        // one. held() makes sure that there really was a lock behind the refusal.
        for (auto mode : {ForeignLock::Mode::Shared, ForeignLock::Mode::Exclusive}) {
            ForeignLock lock(locked, mode);
            QVERIFY(lock.held());
            QCOMPARE(patchFile(locked.toStdString(), fourccFromText("qIVG"), fourccFromText("MJPG")),
                     PatchOutcome::CouldNotOpen);
            QCOMPARE(readAll(locked), content);
        }

        if (::geteuid() != 0) { // root writes to read-only files regardless
            const QString readOnly = dir.filePath("readonly.avi");
            QVERIFY(writeAll(readOnly, content));
            QFile::setPermissions(readOnly, QFile::ReadOwner);
            QCOMPARE(patchFile(readOnly.toStdString(), fourccFromText("qIVG"), fourccFromText("MJPG")),
                     PatchOutcome::CouldNotOpen);
        }
    }

    void failedWriteIsReported()
    {
        // A file-size limit below the window makes the write stop short.
        QTemporaryDir dir;
        const QString path = dir.filePath("f.avi");
        QVERIFY(writeAll(path, syntheticAvi("qIVG", "qIVG", 4096)));
        // By default this signal ends the process. Once it is ignored, the write fails with an
        // error that patchFile can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        rlimit tight = old;
        // Only the soft limit is lowered, so it can be raised again without privileges. The limit
        // applies to writes and does not shorten the 4,096 bytes already there.
        tight.rlim_cur = 16;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
        const PatchOutcome outcome = patchFile(path.toStdString(), fourccFromText("qIVG"), fourccFromText("MJPG"));
        // Restored before the outcome is checked, because a failing QCOMPARE returns at once and
        // would leave the limit on the rest of the process.
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &old) == 0);
        QCOMPARE(outcome, PatchOutcome::CouldNotWrite);
        QCOMPARE(readAll(path).size(), 4096);
    }
};

QTEST_GUILESS_MAIN(TestFourCC)
#include "test_fourcc.moc"
