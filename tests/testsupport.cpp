// SPDX-License-Identifier: GPL-3.0-or-later
#include "testsupport.h"

#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// Returns the program's exit code, or -1 if it did not start, ran past the timeout or crashed. In
// those cases *out is left as it was. Standard input is the null device, so a program that asks a
// question reads end of file instead of hanging the test.
int run(const QString &program, const QStringList &args, QByteArray *out, int timeoutMs)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!out)
        process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (out)
        *out = process.readAllStandardOutput();
    return process.exitCode();
}

namespace {
// Encodes one second of a 64x48 test picture at 5 frames a second, so five frames, with a mono
// tone beside it. ffmpeg applies options to the next file named, so the codec and tag options must
// stand after both inputs and before the path.
bool makeAvi(const QString &path, const QStringList &videoCodec, const QByteArray &tag,
             const QString &soundCodec = "pcm_s16le")
{
    QStringList args{"-nostdin", "-y", "-loglevel", "error",
                     "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1",
                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1"};
    args << videoCodec << "-vtag" << QString::fromLatin1(tag) << "-c:a" << soundCodec << "-ac" << "1" << path;
    return run(QStringLiteral(VELMORA_TEST_FFMPEG), args) == 0;
}
} // namespace

bool makeMjpegAvi(const QString &path, const QByteArray &tag)
{
    return makeAvi(path, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, tag);
}

bool makeH264Avi(const QString &path, const QByteArray &tag)
{
    return makeAvi(path, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, tag);
}

bool makeH264AviWithSound(const QString &path, const QString &soundCodec, const QByteArray &tag)
{
    return makeAvi(path, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, tag, soundCodec);
}

// An empty result means either that ffprobe failed or that the file has no sound stream.
QByteArray probeSoundCodec(const QString &path)
{
    QByteArray out;
    const int rc = run(QStringLiteral(VELMORA_TEST_FFPROBE),
                       {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of",
                        "default=noprint_wrappers=1:nokey=1", path},
                       &out);
    return rc == 0 ? out.trimmed() : QByteArray();
}

QByteArray probeVideoTag(const QString &path)
{
    QByteArray out;
    const int rc = run(QStringLiteral(VELMORA_TEST_FFPROBE),
                       {"-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_tag_string", "-of", "default=noprint_wrappers=1:nokey=1", path},
                       &out);
    return rc == 0 ? out.trimmed() : QByteArray();
}

// A file that cannot be opened and an empty file both give an empty array.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Equal arrays give an empty list, and arrays of different length give the single entry -1. "abcd"
// against "abXd" gives {2}.
QList<qsizetype> differingOffsets(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return {-1};
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            offsets << i;
    return offsets;
}

// A flat run of markers and filler rather than a walkable chunk tree: the length fields hold no
// real lengths. The handler lands at byte 108, "strf" at 160 and the compression code at 184, so
// changing a piece before them moves those offsets.
QByteArray syntheticAvi(const QByteArray &handler, const QByteArray &compression, int size)
{
    QByteArray bytes;
    bytes += "RIFF";
    bytes += QByteArray(4, '\0');
    bytes += "AVI LIST";
    bytes += QByteArray(4, '\0');
    bytes += "hdrlavih";
    bytes += QByteArray(60, '\x01');
    bytes += "LISTstrlstrh";
    bytes += QByteArray(4, '\0');
    bytes += "vids";
    // Pads a short code with zeros and cuts a long one, so that it fills exactly four bytes and
    // later offsets hold.
    bytes += handler.leftJustified(4, '\0', true);
    bytes += QByteArray(48, '\x02');
    bytes += "strf";
    bytes += QByteArray(4, '\0');
    bytes += QByteArray(16, '\x03'); // size, width, height, planes, bit count
    bytes += compression.leftJustified(4, '\0', true);
    bytes += QByteArray(20, '\x04');
    // The fixed part is 208 bytes; a smaller size has no effect and cuts nothing.
    if (bytes.size() < size)
        bytes += QByteArray(size - bytes.size(), '\x05');
    return bytes;
}

namespace {
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xff);
    return b;
}
// The length field leaves out the pad byte that keeps chunks on even offsets: a 3-byte body
// records 3 but takes 12 bytes with its header.
QByteArray chunk(const QByteArray &id, const QByteArray &body)
{
    QByteArray c = id + le32(quint32(body.size())) + body;
    if (body.size() & 1)
        c += '\0';
    return c;
}
} // namespace

// Built from the inside out, because a chunk's length is known only once its body is complete.
QByteArray wholeAvi(const QByteArray &code, int frames, char payload, int videoStreams)
{
    QByteArray hdrl = "hdrl" + chunk("avih", le32(40000) + QByteArray(12, '\0') + le32(quint32(frames))
                                               + QByteArray(36, '\0'));
    for (int s = 0; s < videoStreams; ++s) {
        QByteArray strh = "vids" + code.leftJustified(4, '\0', true) + QByteArray(24, '\0')
                        + le32(quint32(frames)) + QByteArray(20, '\0');
        // The body is 40 bytes, as its own first field says. The literal needs its explicit
        // length, since it holds zero bytes.
        QByteArray strf = le32(40) + le32(64) + le32(48) + QByteArray("\x01\x00\x18\x00", 4)
                        + code.leftJustified(4, '\0', true) + QByteArray(20, '\0');
        hdrl += chunk("LIST", "strl" + chunk("strh", strh) + chunk("strf", strf));
    }
    QByteArray movi = "movi";
    QByteArray idx1;
    for (int f = 0; f < frames; ++f) {
        for (int s = 0; s < videoStreams; ++s) {
            const QByteArray id = QByteArray::number(s).rightJustified(2, '0') + "dc";
            // The offset is taken before the frame is appended and counts from the "movi" word.
            // Each frame chunk is 16 bytes, so the entries read 4, 20, 36.
            idx1 += id + le32(0x10) + le32(quint32(movi.size())) + le32(8);
            movi += chunk(id, QByteArray(8, payload));
        }
    }
    const QByteArray body = "AVI " + chunk("LIST", hdrl) + chunk("LIST", movi) + chunk("idx1", idx1);
    return chunk("RIFF", body);
}

// The lock is taken in another process so that it conflicts with locks the test itself takes. The
// constructor returns only after the child has reported. The path is encoded before the fork
// because that allocates memory.
ForeignLock::ForeignLock(const QString &path, Mode mode)
{
    // A forked child takes the lock and reports over a pipe, then waits to be
    // killed; only async-signal-safe calls happen in it.
    const QByteArray name = QFile::encodeName(path);
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    m_child = ::fork();
    if (m_child == 0) {
        ::close(fds[0]);
        const int fd = ::open(name.constData(), O_RDONLY);
        const char ok = (fd >= 0 && ::flock(fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) == 0) ? '1' : '0';
        (void)!::write(fds[1], &ok, 1);
        // The lock lasts only while the child keeps its descriptor open, and the child must never
        // return into the test's code.
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    // With the parent's write end closed, a child that dies without reporting gives end of file
    // here instead of a read that never returns.
    char ok = '0';
    if (m_child > 0 && ::read(fds[0], &ok, 1) != 1)
        ok = '0';
    ::close(fds[0]);
    m_held = ok == '1';
}

ForeignLock::~ForeignLock()
{
    // After a failed fork the value is -1, which kill would take as every process it may signal.
    // Waiting for the child leaves no zombie and ensures its lock is gone on return.
    if (m_child > 0) {
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
    }
}

QString patchedLine(const QString &file, const QByteArray &from, const QByteArray &to, const QString &shown)
{
    // Read before or after the patch: the code stands at one place, old or new.
    const QByteArray now = readAll(file);
    // Searching from "strf" skips the same code in the stream header before it: with syntheticAvi
    // the result is 184, not 108.
    const qsizetype tag = now.indexOf("strf");
    const qsizetype newAt = now.indexOf(to, tag), oldAt = now.indexOf(from, tag);
    // Takes the earlier match when both codes occur, as one may turn up again in later data; -1
    // means neither was found.
    const qsizetype at = newAt < 0 ? oldAt : oldAt < 0 ? newAt : std::min(newAt, oldAt);
    return QString("patched: %1 (\"%2\" at byte %3 -> \"%4\")")
        .arg(shown.isEmpty() ? file : shown, QString::fromLatin1(from))
        .arg(at)
        .arg(QString::fromLatin1(to));
}

// Works from bytes held in memory before the patch, so only the old code is looked for and the
// file is not read.
QString patchLineFor(const QString &file, const QByteArray &bytes, const QByteArray &from, const QByteArray &to)
{
    const qsizetype at = bytes.indexOf(from, bytes.indexOf("strf"));
    return QString("patched: %1 (\"%2\" at byte %3 -> \"%4\")")
        .arg(file, QString::fromLatin1(from))
        .arg(at)
        .arg(QString::fromLatin1(to));
}
} // namespace testsupport
