// SPDX-License-Identifier: GPL-3.0-or-later
// The handler write: exactly four bytes, only over the current code, and
// never over what another program wrote since the look.
#include "avi/handlerpatch.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using namespace testsupport;

// Patches the handler field of a generated AVI on disk and checks the reported outcome and what
// the file holds afterwards. The recording is made and its field located once; the cases then
// write their files from those same bytes, so no case sees another's patch. The outcome enum is
// registered as a metatype because a test data column stores its values in a QVariant.
Q_DECLARE_METATYPE(velmora::HandlerOutcome)

class TestHandlerPatch : public QObject {
    Q_OBJECT
    QTemporaryDir m_tmp;
    QByteArray m_recording; // an ffmpeg-made AVI whose stream header says qIVG
    // Offset of the four handler bytes from the start of the file, -1 until initTestCase finds
    // them.
    qsizetype m_handlerAt = -1;

private slots:
    void initTestCase()
    {
        const QString path = m_tmp.filePath("made.avi");
        QVERIFY(makeMjpegAvi(path, "qIVG"));
        m_recording = readAll(path);
        // The handler directly follows the stream type "vids" in an AVI stream header, so
        // searching for both skips a stray "qIVG" elsewhere; adding 4 steps over "vids".
        m_handlerAt = m_recording.indexOf("vidsqIVG") + 4;
        // A failed search gives -1 + 4 = 3, which this rejects.
        QVERIFY(m_handlerAt > 4);
    }

    void patchHandler_data()
    {
        QTest::addColumn<QByteArray>("handler"); // what the field holds at the start
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<QByteArray>("meanwhile"); // written by "another program" between look and write
        QTest::addColumn<HandlerOutcome>("outcome");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("current code") << QByteArray("qIVG") << QByteArray("qIVG") << QByteArray()
                                      << HandlerOutcome::Written << QByteArray("MJPG");
        QTest::newRow("new code already") << QByteArray("MJPG") << QByteArray("qIVG") << QByteArray()
                                          << HandlerOutcome::AlreadyNew << QByteArray("MJPG");
        QTest::newRow("another code") << QByteArray("qIVG") << QByteArray("q264") << QByteArray()
                                      << HandlerOutcome::OtherCode << QByteArray("qIVG");
        // The look still finds qIVG; XVID lands before the write and has to survive it.
        QTest::newRow("changed meanwhile") << QByteArray("qIVG") << QByteArray("qIVG") << QByteArray("XVID")
                                           << HandlerOutcome::ChangedMeanwhile << QByteArray("XVID");
    }
    void patchHandler()
    {
        QFETCH(QByteArray, handler);
        QFETCH(QByteArray, current);
        QFETCH(QByteArray, meanwhile);
        QFETCH(HandlerOutcome, outcome);
        QFETCH(QByteArray, after);
        QByteArray start = m_recording;
        start.replace(m_handlerAt, 4, handler);
        const QString path = m_tmp.filePath("clip.avi");
        QVERIFY(writeAll(path, start));
        const std::string name = QFile::encodeName(path).toStdString();

        // The qualification is needed: inside this class the plain name means the test slot, which
        // hides the free function.
        const HandlerPatch result = velmora::patchHandler(
            name, fourccFromText(current.toStdString()), fourccFromText("MJPG"), [&] {
                if (!meanwhile.isEmpty()) {
                    // Leaving this block closes the file and flushes the bytes, so they are in
                    // place before patchHandler goes on.
                    QFile other(path);
                    QVERIFY(other.open(QIODevice::ReadWrite));
                    QVERIFY(other.seek(m_handlerAt));
                    QCOMPARE(other.write(meanwhile), 4);
                }
            });
        QCOMPARE(result.outcome, outcome);
        // The offset is expected in every row, including those where nothing is written.
        QCOMPARE(qsizetype(result.offset), m_handlerAt);
        QByteArray expected = start;
        expected.replace(m_handlerAt, 4, after);
        // Comparing the whole file also catches a changed length or a stray byte outside the
        // field.
        QCOMPARE(readAll(path), expected);
    }

    void unusableFiles()
    {
        const QString notAvi = m_tmp.filePath("text.avi"), locked = m_tmp.filePath("locked.avi"),
                      missing = m_tmp.filePath("missing.avi");
        QVERIFY(writeAll(notAvi, "hello"));
        QVERIFY(writeAll(locked, m_recording));
        ForeignLock lock(locked, ForeignLock::Mode::Shared);
        QVERIFY(lock.held());
        const auto patch = [](const QString &path) {
            return velmora::patchHandler(QFile::encodeName(path).toStdString(), fourccFromText("qIVG"),
                                         fourccFromText("MJPG"))
                .outcome;
        };
        QCOMPARE(patch(notAvi), HandlerOutcome::NoVideoStream);
        QCOMPARE(patch(locked), HandlerOutcome::CouldNotOpen);
        QCOMPARE(readAll(locked), m_recording);
        QCOMPARE(patch(missing), HandlerOutcome::CouldNotOpen);
        // The failed open must not have created the file.
        QVERIFY(!QFile::exists(missing));
    }
};

QTEST_GUILESS_MAIN(TestHandlerPatch)
#include "test_handlerpatch.moc"
