// SPDX-License-Identifier: GPL-3.0-or-later
#include "convert/conversion.h"
#include "avi/riff.h"
#include "testsupport.h"
#include "system/uniquefd.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

using namespace velmora;
using namespace testsupport;

Q_DECLARE_METATYPE(velmora::ConversionOutcome)

namespace {
// Stands for "no file at this name" in the tables.
const QByteArray absent = QByteArrayLiteral("<absent>");

const QByteArray recording = wholeAvi("q264", 3, 'R');
const QByteArray converted = wholeAvi("q264", 3, 'C');

// The same file without its "idx1" index, the RIFF size set to match.
QByteArray withoutIndex(const QByteArray &avi)
{
    const qsizetype at = avi.lastIndexOf("idx1");
    QByteArray cut = avi.left(at);
    const quint32 size = quint32(cut.size() - 8);
    for (int i = 0; i < 4; ++i)
        cut[4 + i] = char((size >> (8 * i)) & 0xff);
    return cut;
}

QByteArray contentAt(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return absent;
    return readAll(path);
}

void putAt(const QString &path, const QByteArray &bytes)
{
    if (bytes != absent)
        QVERIFY(writeAll(path, bytes));
}
} // namespace

class TestConversion : public QObject {
    Q_OBJECT
private slots:
    void names_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("setAside");
        QTest::newRow("plain") << QByteArray("/x/clip.avi") << QByteArray("/x/clip_conv.avi")
                               << QByteArray("/x/clip.avi.bak");
        QTest::newRow("blanks and apostrophe")
            << QByteArray("/x/Cam 1/it's here.avi") << QByteArray("/x/Cam 1/it's here_conv.avi")
            << QByteArray("/x/Cam 1/it's here.avi.bak");
        QTest::newRow("upper-case extension") << QByteArray("/x/CLIP.AVI") << QByteArray("/x/CLIP_conv.AVI")
                                              << QByteArray("/x/CLIP.AVI.bak");
        QTest::newRow("no extension") << QByteArray("/x/clip") << QByteArray("/x/clip_conv")
                                      << QByteArray("/x/clip.bak");
        QTest::newRow("only dot first") << QByteArray("/x/.avi") << QByteArray("/x/.avi_conv")
                                        << QByteArray("/x/.avi.bak");
        QTest::newRow("backslash after dot") << QByteArray("/x/a.b\\c") << QByteArray("/x/a.b\\c_conv")
                                             << QByteArray("/x/a.b\\c.bak");
    }
    void names()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, setAside);
        QCOMPARE(QByteArray::fromStdString(outputName(input.toStdString())), output);
        QCOMPARE(QByteArray::fromStdString(setAsideName(input.toStdString())), setAside);
    }

    // What a file's structure tells about it being whole, and its frames.
    void inventory_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QList<quint64>>("frames");
        const QByteArray whole = wholeAvi("q264", 5);
        QTest::newRow("whole") << whole << true << QList<quint64>{5};
        QTest::newRow("two video streams") << wholeAvi("q264", 4, 'R', 2) << true << QList<quint64>{4, 4};
        QTest::newRow("cut off in its index") << whole.left(whole.size() - 20) << false << QList<quint64>{5};
        // Without its index the count is the stream header's.
        QTest::newRow("cut off in its frames") << wholeAvi("q264", 50).left(1000) << false << QList<quint64>{50};
        QTest::newRow("one byte more") << whole + '\0' + '\0' << false << QList<quint64>{5};
        QTest::newRow("no index") << withoutIndex(whole) << false << QList<quint64>{5};
        QTest::newRow("not an AVI") << QByteArray("RIFF\x04\0\0\0WAVE", 12) << false << QList<quint64>{};
    }
    void inventory()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, complete);
        QFETCH(QList<quint64>, frames);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.avi");
        QVERIFY(writeAll(path, bytes));
        UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY));
        const AviInventory inv = inspectAvi(fd.get());
        QCOMPARE(inv.complete(), complete);
        QCOMPARE(QList<quint64>(inv.videoFrames.begin(), inv.videoFrames.end()), frames);
    }

    // One file through the whole sequence: what stands at the three names
    // before, what the stand-in for ffmpeg writes into the file it was given
    // and does to the names, how it ends, which renames fail, and what
    // stands at the three names afterwards.
    void swap_data()
    {
        QTest::addColumn<QByteArray>("setAsideBefore");
        QTest::addColumn<QByteArray>("outputBefore");   // "link": a dangling link
        QTest::addColumn<QByteArray>("ffmpegWrites");
        QTest::addColumn<QByteArray>("ffmpegSetsAside"); // absent: leaves the set-aside name alone
        QTest::addColumn<int>("exitStatus");             // -1: crashed or could not be run
        QTest::addColumn<QList<int>>("failingRenames");  // 1-based numbers of rename calls that fail
        QTest::addColumn<ConversionOutcome>("outcome");
        QTest::addColumn<int>("renames");
        QTest::addColumn<QByteArray>("inputAfter");
        QTest::addColumn<QByteArray>("setAsideAfter");
        QTest::addColumn<QByteArray>("outputAfter");

        const QByteArray stale = "RIFF left by an earlier run";
        const QByteArray earlier = "RIFF set aside by an earlier conversion";
        const QByteArray other = "something else";
        const QByteArray empty = "";
        using O = ConversionOutcome;
        const QList<int> none;

        QTest::newRow("converted") << absent << absent << converted << absent << 0 << none
                                   << O::Converted << 2 << converted << recording << absent;
        QTest::newRow("set-aside name taken: skipped, nothing touched")
            << earlier << absent << converted << absent << 0 << none
            << O::SkippedSetAsideExists << 0 << recording << earlier << absent;
        QTest::newRow("older _conv in the way: never written")
            << absent << stale << converted << absent << 0 << none
            << O::OutputInTheWay << 0 << recording << absent << stale;
        QTest::newRow("dangling link at the _conv name: never followed")
            << absent << QByteArray("link") << converted << absent << 0 << none
            << O::OutputInTheWay << 0 << recording << absent << QByteArray("link");
        QTest::newRow("exit status 1 with whole output: removed")
            << absent << absent << converted << absent << 1 << none
            << O::FfmpegFailed << 0 << recording << absent << absent;
        QTest::newRow("crashed after writing: removed")
            << absent << absent << converted << absent << -1 << none
            << O::FfmpegFailed << 0 << recording << absent << absent;
        QTest::newRow("ended well, wrote nothing: removed")
            << absent << absent << empty << absent << 0 << none
            << O::NoOutput << 0 << recording << absent << absent;
        QTest::newRow("ended well, output cut off (full disk)")
            << absent << absent << converted.left(converted.size() / 2) << absent << 0 << none
            << O::OutputIncomplete << 0 << recording << absent << absent;
        QTest::newRow("ended well, output without index")
            << absent << absent << withoutIndex(converted) << absent << 0 << none
            << O::OutputIncomplete << 0 << recording << absent << absent;
        QTest::newRow("ended well, a frame short")
            << absent << absent << wholeAvi("q264", 2, 'C') << absent << 0 << none
            << O::FramesMissing << 0 << recording << absent << absent;
        QTest::newRow("set-aside name taken while ffmpeg ran")
            << absent << absent << converted << other << 0 << none
            << O::SetAsideFailed << 1 << recording << other << converted;
        QTest::newRow("set-aside rename fails: no second rename")
            << absent << absent << converted << absent << 0 << QList<int>{1}
            << O::SetAsideFailed << 1 << recording << absent << converted;
        QTest::newRow("swap fails: recording moved back")
            << absent << absent << converted << absent << 0 << QList<int>{2}
            << O::SwapFailed << 3 << recording << absent << converted;
        QTest::newRow("swap and move back fail: recording set aside")
            << absent << absent << converted << absent << 0 << QList<int>{2, 3}
            << O::SwapFailedSetAside << 3 << absent << recording << converted;
    }
    void swap()
    {
        QFETCH(QByteArray, setAsideBefore);
        QFETCH(QByteArray, outputBefore);
        QFETCH(QByteArray, ffmpegWrites);
        QFETCH(QByteArray, ffmpegSetsAside);
        QFETCH(int, exitStatus);
        QFETCH(QList<int>, failingRenames);
        QFETCH(ConversionOutcome, outcome);
        QFETCH(int, renames);
        QFETCH(QByteArray, inputAfter);
        QFETCH(QByteArray, setAsideAfter);
        QFETCH(QByteArray, outputAfter);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString input = dir.filePath("-Cam 1: it's here.avi");
        const QString output = QString::fromStdString(outputName(input.toStdString()));
        const QString setAside = QString::fromStdString(setAsideName(input.toStdString()));
        const QString linkTarget = dir.filePath("elsewhere");
        putAt(input, recording);
        putAt(setAside, setAsideBefore);
        if (outputBefore == "link")
            QVERIFY(QFile::link(linkTarget, output));
        else
            putAt(output, outputBefore);

        auto prepared = prepareConversion(input.toStdString(), fourccFromText("q264"));
        if (auto *early = std::get_if<ConversionOutcome>(&prepared)) {
            QCOMPARE(*early, outcome);
            QCOMPARE(0, renames);
        } else {
            ConversionJob &job = std::get<ConversionJob>(prepared);
            QCOMPARE(QString::fromStdString(job.output), output);
            QCOMPARE(QString::fromStdString(job.setAside), setAside);
            // What ffmpeg would do while it runs: write into the file it was
            // handed, and perhaps something at the set-aside name.
            QCOMPARE(::pwrite(job.out.get(), ffmpegWrites.constData(), size_t(ffmpegWrites.size()), 0),
                     ssize_t(ffmpegWrites.size()));
            putAt(setAside, ffmpegSetsAside);

            int calls = 0;
            const std::set<int> failing(failingRenames.cbegin(), failingRenames.cend());
            const RenameFunction rename = [&](const std::string &from, const std::string &to) {
                ++calls;
                if (failing.count(calls))
                    return false;
                return renameNoReplace(from, to);
            };
            const std::optional<int> status = exitStatus < 0 ? std::nullopt : std::optional<int>(exitStatus);
            QCOMPARE(finishConversion(job, status, rename), outcome);
            QCOMPARE(calls, renames);
        }

        QCOMPARE(contentAt(input), inputAfter);
        QCOMPARE(contentAt(setAside), setAsideAfter);
        if (outputBefore == "link") {
            QVERIFY(QFileInfo(output).isSymLink());
            QVERIFY(!QFile::exists(linkTarget));
        } else {
            QCOMPARE(contentAt(output), outputAfter);
        }
    }

    // Before ffmpeg is started: only a recording that holds the code and
    // that no other program holds locked is taken on.
    void recordingsNotTakenOn_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("lock"); // 0 none, 1 shared, 2 exclusive
        QTest::addColumn<ConversionOutcome>("outcome");
        QTest::newRow("holds q264") << recording << 0 << ConversionOutcome::Converted;
        QTest::newRow("holds MJPG") << wholeAvi("MJPG", 3) << 0 << ConversionOutcome::NotHoldingCode;
        QTest::newRow("holds qIVG") << wholeAvi("qIVG", 3) << 0 << ConversionOutcome::NotHoldingCode;
        QTest::newRow("locked shared by another program") << recording << 1 << ConversionOutcome::InUse;
        QTest::newRow("locked exclusively by another program") << recording << 2 << ConversionOutcome::InUse;
        QTest::newRow("not an AVI") << QByteArray("strfq264").leftJustified(64, 'x') << 0
                                    << ConversionOutcome::RecordingUnreadable;
    }
    void recordingsNotTakenOn()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, lock);
        QFETCH(ConversionOutcome, outcome);
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        QVERIFY(writeAll(input, bytes));
        std::optional<ForeignLock> held;
        if (lock) {
            held.emplace(input, lock == 1 ? ForeignLock::Mode::Shared : ForeignLock::Mode::Exclusive);
            QVERIFY(held->held());
        }
        auto prepared = prepareConversion(input.toStdString(), fourccFromText("q264"));
        if (outcome == ConversionOutcome::Converted) {
            QVERIFY(std::holds_alternative<ConversionJob>(prepared));
            QVERIFY(QFile::exists(QString::fromStdString(outputName(input.toStdString()))));
        } else {
            QCOMPARE(std::get<ConversionOutcome>(prepared), outcome);
            QVERIFY(!QFile::exists(QString::fromStdString(outputName(input.toStdString()))));
        }
        QCOMPARE(readAll(input), bytes);
    }

    // The converted file takes the recording's place as the recording was.
    void convertedFileKeepsModeOwnerAndTime()
    {
        QTemporaryDir dir;
        const QString input = dir.filePath("clip.avi");
        QVERIFY(writeAll(input, recording));
        const QByteArray name = QFile::encodeName(input);
        QCOMPARE(::chmod(name.constData(), 0640), 0);
        const timespec when[2] = {{1500000000, 0}, {1577836800, 123456789}};
        QCOMPARE(::utimensat(AT_FDCWD, name.constData(), when, 0), 0);
        const bool root = ::geteuid() == 0;
        if (root)
            QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        struct stat before {};
        QCOMPARE(::stat(name.constData(), &before), 0);

        auto prepared = prepareConversion(input.toStdString(), fourccFromText("q264"));
        QVERIFY(std::holds_alternative<ConversionJob>(prepared));
        ConversionJob &job = std::get<ConversionJob>(prepared);
        QCOMPARE(::pwrite(job.out.get(), converted.constData(), size_t(converted.size()), 0), ssize_t(converted.size()));
        QCOMPARE(finishConversion(job, 0), ConversionOutcome::Converted);

        struct stat after {};
        QCOMPARE(::stat(name.constData(), &after), 0);
        QCOMPARE(readAll(input), converted);
        QCOMPARE(after.st_mode & 07777, mode_t(0640));
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(after.st_mtim.tv_sec, when[1].tv_sec);
        QCOMPARE(after.st_mtim.tv_nsec, when[1].tv_nsec);
        if (!root)
            qInfo("owner checked as the file's own user only (not root)");
    }

    void renameNeverReplaces_data()
    {
        QTest::addColumn<bool>("byLink");
        QTest::newRow("renameat2") << false;
        QTest::newRow("link and unlink") << true;
    }
    void renameNeverReplaces()
    {
        QFETCH(bool, byLink);
        const auto move = byLink ? detail::renameNoReplaceByLink : renameNoReplace;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString a = dir.filePath("a.avi");
        const QString b = dir.filePath("b.avi");
        const QString c = dir.filePath("c.avi");
        QVERIFY(writeAll(a, "first"));
        QVERIFY(writeAll(b, "second"));

        QVERIFY(!move(a.toStdString(), b.toStdString()));
        QCOMPARE(readAll(a), QByteArray("first"));
        QCOMPARE(readAll(b), QByteArray("second"));

        QVERIFY(move(a.toStdString(), c.toStdString()));
        QVERIFY(!QFile::exists(a));
        QCOMPARE(readAll(c), QByteArray("first"));

        QVERIFY(!move(dir.filePath("missing.avi").toStdString(), dir.filePath("d.avi").toStdString()));
        QVERIFY(!QFile::exists(dir.filePath("d.avi")));
    }
};

QTEST_GUILESS_MAIN(TestConversion)
#include "test_conversion.moc"
