// SPDX-License-Identifier: GPL-3.0-or-later
// velmora-cli --mp4 on recordings shaped like recorders' (parameter sets
// only in the H.264 stream, G.726 or mu-law sound, "q264" and "qIVG"
// codes), read back with ffprobe; what it leaves alone, the reserve of free
// space on a small tmpfs (root only), and a copy broken off by kill -9 or
// SIGTERM.
#include "convert/playablecopy.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

using namespace testsupport;

namespace {

// The exit code stays -1 when the program did not start, crashed or ran out of time, so a
// comparison with 0, 1 or 2 fails in those cases too.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

Result cli(const QStringList &args)
{
    // Blocks until velmora-cli has ended, for five minutes at most. On a timeout the QProcess
    // going out of scope kills the program, and the caller gets the empty Result.
    QProcess process;
    // Standard input is at its end from the start, so nothing in the run can sit waiting for input
    // on a pipe that is never written to.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral(VELMORA_CLI_PATH), args);
    Result r;
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = process.exitCode();
    r.out = QString::fromUtf8(process.readAllStandardOutput());
    r.err = QString::fromUtf8(process.readAllStandardError());
    return r;
}

// A recording made by ffmpeg from test sources: `video` and `sound` are
// ffmpeg's codec arguments (no sound when `sound` is empty), `tag` the
// video stream's code.
bool makeRecording(const QString &path, const QStringList &video, const QStringList &sound, const QByteArray &tag,
                   int seconds = 3, const QString &size = QStringLiteral("320x240"))
{
    // Ten frames a second, so the length sets the frame count: the default of 3 seconds gives 30
    // frames. ffmpeg applies options to the file named after them, which is why both inputs come
    // before the codec arguments and the output path comes last.
    QStringList args{"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi",
                     "-i", QStringLiteral("testsrc=size=%1:rate=10:duration=%2").arg(size).arg(seconds)};
    // 8000 samples a second is the telephone rate that G.726 and mu-law are used at.
    if (!sound.isEmpty())
        args << "-f" << "lavfi" << "-i" << QStringLiteral("sine=frequency=440:sample_rate=8000:duration=%1").arg(seconds);
    // This changes only the four-character code in the container. The frames stay what the encoder
    // made, so "q264" here still labels plain H.264.
    args << video << "-vtag" << QString::fromLatin1(tag);
    if (sound.isEmpty())
        args << "-an";
    else
        args << sound;
    args << path;
    return run(QStringLiteral(VELMORA_TEST_FFMPEG), args) == 0;
}

const QStringList kH264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
// Full-range 4:2:2 colour, which the copy cannot keep if it is to come out as the yuv420p that
// copiesAreWholeMp4s checks for.
const QStringList kMjpeg{"-c:v", "mjpeg", "-pix_fmt", "yuvj422p"};
const QStringList kG726{"-c:a", "g726", "-b:a", "32k", "-ac", "1"};
const QStringList kMuLaw{"-c:a", "pcm_mulaw", "-ac", "1"};

// Gives ffprobe's report on `path` as JSON, with `extra` placed before the path. If ffprobe fails
// the object is empty, and lookups in it yield empty strings and zeros instead of an error, so the
// callers' comparisons have to catch that.
QJsonObject probe(const QString &path, const QStringList &extra = {})
{
    QByteArray out;
    if (run(QStringLiteral(VELMORA_TEST_FFPROBE),
            QStringList{"-v", "error", "-of", "json", "-show_format", "-show_streams"} + extra + QStringList{path},
            &out) != 0)
        return {};
    return QJsonDocument::fromJson(out).object();
}

// The first stream of the given type, or an empty object when there is none. The checks for
// recordings without sound rest on this: the codec name of an empty object is an empty string.
QJsonObject streamOf(const QJsonObject &probed, const QString &type)
{
    for (const QJsonValue &s : probed.value("streams").toArray())
        if (s.toObject().value("codec_type").toString() == type)
            return s.toObject();
    return {};
}

// ffprobe writes the duration as a decimal string, not as a JSON number, so it is parsed from
// text. A missing value becomes 0.
double durationOf(const QJsonObject &probed) { return probed.value("format").toObject().value("duration").toString().toDouble(); }

// The video packets ffprobe counts in the first video stream.
qint64 videoFrames(const QString &path)
{
    // With -count_packets ffprobe reads the file through and counts what is there, instead of
    // trusting a frame count in a header. The count is a string as well, and a failed probe gives
    // 0.
    const QJsonObject probed = probe(path, {"-count_packets", "-select_streams", "v:0"});
    return streamOf(probed, "video").value("nb_read_packets").toString().toLongLong();
}

// The MP4's top-level box types in file order, read here without the
// code under test.
QList<QByteArray> topLevelBoxes(const QString &path)
{
    // Hops from one box header to the next by the size each one states, without looking inside. A
    // first box of 32 bytes, for example, puts the next header at offset 32.
    const QByteArray bytes = readAll(path);
    QList<QByteArray> types;
    qint64 at = 0;
    while (at + 8 <= bytes.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
        // The size is big-endian and includes the header itself: bytes 00 00 00 20 mean 32 bytes
        // in all, 8 of them the size and the type.
        quint64 size = (quint64(p[0]) << 24) | (quint64(p[1]) << 16) | (quint64(p[2]) << 8) | p[3];
        // A size of 1 says that the real size is a 64-bit number in bytes 8 to 15, right after the
        // type.
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | p[i];
        }
        // A size below 8 cannot even cover its own header, and a size of 0 would keep the loop in
        // place for ever. A box that reaches past the end of the file is treated the same way:
        // "(cut)" closes the list.
        if (size < 8 || at + qint64(size) > bytes.size())
            return types << "(cut)";
        types << bytes.mid(at + 4, 4);
        at += qint64(size);
    }
    return types;
}

// The size of the first "strf" chunk's body: 40, a bare bitmap header,
// when the parameter sets are in the stream alone.
quint32 firstStrfSize(const QString &path)
{
    // Searches the bytes for the chunk's name instead of walking the AVI's lists. The video stream
    // comes first in these recordings, so the first hit is its header. Without a hit the size is
    // 0, which cannot pass for 40.
    const QByteArray bytes = readAll(path);
    const qsizetype at = bytes.indexOf("strf");
    if (at < 0 || at + 8 > bytes.size())
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at + 4);
    // AVI sizes are little-endian, the other way round from the MP4 boxes above: bytes 28 00 00 00
    // mean 40.
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

timespec modificationOf(const QString &path)
{
    // Zeroed first, so a file that cannot be examined yields the start of 1970 and fails the
    // comparison of dates.
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // Taken from stat because it carries nanoseconds, while Qt's file times stop at milliseconds.
    return st.st_mtim;
}

// Names starting with a dot in `folder`: a hidden file left behind.
QStringList hiddenIn(const QString &folder)
{
    // QDir leaves out dot files unless Hidden is given, and System adds special entries such as
    // broken links. Files lists the visible names too, so the filter keeps only those with a
    // leading dot.
    return QDir(folder).entryList(QDir::Hidden | QDir::Files | QDir::System).filter(QRegularExpression("^\\."));
}

// Cuts off the last four characters whatever they are, so the path has to end in a three-letter
// extension: "cam.avi" becomes "cam.mp4".
QString mp4Of(const QString &avi) { return avi.left(avi.size() - 4) + ".mp4"; }

// Holds a tmpfs mounted on a folder for as long as the object lives. Declare it after the
// QTemporaryDir it covers: locals are destroyed in reverse order, so the file system is unmounted
// before the folder is removed. Files on it must be closed by then, or the unmount fails as busy.
class Mounted {
public:
    Mounted(const QString &where, qint64 bytes) : m_where(QFile::encodeName(where))
    {
        const QByteArray options = "size=" + QByteArray::number(bytes);
        // The size limit is what makes the file system small enough to fill. Mounting fails
        // without the privilege for it, and the tests then skip by way of ok().
        m_ok = ::mount("tmpfs", m_where.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~Mounted()
    {
        // Only a mount made here is undone. Otherwise this could take down something that was
        // already mounted at that path.
        if (m_ok)
            (void)::umount(m_where.constData());
    }
    bool ok() const { return m_ok; }

private:
    QByteArray m_where;
    bool m_ok = false;
};

qint64 availableIn(const QString &folder)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0)
        return -1;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 256 blocks of 4096
    // bytes are 1 MiB.
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

qint64 totalOf(const QString &folder)
{
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0)
        return -1;
    // The whole size, used or not. The default reserve of 10% is worked out from this and not from
    // the free space.
    return qint64(st.f_blocks) * qint64(st.f_frsize);
}

// Leaves `free` bytes free in `folder` by a file of zeros written out.
bool leaveFree(const QString &folder, qint64 free)
{
    // Negative when less is free than asked for, and also when availableIn failed with -1, so one
    // check covers both.
    const qint64 fill = availableIn(folder) - free;
    if (fill < 0)
        return false;
    QFile filler(folder + "/filler.bin");
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    // Real bytes are written because a file that is merely extended would be sparse and take up no
    // space. A fill of 100,000 bytes goes out as 65,536 and then 34,464.
    const QByteArray block(1 << 16, '\0');
    for (qint64 left = fill; left > 0; left -= block.size())
        if (filler.write(block.constData(), qMin<qint64>(left, block.size())) < 0)
            return false;
    // QFile buffers what it is given. Without the flush an error on the last bytes would go
    // unseen.
    return filler.flush();
}

} // namespace

// Tests of the playable copy from two sides: most run velmora-cli as a user would and check its
// output, exit code and files, while a few call the library directly to replace settings the
// command line does not reach here. Each test works in temporary folders of its own, so none
// depends on another. Qt runs a slot ending in _data first and then the slot of the same name once
// per row; the QFETCH names and types have to match the columns.
class TestPlayableCopy : public QObject {
    Q_OBJECT
private slots:
    void copiesAreWholeMp4s_data()
    {
        QTest::addColumn<QStringList>("video");
        QTest::addColumn<QStringList>("sound");
        QTest::addColumn<QByteArray>("tag");
        QTest::addColumn<QStringList>("options"); // besides --mp4
        QTest::addColumn<QString>("codec");       // the copy's video
        QTest::addColumn<QString>("how");         // what the line says of it
        QTest::addColumn<bool>("copied");         // the video copied, frame for frame

        // Serves as an empty list for two columns: as options it adds nothing, and as sound it
        // makes makeRecording leave the audio out.
        const QStringList none;
        QTest::newRow("q264 H.264, G.726") << kH264 << kG726 << QByteArray("q264") << none << "h264"
                                           << "video copied, sound to AAC" << true;
        QTest::newRow("q264 H.264, mu-law") << kH264 << kMuLaw << QByteArray("q264") << none << "h264"
                                            << "video copied, sound to AAC" << true;
        QTest::newRow("H264 after the patch, no sound") << kH264 << none << QByteArray("H264") << none << "h264"
                                                        << "video copied, no sound" << true;
        QTest::newRow("HEVC, mu-law") << QStringList{"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                                     "-x265-params", "log-level=error"}
                                      << kMuLaw << QByteArray("HEVC") << none << "hevc"
                                      << "H.265 video copied, sound to AAC" << true;
        QTest::newRow("qIVG MJPEG 4:2:2, mu-law") << kMjpeg << kMuLaw << QByteArray("qIVG") << none << "h264"
                                                  << "video re-encoded to H.264, sound to AAC" << false;
        QTest::newRow("qIVG MJPEG, G.726") << kMjpeg << kG726 << QByteArray("qIVG") << none << "h264"
                                           << "video re-encoded to H.264, sound to AAC" << false;
        QTest::newRow("XVID MPEG-4 Part 2, PCM")
            << QStringList{"-c:v", "mpeg4"} << QStringList{"-c:a", "pcm_s16le"} << QByteArray("XVID") << none
            << "h264" << "video re-encoded to H.264, sound to AAC" << false;
        // The MP4 preset converts the recording first (its sound to MP3):
        // the copy is made from the original it set aside.
        QTest::newRow("q264 after the MP4 preset's conversion")
            << kH264 << kG726 << QByteArray("q264") << QStringList{"--preset", "mp4-audio"} << "h264"
            << "from %1.bak; video copied, sound to AAC" << true;
    }
    void copiesAreWholeMp4s()
    {
        QFETCH(QStringList, video);
        QFETCH(QStringList, sound);
        QFETCH(QByteArray, tag);
        QFETCH(QStringList, options);
        QFETCH(QString, codec);
        QFETCH(QString, how);
        QFETCH(bool, copied);

        QTemporaryDir dir;
        const QString avi = dir.filePath("cam1.avi");
        QVERIFY(makeRecording(avi, video, sound, tag));
        // As recorders write them: no parameter sets in the stream header.
        if (codec == "h264" && copied)
            QCOMPARE(firstStrfSize(avi), 40u);
        // A date of its own, so that a copy given the time of its making
        // would show.
        const timespec date{1764583200, 123456789}; // 2025-12-01T10:00:00Z
        // The first entry is the access time, the second the modification time. Only the second is
        // checked later; its odd nanoseconds would show up a date carried over in whole seconds.
        const timespec times[2] = {date, date};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(avi).constData(), times, 0), 0);
        // Bytes, probe and frame count are all taken before the run. With the preset, the file at
        // this path afterwards is the converted one, and comparing with that would prove nothing
        // about the original.
        const QByteArray before = readAll(avi);
        const QJsonObject recording = probe(avi);
        const qint64 recordingFrames = videoFrames(avi);
        QVERIFY(recordingFrames > 0);

        const Result r = cli(options + QStringList{"--mp4", avi});
        QCOMPARE(r.exitCode, 0);
        const QString mp4 = mp4Of(avi);
        // The line is searched for, not matched against the whole output, because the preset
        // prints lines of its own. arg() is called only when "%1" is there, since Qt warns about a
        // missing place marker.
        QVERIFY2(r.out.contains("made a playable copy: " + avi + " -> " + mp4 + " (" +
                                (how.contains("%1") ? how.arg(avi) : how) + ")\n"),
                 qPrintable(r.out));

        // The recording as it was: byte for byte, or set aside whole.
        QCOMPARE(readAll(options.isEmpty() ? avi : avi + ".bak"), before);

        const QJsonObject copy = probe(mp4);
        const QJsonObject v = streamOf(copy, "video");
        QCOMPARE(v.value("codec_name").toString(), codec);
        // Both codes mean that the parameter sets stand in the MP4's sample description. The copy
        // therefore has to have lifted them out of the stream, where the recording keeps them.
        QCOMPARE(v.value("codec_tag_string").toString(), codec == "hevc" ? QString("hvc1") : QString("avc1"));
        QCOMPARE(v.value("width").toInt(), 320);
        QCOMPARE(v.value("height").toInt(), 240);
        if (!copied)
            QCOMPARE(v.value("pix_fmt").toString(), QString("yuv420p"));
        const QJsonObject a = streamOf(copy, "audio");
        QCOMPARE(a.value("codec_name").toString(), sound.isEmpty() ? QString() : QString("aac"));

        // Has to be checked on its own: indexOf gives -1 for a missing box, and -1 would pass the
        // "before mdat" comparison below.
        QCOMPARE(topLevelBoxes(mp4).indexOf("moov") >= 0, true);
        QVERIFY2(topLevelBoxes(mp4).indexOf("moov") < topLevelBoxes(mp4).indexOf("mdat"),
                 qPrintable(topLevelBoxes(mp4).join(' ')));
        // A tenth of a second is one frame at this rate. Exact equality is too much to ask, as AAC
        // sound comes in blocks of 1024 samples that need not end where the video does.
        QVERIFY2(std::abs(durationOf(copy) - durationOf(recording)) <= 0.1,
                 qPrintable(QString("%1 vs %2").arg(durationOf(copy)).arg(durationOf(recording))));
        if (copied)
            QCOMPARE(videoFrames(mp4), recordingFrames);

        const timespec kept = modificationOf(mp4);
        QCOMPARE(qint64(kept.tv_sec), qint64(date.tv_sec));
        QCOMPARE(qint64(kept.tv_nsec), qint64(date.tv_nsec));
        // An MP4 header stores its creation time in whole seconds, so the fraction is zero here
        // although the file's own date keeps its nanoseconds.
        QCOMPARE(copy.value("format").toObject().value("tags").toObject().value("creation_time").toString(),
                 QString("2025-12-01T10:00:00.000000Z"));
        QCOMPARE(hiddenIn(dir.path()), QStringList());
    }

    // The dry run says what would be made and makes nothing.
    void dryRunMakesNothing()
    {
        QTemporaryDir dir;
        const QString h264 = dir.filePath("a.avi"), mjpeg = dir.filePath("b.avi");
        QVERIFY(makeRecording(h264, kH264, kG726, "q264"));
        QVERIFY(makeRecording(mjpeg, kMjpeg, kMuLaw, "qIVG"));
        const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // One job keeps the output in the order of the arguments, which the comparison of the
        // whole text below relies on.
        const Result r = cli({"--dry-run", "--mp4", "--jobs", "1", h264, mjpeg});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, "would make a playable copy: " + h264 + " -> " + mp4Of(h264) +
                            " (video copied, sound to AAC)\n"
                            "would make a playable copy: " +
                            mjpeg + " -> " + mp4Of(mjpeg) + " (video re-encoded to H.264, sound to AAC)\n");
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    }

    // A dry run before the MP4 preset's conversion names the original the
    // copy would be made from; the JSON records carry the copy's step and
    // the summary its counts.
    void dryRunAndJsonRecords()
    {
        QTemporaryDir dir;
        const QString avi = dir.filePath("a.avi"), kept = dir.filePath("b.avi");
        QVERIFY(makeRecording(avi, kH264, kG726, "q264"));
        QVERIFY(makeRecording(kept, kMjpeg, kMuLaw, "qIVG"));
        // A file already in place as b.mp4, so that the JSON run has one copy made and one kept.
        QVERIFY(writeAll(mp4Of(kept), "kept"));
        // Being a dry run, this leaves a.avi unconverted and without a .bak. That is why the real
        // run below can name a.avi itself as its source.
        const Result plan = cli({"--dry-run", "--preset", "mp4-audio", "--mp4", avi});
        QCOMPARE(plan.exitCode, 0);
        QVERIFY2(plan.out.contains("would make a playable copy: " + avi + " -> " + mp4Of(avi) + " (from " + avi +
                                   ".bak; video copied, sound to AAC)\n"),
                 qPrintable(plan.out));

        const Result r = cli({"--json", "--jobs", "1", "--mp4", avi, kept});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        // One record for each of the two recordings, then the summary.
        QCOMPARE(lines.size(), 3);
        const QJsonObject made = QJsonDocument::fromJson(lines[0].toUtf8()).object().value("mp4").toObject();
        QCOMPARE(made.value("outcome").toString(), QString("made"));
        QCOMPARE(made.value("path").toString(), mp4Of(avi));
        QCOMPARE(made.value("source").toString(), avi);
        QCOMPARE(made.value("video").toString(), QString("copied-h264"));
        QCOMPARE(made.value("sound").toString(), QString("aac"));
        const QJsonObject other = QJsonDocument::fromJson(lines[1].toUtf8()).object().value("mp4").toObject();
        QCOMPARE(other.value("outcome").toString(), QString("kept"));
        const QJsonObject copies =
            QJsonDocument::fromJson(lines[2].toUtf8()).object().value("summary").toObject().value("copies").toObject();
        // The default of -1 tells a missing key from a true zero, which matters most for notMade,
        // expected to be 0.
        QCOMPARE(copies.value("made").toInt(-1), 1);
        QCOMPARE(copies.value("kept").toInt(-1), 1);
        QCOMPARE(copies.value("notMade").toInt(-1), 0);
    }

    // Whatever stands at NAME.mp4 is never replaced.
    void existingCopyIsKept_data()
    {
        // A dangling link is the harder case: an ordinary existence test follows the link, finds
        // no target and reports that nothing is there.
        QTest::addColumn<bool>("link");
        QTest::newRow("a file") << false;
        QTest::newRow("a dangling link") << true;
    }
    void existingCopyIsKept()
    {
        QFETCH(bool, link);
        QTemporaryDir dir;
        const QString avi = dir.filePath("cam.avi"), mp4 = mp4Of(avi);
        QVERIFY(makeRecording(avi, kH264, kMuLaw, "q264"));
        if (link)
            QVERIFY(QFile::link(dir.filePath("nowhere"), mp4));
        else
            QVERIFY(writeAll(mp4, "someone's own file"));
        // The dry run goes first, so the real run also shows that the dry run left the name as it
        // found it.
        for (const bool dryRun : {true, false}) {
            const Result r = cli(dryRun ? QStringList{"--dry-run", "--mp4", avi} : QStringList{"--mp4", avi});
            QCOMPARE(r.exitCode, 0);
            QVERIFY2(r.out.startsWith("already has a copy: " + avi + " -> " + mp4 +
                                      (dryRun ? " (it would be kept)\n" : " (kept as it is)\n")),
                     qPrintable(r.out));
        }
        // A link without a target has no content to compare, so where it points is checked
        // instead.
        if (link)
            QCOMPARE(QFileInfo(mp4).symLinkTarget(), dir.filePath("nowhere"));
        else
            QCOMPARE(readAll(mp4), QByteArray("someone's own file"));
        QCOMPARE(hiddenIn(dir.path()), QStringList());
    }

    // A recording a writer still holds open is not copied.
    void recordingStillWrittenIsNotCopied()
    {
        VELMORA_LINUX_ONLY("leases (F_SETLEASE) to see a writer that holds the file open");
        QTemporaryDir dir;
        const QString avi = dir.filePath("cam.avi");
        QVERIFY(makeRecording(avi, kH264, kMuLaw, "q264"));
        // Nothing is written through this descriptor. Being open for writing is enough, as Linux
        // refuses a read lease on a file that has a writer.
        const int writer = ::open(QFile::encodeName(avi).constData(), O_WRONLY | O_APPEND);
        QVERIFY(writer >= 0);
        // The writer has to stay open until the program has ended. It is closed before the first
        // check, because a failing check returns from the method at once.
        const Result r = cli({"--mp4", avi});
        ::close(writer);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.out.startsWith("no playable copy: " + avi + " (still being written)\n"), qPrintable(r.out));
        QVERIFY(!QFileInfo::exists(mp4Of(avi)));
        QCOMPARE(hiddenIn(dir.path()), QStringList());
    }

    // The free space kept for the recorder, on a small file system of its
    // own.
    void reserveOfFreeSpace_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("recordings");
        QTest::addColumn<double>("freeInCopies"); // free space past the reserve, in copies' sizes
        QTest::addColumn<qint64>("reserve");       // bytes; -1: 10% of the file system
        QTest::addColumn<int>("made");
        QTest::addColumn<QString>("refusal"); // the reason said for those not made

        // Only the start of the reason, since the figures that follow depend on the size of the
        // recording.
        const QString eats = "it would eat into the free space kept for the recorder: it needs ";
        QTest::newRow("default 10%, room for the copy") << QStringList() << 1 << 3.0 << qint64(-1) << 1 << QString();
        QTest::newRow("default 10%, the copy would eat into it") << QStringList() << 1 << 0.5 << qint64(-1) << 0 << eats;
        QTest::newRow("--reserve 1M, the copy would eat into it")
            << QStringList{"--reserve", "1M"} << 1 << 0.5 << qint64(1 << 20) << 0 << eats;
        // Room for one and a half copies: either recording would fit alone, but not both. The row
        // passes only if a copy under way counts against the space seen by the other.
        QTest::newRow("default 10%, two copies at once, room for one")
            << QStringList{"--jobs", "2"} << 2 << 1.5 << qint64(-1) << 1 << eats;
    }
    void reserveOfFreeSpace()
    {
        QFETCH(QStringList, options);
        QFETCH(int, recordings);
        QFETCH(double, freeInCopies);
        QFETCH(qint64, reserve);
        QFETCH(int, made);
        QFETCH(QString, refusal);
        if (::geteuid() != 0)
            QSKIP("mounting a tmpfs needs root");
        QTemporaryDir dir;
        // On 16 MiB the default reserve is 10% of 16,777,216 bytes, rounded up to 1,677,722.
        const Mounted mounted(dir.path(), 16 << 20);
        if (!mounted.ok())
            QSKIP("tmpfs could not be mounted here");
        // The recording is made on another file system, so that ffmpeg's work there does not touch
        // the space being measured.
        QTemporaryDir outside;
        const QString made0 = outside.filePath("made.avi");
        QVERIFY(makeRecording(made0, kH264, kMuLaw, "q264", 10, "640x480"));
        QStringList avis;
        for (int i = 0; i < recordings; ++i) {
            avis << dir.filePath(QStringLiteral("cam%1.avi").arg(i));
            QVERIFY(QFile::copy(made0, avis.last()));
        }
        const qint64 size = QFileInfo(made0).size();
        // tmpfs hands out whole pages, so the free space is only exact to a page. Half a copy has
        // to be far larger than that for the rows to mean what they say.
        QVERIFY(size > 64 << 10); // far above the file system's page
        const qint64 kept = reserve >= 0 ? reserve : qint64(std::ceil(totalOf(dir.path()) * 0.10));
        // The recordings must already be in place, as they take up space too. If one had 400,000
        // bytes, half a copy past the default reserve would leave 1,677,722 + 200,000 = 1,877,722
        // bytes free.
        QVERIFY(leaveFree(dir.path(), kept + qint64(freeInCopies * double(size))));
        QList<QByteArray> before;
        for (const QString &avi : avis)
            before << readAll(avi);

        const Result r = cli(options + QStringList{"--mp4"} + avis);
        // One recording left without its copy is enough for exit code 1, even when another was
        // made.
        QCOMPARE(r.exitCode, made == recordings ? 0 : 1);
        int copies = 0;
        for (int i = 0; i < recordings; ++i) {
            QCOMPARE(readAll(avis[i]), before[i]);
            // With two jobs it is not fixed which recording gets the room, so the copies are
            // counted and each recording is checked for whichever result it had.
            if (QFileInfo::exists(mp4Of(avis[i]))) {
                ++copies;
                QCOMPARE(videoFrames(mp4Of(avis[i])), videoFrames(avis[i]));
            } else {
                QVERIFY2(r.out.contains("no playable copy: " + avis[i] + " (" + refusal), qPrintable(r.out));
            }
        }
        QCOMPARE(copies, made);
        QCOMPARE(hiddenIn(dir.path()), QStringList());
    }

    // A disk that fills up during the copy (the reserve told otherwise):
    // ffmpeg's output is cut off, and nothing of it is left.
    void fullDiskLeavesNothing()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a tmpfs needs root");
        QTemporaryDir dir;
        const Mounted mounted(dir.path(), 16 << 20);
        if (!mounted.ok())
            QSKIP("tmpfs could not be mounted here");
        const QString avi = dir.filePath("cam.avi");
        QVERIFY(makeRecording(avi, kH264, kMuLaw, "q264", 10, "640x480"));
        const QByteArray before = readAll(avi);
        // A copied video stream takes about as much room as the recording, so a third of that runs
        // out partway.
        QVERIFY(leaveFree(dir.path(), before.size() / 3));
        velmora::PlayableCopySettings settings;
        settings.ffmpeg = VELMORA_TEST_FFMPEG;
        // Replaces the question to the file system with an answer of 1 TiB and 512 GiB. The
        // reserve is then satisfied, ffmpeg starts, and it meets the real limit while writing.
        settings.space = [](const std::string &) {
            return std::optional<velmora::VolumeSpace>(velmora::VolumeSpace{qint64(1) << 40, qint64(1) << 39});
        };
        const velmora::PlayableCopyResult r = velmora::makePlayableCopy(avi.toStdString(), settings);
        // Either is right: ffmpeg may report the failed write itself, or the check of its output
        // may find the file incomplete.
        QVERIFY2(r.outcome == velmora::PlayableCopyOutcome::FfmpegFailed
                     || r.outcome == velmora::PlayableCopyOutcome::CopyIncomplete,
                 qPrintable(QString::fromStdString(std::string(velmora::playableCopyReason(r.outcome)))));
        QVERIFY(!QFileInfo::exists(mp4Of(avi)));
        QCOMPARE(hiddenIn(dir.path()), QStringList());
        QCOMPARE(readAll(avi), before);
    }

    // A copy broken off: by kill -9, the hidden file is left unlocked and
    // the next run removes it and makes the copy whole; by SIGTERM the run
    // removes it itself.
    void interruptedCopy_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("kill -9, then a rerun") << int(SIGKILL);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void interruptedCopy()
    {
        QFETCH(int, signal);
        QTemporaryDir dir;
        const QString avi = dir.filePath("cam.avi"), mp4 = mp4Of(avi);
        QVERIFY(makeRecording(avi, kH264, kMuLaw, "q264", 20));
        const QByteArray before = readAll(avi);
        // An ffmpeg that reads its input at the pace it plays, so that the
        // copy is under way for as long as the test needs.
        const QString slow = dir.filePath("slow-ffmpeg");
        // exec puts ffmpeg in the shell's place under the same process id, so a signal sent to the
        // child reaches ffmpeg itself. The option comes ahead of "$@" because -readrate applies to
        // the input that follows it. At this pace the 20-second recording takes about 20 seconds.
        QVERIFY(writeAll(slow, QByteArray("#!/bin/sh\nexec '") + VELMORA_TEST_FFMPEG + "' -readrate 1 \"$@\"\n"));
        QVERIFY(QFile::setPermissions(slow, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        // Started by hand because cli() returns only after the program has ended, and the signal
        // has to arrive in between.
        QProcess run;
        run.setStandardInputFile(QProcess::nullDevice());
        run.start(QStringLiteral(VELMORA_CLI_PATH), {"--mp4", "--ffmpeg", slow, avi});
        QVERIFY(run.waitForStarted());
        // The moment: ffmpeg has begun to write the hidden file.
        QString hidden;
        // Looks every 10 ms, for about 30 seconds at most. A size above zero is asked for because
        // the hidden file can exist before ffmpeg has written to it.
        for (int i = 0; i < 3000 && hidden.isEmpty(); ++i) {
            for (const QString &name : hiddenIn(dir.path()))
                if (QFileInfo(dir.filePath(name)).size() > 0)
                    hidden = dir.filePath(name);
            if (hidden.isEmpty())
                QThread::msleep(10);
        }
        QVERIFY2(!hidden.isEmpty(), "ffmpeg never began the copy");
        ::kill(pid_t(run.processId()), signal);
        QVERIFY(run.waitForFinished(30000));
        // The final name must not appear for an unfinished copy, whichever signal ended the run.
        QVERIFY(!QFileInfo::exists(mp4));
        QCOMPARE(readAll(avi), before);
        // Either way the run dies by its signal (the summary first, on SIGTERM).
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);
        // After a death by signal, QProcess on Unix gives the signal's number as the exit code: 9
        // for SIGKILL, 15 for SIGTERM.
        QCOMPARE(run.exitCode(), signal);
        if (signal == SIGTERM) {
            const QString out = QString::fromUtf8(run.readAllStandardOutput());
            QVERIFY2(out.startsWith("no playable copy: " + avi + " (stopped)\n"), qPrintable(out));
            // The summary adds up: the copy broken off is counted as stopped.
            QVERIFY2(out.contains("\nMade a playable copy (MP4) of 0 out of 1 file(s).\n1 file(s) got no copy: stopped.\n"),
                     qPrintable(out));
            QCOMPARE(hiddenIn(dir.path()), QStringList());
            return;
        }
        // SIGKILL cannot be caught, so the program had no chance to clean up. The same hidden file
        // must still be there, or the rerun below would have nothing to remove.
        QCOMPARE(hiddenIn(dir.path()), QStringList{QFileInfo(hidden).fileName()});

        // The next run over the folder, as a nightly one.
        const Result again = cli({"--mp4", dir.path()});
        QCOMPARE(again.exitCode, 0);
        // The run names the leftover it found on standard error, apart from the result lines on
        // standard output.
        QVERIFY2(again.err.contains(hidden), qPrintable(again.err));
        QVERIFY(again.out.startsWith("made a playable copy: " + avi));
        QCOMPARE(hiddenIn(dir.path()), QStringList());
        QCOMPARE(videoFrames(mp4), videoFrames(avi));
        QCOMPARE(readAll(avi), before);
    }

    // The watch makes the copy of each recording that settles.
    void watchMakesCopies()
    {
        QTemporaryDir dir;
        const QString watched = dir.filePath("watched");
        QVERIFY(QDir().mkpath(watched));
        // Made outside the watched folder and then moved in. A rename within one file system puts
        // the whole file there in a single step, so the watch cannot meet it half written.
        const QString made = dir.filePath("made.avi"), avi = watched + "/cam.avi";
        QVERIFY(makeRecording(made, kMjpeg, kG726, "qIVG"));
        const QByteArray before = readAll(made);
        QProcess watch;
        watch.setStandardInputFile(QProcess::nullDevice());
        watch.start(QStringLiteral(VELMORA_CLI_PATH), {"--watch", "--no-timestamps", "--mp4", watched});
        QVERIFY(watch.waitForStarted());
        QString out;
        // Moved in before or after the watch's first pass: either finds it.
        QVERIFY(QFile::rename(made, avi));
        // Waits for the first full line, up to 600 times 100 ms, or one minute. The text is
        // gathered over several reads because a line may arrive in pieces.
        for (int i = 0; i < 600 && !out.contains('\n'); ++i) {
            watch.waitForReadyRead(100);
            out += QString::fromUtf8(watch.readAllStandardOutput());
        }
        ::kill(pid_t(watch.processId()), SIGTERM);
        QVERIFY(watch.waitForFinished(30000));
        out += QString::fromUtf8(watch.readAllStandardOutput());
        // SIGTERM is the ordinary way to end a watch, so the exit is a normal one with code 0,
        // unlike the single run in interruptedCopy.
        QCOMPARE(watch.exitCode(), 0);
        QVERIFY2(out.startsWith("made a playable copy: " + avi + " -> " + mp4Of(avi) +
                                " (video re-encoded to H.264, sound to AAC)\n"),
                 qPrintable(out));
        QCOMPARE(readAll(avi), before);
        QCOMPARE(videoFrames(mp4Of(avi)), videoFrames(avi));
    }

    // The core tells ffmpeg's progress through the copy.
    void progressIsTold()
    {
        QTemporaryDir dir;
        const QString avi = dir.filePath("cam.avi");
        QVERIFY(makeRecording(avi, kMjpeg, kMuLaw, "qIVG", 5));
        velmora::PlayableCopySettings settings;
        settings.ffmpeg = VELMORA_TEST_FFMPEG;
        // No reserve, so the result does not depend on how full the machine's temporary folder is.
        settings.reserve.bytes = 0;
        QList<qint64> told;
        qint64 length = 0;
        // The callback holds references to these locals, which is fine because they outlive the
        // call to makePlayableCopy below.
        settings.progress = [&](std::chrono::microseconds done, std::chrono::microseconds whole) {
            told << done.count();
            length = whole.count();
        };
        const velmora::PlayableCopyResult r = velmora::makePlayableCopy(avi.toStdString(), settings);
        QCOMPARE(int(r.outcome), int(velmora::PlayableCopyOutcome::Made));
        // The recording's 5 seconds in microseconds.
        QCOMPARE(length, qint64(5'000'000));
        QVERIFY(!told.isEmpty());
        // Progress may repeat a value but must not go back.
        QVERIFY(std::is_sorted(told.begin(), told.end()));
        // Half a second of slack, since the last report need not fall on the very end.
        QVERIFY2(told.last() >= 4'500'000, qPrintable(QString::number(told.last())));
    }

    void reserveText_data()
    {
        // Two columns describe three results. Bytes of 0 or more mean an amount, bytes of -1 with
        // a share mean a part of the disk, and a share of -1 means that the text is refused.
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("bytes"); // -1: a share
        QTest::addColumn<double>("share"); // -1: refused
        QTest::newRow("share") << "10%" << qint64(-1) << 0.10;
        QTest::newRow("share with a point") << "2.5%" << qint64(-1) << 0.025;
        QTest::newRow("whole disk") << "100%" << qint64(-1) << 1.0;
        QTest::newRow("over the whole") << "101%" << qint64(-1) << -1.0;
        // A bare zero is an amount of bytes, not a share, so it must come back with `bytes` set.
        QTest::newRow("none") << "0" << qint64(0) << 0.0;
        QTest::newRow("bytes") << "123456" << qint64(123456) << 0.0;
        QTest::newRow("mebibytes") << "500M" << qint64(500) * 1024 * 1024 << 0.0;
        // One and a half GiB written as 3 times 512 MiB, or 1,610,612,736 bytes, to stay in whole
        // numbers.
        QTest::newRow("gibibytes with a point") << "1.5GiB" << qint64(3) * 512 * 1024 * 1024 << 0.0;
        QTest::newRow("lower case unit") << "2g" << qint64(2) * 1024 * 1024 * 1024 << 0.0;
        QTest::newRow("unknown unit") << "5Q" << qint64(-1) << -1.0;
        QTest::newRow("negative") << "-1G" << qint64(-1) << -1.0;
        QTest::newRow("a point alone") << ".G" << qint64(-1) << -1.0;
        // The point is allowed only where the unit turns the number into whole bytes; half a byte
        // is refused.
        QTest::newRow("a fraction of a byte") << "1.5" << qint64(-1) << -1.0;
        QTest::newRow("empty") << "" << qint64(-1) << -1.0;
    }
    void reserveText()
    {
        QFETCH(QString, text);
        QFETCH(qint64, bytes);
        QFETCH(double, share);
        const auto parsed = velmora::parseSpaceReserve(text.toStdString());
        QCOMPARE(parsed.has_value(), share >= 0);
        if (parsed && bytes >= 0) {
            QVERIFY(parsed->bytes.has_value());
            QCOMPARE(qint64(*parsed->bytes), bytes);
        } else if (parsed) {
            QVERIFY(!parsed->bytes.has_value());
            // QCOMPARE allows doubles a tiny relative difference, so 2.5% need not match 0.025 to
            // the last bit.
            QCOMPARE(parsed->share, share);
        }
        // velmora-cli refuses what the parse refuses, as wrong usage.
        QTemporaryDir dir;
        const QString avi = dir.filePath("cam.avi");
        // A made-up file will do, as the dry run copies nothing and only the handling of the
        // option matters.
        QVERIFY(writeAll(avi, syntheticAvi("H264", "H264")));
        const Result r = cli({"--dry-run", "--mp4", "--reserve", text, avi});
        // Asks only whether the code is 2, for wrong usage. Which other code an accepted reserve
        // leads to is left open.
        QCOMPARE(r.exitCode == 2, !parsed.has_value());
    }

    // The MP4 check that stands between ffmpeg's word and the copy's name:
    // a cut-off file or one with its index at the end is told apart.
    void mp4CheckTellsWholeFromCut_data()
    {
        QTest::addColumn<bool>("faststart");
        QTest::addColumn<int>("cut"); // bytes cut from the end
        QTest::addColumn<bool>("whole");
        QTest::addColumn<bool>("indexFirst");
        QTest::newRow("index in front") << true << 0 << true << true;
        QTest::newRow("index at the end") << false << 0 << true << false;
        // The index does stand in front here, yet indexFirst is expected to be false: a file that
        // is not whole gets no credit for its layout.
        QTest::newRow("cut short by a byte") << true << 1 << false << false;
        // With the index at the end, these 200 bytes are lost from the index itself and not from
        // the frames.
        QTest::newRow("index at the end, cut off") << false << 200 << false << false;
    }
    void mp4CheckTellsWholeFromCut()
    {
        QFETCH(bool, faststart);
        QFETCH(int, cut);
        QFETCH(bool, whole);
        QFETCH(bool, indexFirst);
        QTemporaryDir dir;
        const QString mp4 = dir.filePath("made.mp4");
        QStringList args{"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc=size=64x48:rate=10:duration=2"};
        args << kH264;
        // By default ffmpeg writes the index after the frames, as it is not known before. With
        // faststart it moves the index to the front in a second pass.
        if (faststart)
            args << "-movflags" << "+faststart";
        QCOMPARE(run(QStringLiteral(VELMORA_TEST_FFMPEG), args << mp4), 0);
        // A cut of 0 sets the length the file already has, so the whole files pass through the
        // same step unchanged.
        QVERIFY(::truncate(QFile::encodeName(mp4).constData(), QFileInfo(mp4).size() - cut) == 0);
        const int fd = ::open(QFile::encodeName(mp4).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        const velmora::Mp4Inventory inv = velmora::inspectMp4(fd);
        ::close(fd);
        QCOMPARE(inv.whole, whole);
        QCOMPARE(inv.indexFirst, indexFirst);
        // Two seconds at ten frames a second make 20 samples. The count is asked for only when the
        // file is whole.
        if (whole)
            QCOMPARE(inv.videoSamples, std::optional<std::uint64_t>(20));
    }
};

// Builds a main() without a graphical application, so the tests run on machines that have no
// display.
QTEST_GUILESS_MAIN(TestPlayableCopy)
#include "test_playablecopy.moc"
