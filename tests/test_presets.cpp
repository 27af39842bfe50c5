// SPDX-License-Identifier: GPL-3.0-or-later
// The quick-fix presets and the conversion through ffmpeg, driven through the
// window's own handlers: the real ffmpeg end to end, and a stand-in program at
// FFmpegPath that records what the child sees and misbehaves on demand.
#include "recordsupport.h"
#include "testsupport.h"
#include "unit1.h"
#include "windowsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <sched.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

using namespace testsupport;

namespace {

const QByteArray kStandInMark = "stand-in was here";

// What the stand-in does after recording its call; $in and $out are the
// input and output it is given, as ffmpeg reads them ("file:" taken off),
// $conv a whole AVI that stands for ffmpeg's work.
const QByteArray kConvert = "cat -- \"$conv\" > \"$out\"\nexit 0\n";
// The output is whole here and only the exit status tells of the failure, so a run that looked at
// nothing but the file would wrongly take it for a converted one.
const QByteArray kFailAfterWriting = "cat -- \"$conv\" > \"$out\"\nexit 1\n";
// `$$` is the process id of the shell that runs the script, so the child itself dies by the
// signal, after a whole AVI is already in the output.
const QByteArray kCrashAfterWriting = "cat -- \"$conv\" > \"$out\"\nkill -KILL $$\n";
// Truncates the output it is given, where kWriteNothing never opens it. Both end with 0 and leave
// no bytes, and the table below expects the same words for them.
const QByteArray kWriteEmpty = ": > \"$out\"\nexit 0\n";
const QByteArray kWriteNothing = "exit 0\n";
// As ffmpeg 5.1 does on a full disk: the trailer is not written, yet it ends with 0.
const QByteArray kCutOff = "head -c 300 -- \"$conv\" > \"$out\"\nexit 0\n";
// The name is free when the run starts and taken while the child works, so the clash can only show
// when the recording is about to be renamed. `echo` adds a line end, hence "other\n" among the
// expected contents further down.
const QByteArray kTakeSetAsideName = "echo other > \"$in.bak\"\n" + kConvert;
// `$out` is /dev/fd/3, so the real name is rebuilt from the input: clip.avi gives clip_conv.avi.
// The script ends with 0, so to the run the conversion itself went well and the trouble starts
// with what it does to the file next.
const QByteArray kLockOutput = "cat -- \"$conv\" > \"$out\" && chattr +i -- \"${in%.avi}_conv.avi\"\nexit 0\n";
// The shell keeps its script open, so it goes on to convert after the name is gone; only the next
// start of the program finds nothing there.
const QByteArray kRemoveItself = "rm -f -- \"$0\"\n" + kConvert;

// Recording and converted file carry the same code and differ in the last argument, so the bytes
// of a file tell which of the two it is, and the converted one still needs its patch to "H264".
const QByteArray kRecording = wholeAvi("q264", 3, 'R');
const QByteArray kConverted = wholeAvi("q264", 3, 'C');

// One call of the stand-in as it recorded it.
struct Call {
    QStringList args;
    // What `readlink` printed for each descriptor of the child, then its folder as `pwd -P` gives
    // it, with links resolved; a path compared with `cwd` must therefore be canonical too.
    QString fd0, fd1, fd2, fd3, cwd, mark;
    QStringList patchedFiles; // .avi files in the input's folder that held "H264" when the call began
};

// A program at FFmpegPath that writes down its argument vector, what its
// standard handles point to, its folder and one variable of its environment,
// and which files were already patched, then does `action`.
class StandIn {
public:
    // The program gets a folder of its own with a blank in the name. The folder can stand as a
    // whole search path since nothing but the program is put in it, and the blank shows whether
    // the path is handed on in one piece. The AVI and the log stay one level up.
    StandIn()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(m_dir.filePath("stand in")));
        QVERIFY(writeAll(m_dir.filePath("converted.avi"), kConverted));
    }
    QString path() const { return m_dir.filePath("stand in/ffmpeg"); }

    // Writes the script anew with `action` at its end and returns false when the file or its
    // permissions cannot be set. Without `executable` the file is there and readable but cannot be
    // started, which is a different case from a missing program.
    bool install(const QByteArray &action, bool executable = true)
    {
        const QByteArray log = QFile::encodeName(m_dir.filePath("calls.log"));
        const QByteArray conv = QFile::encodeName(m_dir.filePath("converted.avi"));
        // The loop takes the argument after "-i" as the input, and `a` still holds the last
        // argument when it ends, which is the output: "-i file:/t/a.avi ... file:/dev/fd/3" gives
        // in=/t/a.avi and out=/dev/fd/3. The descriptors are read through /proc/$$ because
        // /proc/self would be `readlink` itself, whose standard output is the pipe of the command
        // substitution.
        QByteArray script = "#!/bin/sh\n"
                            "for a in \"$@\"; do [ \"$prev\" = -i ] && in=${a#file:}; prev=$a; done\n"
                            "out=${a#file:}\nconv='" + conv + "'\n"
                            "fd0=$(readlink /proc/$$/fd/0)\nfd1=$(readlink /proc/$$/fd/1)\nfd2=$(readlink /proc/$$/fd/2)\n"
                            "fd3=$(readlink /proc/$$/fd/3)\n"
                            // One write to the log per call: conversions run
                            // side by side, and their records must not mix.
                            "rec=$({\n"
                            "  echo \"call $#\"\n"
                            "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                            "  printf 'fd0 %s\\nfd1 %s\\nfd2 %s\\nfd3 %s\\n' \"$fd0\" \"$fd1\" \"$fd2\" \"$fd3\"\n"
                            "  printf 'cwd %s\\n' \"$(pwd -P)\"\n"
                            "  printf 'mark %s\\n' \"$VELMORA_STAND_IN_MARK\"\n"
                            "  for f in \"$(dirname -- \"$in\")\"/*.avi; do\n"
                            "    grep -q H264 \"$f\" 2>/dev/null && printf 'patched %s\\n' \"$f\"\n"
                            "  done\n"
                            "})\nprintf '%s\\n' \"$rec\" >> '" + log + "'\n";
        // The action comes after the record is written, so a call that fails, crashes or removes
        // the program still counts in calls().
        script += action;
        if (!writeAll(path(), script))
            return false;
        const auto mode = executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                     : QFile::ReadOwner | QFile::WriteOwner;
        // The mode is set outright in both cases, so installing a script over an earlier one
        // leaves no execute bit behind from before.
        return QFile::setPermissions(path(), mode);
    }

    // Turns the log back into one Call per "call" line, with the lines after it filling the last
    // one. The order is that in which the records were written, not that of the file list, since
    // conversions may run side by side.
    QList<Call> calls() const
    {
        QList<Call> out;
        const QByteArray log = readAll(m_dir.filePath("calls.log"));
        for (const QByteArray &line : log.split('\n')) {
            const QString text = QString::fromUtf8(line);
            // Everything after the first blank is the value, so blanks inside it survive: "arg
            // file:/t/Cam 1/a.avi" gives "file:/t/Cam 1/a.avi".
            const QString value = text.section(' ', 1);
            if (text.startsWith("call "))
                out << Call{};
            else if (out.isEmpty())
                continue;
            else if (text.startsWith("arg "))
                out.last().args << value;
            else if (text.startsWith("fd0 "))
                out.last().fd0 = value;
            else if (text.startsWith("fd1 "))
                out.last().fd1 = value;
            else if (text.startsWith("fd2 "))
                out.last().fd2 = value;
            else if (text.startsWith("fd3 "))
                out.last().fd3 = value;
            else if (text.startsWith("cwd "))
                out.last().cwd = value;
            else if (text.startsWith("mark "))
                out.last().mark = value;
            else if (text.startsWith("patched "))
                out.last().patchedFiles << value;
        }
        return out;
    }

private:
    QTemporaryDir m_dir;
};

// Files made immutable for a case; released whatever way the case ends.
class Immutable {
public:
    // Remembers the path only when `chattr` worked. False means that this system or user cannot
    // make files immutable, which lets a case skip itself instead of failing.
    bool add(const QString &path)
    {
        if (run("chattr", {"+i", path}) != 0)
            return false;
        m_paths << path;
        return true;
    }
    void releaseLater(const QString &path) { m_paths << path; }
    // The result of `chattr -i` is ignored, as a path may be missing or never have been immutable.
    // It has to run while the files are still there, and before their folder is removed, because
    // an immutable file cannot be deleted.
    ~Immutable()
    {
        for (const QString &p : std::as_const(m_paths))
            run("chattr", {"-i", p});
    }

private:
    QStringList m_paths;
};

// The bytes expected after a patch from q264 to H264, worked out here without the program's own
// code so that the two can be compared.
QByteArray withH264(QByteArray bytes)
{
    // The search starts at "strf" because the code may also stand earlier, in the stream header,
    // and that one is expected to stay as it is. With no match the bytes come back unchanged.
    const qsizetype at = bytes.indexOf("q264", bytes.indexOf("strf"));
    if (at >= 0)
        bytes.replace(at, 4, "H264");
    return bytes;
}

// Returns the bare values, one line for each stream that `stream` selects: "v" on a file with two
// video streams gives "h264\nh264". When ffprobe fails, the text returned equals no expected
// value, so the comparison fails and shows why.
QByteArray probe(const QString &path, const QString &stream, const QString &entry)
{
    QByteArray out;
    const int rc = run(QStringLiteral(VELMORA_TEST_FFPROBE),
                       {"-v", "error", "-select_streams", stream, "-show_entries", "stream=" + entry, "-of",
                        "default=noprint_wrappers=1:nokey=1", path},
                       &out);
    return rc == 0 ? out.trimmed() : QByteArray("(ffprobe failed)");
}

// Asks the program's own naming function, so most cases follow whatever rule it has;
// childGetsItsArgumentsAndNullDevices spells the "_conv" names out and so pins the rule down.
QString convName(const QString &path) { return QString::fromStdString(velmora::outputName(path.toStdString())); }

// Filled first with the number of files patched and then with the number listed; a file that was
// patched but not converted counts as patched.
const QString kDone = QStringLiteral("Patched %1 out of %2 video file(s).");
const QString kMissing = QStringLiteral("Error: Cannot find ffmpeg!\r\n\r\nPlease reinstall Velmora.");

} // namespace

// Drives the preset buttons of a real window and checks what they leave behind. A case writes
// recordings into a temporary folder, gives the window a RecordingMessages that collects its
// boxes, points FFmpegPath at a StandIn or at the real ffmpeg, and drops the files on the form.
// The handlers return once the run is over, so boxes, logged calls and file bytes can be compared
// right after the click. FFmpegPath must be set after the window is made, since making it settles
// a path of its own.
class TestPresets : public QObject {
    Q_OBJECT
private slots:
    // This test program has no ffmpeg beside it, as a copied program: the
    // window takes the one on the search path, and with none there expects
    // it beside itself, where the click then finds nothing.
    void ffmpegIsExpectedBesideTheProgram_data()
    {
        QTest::addColumn<bool>("onPath");
        QTest::newRow("nothing beside, nothing on the search path") << false;
        QTest::newRow("nothing beside, one on the search path") << true;
    }
    void ffmpegIsExpectedBesideTheProgram()
    {
        QFETCH(bool, onPath);
        const QString beside = QCoreApplication::applicationDirPath() + "/ffmpeg";
        // A precondition of both rows: an ffmpeg in the folder of the test program would be the
        // wrong thing found, and the case would say nothing about the search path.
        QVERIFY(!QFile::exists(beside));
        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        QTemporaryDir tmp;
        const QString path = tmp.filePath("clip.avi");
        QVERIFY(writeAll(path, kRecording));

        const QByteArray searchPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(onPath ? QFileInfo(standIn.path()).path() : tmp.path()));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        qputenv("PATH", searchPath);
        QCOMPARE(form.FFmpegPath, onPath ? standIn.path() : beside);

        form.show();
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        QVERIFY(input::click(form.btnFixQNAPMP4wAudio));
        QCOMPARE(messages.texts(), QStringList({onPath ? kDone.arg(1).arg(1) : kMissing}));
        QCOMPARE(standIn.calls().size(), onPath ? 1 : 0);
    }

    void buildPutsFfmpegBesideVelmora()
    {
        const QFileInfo built(QStringLiteral(VELMORA_BUILT_FFMPEG));
        QVERIFY(built.exists());
        // Compared with links resolved, so a link to the test's ffmpeg in the build folder is as
        // good as the file itself.
        QCOMPARE(built.canonicalFilePath(), QFileInfo(QStringLiteral(VELMORA_TEST_FFMPEG)).canonicalFilePath());
        QCOMPARE(run(built.filePath(), {"-version"}), 0);
    }

    void presetsSetTheirCodesAndOnlyOneConverts_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("replacement");
        // Also tells where the recording ends up: with 0 it is patched in place and no .bak
        // appears, with 1 the converted file takes its name.
        QTest::addColumn<int>("conversions");
        QTest::newRow("MJPEG (old)") << "mjpeg" << QByteArray("qIVG") << "qIVG" << "MJPG" << 0;
        QTest::newRow("MP4 (new wo/audio) handler") << "mp4" << QByteArray("q264") << "q264" << "H264" << 0;
        QTest::newRow("MP4 (new w/audio)") << "mp4audio" << QByteArray("q264") << "q264" << "H264" << 1;
        QTest::newRow("Change FourCC") << "change" << QByteArray("q264") << "q264" << "H264" << 0;
        // Calls the handler of the button without audio but passes the one with audio as the
        // sender: the conversion then follows from the sender, not from which handler runs.
        QTest::newRow("second step with the w/audio sender")
            << "mp4-as-audio" << QByteArray("q264") << "q264" << "H264" << 1;
    }
    void presetsSetTheirCodesAndOnlyOneConverts()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, code);
        QFETCH(QString, current);
        QFETCH(QString, replacement);
        QFETCH(int, conversions);

        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        QTemporaryDir tmp;
        const QString path = tmp.filePath("clip.avi");
        const QByteArray original = wholeAvi(code, 3);
        QVERIFY(writeAll(path, original));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.show();
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        if (how == "mjpeg") {
            QVERIFY(input::click(form.btnFixQNAPMJPEG));
        } else if (how == "mp4") {
            // Called directly with its own button as the sender; the last branch calls the same
            // handler with the other button, and only that one is expected to convert.
            form.btnFixQNAPMP4Click(form.btnFixQNAPMP4);
        } else if (how == "mp4audio") {
            QVERIFY(input::click(form.btnFixQNAPMP4wAudio));
        } else if (how == "change") {
            form.cbCurrentFourCC->setEditText(current);
            form.cbNewFourCC->setEditText(replacement);
            QVERIFY(input::click(form.btnChangeFourCC));
        } else {
            form.btnFixQNAPMP4Click(form.btnFixQNAPMP4wAudio);
        }

        QCOMPARE(form.cbCurrentFourCC->currentText(), current);
        QCOMPARE(form.cbNewFourCC->currentText(), replacement);
        QCOMPARE(messages.texts(), QStringList({kDone.arg(1).arg(1)}));
        QCOMPARE(standIn.calls().size(), conversions);
        // The one place where the patched file may differ from the recording is the first code
        // after "strf". The whole file is compared, so a changed byte anywhere else fails the
        // case.
        const qsizetype at = original.indexOf(code, original.indexOf("strf"));
        QByteArray patched = original;
        patched.replace(at, 4, replacement.toLatin1());
        if (conversions) {
            QCOMPARE(readAll(path), withH264(kConverted));
            // The set-aside recording must be byte for byte what it was: the patch goes to the
            // converted file only.
            QCOMPARE(readAll(path + ".bak"), original);
        } else {
            QCOMPARE(readAll(path), patched);
            QVERIFY(!QFile::exists(path + ".bak"));
        }
    }

    void missingFfmpegStopsTheClick_data()
    {
        // A link whose target is missing has an entry in the folder but leads to no program, and
        // must be treated like no file at all.
        QTest::addColumn<bool>("danglingLink");
        QTest::addColumn<bool>("withFiles");
        QTest::newRow("nothing there") << false << true;
        QTest::newRow("link to nothing") << true << true;
        // With the list empty the box is still the one about ffmpeg, so that check comes before
        // the one for an empty list.
        QTest::newRow("nothing there, empty list") << false << false;
    }
    void missingFfmpegStopsTheClick()
    {
        QFETCH(bool, danglingLink);
        QFETCH(bool, withFiles);
        QTemporaryDir tmp;
        const QString ffmpeg = tmp.filePath("ffmpeg");
        if (danglingLink)
            QVERIFY(QFile::link(tmp.filePath("gone"), ffmpeg));
        const QString path = tmp.filePath("clip.avi");
        const QByteArray original = kRecording;
        QVERIFY(writeAll(path, original));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = ffmpeg;
        if (withFiles)
            form.FormDropFiles(&form, {QFile::encodeName(path)});
        // Codes that no preset sets: finding them unchanged after the click shows that it stopped
        // before the preset wrote its own.
        form.cbCurrentFourCC->setEditText("abcd");
        form.cbNewFourCC->setEditText("efgh");
        form.show();
        QVERIFY(input::click(form.btnFixQNAPMP4wAudio));

        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Plain);
        QCOMPARE(messages.shown[0].title, QString());
        QCOMPARE(messages.shown[0].text, kMissing);
        QCOMPARE(messages.shown[0].buttons, QList<MessageButton>({MessageButton::Ok}));
        QCOMPARE(form.cbCurrentFourCC->currentText(), QString("abcd"));
        QCOMPARE(form.cbNewFourCC->currentText(), QString("efgh"));
        QCOMPARE(readAll(path), original);
    }

    void ffmpegPresentButListEmpty()
    {
        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        // The other order of the same two checks: with ffmpeg there, the preset's codes are set
        // first and the empty list is found afterwards, so the codes stay changed although nothing
        // ran.
        form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);
        QCOMPARE(form.cbCurrentFourCC->currentText(), QString("q264"));
        QCOMPARE(form.cbNewFourCC->currentText(), QString("H264"));
        QCOMPARE(messages.texts(),
                 QStringList({"You have not added any files. Please add one or more files to the list and try again."}));
        QCOMPARE(standIn.calls().size(), 0);
    }

    // The real ffmpeg through the window, on names that are hard to pass on
    // and on a recording with two video streams; the converted file keeps
    // the recording's mode and time through its patch.
    void realFfmpegEndToEnd_data()
    {
        QTest::addColumn<QByteArray>("name"); // bytes, in a folder "Cam 1"
        QTest::addColumn<int>("videoStreams");
        QTest::newRow("blanks and apostrophe") << QByteArray("it's here.avi") << 1;
        QTest::newRow("leading dash") << QByteArray("-cam1.avi") << 1;
        QTest::newRow("colon, as a protocol would have") << QByteArray("cam1:10-30.avi") << 1;
        QTest::newRow("Latin-1, not UTF-8") << QByteArray("caf\xe9 \xe0 8h.avi") << 1;
        QTest::newRow("two video streams") << QByteArray("two.avi") << 2;
    }
    void realFfmpegEndToEnd()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, videoStreams);
        QTemporaryDir tmp;
        QVERIFY(QDir().mkpath(tmp.filePath("Cam 1")));
        // Put together as bytes, since a name that is not valid UTF-8 would not survive the way
        // through a QString. For the same reason the file is renamed, touched and examined with
        // system calls below.
        const QByteArray bytes = QFile::encodeName(tmp.filePath("Cam 1")) + '/' + name;
        // Made under a plain name: the name itself is what the window must cope with.
        const QString made = tmp.filePath("Cam 1/made.avi");
        if (videoStreams == 1) {
            QVERIFY(makeH264Avi(made, "q264"));
        } else {
            // Two generated pictures and one tone, mapped in that order, so that both video
            // streams carry the tag q264 and the sound comes last. The stream count at the end
            // shows whether the conversion kept the second video stream, which ffmpeg would drop
            // without an explicit map.
            QCOMPARE(run(QStringLiteral(VELMORA_TEST_FFMPEG),
                         {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i",
                          "testsrc2=size=64x48:rate=10", "-f", "lavfi", "-i", "sine", "-t", "1", "-map", "0", "-map",
                          "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                          "-vtag", "q264", "-c:a", "pcm_s16le", made}),
                     0);
        }
        const QByteArray original = readAll(made);
        QCOMPARE(probe(made, "a:0", "codec_type"), QByteArray("audio"));
        QCOMPARE(::rename(QFile::encodeName(made).constData(), bytes.constData()), 0);
        QCOMPARE(::chmod(bytes.constData(), 0640), 0);
        // Access time, then modification time. They are set last because writing the file would
        // move them, and they lie far in the past so that a file made during the run cannot match
        // by chance.
        const timespec when[2] = {{1500000000, 0}, {1577836800, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, bytes.constData(), when, 0), 0);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = QStringLiteral(VELMORA_TEST_FFMPEG);
        form.show();
        form.FormDropFiles(&form, {bytes});
        QCOMPARE(form.entryPath(0), bytes);
        QVERIFY(input::click(form.btnFixQNAPMP4wAudio));
        QCOMPARE(messages.texts(), QStringList({kDone.arg(1).arg(1)}));

        struct stat st {};
        QCOMPARE(::stat(bytes.constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        QCOMPARE(st.st_mtim.tv_sec, when[1].tv_sec);
        // `lstat` does not follow links, so -1 means that not even a dangling link is left at the
        // "_conv" name. It comes after the checks on `st`, which a successful call would
        // overwrite.
        QCOMPARE(::lstat(velmora::outputName(bytes.toStdString()).c_str(), &st), -1);
        // Looked at under plain names, which every tool takes.
        const QString path = tmp.filePath("converted.avi");
        QCOMPARE(::rename(bytes.constData(), QFile::encodeName(path).constData()), 0);
        QCOMPARE(::rename((bytes + ".bak").constData(), QFile::encodeName(path + ".bak").constData()), 0);
        QCOMPARE(readAll(path + ".bak"), original);
        const QByteArray converted = readAll(path);
        QVERIFY(converted != original);
        const qsizetype strf = converted.indexOf("strf");
        QVERIFY(strf > 0);
        QVERIFY(converted.indexOf("H264", strf) > strf);
        QCOMPARE(probe(path, "v:0", "codec_tag_string"), QByteArray("H264"));
        QCOMPARE(probe(path, "v:0", "codec_name"), QByteArray("h264"));
        QCOMPARE(probe(path, "a:0", "codec_type"), QByteArray("audio"));
        // One line per video stream, so the number of lines is the number of streams.
        QCOMPARE(probe(path, "v", "codec_name").split('\n').size(), videoStreams);
        QCOMPARE(probe(path + ".bak", "v:0", "codec_tag_string"), QByteArray("q264"));
    }

    void childGetsItsArgumentsAndNullDevices()
    {
        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        QTemporaryDir tmp;
        QVERIFY(QDir().mkpath(tmp.filePath("Cam 1")));
        const QString first = tmp.filePath("Cam 1/it's here.avi");
        const QString second = tmp.filePath("Cam 1/second \"one\".avi");
        QVERIFY(writeAll(first, kRecording));
        QVERIFY(writeAll(second, kRecording));
        // Must be set before the click, as a child gets the environment as it is when it starts;
        // it is removed again after the run so that later cases do not see it.
        qputenv("VELMORA_STAND_IN_MARK", kStandInMark);

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.FormDropFiles(&form, {QFile::encodeName(first), QFile::encodeName(second)});
        form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);
        qunsetenv("VELMORA_STAND_IN_MARK");

        QCOMPARE(messages.texts(), QStringList({kDone.arg(2).arg(2)}));
        const QList<Call> calls = standIn.calls();
        QCOMPARE(calls.size(), 2);
        // The whole argument vector, in order. The "file:" prefix keeps a name with a leading dash
        // from being read as an option and one with a colon from being read as a protocol. The
        // output is a descriptor the child inherits, not a name it opens itself.
        const auto arguments = [](const QString &input) {
            return QStringList({"-nostdin", "-y", "-progress", "pipe:4", "-nostats", "-i", "file:" + input, "-map", "0",
                                "-c:v", "copy", "-f", "avi", "file:/dev/fd/3"});
        };
        // Conversions run one per processor: in either order.
        const bool inOrder = calls[0].args == arguments(first);
        // If the first call matches neither file, `ofSecond` becomes that call and its comparison
        // fails, so a wrong vector cannot slip through the sorting.
        const Call &ofFirst = calls[inOrder ? 0 : 1], &ofSecond = calls[inOrder ? 1 : 0];
        QCOMPARE(ofFirst.args, arguments(first));
        QCOMPARE(ofSecond.args, arguments(second));
        // The output descriptor is the "_conv" file Velmora made, under its name then.
        QCOMPARE(ofFirst.fd3, tmp.filePath("Cam 1/it's here_conv.avi"));
        QCOMPARE(ofSecond.fd3, tmp.filePath("Cam 1/second \"one\"_conv.avi"));
        for (const Call &call : calls) {
            QCOMPARE(call.fd0, QString("/dev/null"));
            QCOMPARE(call.fd1, QString("/dev/null"));
            QCOMPARE(call.fd2, QString("/dev/null"));
            // The canonical path is needed because the script reports its folder with links
            // resolved.
            QCOMPARE(call.cwd, QFileInfo(QDir::currentPath()).canonicalFilePath());
            QCOMPARE(call.mark, QString::fromUtf8(kStandInMark));
        }
    }

    void eachFileIsConvertedJustBeforeItsPatch()
    {
        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        QTemporaryDir tmp;
        const QStringList paths{tmp.filePath("a.avi"), tmp.filePath("b.avi"), tmp.filePath("c.avi")};
        const QByteArray original = kRecording;
        for (const QString &p : paths)
            QVERIFY(writeAll(p, original));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        for (const QString &p : paths)
            form.FormDropFiles(&form, {QFile::encodeName(p)});
        form.show();
        QVERIFY(input::click(form.btnFixQNAPMP4wAudio));

        QCOMPARE(messages.texts(), QStringList({kDone.arg(3).arg(3)}));
        const QList<Call> calls = standIn.calls();
        QCOMPARE(calls.size(), 3);
        // Conversions run one per processor, so their order among each other
        // is the machine's; each file is converted once, before its patch.
        QStringList converted;
        for (const Call &call : calls) {
            // The argument after "-i" without its prefix, so it can be compared with the plain
            // paths and with the names in `patchedFiles`.
            const QString input = call.args.value(call.args.indexOf("-i") + 1).mid(QString("file:").size());
            converted << input;
            // Only the call's own input matters. Another file of the folder may well be patched
            // already by then, when its conversion ended earlier.
            QVERIFY2(!call.patchedFiles.contains(input), qPrintable(input));
        }
        converted.sort();
        QCOMPARE(converted, paths);
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(readAll(paths[k]), withH264(kConverted));
            QCOMPARE(readAll(paths[k] + ".bak"), original);
        }
    }

    // While ffmpeg works the window handles its events (a repaint, a timer,
    // a click), keeps the list locked, and shows where the run is.
    void windowAnswersWhileFfmpegRuns()
    {
        StandIn standIn;
        QTemporaryDir tmp;
        const QString running = tmp.filePath("running");
        QVERIFY(standIn.install("touch '" + QFile::encodeName(running) + "'\nsleep 1\nrm -f '"
                                + QFile::encodeName(running) + "'\n" + kConvert));
        const QStringList paths{tmp.filePath("a.avi"), tmp.filePath("b.avi")};
        for (const QString &p : paths)
            QVERIFY(writeAll(p, kRecording));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.show();
        for (const QString &p : paths)
            form.FormDropFiles(&form, {QFile::encodeName(p)});
        struct Seen {
            bool duringFfmpeg = false;
            bool locked = false;
            int row = -1;
        };
        QList<Seen> seen;
        QTimer probe;
        // The timer can fire only if the run handles events while it waits. Looks taken when
        // `running` is missing are dropped, as they would describe the window before or after the
        // child.
        QObject::connect(&probe, &QTimer::timeout, &form, [&] {
            if (!QFile::exists(running))
                return;
            form.repaint(); // painting works while the child runs
            const bool clicked = input::click(form.btnClearFileList);
            // Locked means three things at once: the click was delivered, the button is off, and
            // both entries are still in the list.
            seen << Seen{true, clicked && !form.btnClearFileList->isEnabled() && form.entryCount() == 2,
                         form.ProgressBar4cc->Position()};
        });
        // About twenty looks fit into one second of sleep, so a slow machine still gets some.
        probe.start(50);
        QVERIFY(input::click(form.btnFixQNAPMP4wAudio));
        probe.stop();

        QCOMPARE(messages.texts(), QStringList({kDone.arg(2).arg(2)}));
        // Without this a window that stood still during the run would pass, since the loop below
        // would have nothing to check.
        QVERIFY(!seen.isEmpty());
        QSet<int> rows;
        for (const Seen &s : std::as_const(seen)) {
            QVERIFY(s.locked);
            rows << s.row;
        }
        QCOMPARE(rows, QSet<int>({0})); // the bar moves after each whole file: 0 while the first and second run
        QCOMPARE(form.entryCount(), 2);
    }

    // Info stays out of reach while a run lasts: its box would hold the run
    // (and leave ffmpeg's end unheard) until it is closed. After the run it
    // shows as before.
    void infoIsOffWhileARunLasts()
    {
        StandIn standIn;
        QTemporaryDir tmp;
        const QString running = tmp.filePath("running");
        QVERIFY(standIn.install("touch '" + QFile::encodeName(running) + "'\nsleep 1\nrm -f '"
                                + QFile::encodeName(running) + "'\n" + kConvert));
        const QString path = tmp.filePath("a.avi");
        QVERIFY(writeAll(path, kRecording));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.show();
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        int clicks = 0;
        bool enabled = false;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, &form, [&] {
            if (!QFile::exists(running))
                return;
            // Stays true once the button was seen enabled, so a single moment in which Info could
            // be reached is enough to fail the case.
            enabled = enabled || form.BitBtn1->isEnabled();
            clicks += input::click(form.BitBtn1) ? 1 : 0;
        });
        probe.start(50);
        QVERIFY(input::click(form.btnFixQNAPMP4wAudio));
        probe.stop();

        // Shows that clicks were tried while the child ran; otherwise the button being off would
        // prove nothing.
        QVERIFY(clicks > 0);
        QVERIFY(!enabled);
        QCOMPARE(messages.texts(), QStringList({kDone.arg(1).arg(1)}));
        QVERIFY(form.BitBtn1->isEnabled());
        QVERIFY(input::click(form.BitBtn1));
        // The closing box of the run is the first and Info the second, so none of the clicks
        // during the run opened a box, not even late.
        QCOMPARE(messages.shown.size(), 2);
        QCOMPARE(messages.shown[1].title, QString("Velmora - Info"));
    }

    void filesThatAreNotConverted_data()
    {
        QTest::addColumn<QString>("program");      // "script", "folder" or "not executable"
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QString>("before");       // "", "stale conv", "planted link", "prior bak",
                                                   // "immutable input", "qIVG", "locked shared", "locked"
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("cause");        // the closing box's extra block; empty when converted
        QTest::addColumn<QString>("inputAfter");
        QTest::addColumn<QString>("bakAfter");
        QTest::addColumn<QString>("convAfter");

        // %1 is the recording's path and, where it occurs, %2 the path of the "_conv" file; both
        // are filled in by the test, as the temporary folder is not known here.
        const QString ffmpegFailed = "1 file(s) were not converted: ffmpeg failed.\n%1";
        const QString noOutput = "1 file(s) were not converted: ffmpeg wrote no output.\n%1";
        const QString inTheWay = "1 file(s) were not converted: something already stands at its \"_conv\" name.\n%1";
        const QString setAsideFailed = "1 file(s) were not converted: the original could not be renamed to \".bak\".\n"
                                       "%1 (converted copy left there as %2)";
        const QString inUse = "1 file(s) were not converted: in use by another program.\n%1";
        QTest::newRow("converted") << "script" << kConvert << "" << 1 << ""
                                   << "patched converted" << "original" << "absent";
        QTest::newRow("folder at FFmpegPath") << "folder" << QByteArray() << "" << 0 << ffmpegFailed
                                              << "patched original" << "absent" << "absent";
        QTest::newRow("not executable") << "not executable" << kConvert << "" << 0 << ffmpegFailed
                                        << "patched original" << "absent" << "absent";
        QTest::newRow("exit status 1 after writing") << "script" << kFailAfterWriting << "" << 1 << ffmpegFailed
                                                     << "patched original" << "absent" << "absent";
        QTest::newRow("crash after writing") << "script" << kCrashAfterWriting << "" << 1 << ffmpegFailed
                                             << "patched original" << "absent" << "absent";
        QTest::newRow("empty output") << "script" << kWriteEmpty << "" << 1 << noOutput
                                      << "patched original" << "absent" << "absent";
        QTest::newRow("no output") << "script" << kWriteNothing << "" << 1 << noOutput
                                   << "patched original" << "absent" << "absent";
        QTest::newRow("cut-off AVI, exit status 0")
            << "script" << kCutOff << "" << 1 << "1 file(s) were not converted: ffmpeg's output was cut short.\n%1"
            << "patched original" << "absent" << "absent";
        // What an interrupted run left (no writer holds it) is removed and
        // the recording converted now; a _conv another program still
        // writes is left alone, and so is the recording's conversion.
        QTest::newRow("leftover _conv of an interrupted run") << "script" << kConvert << "stale conv" << 1 << ""
                                                              << "patched converted" << "original" << "absent";
        // The same bytes as the leftover above but without the mark of an earlier run. The name
        // alone does not make a file a leftover, so it must not be removed.
        QTest::newRow("the user's own _conv") << "script" << kConvert << "user's conv" << 0 << inTheWay
                                              << "patched original" << "absent" << "stale";
        // Marked as left by a run that ended, yet locked by another process: the lock outweighs
        // the mark.
        QTest::newRow("_conv another program writes") << "script" << kConvert << "written conv" << 0 << inTheWay
                                                      << "patched original" << "absent" << "stale";
        QTest::newRow("link planted at the _conv name") << "script" << kConvert << "planted link" << 0 << inTheWay
                                                        << "patched original" << "absent" << "link";
        QTest::newRow("existing .bak")
            << "script" << kConvert << "prior bak" << 0
            << "1 file(s) were not converted: a \".bak\" file of the same name already exists.\n%1"
            << "patched original" << "prior" << "absent";
        QTest::newRow(".bak name taken while ffmpeg ran") << "script" << kTakeSetAsideName << "" << 1 << setAsideFailed
                                                          << "patched original" << "other" << "converted";
        // ffmpeg runs and its output is good, but the recording can be neither renamed nor opened
        // for the patch. It stays as it was, and the converted copy is kept beside it and named in
        // the box.
        QTest::newRow("recording cannot be renamed") << "script" << kConvert << "immutable input" << 1
                                                     << setAsideFailed << "original" << "absent" << "converted";
        // An output made immutable cannot take the recording's permission
        // bits either: no swap is tried.
        QTest::newRow("converted file cannot be changed")
            << "script" << kLockOutput << "" << 1
            << "1 file(s) were not converted: its owner, group or permissions could not be kept.\n%1"
            << "patched original" << "absent" << "converted";
        QTest::newRow("recording holds qIVG: not converted, counted apart")
            << "script" << kConvert << "qIVG" << 0
            << "1 file(s) did not hold \"q264\" in their header. \"MJPEG (old)\" fits 1 of them."
            << "original" << "absent" << "absent";
        QTest::newRow("locked shared by another program") << "script" << kConvert << "locked shared" << 0 << inUse
                                                          << "original" << "absent" << "absent";
        QTest::newRow("locked exclusively by another program") << "script" << kConvert << "locked" << 0 << inUse
                                                               << "original" << "absent" << "absent";
    }
    void filesThatAreNotConverted()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, action);
        QFETCH(QString, before);
        QFETCH(int, calls);
        QFETCH(QString, cause);
        QFETCH(QString, inputAfter);
        QFETCH(QString, bakAfter);
        QFETCH(QString, convAfter);

        StandIn standIn;
        if (program == "folder")
            QVERIFY(QDir().mkpath(standIn.path()));
        else
            QVERIFY(standIn.install(action, program != "not executable"));

        QTemporaryDir tmp;
        const QString path = tmp.filePath("clip.avi");
        const QString bak = path + ".bak";
        const QString conv = convName(path);
        const QString linkTarget = tmp.filePath("elsewhere.avi");
        const QByteArray original = before == "qIVG" ? wholeAvi("qIVG", 3) : kRecording;
        QVERIFY(writeAll(path, original));
        // Declared after `tmp` and so destroyed before it: the immutable flag is gone by the time
        // the folder is removed, also when a check ends the case early.
        Immutable immutable;
        immutable.releaseLater(conv);
        if (before == "stale conv" || before == "written conv" || before == "user's conv")
            QVERIFY(writeAll(conv, "stale"));
        // The two rows that carry the mark; "user's conv" gets the same contents without it.
        if (before == "stale conv" || before == "written conv")
            QVERIFY(markAsLeftBy(conv, RunOrigin::Ended));
        // Held until the case ends, so the "_conv" file counts as being written for the whole run.
        std::optional<ForeignLock> convLock;
        if (before == "written conv") {
            convLock.emplace(conv, ForeignLock::Mode::Exclusive);
            QVERIFY(convLock->held());
        }
        if (before == "planted link")
            QVERIFY(QFile::link(linkTarget, conv));
        if (before == "prior bak")
            QVERIFY(writeAll(bak, "prior"));
        if (before == "immutable input" && !immutable.add(path))
            QSKIP("chattr +i is not available here");
        std::optional<ForeignLock> lock;
        if (before.startsWith("locked")) {
            lock.emplace(path, before == "locked" ? ForeignLock::Mode::Exclusive : ForeignLock::Mode::Shared);
            QVERIFY(lock->held());
        }

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);
        // The lock on the recording is let go only after the run, in time for the checks that read
        // the file.
        lock.reset();

        const QMap<QString, QByteArray> contents{{"original", original},
                                                 {"patched original", withH264(original)},
                                                 {"converted", kConverted},
                                                 {"patched converted", withH264(kConverted)},
                                                 {"stale", "stale"},
                                                 {"prior", "prior"},
                                                 {"other", "other\n"}};
        // Compares one name with the table's word for it: "link" and "absent" are states of the
        // name, any other word is looked up in `contents`.
        const auto check = [&](const QString &file, const QString &expected) {
            if (expected == "link") {
                QVERIFY(QFileInfo(file).isSymLink());
                QVERIFY2(!QFile::exists(linkTarget), "nothing is written through the link");
            } else if (expected == "absent") {
                // `exists()` follows links and is false for a dangling one, so the link has to be
                // ruled out separately.
                QVERIFY2(!QFileInfo(file).exists() && !QFileInfo(file).isSymLink(), qPrintable(file));
            } else {
                QVERIFY2(QFile::exists(file), qPrintable(file));
                QCOMPARE(readAll(file), contents.value(expected));
            }
        };

        QStringList expected;
        const bool patched = inputAfter.startsWith("patched");
        // These rows cannot be opened for writing either, which adds a box of its own before the
        // closing one and a line to the closing one.
        const bool opens = before != "immutable input" && !before.startsWith("locked");
        if (!opens)
            expected << QString("Could not open file \"%1\"").arg(path);
        // Built in the order the box uses. A locked recording gives "Patched 0 out of 1 video
        // file(s).", then "1 file(s) could not be opened." on the next line, then a blank line and
        // the cause with the path.
        QString closing = kDone.arg(patched ? 1 : 0).arg(1);
        if (!opens)
            closing += "\n1 file(s) could not be opened.";
        // Files without the code are counted on the line right below the total, while causes of a
        // missing conversion stand in blocks of their own after a blank line.
        if (cause.startsWith("1 file(s) did not"))
            closing += "\n" + cause;
        else if (!cause.isEmpty())
            closing += "\n\n" + cause.arg(path, conv);
        expected << closing;
        QCOMPARE(messages.texts(), expected);
        QCOMPARE(standIn.calls().size(), calls);
        check(path, inputAfter);
        check(bak, bakAfter);
        check(conv, convAfter);
    }

    // Five entries for four files: the first is converted and patched, two meet a prior .bak, one
    // a "_conv" in use, and these three are patched in place. The repeated first entry finds no
    // q264 any more, which makes 4 out of 5 and a single call of ffmpeg.
    void closingBoxCountsEachCause()
    {
        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        QTemporaryDir tmp;
        QStringList paths;
        for (const char *name : {"a.avi", "b.avi", "c.avi", "d.avi"}) {
            paths << tmp.filePath(name);
            QVERIFY(writeAll(paths.last(), kRecording));
        }
        QVERIFY(writeAll(paths[1] + ".bak", "prior"));
        QVERIFY(writeAll(paths[2] + ".bak", "prior"));
        QVERIFY(writeAll(convName(paths[3]), "stale"));
        // Another program still writes it: no leftover, and in the way.
        ForeignLock convLock(convName(paths[3]), ForeignLock::Mode::Exclusive);
        QVERIFY(convLock.held());

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        for (const QString &p : paths)
            form.FormDropFiles(&form, {QFile::encodeName(p)});
        // The first file listed twice: the second time it holds "H264" already.
        form.FormDropFiles(&form, {QFile::encodeName(paths[0])});
        form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);

        QCOMPARE(messages.texts(),
                 QStringList({"Patched 4 out of 5 video file(s).\n"
                              "1 file(s) did not hold \"q264\" in their header.\n\n"
                              "2 file(s) were not converted: a \".bak\" file of the same name already exists.\n"
                              + paths[1] + "\n" + paths[2] + "\n\n"
                              "1 file(s) were not converted: something already stands at its \"_conv\" name.\n"
                              + paths[3]}));
        QCOMPARE(readAll(paths[1] + ".bak"), QByteArray("prior"));
        QCOMPARE(readAll(convName(paths[3])), QByteArray("stale"));
        QCOMPARE(standIn.calls().size(), 1);
    }

    // A long list of files not converted for one cause: ten names, then how many more.
    void namesOfTenThenHowManyMore()
    {
        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        QTemporaryDir tmp;
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        QStringList paths;
        for (int i = 0; i < 12; ++i) {
            // Padded to two digits, clip00.avi to clip11.avi. The box is expected to name clip00
            // to clip09 in the order of the list and to count the other two.
            paths << tmp.filePath(QString("clip%1.avi").arg(i, 2, 10, QChar('0')));
            QVERIFY(writeAll(paths.last(), kRecording));
            QVERIFY(writeAll(paths.last() + ".bak", "prior"));
            form.FormDropFiles(&form, {QFile::encodeName(paths.last())});
        }
        form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);
        QCOMPARE(messages.texts(),
                 QStringList({"Patched 12 out of 12 video file(s).\n\n"
                              "12 file(s) were not converted: a \".bak\" file of the same name already exists.\n"
                              + paths.mid(0, 10).join('\n') + "\n... and 2 more"}));
    }

    // A patch run that patched nothing says why in one line, and which
    // button fits the files.
    void filesWithoutTheCodeAreCountedApart_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QList<QByteArray>>("codes");
        QTest::addColumn<QString>("closing");
        QTest::newRow("all patched: nothing added") << "mjpeg" << QList<QByteArray>{"qIVG", "qIVG"}
                                                    << "Patched 2 out of 2 video file(s).";
        // Eleven files, more than the ten names a block of causes would list; this line only
        // counts and names none.
        QTest::newRow("q264 files under MJPEG (old)")
            << "mjpeg" << QList<QByteArray>(11, "q264")
            << "Patched 0 out of 11 video file(s).\n"
               "11 file(s) did not hold \"qIVG\" in their header. \"MP4 (new w/audio)\" fits 11 of them.";
        // Of the two files left, qIVG is what "MJPEG (old)" looks for, while MJPG is the code that
        // preset writes and fits no button. Hence 2 files without the code but a hint for 1.
        QTest::newRow("mixed under MP4 (new wo/audio)")
            << "mp4" << QList<QByteArray>{"q264", "qIVG", "MJPG"}
            << "Patched 1 out of 3 video file(s).\n"
               "2 file(s) did not hold \"q264\" in their header. \"MJPEG (old)\" fits 1 of them.";
    }
    void filesWithoutTheCodeAreCountedApart()
    {
        QFETCH(QString, button);
        QFETCH(QList<QByteArray>, codes);
        QFETCH(QString, closing);
        QTemporaryDir tmp;
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        // The code of each entry becomes one file, dropped in the same order, so the counts in the
        // closing text can be read straight off the row.
        for (int i = 0; i < codes.size(); ++i) {
            const QString path = tmp.filePath(QString("clip%1.avi").arg(i));
            QVERIFY(writeAll(path, wholeAvi(codes[i], 2)));
            form.FormDropFiles(&form, {QFile::encodeName(path)});
        }
        if (button == "mjpeg")
            form.btnFixQNAPMJPEGClick(form.btnFixQNAPMJPEG);
        else
            form.btnFixQNAPMP4Click(form.btnFixQNAPMP4);
        QCOMPARE(messages.texts(), QStringList({closing}));
    }

    void ffmpegGoneDuringTheRun()
    {
        VELMORA_LINUX_ONLY("sched_getaffinity, by which the run takes one processor here");
        StandIn standIn;
        QVERIFY(standIn.install(kRemoveItself));
        QTemporaryDir tmp;
        const QString first = tmp.filePath("a.avi"), second = tmp.filePath("b.avi");
        const QByteArray original = kRecording;
        QVERIFY(writeAll(first, original));
        QVERIFY(writeAll(second, original));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.FormDropFiles(&form, {QFile::encodeName(first), QFile::encodeName(second)});
        form.show();
        // On one processor the conversions go one after the other, so the
        // second one meets the ffmpeg that went away during the first.
        cpu_set_t all;
        // The full set is kept so that it can be put back; the process is then tied to the first
        // processor it is allowed to use, as one picked blindly might be outside the set.
        QVERIFY(::sched_getaffinity(0, sizeof all, &all) == 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        QVERIFY(::sched_setaffinity(0, sizeof one, &one) == 0);
        // The result is stored and checked only after the processors are given back, since a
        // failing QVERIFY returns at once and would leave the later cases on one processor.
        const bool clicked = input::click(form.btnFixQNAPMP4wAudio);
        QVERIFY(::sched_setaffinity(0, sizeof all, &all) == 0);
        QVERIFY(clicked);

        // The error ends the run before the second file is opened; the first
        // stays converted and patched.
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Error);
        QCOMPARE(messages.shown[0].title, QString("Velmora"));
        QCOMPARE(messages.shown[0].text,
                 QString("Executable not found: \"%1\".\n\nPress OK to ignore and risk data corruption.\n"
                         "Press Abort to kill the program.")
                     .arg(standIn.path()));
        QCOMPARE(readAll(first), withH264(kConverted));
        QCOMPARE(readAll(second), original);
        QVERIFY(!QFile::exists(second + ".bak"));
        // The run has to clean up after itself on this way out too, or the window would stay
        // locked with no run to unlock it.
        QVERIFY(!form.runInProgress());
        QVERIFY(form.btnFixQNAPMP4wAudio->isEnabled());
    }

    void noChildCanBeMade_data()
    {
        // How many descriptors the process may still open once the limit is lowered.
        QTest::addColumn<int>("spare");
        QTest::newRow("no descriptor left") << 0;
        QTest::newRow("room for the recording only, none for the output") << 1;
    }
    void noChildCanBeMade()
    {
        QFETCH(int, spare);
        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        QTemporaryDir tmp;
        const QString path = tmp.filePath("clip.avi");
        const QByteArray original = kRecording;
        QVERIFY(writeAll(path, original));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        // Script, recording and window are made before the limit drops, as each of them may need
        // descriptors.
        form.FFmpegPath = standIn.path();

        // The limit on descriptors binds root as well: with it just above the
        // lowest free ones, no pipe or null device can be opened for a child.
        QList<int> free;
        // A newly opened descriptor takes the lowest free number, so opening `spare` + 1 of them
        // and closing them again tells which numbers the next opens would get.
        for (int i = 0; i < spare + 1; ++i)
            free << ::open("/dev/null", O_RDONLY);
        QVERIFY(!free.contains(-1));
        for (int fd : free)
            ::close(fd);
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit tight = old;
        // The limit is one above the highest number allowed. If 7 and 9 are the lowest free ones,
        // spare 0 sets it to 7 and no open succeeds; spare 1 sets it to 9, so 7 can be opened and
        // nothing more.
        tight.rlim_cur = static_cast<rlim_t>(spare ? free.last() : free.first());
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        QString error;
        // Called directly, without a list or a click, so the exception reaches the test itself. It
        // is caught here because the limit must be raised again before anything else is checked:
        // the comparisons below read files.
        try {
            (void)form.ConvertAudio(QFile::encodeName(path));
        } catch (const std::runtime_error &e) {
            error = QString::fromUtf8(e.what());
        }
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &old), 0);

        QCOMPARE(error, QString("Failed to Fork process"));
        QCOMPARE(standIn.calls().size(), 0);
        QCOMPARE(readAll(path), original);
        QVERIFY(!QFile::exists(path + ".bak"));
        // In the second row the recording could be opened before the output failed; neither row
        // may leave a "_conv" or .bak file behind.
        QVERIFY(!QFile::exists(convName(path)));
    }
};

// The cases build real windows, so they need the full application object and not the one without a
// user interface.
QTEST_MAIN(TestPresets)
#include "test_presets.moc"
