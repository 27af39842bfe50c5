// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/programfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace velmora;

namespace {
// Stands for a variable that is not set at all.
const QByteArray unset = QByteArrayLiteral("<unset>");
} // namespace

// Every case runs against a real tree of folders, files and symbolic links in
// a temporary folder; "@" in the table stands for that folder.
class TestProgramFolder : public QObject {
    Q_OBJECT
private:
    // Built once by initTestCase and shared by every case, so a case must not change the tree.
    // QTemporaryDir removes it when the test object is destroyed.
    QTemporaryDir m_dir;
    QByteArray m_root;

    // Puts the root in place of each "@" in a copy of the text, because QByteArray::replace
    // changes the array it is called on. Text without "@" comes back unchanged, so the `unset`
    // marker passes through intact. Works only once initTestCase has set m_root; before that each
    // "@" would simply vanish.
    QByteArray at(const QByteArray &text) const
    {
        QByteArray out = text;
        return out.replace('@', m_root);
    }
    // Makes an executable script and the folders above it. A failed check here returns from this
    // helper only; the caller goes on, although the test is already marked as failed.
    void makeFile(const QByteArray &relative)
    {
        const QString path = QString::fromUtf8(m_root + "/" + relative);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        QVERIFY(file.setPermissions(file.permissions() | QFile::ExeOwner));
    }
    void makeFolder(const QByteArray &relative) { QVERIFY(QDir().mkpath(QString::fromUtf8(m_root + "/" + relative))); }
    // Stores a target without "@" as it is written, so the system resolves it from the folder of
    // the link, not from the current one. symlink() does not ask whether the target exists, which
    // the dangling link and the loop rely on.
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
        // The expected paths are physical ones, so the root must be too.
        m_root = QFileInfo(m_dir.path()).canonicalFilePath().toUtf8();
        makeFile("Applications/Tool.app/Contents/MacOS/tool");
        makeLink("usr/local/bin/tool", "@/Applications/Tool.app/Contents/MacOS/tool");
        makeFile("opt/x/bin/tool");
        // A second "tool" one level above opt/x/bin, so that a search of the current folder and
        // one of its "bin" give different answers.
        makeFile("opt/x/tool");
        makeFolder("path/a");
        makeFile("path/b/velmora-tool");
        makeFolder("home/u");
        makeLink("links/rel-tool", "../opt/x/bin/tool");
        // Three links in a row: chain1, chain2, then usr/local/bin/tool, which ends in the bundle.
        makeLink("links/chain1", "chain2");
        makeLink("links/chain2", "@/usr/local/bin/tool");
        makeLink("links/appdir", "../Applications/Tool.app/Contents");
        makeLink("links/dangling", "nowhere/tool");
        makeLink("links/loopA", "loopB");
        makeLink("links/loopB", "loopA");
    }

    void lookup_data()
    {
        QTest::addColumn<QByteArray>("argv0");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QByteArray>("cwd");
        QTest::addColumn<QByteArray>("ffmpeg");

        const QByteArray bundle = at("@/Applications/Tool.app/Contents/MacOS/ffmpeg");
        const QByteArray cwd = at("@/opt/x");
        const QByteArray home = at("@/home/u");
        const QByteArray somePath = at("@/path/a");
        // Fills in the home and current folders that nearly all cases share. The expected value is
        // the folder with "ffmpeg" appended, as lookup() builds it.
        auto row = [&](const char *name, const QByteArray &argv0, const QByteArray &path, const QByteArray &expected) {
            QTest::newRow(name) << at(argv0) << at(path) << home << cwd << at(expected);
        };

        row("bundle executable", "@/Applications/Tool.app/Contents/MacOS/tool", somePath, bundle);
        row("link in another folder to the bundle", "@/usr/local/bin/tool", somePath, bundle);
        row("relative start from the current folder", "./bin/tool", somePath, "@/opt/x/bin/ffmpeg");
        row("relative start without dot", "bin/tool", somePath, "@/opt/x/bin/ffmpeg");
        row("relative start with dot-dot", "../x/bin/tool", somePath, "@/opt/x/bin/ffmpeg");
        // Splits into two empty entries, a folder without the program, a missing relative one, the
        // right one and a last empty one; the search has to get past the first four.
        row("bare name after empty and missing PATH entries", "velmora-tool", "::@/path/a:nosuch:@/path/b:",
            "@/path/b/ffmpeg");
        // "bin" is taken from the current folder, giving @/opt/x/bin, and wins over the later
        // @/usr/local/bin.
        row("bare name through a relative PATH entry", "tool", ":@/path/a:bin:@/usr/local/bin", "@/opt/x/bin/ffmpeg");
        row("bare name through the dot entry", "tool", "@/path/a:.:@/usr/local/bin", "@/opt/x/ffmpeg");
        // Were the empty entry read as the current folder, @/opt/x/tool would be found first and
        // the answer would be @/opt/x/ffmpeg.
        row("empty PATH entry is not the current folder", "tool", ":@/usr/local/bin", bundle);
        row("bare name found as a link on PATH", "tool", "@/path/a:@/usr/local/bin", bundle);
        row("bare name not on PATH", "nosuchtool", "@/path/a:@/path/b", "@/opt/x/ffmpeg");
        row("bare name with PATH unset", "velmora-tool", unset, "@/opt/x/ffmpeg");
        row("empty argument 0", "", "@/path/a:@/path/b", "@/opt/x/ffmpeg");
        row("home folder", "~/bin/tool", somePath, "@/home/u/bin/ffmpeg");
        row("dot-dot and dot in the path", "@/opt/x/bin/../bin/./tool", somePath, "@/opt/x/bin/ffmpeg");
        row("runs of slashes", "@//opt///x/bin//tool", somePath, "@/opt/x/bin/ffmpeg");
        // @/none does not exist, so the path cannot be resolved on disk; "none/.." is cancelled in
        // the text instead.
        row("missing folder on the way: path as written", "@/none/../opt/x/bin/tool", somePath,
            "@/opt/x/bin/ffmpeg");
        row("relative link", "@/links/rel-tool", somePath, "@/opt/x/bin/ffmpeg");
        row("chain of links", "@/links/chain1", somePath, bundle);
        row("linked folder on the way", "@/links/appdir/MacOS/tool", somePath, bundle);
        // Here ".." must lead from Contents to Tool.app. Cancelling "appdir/.." in the text would
        // give @/links/Contents, which does not exist.
        row("dot-dot after a linked folder leaves its target", "@/links/appdir/../Contents/MacOS/tool", somePath,
            bundle);
        row("dangling link: path as written", "@/links/dangling", somePath, "@/links/ffmpeg");
        row("loop of links: path as written", "@/links/loopA", somePath, "@/links/ffmpeg");
        // The folder ends after the backslash, so "ffmpeg" follows it directly and the backslash
        // stays in the result.
        row("backslash counts as a separator", "@/opt/x/bin\\tool", somePath, "@/opt/x/bin\\ffmpeg");

        QTest::newRow("home not set: tilde is an ordinary name")
            << QByteArray("~/bin/tool") << somePath << unset << cwd << at("@/opt/x/~/bin/ffmpeg");
        // The root already ends in a slash, and the result must not get a second one.
        QTest::newRow("root as current folder")
            << QByteArray("nosuchtool") << somePath << home << QByteArray("/") << QByteArray("/ffmpeg");
    }
    void lookup()
    {
        QFETCH(QByteArray, argv0);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, home);
        QFETCH(QByteArray, cwd);
        QFETCH(QByteArray, ffmpeg);

        LookupEnvironment env;
        // An unset variable leaves the field at its default, which keeps it apart from one set to
        // an empty value.
        if (path != unset)
            env.path = path.toStdString();
        if (home != unset)
            env.home = home.toStdString();
        env.cwd = cwd.toStdString();
        const std::string folder = programFolder(argv0.toStdString(), env);
        QCOMPARE(QByteArray::fromStdString(folder + "ffmpeg"), ffmpeg);
    }

    // The overload for this process reads its real current folder, "PATH"
    // and "HOME".
    void readsTheProcess()
    {
        const QString before = QDir::currentPath();
        const QByteArray oldPath = qgetenv("PATH");
        const QByteArray oldHome = qgetenv("HOME");
        QVERIFY(QDir::setCurrent(QString::fromUtf8(at("@/opt/x"))));
        qputenv("PATH", at("@/path/a:@/usr/local/bin"));
        qputenv("HOME", at("@/home/u"));

        // The results are gathered first and compared only after the folder and variables are put
        // back: a failing QCOMPARE returns at once and would leave the process changed for later
        // tests.
        const std::string relative = programFolder("./bin/tool");
        const std::string bare = programFolder("tool");
        const std::string tilde = programFolder("~/tool");

        QDir::setCurrent(before);
        qputenv("PATH", oldPath);
        qputenv("HOME", oldHome);
        QCOMPARE(QByteArray::fromStdString(relative), at("@/opt/x/bin/"));
        QCOMPARE(QByteArray::fromStdString(bare), at("@/Applications/Tool.app/Contents/MacOS/"));
        // @/home/u/tool does not exist; the folder is still worked out from the text.
        QCOMPARE(QByteArray::fromStdString(tilde), at("@/home/u/"));
    }
};

QTEST_GUILESS_MAIN(TestProgramFolder)
#include "test_programfolder.moc"
