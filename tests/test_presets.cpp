// SPDX-License-Identifier: GPL-3.0-or-later
// The quick-fix presets and the conversion through ffmpeg, driven through the
// window's own handlers: the real ffmpeg end to end, and a stand-in program at
// FFmpegPath that records what the child sees and misbehaves on demand.
#include "testsupport.h"
#include "unit1.h"
#include "windowsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>

using namespace testsupport;

namespace {

const QByteArray kStandInMark = "stand-in was here";
const QByteArray kConvertedTail = "converted by the stand-in";

// What the stand-in does after recording its call; $in and $out are its
// second and fifth arguments, as ffmpeg would read them.
const QByteArray kConvert = "cat -- \"$in\" > \"$out\" && printf '" + kConvertedTail + "' >> \"$out\"\nexit 0\n";
const QByteArray kFailAfterWriting = "cat -- \"$in\" > \"$out\"\nexit 1\n";
const QByteArray kCrashAfterWriting = "cat -- \"$in\" > \"$out\"\nkill -KILL $$\n";
const QByteArray kWriteEmpty = ": > \"$out\"\nexit 0\n";
const QByteArray kWriteNothing = "exit 0\n";
// As ffmpeg does with its input on the null device: never overwrite.
const QByteArray kDeclineExisting = "[ -e \"$out\" ] && exit 1\n" + kConvert;
const QByteArray kTakeSetAsideName = "echo other > \"$in.bak\"\n" + kConvert;
const QByteArray kLockOutput = "cat -- \"$in\" > \"$out\" && printf '" + kConvertedTail
                             + "' >> \"$out\" && chattr +i -- \"$out\"\nexit 0\n";
const QByteArray kRemoveItself = "rm -f -- \"$0\"\n" + kConvert;

// One call of the stand-in as it recorded it.
struct Call {
    QStringList args;
    QString fd0, fd1, fd2, cwd, mark;
    QStringList patchedFiles; // .avi files in the input's folder that held "H264" when the call began
};

// A program at FFmpegPath that writes down its argument vector, what its
// standard handles point to, its folder and one variable of its environment,
// and which files were already patched, then does `action`.
class StandIn {
public:
    StandIn()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(m_dir.filePath("stand in")));
    }
    QString path() const { return m_dir.filePath("stand in/ffmpeg"); }

    bool install(const QByteArray &action, bool executable = true)
    {
        const QByteArray log = QFile::encodeName(m_dir.filePath("calls.log"));
        QByteArray script = "#!/bin/sh\n"
                            "in=$2\nout=$5\n"
                            "fd0=$(readlink /proc/$$/fd/0)\nfd1=$(readlink /proc/$$/fd/1)\nfd2=$(readlink /proc/$$/fd/2)\n"
                            "{\n"
                            "  echo \"call $#\"\n"
                            "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                            "  printf 'fd0 %s\\nfd1 %s\\nfd2 %s\\n' \"$fd0\" \"$fd1\" \"$fd2\"\n"
                            "  printf 'cwd %s\\n' \"$(pwd -P)\"\n"
                            "  printf 'mark %s\\n' \"$VELMORA_STAND_IN_MARK\"\n"
                            "  for f in \"$(dirname -- \"$in\")\"/*.avi; do\n"
                            "    grep -q H264 \"$f\" 2>/dev/null && printf 'patched %s\\n' \"$f\"\n"
                            "  done\n"
                            "} >> '" + log + "'\n";
        script += action;
        if (!writeAll(path(), script))
            return false;
        const auto mode = executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                     : QFile::ReadOwner | QFile::WriteOwner;
        return QFile::setPermissions(path(), mode);
    }

    QList<Call> calls() const
    {
        QList<Call> out;
        const QByteArray log = readAll(m_dir.filePath("calls.log"));
        for (const QByteArray &line : log.split('\n')) {
            const QString text = QString::fromUtf8(line);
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
    bool add(const QString &path)
    {
        if (run("chattr", {"+i", path}) != 0)
            return false;
        m_paths << path;
        return true;
    }
    void releaseLater(const QString &path) { m_paths << path; }
    ~Immutable()
    {
        for (const QString &p : std::as_const(m_paths))
            run("chattr", {"-i", p});
    }

private:
    QStringList m_paths;
};

QByteArray withH264(QByteArray bytes)
{
    const qsizetype at = bytes.indexOf("q264", bytes.indexOf("strf"));
    if (at >= 0)
        bytes.replace(at, 4, "H264");
    return bytes;
}

QByteArray probe(const QString &path, const QString &stream, const QString &entry)
{
    QByteArray out;
    const int rc = run(QStringLiteral(VELMORA_TEST_FFPROBE),
                       {"-v", "error", "-select_streams", stream, "-show_entries", "stream=" + entry, "-of",
                        "default=noprint_wrappers=1:nokey=1", path},
                       &out);
    return rc == 0 ? out.trimmed() : QByteArray("(ffprobe failed)");
}

QString convName(const QString &path) { return QString::fromStdString(velmora::outputName(path.toStdString())); }

const QString kDone = QStringLiteral("Patched %1 out of %2 video file(s).");
const QString kMissing = QStringLiteral("Error: Cannot find ffmpeg!\r\n\r\nPlease reinstall Velmora.");

} // namespace

class TestPresets : public QObject {
    Q_OBJECT
private slots:
    void ffmpegIsExpectedBesideTheProgram()
    {
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        QCOMPARE(form.FFmpegPath, QCoreApplication::applicationDirPath() + "/ffmpeg");
    }

    void buildPutsFfmpegBesideVelmora()
    {
        const QFileInfo built(QStringLiteral(VELMORA_BUILT_FFMPEG));
        QVERIFY(built.exists());
        QCOMPARE(built.canonicalFilePath(), QFileInfo(QStringLiteral(VELMORA_TEST_FFMPEG)).canonicalFilePath());
        QCOMPARE(run(built.filePath(), {"-version"}), 0);
    }

    void presetsSetTheirCodesAndOnlyOneConverts_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<int>("conversions");
        QTest::newRow("MJPEG (old)") << "mjpeg" << QByteArray("qIVG") << "qIVG" << "MJPG" << 0;
        QTest::newRow("MP4 (new wo/audio) handler") << "mp4" << QByteArray("q264") << "q264" << "H264" << 0;
        QTest::newRow("MP4 (new w/audio)") << "mp4audio" << QByteArray("q264") << "q264" << "H264" << 1;
        QTest::newRow("Change FourCC") << "change" << QByteArray("q264") << "q264" << "H264" << 0;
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
        const QByteArray original = syntheticAvi(code, code);
        QVERIFY(writeAll(path, original));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.show();
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        if (how == "mjpeg") {
            QVERIFY(input::click(form.btnFixQNAPMJPEG));
        } else if (how == "mp4") {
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
        const qsizetype at = original.indexOf(code, original.indexOf("strf"));
        QByteArray patched = original;
        patched.replace(at, 4, replacement.toLatin1());
        if (conversions) {
            QCOMPARE(readAll(path), patched + kConvertedTail);
            QCOMPARE(readAll(path + ".bak"), original);
        } else {
            QCOMPARE(readAll(path), patched);
            QVERIFY(!QFile::exists(path + ".bak"));
        }
    }

    void missingFfmpegStopsTheClick_data()
    {
        QTest::addColumn<bool>("danglingLink");
        QTest::addColumn<bool>("withFiles");
        QTest::newRow("nothing there") << false << true;
        QTest::newRow("link to nothing") << true << true;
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
        const QByteArray original = syntheticAvi("q264", "q264");
        QVERIFY(writeAll(path, original));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = ffmpeg;
        if (withFiles)
            form.FormDropFiles(&form, {QFile::encodeName(path)});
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
        form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);
        QCOMPARE(form.cbCurrentFourCC->currentText(), QString("q264"));
        QCOMPARE(form.cbNewFourCC->currentText(), QString("H264"));
        QCOMPARE(messages.texts(),
                 QStringList({"You have not added any files. Please add one or more files to the list and try again."}));
        QCOMPARE(standIn.calls().size(), 0);
    }

    void realFfmpegEndToEnd()
    {
        QTemporaryDir tmp;
        QVERIFY(QDir().mkpath(tmp.filePath("Cam 1")));
        const QString path = tmp.filePath("Cam 1/it's here.avi");
        QVERIFY(makeH264Avi(path, "q264"));
        const QByteArray original = readAll(path);
        QCOMPARE(probe(path, "a:0", "codec_type"), QByteArray("audio"));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = QStringLiteral(VELMORA_TEST_FFMPEG);
        form.show();
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        QVERIFY(input::click(form.btnFixQNAPMP4wAudio));

        QCOMPARE(messages.texts(), QStringList({kDone.arg(1).arg(1)}));
        QCOMPARE(readAll(path + ".bak"), original);
        QVERIFY(!QFile::exists(tmp.filePath("Cam 1/it's here_conv.avi")));
        const QByteArray converted = readAll(path);
        QVERIFY(converted != original);
        const qsizetype strf = converted.indexOf("strf");
        QVERIFY(strf > 0);
        QVERIFY(converted.indexOf("H264", strf) > strf);
        QCOMPARE(probe(path, "v:0", "codec_tag_string"), QByteArray("H264"));
        QCOMPARE(probe(path, "v:0", "codec_name"), QByteArray("h264"));
        QCOMPARE(probe(path, "a:0", "codec_type"), QByteArray("audio"));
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
        QVERIFY(writeAll(first, syntheticAvi("q264", "q264")));
        QVERIFY(writeAll(second, syntheticAvi("q264", "q264")));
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
        QCOMPARE(calls[0].args, QStringList({"-i", first, "-c:v", "copy", tmp.filePath("Cam 1/it's here_conv.avi")}));
        QCOMPARE(calls[1].args,
                 QStringList({"-i", second, "-c:v", "copy", tmp.filePath("Cam 1/second \"one\"_conv.avi")}));
        for (const Call &call : calls) {
            QCOMPARE(call.fd0, QString("/dev/null"));
            QCOMPARE(call.fd1, QString("/dev/null"));
            QCOMPARE(call.fd2, QString("/dev/null"));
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
        const QByteArray original = syntheticAvi("q264", "q264");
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
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(calls[k].args.value(1), paths[k]);
            // Files before this one are patched already, this one and later ones not yet.
            QCOMPARE(calls[k].patchedFiles, paths.mid(0, k));
            QCOMPARE(readAll(paths[k]), withH264(original) + kConvertedTail);
            QCOMPARE(readAll(paths[k] + ".bak"), original);
        }
    }

    void filesThatAreNotConverted_data()
    {
        QTest::addColumn<QString>("program");      // "script", "folder" or "not executable"
        QTest::addColumn<QByteArray>("action");
        QTest::addColumn<QString>("before");       // "", "stale conv", "prior bak", "immutable input"
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("cause");        // the closing box's extra line; empty when converted
        QTest::addColumn<QString>("inputAfter");
        QTest::addColumn<QString>("bakAfter");
        QTest::addColumn<QString>("convAfter");

        const QString ffmpegFailed = "1 file(s) were not converted: ffmpeg failed.";
        const QString noOutput = "1 file(s) were not converted: ffmpeg wrote no output.";
        QTest::newRow("converted") << "script" << kConvert << "" << 1 << ""
                                   << "patched converted" << "original" << "absent";
        QTest::newRow("folder at FFmpegPath") << "folder" << QByteArray() << "" << 0 << ffmpegFailed
                                              << "patched original" << "absent" << "absent";
        QTest::newRow("not executable") << "not executable" << kConvert << "" << 0 << ffmpegFailed
                                        << "patched original" << "absent" << "absent";
        QTest::newRow("exit status 1 after writing") << "script" << kFailAfterWriting << "" << 1 << ffmpegFailed
                                                     << "patched original" << "absent" << "original";
        QTest::newRow("crash after writing") << "script" << kCrashAfterWriting << "" << 1 << ffmpegFailed
                                             << "patched original" << "absent" << "original";
        QTest::newRow("empty output") << "script" << kWriteEmpty << "" << 1 << noOutput
                                      << "patched original" << "absent" << "empty";
        QTest::newRow("no output") << "script" << kWriteNothing << "" << 1 << noOutput
                                   << "patched original" << "absent" << "absent";
        QTest::newRow("stale _conv from an earlier run")
            << "script" << kDeclineExisting << "stale conv" << 1
            << "1 file(s) were not converted: an older \"_conv\" file is in the way."
            << "patched original" << "absent" << "stale";
        QTest::newRow("existing .bak") << "script" << kConvert << "prior bak" << 0
                                       << "1 file(s) were not converted: a \".bak\" file of the same name already exists."
                                       << "patched original" << "prior" << "absent";
        QTest::newRow(".bak name taken while ffmpeg ran")
            << "script" << kTakeSetAsideName << "" << 1
            << "1 file(s) were not converted: the original could not be renamed to \".bak\"."
            << "patched original" << "other" << "converted";
        QTest::newRow("recording cannot be renamed")
            << "script" << kConvert << "immutable input" << 1
            << "1 file(s) were not converted: the original could not be renamed to \".bak\"."
            << "original" << "absent" << "converted";
        QTest::newRow("converted file cannot be renamed")
            << "script" << kLockOutput << "" << 1
            << "1 file(s) were not converted: the converted file could not be put in place."
            << "patched original" << "absent" << "converted";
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
        const QByteArray original = syntheticAvi("q264", "q264");
        QVERIFY(writeAll(path, original));
        Immutable immutable;
        immutable.releaseLater(conv);
        if (before == "stale conv")
            QVERIFY(writeAll(conv, "stale"));
        if (before == "prior bak")
            QVERIFY(writeAll(bak, "prior"));
        if (before == "immutable input" && !immutable.add(path))
            QSKIP("chattr +i is not available here");

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.FormDropFiles(&form, {QFile::encodeName(path)});
        form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);

        const QByteArray converted = original + kConvertedTail;
        const QMap<QString, QByteArray> contents{{"original", original},
                                                 {"patched original", withH264(original)},
                                                 {"converted", converted},
                                                 {"patched converted", withH264(converted)},
                                                 {"stale", "stale"},
                                                 {"prior", "prior"},
                                                 {"other", "other\n"},
                                                 {"empty", ""}};
        const auto check = [&](const QString &file, const QString &expected) {
            if (expected == "absent") {
                QVERIFY2(!QFile::exists(file), qPrintable(file));
            } else {
                QVERIFY2(QFile::exists(file), qPrintable(file));
                QCOMPARE(readAll(file), contents.value(expected));
            }
        };

        QStringList expected;
        const bool patched = inputAfter.startsWith("patched");
        if (!patched)
            expected << QString("Could not open file \"%1\"").arg(path);
        QString closing = kDone.arg(patched ? 1 : 0).arg(1);
        if (!cause.isEmpty())
            closing += "\n\n" + cause;
        expected << closing;
        QCOMPARE(messages.texts(), expected);
        QCOMPARE(standIn.calls().size(), calls);
        check(path, inputAfter);
        check(bak, bakAfter);
        check(conv, convAfter);
    }

    void closingBoxCountsEachCause()
    {
        StandIn standIn;
        QVERIFY(standIn.install(kDeclineExisting));
        QTemporaryDir tmp;
        QStringList paths;
        for (const char *name : {"a.avi", "b.avi", "c.avi", "d.avi"}) {
            paths << tmp.filePath(name);
            QVERIFY(writeAll(paths.last(), syntheticAvi("q264", "q264")));
        }
        QVERIFY(writeAll(paths[1] + ".bak", "prior"));
        QVERIFY(writeAll(paths[2] + ".bak", "prior"));
        QVERIFY(writeAll(convName(paths[3]), "stale"));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        for (const QString &p : paths)
            form.FormDropFiles(&form, {QFile::encodeName(p)});
        // The first file listed twice: the second time its ".bak" exists.
        form.FormDropFiles(&form, {QFile::encodeName(paths[0])});
        form.btnFixQNAPMP4wAudioClick(form.btnFixQNAPMP4wAudio);

        QCOMPARE(messages.texts(),
                 QStringList({"Patched 4 out of 5 video file(s).\n\n"
                              "3 file(s) were not converted: a \".bak\" file of the same name already exists.\n"
                              "1 file(s) were not converted: an older \"_conv\" file is in the way."}));
        QCOMPARE(readAll(paths[1] + ".bak"), QByteArray("prior"));
        QCOMPARE(readAll(convName(paths[3])), QByteArray("stale"));
    }

    void ffmpegGoneDuringTheRun()
    {
        StandIn standIn;
        QVERIFY(standIn.install(kRemoveItself));
        QTemporaryDir tmp;
        const QString first = tmp.filePath("a.avi"), second = tmp.filePath("b.avi");
        const QByteArray original = syntheticAvi("q264", "q264");
        QVERIFY(writeAll(first, original));
        QVERIFY(writeAll(second, original));

        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();
        form.FormDropFiles(&form, {QFile::encodeName(first), QFile::encodeName(second)});
        form.show();
        QVERIFY(input::click(form.btnFixQNAPMP4wAudio));

        // The error ends the run before the second file is opened; the first
        // stays converted and patched.
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].kind, MessageKind::Error);
        QCOMPARE(messages.shown[0].title, QString("Velmora"));
        QCOMPARE(messages.shown[0].text,
                 QString("Executable not found: \"%1\".\n\nPress OK to ignore and risk data corruption.\n"
                         "Press Abort to kill the program.")
                     .arg(standIn.path()));
        QCOMPARE(readAll(first), withH264(original) + kConvertedTail);
        QCOMPARE(readAll(second), original);
        QVERIFY(!QFile::exists(second + ".bak"));
        QVERIFY(!form.runInProgress());
        QVERIFY(form.btnFixQNAPMP4wAudio->isEnabled());
    }

    void noChildCanBeMade_data()
    {
        QTest::addColumn<int>("spare");
        QTest::newRow("no descriptor left") << 0;
        QTest::newRow("room for two descriptors only") << 2;
    }
    void noChildCanBeMade()
    {
        QFETCH(int, spare);
        StandIn standIn;
        QVERIFY(standIn.install(kConvert));
        QTemporaryDir tmp;
        const QString path = tmp.filePath("clip.avi");
        const QByteArray original = syntheticAvi("q264", "q264");
        QVERIFY(writeAll(path, original));
        RecordingMessages messages;
        TVelmoraForm form(&messages);
        form.FFmpegPath = standIn.path();

        // The limit on descriptors binds root as well: with it just above the
        // lowest free ones, no pipe or null device can be opened for a child.
        QList<int> free;
        for (int i = 0; i < spare + 1; ++i)
            free << ::open("/dev/null", O_RDONLY);
        QVERIFY(!free.contains(-1));
        for (int fd : free)
            ::close(fd);
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
        rlimit tight = old;
        tight.rlim_cur = static_cast<rlim_t>(spare ? free.last() : free.first());
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        QString error;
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
    }
};

QTEST_MAIN(TestPresets)
#include "test_presets.moc"
