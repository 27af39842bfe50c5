// SPDX-License-Identifier: GPL-3.0-or-later
// Where ffmpeg is found: beside the program, else on the search path. The
// lookup against a real tree of programs, folders and links, and a copy of
// velmora-cli with nothing beside it, run with a made-up search path.
#include "convert/ffmpeglocation.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace velmora;
using namespace testsupport;

namespace {
const QByteArray unset = QByteArrayLiteral("<unset>");
} // namespace

// "@" in the tables stands for the temporary folder.
class TestFfmpegLocation : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QByteArray m_root;

    QByteArray at(const QByteArray &text) const
    {
        QByteArray out = text;
        return out.replace('@', m_root);
    }
    void makeFile(const QByteArray &relative, QFile::Permissions permissions)
    {
        const QString path = QString::fromUtf8(m_root + "/" + relative);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(writeAll(path, "#!/bin/sh\nexit 0\n"));
        QVERIFY(QFile::setPermissions(path, permissions));
    }
    void makeProgram(const QByteArray &relative)
    {
        makeFile(relative, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void makeLink(const QByteArray &relative, const QByteArray &target)
    {
        const QByteArray path = m_root + "/" + relative;
        QVERIFY(QDir().mkpath(QFileInfo(QString::fromUtf8(path)).path()));
        QCOMPARE(::symlink(at(target).constData(), path.constData()), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_root = QFileInfo(m_dir.path()).canonicalFilePath().toUtf8();
        makeProgram("delivered/velmora");        // as installed: ffmpeg beside it
        makeProgram("delivered/ffmpeg");
        makeProgram("copied/velmora");           // copied alone
        makeProgram("system/bin/ffmpeg");
        QVERIFY(QDir().mkpath(QString::fromUtf8(at("@/empty"))));
        makeFile("noexec/ffmpeg", QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(QDir().mkpath(QString::fromUtf8(at("@/folder/ffmpeg"))));
        makeLink("dangling/ffmpeg", "@/nowhere/ffmpeg");
        makeLink("linked/ffmpeg", "@/system/bin/ffmpeg");
        makeProgram("cwd/ffmpeg"); // the current folder of every case
        makeLink("build/velmora", "@/copied/velmora"); // a link to the program: its target's folder counts
        makeLink("build/ffmpeg", "@/system/bin/ffmpeg");
        makeProgram("besidefolder/velmora");
        QVERIFY(QDir().mkpath(QString::fromUtf8(at("@/besidefolder/ffmpeg"))));
    }

    void lookup_data()
    {
        QTest::addColumn<QByteArray>("argv0");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("expected");

        auto row = [&](const char *name, const char *argv0, const char *path, const char *expected) {
            QTest::newRow(name) << at(argv0) << (QByteArray(path) == unset ? unset : at(path)) << at(expected);
        };
        row("delivered beside the program", "@/delivered/velmora", "@/system/bin", "@/delivered/ffmpeg");
        row("copied program: the one on PATH", "@/copied/velmora", "@/empty:@/system/bin", "@/system/bin/ffmpeg");
        row("trailing separator on a PATH folder", "@/copied/velmora", "@/system/bin/", "@/system/bin/ffmpeg");
        row("nothing anywhere: the place beside", "@/copied/velmora", "@/empty", "@/copied/ffmpeg");
        row("PATH unset: the place beside", "@/copied/velmora", unset, "@/copied/ffmpeg");
        row("PATH empty: the place beside", "@/copied/velmora", "", "@/copied/ffmpeg");
        row("no program, folder or dangling link on PATH", "@/copied/velmora",
            "@/noexec:@/folder:@/dangling:@/system/bin", "@/system/bin/ffmpeg");
        row("a link on PATH is found as it stands", "@/copied/velmora", "@/linked:@/system/bin", "@/linked/ffmpeg");
        // The current folder holds an ffmpeg; none of these entries reaches it.
        row("empty and relative PATH entries are skipped", "@/copied/velmora", "::.:cwd:./:", "@/copied/ffmpeg");
        row("after skipped entries the next absolute one", "@/copied/velmora", ":.:@/system/bin",
            "@/system/bin/ffmpeg");
        row("started through a link: beside its target", "@/build/velmora", "@/empty", "@/copied/ffmpeg");
        row("a folder beside counts as there", "@/besidefolder/velmora", "@/system/bin", "@/besidefolder/ffmpeg");
        row("started by bare name from PATH", "velmora", "@/copied:@/system/bin", "@/system/bin/ffmpeg");
    }
    void lookup()
    {
        QFETCH(QByteArray, argv0);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, expected);
        LookupEnvironment env;
        if (path != unset)
            env.path = path.toStdString();
        env.cwd = at("@/cwd").toStdString();
        // The process stands in that folder too, so a relative entry taken
        // from wherever the process stands would be caught.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QString::fromUtf8(at("@/cwd"))));
        const std::string found = findFfmpeg(argv0.toStdString(), env);
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(QByteArray::fromStdString(found), expected);
    }

    // velmora-cli copied into a folder of its own, with nothing beside it:
    // the mp4-audio preset runs the ffmpeg on the search path; with none
    // there it names the place beside itself; --ffmpeg still decides.
    void copiedCliFindsFfmpegOnThePath()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString copy = tmp.filePath("alone/velmora-cli");
        QVERIFY(QDir().mkpath(tmp.filePath("alone")));
        QVERIFY(QFile::copy(QStringLiteral(VELMORA_CLI_PATH), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The ffmpeg on the path marks that it ran and does the real work.
        QVERIFY(QDir().mkpath(tmp.filePath("path")));
        const QString mark = tmp.filePath("ran");
        QVERIFY(writeAll(tmp.filePath("path/ffmpeg"), "#!/bin/sh\n: > '" + QFile::encodeName(mark) + "'\nexec '"
                                                          + QByteArray(VELMORA_TEST_FFMPEG) + "' \"$@\"\n"));
        QVERIFY(QFile::setPermissions(tmp.filePath("path/ffmpeg"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(writeAll(tmp.filePath("failing"), "#!/bin/sh\nexit 1\n"));
        QVERIFY(QFile::setPermissions(tmp.filePath("failing"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString recording = tmp.filePath("rec.avi");
        const QString other = tmp.filePath("other.avi");
        QVERIFY(makeH264Avi(recording, "q264"));
        QVERIFY(makeH264Avi(other, "q264"));

        const auto runCopy = [&](const QString &path, const QStringList &extra, QString *err = nullptr) {
            QProcess process;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("PATH", path);
            process.setProcessEnvironment(env);
            process.setStandardInputFile(QProcess::nullDevice());
            process.start(copy, QStringList{"--preset", "mp4-audio"} + extra);
            if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
                return -1;
            if (err)
                *err = QString::fromUtf8(process.readAllStandardError());
            return process.exitCode();
        };

        QString err;
        QCOMPARE(runCopy(tmp.filePath("empty-path"), {recording}, &err), 1);
        QCOMPARE(err, "velmora-cli: Error: Cannot find ffmpeg at " + tmp.filePath("alone/ffmpeg") + "\n");
        QVERIFY(!QFile::exists(mark));

        // --ffmpeg wins over the search path: the failing one runs, not the marking one.
        QCOMPARE(runCopy(tmp.filePath("path"), {"--ffmpeg", tmp.filePath("failing"), other}), 1);
        QVERIFY(!QFile::exists(mark));
        QVERIFY(!QFile::exists(other + ".bak"));

        QCOMPARE(runCopy(tmp.filePath("empty-path") + ":" + tmp.filePath("path"), {recording}), 0);
        QVERIFY(QFile::exists(mark));
        QVERIFY(QFile::exists(recording + ".bak"));
        QCOMPARE(probeVideoTag(recording), QByteArray("H264"));
    }
};

QTEST_GUILESS_MAIN(TestFfmpegLocation)
#include "test_ffmpeglocation.moc"
