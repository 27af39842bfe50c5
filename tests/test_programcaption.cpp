// SPDX-License-Identifier: GPL-3.0-or-later
// The built program on the offscreen platform: the caption its window shows
// is the one its version block makes, and a copy of it without the block
// opens with an empty caption.
#include "versioncaption.h"
#include "versionreader.h"

#include "testsupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace velmora;

namespace {

const QString kProgram = QStringLiteral(VELMORA_TEST_PROGRAM);

// Starts `program` with the probe preloaded and returns the caption of its
// main window, or nothing when the window never showed.
std::optional<QByteArray> shownCaption(const QString &program)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", QStringLiteral(VELMORA_TEST_CAPTION_PROBE));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, {"-platform", "offscreen"});
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("caption:"))
            return QByteArray::fromHex(line.mid(8));
    }
    qWarning("%s", process.readAllStandardError().constData());
    return std::nullopt;
}

} // namespace

class TestProgramCaption : public QObject {
    Q_OBJECT
private slots:
    void windowShowsTheCaptionOfItsBlock()
    {
        VELMORA_LINUX_ONLY("/proc/self/exe to find the running program's file");
        const std::string year = currentLocalYear();
        const std::string fromBlock = GetCaptionText("2014", "", false, false, {kProgram.toStdString(), year});
        const std::string years = year == "2014" ? year : "2014-" + year;
        QCOMPARE(fromBlock, "Velmora v2.2.1 - \xc2\xa9" + years + " " + VELMORA_TEST_LEGAL_COPYRIGHT);

        const std::optional<QByteArray> shown = shownCaption(kProgram);
        QVERIFY2(shown, "the main window did not show");
        QCOMPARE(*shown, QByteArray::fromStdString(fromBlock));
    }

    void copyWithoutTheBlockOpensWithAnEmptyCaption()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString copy = dir.filePath("velmora");
        QCOMPARE(testsupport::run(QStringLiteral(VELMORA_TEST_OBJCOPY),
                                  {"--remove-section", QString::fromLatin1(kElfVersionSection.data()), kProgram, copy}),
                 0);
        VersionInfo info;
        QCOMPARE(readVersionInfo(copy.toStdString(), info), VersionReadOutcome::NoBlock);
        QCOMPARE(GetCaptionText("2014", "", false, false, {copy.toStdString(), currentLocalYear()}), std::string());

        const std::optional<QByteArray> shown = shownCaption(copy);
        QVERIFY2(shown, "the main window did not show");
        QCOMPARE(*shown, QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestProgramCaption)
#include "test_programcaption.moc"
