// SPDX-License-Identifier: GPL-3.0-or-later
#include "conversion.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <set>

using namespace velmora;
using namespace testsupport;

Q_DECLARE_METATYPE(velmora::ConversionOutcome)

namespace {
// Stands for "no file at this name" in the tables.
const QByteArray absent = QByteArrayLiteral("<absent>");

const QByteArray recording = QByteArrayLiteral("RIFF recording as the camera wrote it");
const QByteArray converted = QByteArrayLiteral("RIFF what ffmpeg wrote");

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

    // One file through the whole sequence: what stands at the three names
    // before, what the stand-in for ffmpeg does, how it ends, which renames
    // fail, and what stands at the three names afterwards.
    void swap_data()
    {
        QTest::addColumn<QByteArray>("setAsideBefore");
        QTest::addColumn<QByteArray>("outputBefore");
        QTest::addColumn<QByteArray>("ffmpegWrites");   // absent: writes nothing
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
        using O = ConversionOutcome;
        const QList<int> none;

        QTest::newRow("converted") << absent << absent << converted << absent << 0 << none
                                   << O::Converted << 2 << converted << recording << absent;
        QTest::newRow("set-aside name taken: skipped, nothing touched")
            << earlier << absent << converted << absent << 0 << none
            << O::SkippedSetAsideExists << 0 << recording << earlier << absent;
        QTest::newRow("set-aside and stale output: skipped")
            << earlier << stale << converted << absent << 0 << none
            << O::SkippedSetAsideExists << 0 << recording << earlier << stale;
        QTest::newRow("exit status 1 with output: not swapped")
            << absent << absent << converted << absent << 1 << none
            << O::FfmpegFailed << 0 << recording << absent << converted;
        QTest::newRow("crashed after writing: not swapped")
            << absent << absent << converted << absent << -1 << none
            << O::FfmpegFailed << 0 << recording << absent << converted;
        QTest::newRow("could not be run") << absent << absent << absent << absent << -1 << none
                                          << O::FfmpegFailed << 0 << recording << absent << absent;
        QTest::newRow("could not be run, stale output stays")
            << absent << stale << absent << absent << -1 << none
            << O::FfmpegFailed << 0 << recording << absent << stale;
        QTest::newRow("ended well without output") << absent << absent << absent << absent << 0 << none
                                                   << O::NoOutput << 0 << recording << absent << absent;
        QTest::newRow("ended well with empty output") << absent << absent << QByteArray("") << absent << 0 << none
                                                      << O::NoOutput << 0 << recording << absent << QByteArray("");
        QTest::newRow("stale output, ffmpeg declines with status 1")
            << absent << stale << absent << absent << 1 << none
            << O::OutputInTheWay << 0 << recording << absent << stale;
        QTest::newRow("stale output, status 0 but untouched")
            << absent << stale << absent << absent << 0 << none
            << O::OutputInTheWay << 0 << recording << absent << stale;
        QTest::newRow("stale empty output, status 1")
            << absent << QByteArray("") << absent << absent << 1 << none
            << O::OutputInTheWay << 0 << recording << absent << QByteArray("");
        QTest::newRow("stale output rewritten, status 0")
            << absent << stale << converted << absent << 0 << none
            << O::Converted << 2 << converted << recording << absent;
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
        const QString input = dir.filePath("Cam 1 it's here.avi");
        const QString output = QString::fromStdString(outputName(input.toStdString()));
        const QString setAside = QString::fromStdString(setAsideName(input.toStdString()));
        putAt(input, recording);
        putAt(setAside, setAsideBefore);
        putAt(output, outputBefore);

        const ConversionPlan plan = planConversion(input.toStdString());
        QCOMPARE(QString::fromStdString(plan.output), output);
        QCOMPARE(QString::fromStdString(plan.setAside), setAside);
        const bool skipped = outcome == ConversionOutcome::SkippedSetAsideExists;
        QCOMPARE(plan.skip.has_value(), skipped);
        if (!skipped) {
            // What ffmpeg would do to the names while it runs.
            putAt(output, ffmpegWrites);
            putAt(setAside, ffmpegSetsAside);
        }

        int calls = 0;
        const std::set<int> failing(failingRenames.cbegin(), failingRenames.cend());
        const RenameFunction rename = [&](const std::string &from, const std::string &to) {
            ++calls;
            if (failing.count(calls))
                return false;
            return renameNoReplace(from, to);
        };
        const std::optional<int> status = exitStatus < 0 ? std::nullopt : std::optional<int>(exitStatus);
        QCOMPARE(finishConversion(plan, status, rename), outcome);
        QCOMPARE(calls, renames);

        QCOMPARE(contentAt(input), inputAfter);
        QCOMPARE(contentAt(setAside), setAsideAfter);
        QCOMPARE(contentAt(output), outputAfter);
    }

    // The same file listed twice: the second conversion must not overwrite
    // the recording the first one set aside.
    void secondConversionOfTheSameFileIsSkipped()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString input = dir.filePath("clip.avi");
        QVERIFY(writeAll(input, recording));

        const ConversionPlan first = planConversion(input.toStdString());
        QVERIFY(!first.skip);
        QVERIFY(writeAll(QString::fromStdString(first.output), converted));
        QCOMPARE(finishConversion(first, 0), ConversionOutcome::Converted);

        const ConversionPlan second = planConversion(input.toStdString());
        QCOMPARE(second.skip, std::optional(ConversionOutcome::SkippedSetAsideExists));
        QVERIFY(writeAll(QString::fromStdString(second.output), "RIFF a second conversion"));
        QCOMPARE(finishConversion(second, 0), ConversionOutcome::SkippedSetAsideExists);
        QCOMPARE(readAll(input), converted);
        QCOMPARE(readAll(QString::fromStdString(second.setAside)), recording);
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
