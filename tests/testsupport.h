// SPDX-License-Identifier: GPL-3.0-or-later
// Shared fixtures for the tests: real AVI files made by ffmpeg, ffprobe's
// reading of them, byte compares and a lock held by another process.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace testsupport {

// The build runs on the generic POSIX side of src/core/system (the one macOS
// gets): no leases, no kernel copy, no exchanging or non-replacing rename,
// no processor affinity, no /proc. A case that needs one of those skips
// there and names it.
#if VELMORA_TEST_POSIX_PLATFORM
inline constexpr bool kPosixPlatform = true;
#else
inline constexpr bool kPosixPlatform = false;
#endif
#define VELMORA_LINUX_ONLY(what)                                                                                    \
    do {                                                                                                           \
        if (testsupport::kPosixPlatform)                                                                           \
            QSKIP("needs " what ", which only the Linux build has");                                               \
    } while (false)
// The same for the rows of a table whose name holds `row`.
#define VELMORA_LINUX_ONLY_ROWS(row, what)                                                                          \
    do {                                                                                                           \
        if (QByteArray(QTest::currentDataTag()).contains(row))                                                     \
            VELMORA_LINUX_ONLY(what);                                                                              \
    } while (false)

// Runs a program to its end; returns its exit code (-1 when it crashed or
// could not start) and keeps its standard output in `out` when given.
int run(const QString &program, const QStringList &args, QByteArray *out = nullptr, int timeoutMs = 120000);

// A one-second MJPEG AVI with PCM audio whose video stream is tagged `tag`.
bool makeMjpegAvi(const QString &path, const QByteArray &tag = "qIVG");
// A one-second H.264 AVI with PCM audio whose video stream is tagged `tag`.
bool makeH264Avi(const QString &path, const QByteArray &tag = "q264");

// The same with its sound in `soundCodec` (an ffmpeg encoder: "pcm_mulaw",
// "g726"...), the H.264 parameter sets in the stream itself, as recorders
// write them.
bool makeH264AviWithSound(const QString &path, const QString &soundCodec, const QByteArray &tag = "q264");

// The codec ffprobe reads for the first audio stream ("pcm_mulaw", "mp3"...).
QByteArray probeSoundCodec(const QString &path);

// The codec tag ffprobe reads for the first video stream ("MJPG", "qIVG"...).
QByteArray probeVideoTag(const QString &path);

QByteArray readAll(const QString &path);
bool writeAll(const QString &path, const QByteArray &bytes);

// Offsets at which a and b differ (both the same length) or {-1} when the
// lengths differ.
QList<qsizetype> differingOffsets(const QByteArray &a, const QByteArray &b);

// A small synthetic header: RIFF/AVI framing, a stream header with
// `handler`, then "strf" and a bitmap header with `compression`, padded to
// `size` bytes.
QByteArray syntheticAvi(const QByteArray &handler, const QByteArray &compression, int size = 2048);

// A whole AVI file in the form ffmpeg's writer gives it: the RIFF size
// agrees with the length, `videoStreams` video streams tagged `code`, each
// with `frames` chunks of `payload` bytes in "movi", and an "idx1" index.
QByteArray wholeAvi(const QByteArray &code, int frames, char payload = 'R', int videoStreams = 1);

// Holds an advisory lock (flock) on a file from a separate process until the
// object is destroyed.
class ForeignLock {
public:
    enum class Mode { Shared, Exclusive };
    ForeignLock(const QString &path, Mode mode);
    ~ForeignLock();
    bool held() const { return m_held; }

private:
    pid_t m_child = -1;
    bool m_held = false;
};

// The line velmora-cli prints for a file it patched, with where the code
// stood, read back from the file: "patched: a.avi ("qIVG" at byte 188 ->
// "MJPG")". `shown` is the path as the run prints it, where that differs.
QString patchedLine(const QString &file, const QByteArray &from, const QByteArray &to, const QString &shown = {});
// The same line for a file that holds `bytes` before its patch.
QString patchLineFor(const QString &file, const QByteArray &bytes, const QByteArray &from, const QByteArray &to);
inline QString mjpegPatched(const QString &file, const QString &shown = {}) { return patchedLine(file, "qIVG", "MJPG", shown); }
inline QString h264Patched(const QString &file, const QString &shown = {}) { return patchedLine(file, "q264", "H264", shown); }
} // namespace testsupport
