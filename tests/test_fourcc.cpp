// SPDX-License-Identifier: GPL-3.0-or-later
#include "fourcc.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <csignal>

using namespace velmora;
using namespace testsupport;

namespace {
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
        QTest::newRow("two letters") << QByteArray("MJ") << QByteArray("MJ\0\0", 4);
        QTest::newRow("empty") << QByteArray() << QByteArray(4, '\0');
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

    void newCodeLengthRule()
    {
        QVERIFY(newCodeTooLong("MJPG", "MJPG "));
        QVERIFY(!newCodeTooLong("qIVGabc", "MJPG"));
        QVERIFY(!newCodeTooLong("qIVG", "MJ"));
        QVERIFY(!newCodeTooLong("", ""));
        QVERIFY(newCodeTooLong("", "a"));
    }

    void searchStartsAtFirstTag_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<int>("expected"); // -1: not found
        QTest::newRow("code after tag") << QByteArray("xxstrfyyqIVGzz") << QByteArray("qIVG") << 8;
        QTest::newRow("code only before tag") << QByteArray("qIVGstrfyyyy") << QByteArray("qIVG") << -1;
        QTest::newRow("before and after: after wins") << QByteArray("qIVGstrfqIVG") << QByteArray("qIVG") << 8;
        QTest::newRow("twice after tag: first") << QByteArray("strfqIVGqIVG") << QByteArray("qIVG") << 4;
        QTest::newRow("no tag") << QByteArray("qIVGqIVGqIVG") << QByteArray("qIVG") << -1;
        QTest::newRow("code is the tag") << QByteArray("abstrfcd") << QByteArray("strf") << 2;
        QTest::newRow("code inside tag") << QByteArray("abstrfcd") << QByteArray("trfc") << 3;
        QTest::newRow("case matters") << QByteArray("strfqIVG") << QByteArray("qivg") << -1;
        QTest::newRow("zero padding must match") << QByteArray("strfMJPG") << QByteArray("MJ") << -1;
        QTest::newRow("zero bytes match zero bytes") << QByteArray("strfMJ\0\0", 8) << QByteArray("MJ") << 4;
        QTest::newRow("shorter than four") << QByteArray("str") << QByteArray("str") << -1;
        QTest::newRow("code at the very end") << QByteArray("strfxxqIVG") << QByteArray("qIVG") << 6;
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
        QCOMPARE(search(file.left(kHeaderWindowSize), "qIVG").value_or(0), 1021u);
        file.replace(1021, 4, "xxxx");
        file.replace(1022, 4, "qIVG");
        QVERIFY(!search(file.left(kHeaderWindowSize), "qIVG"));
    }

    void patchChangesOnlyFourBytes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("clip.avi");
        QVERIFY(makeMjpegAvi(path));
        const QByteArray before = readAll(path);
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
        smallPatched.replace(small.indexOf("strf") + 24, 4, "MJPG");
        QTest::newRow("500-byte file keeps its length") << small << int(PatchOutcome::Patched) << smallPatched;
        QTest::newRow("empty file") << QByteArray() << int(PatchOutcome::Empty) << QByteArray();
        QTest::newRow("three bytes") << QByteArray("str") << int(PatchOutcome::NotFound) << QByteArray("str");
        const QByteArray plain = syntheticAvi("qIVG", "XVID", 500);
        QTest::newRow("no code after tag") << plain << int(PatchOutcome::NotFound) << plain;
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
        QCOMPARE(int(patchFile(path.toStdString(), fourccFromText("qIVG"), fourccFromText("MJPG"))), outcome);
        QCOMPARE(readAll(path), expected);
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
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        rlimit tight = old;
        tight.rlim_cur = 16;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &tight) == 0);
        const PatchOutcome outcome = patchFile(path.toStdString(), fourccFromText("qIVG"), fourccFromText("MJPG"));
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &old) == 0);
        QCOMPARE(outcome, PatchOutcome::CouldNotWrite);
        QCOMPARE(readAll(path).size(), 4096);
    }
};

QTEST_GUILESS_MAIN(TestFourCC)
#include "test_fourcc.moc"
