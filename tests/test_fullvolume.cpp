// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion on a nearly full volume, a small tmpfs: ffmpeg cannot
// write its whole output (Debian's 5.1 still ends with 0 when its trailer
// fails), and the cut-off output must never take the recording's place.
// Needs root to mount; skipped (77) where mounting is refused.
#include "convert/conversion.h"
#include "run/filejob.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

Q_DECLARE_METATYPE(velmora::ConversionOutcome)

namespace {

// Returns false when the mount is refused, which main uses to decide whether the test can run. The
// size option limits how much the volume can hold.
bool mountTmpfs(const QString &where, qint64 bytes)
{
    const QByteArray options = "size=" + QByteArray::number(bytes);
    return ::mount("tmpfs", QFile::encodeName(where).constData(), "tmpfs", 0, options.constData()) == 0;
}

// Unmounts at the end of the scope, including when a failed check leaves the test early. It does
// not mount anything, so it is created after a successful mountTmpfs.
class Mounted {
public:
    explicit Mounted(const QString &where) : m_where(QFile::encodeName(where)) {}
    ~Mounted() { (void)::umount(m_where.constData()); }

private:
    QByteArray m_where;
};

} // namespace

class TestFullVolume : public QObject {
    Q_OBJECT
private slots:
    void cutOffOutputIsNeverSwappedIn_data()
    {
        QTest::addColumn<qint64>("room"); // bytes free beside the recording
        QTest::addColumn<bool>("converted");
        // 4 << 20 is 4 MiB; 8 << 10 is 8 KiB, two pages of 4,096 bytes.
        QTest::newRow("room for the whole output") << qint64(4 << 20) << true;
        QTest::newRow("room for a few pages only") << qint64(8 << 10) << false;
    }
    void cutOffOutputIsNeverSwappedIn()
    {
        QFETCH(qint64, room);
        QFETCH(bool, converted);
        // The source is made outside the small volume, so making it uses up none of the measured
        // room.
        QTemporaryDir made;
        const QString source = made.filePath("made.avi");
        QVERIFY(makeH264Avi(source, "q264"));
        const QByteArray original = readAll(source);

        QTemporaryDir volume;
        // Rounds up to whole pages, the unit in which tmpfs hands out space: 10,000 bytes need 3
        // pages, or 12,288 bytes.
        const qint64 pages = (original.size() + 4095) / 4096 * 4096;
        QVERIFY(mountTmpfs(volume.path(), pages + room));
        // Declared after the temporary folder and so destroyed before it: the volume is unmounted
        // before the folder is removed.
        Mounted mounted(volume.path());
        const QString path = volume.filePath("rec.avi");
        QVERIFY(writeAll(path, original));

        const velmora::FourCC q264 = velmora::fourccFromText("q264");
        velmora::JobSettings settings;
        settings.from = q264;
        settings.to = velmora::fourccFromText("H264");
        settings.ffmpeg = VELMORA_TEST_FFMPEG;
        const velmora::FileResult result = velmora::runFileJob(settings, path.toStdString(), velmora::JobMode::Work);
        const std::optional<velmora::ConversionOutcome> &conversion = result.conversionOutcome;
        QVERIFY(conversion.has_value());
        // Holds for both rows: the code is changed in the recording even when the conversion
        // fails.
        QCOMPARE(result.patch, velmora::PatchStep::Patched);
        if (converted) {
            QCOMPARE(*conversion, velmora::ConversionOutcome::Converted);
            // The file set aside holds the bytes from before the code was changed.
            QCOMPARE(readAll(path + ".bak"), original);
            QCOMPARE(probeVideoTag(path), QByteArray("H264"));
        } else {
            // ffmpeg's own word is not taken: the file tells it was cut short.
            QVERIFY2(*conversion == velmora::ConversionOutcome::OutputIncomplete
                         || *conversion == velmora::ConversionOutcome::FfmpegFailed
                         || *conversion == velmora::ConversionOutcome::CannotCreateOutput,
                     velmora::conversionFailureReason(*conversion).data());
            // Where the space runs out decides which of the three outcomes occurs, so the log
            // records the one that did.
            qInfo("not converted: %s", velmora::conversionFailureReason(*conversion).data());
            // A failed conversion leaves neither a set-aside recording nor a partial output, and
            // the recording keeps its name with just four bytes changed.
            QVERIFY(!QFile::exists(path + ".bak"));
            QVERIFY(!QFile::exists(volume.filePath("rec_conv.avi")));
            QByteArray patched = original;
            const qsizetype at = patched.indexOf("q264", patched.indexOf("strf"));
            patched.replace(at, 4, "H264");
            QCOMPARE(readAll(path), patched);
        }
    }
};

// Has its own main so that it can try a mount before any test runs and exit with 77 where that is
// impossible. The inner braces end the trial folder's life before the tests start.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    {
        QTemporaryDir probe;
        if (::geteuid() != 0 || !mountTmpfs(probe.path(), 1 << 20)) {
            std::fprintf(stderr, "cannot mount a tmpfs here: skipped\n");
            return 77;
        }
        (void)::umount(QFile::encodeName(probe.path()).constData());
    }
    TestFullVolume test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_fullvolume.moc"
