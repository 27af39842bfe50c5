// SPDX-License-Identifier: GPL-3.0-or-later
#include "intake/folderscan.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dirent.h>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace velmora;

namespace {
// Runs a scan with no hooks and keeps the paths in the order the callback delivers them, so a test
// about order can compare the result directly while the others sort it first. Names go through
// encodeName and decodeName because the scanner works on raw file system bytes and the tests on
// QString.
QStringList scan(const QString &folder)
{
    QStringList found;
    scanFolder(QFile::encodeName(folder).toStdString(),
               [&](std::string &&path) { found << QFile::decodeName(QByteArray::fromStdString(path)); });
    return found;
}

// Creates an empty file. QFile::open makes no folders, so the parent must exist already. A failing
// QVERIFY leaves only this helper: the failure is recorded, but the calling test runs on.
void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// The names of a folder in the order the operating system lists them.
QStringList listingOrder(const QString &folder)
{
    QStringList names;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    while (const dirent *e = ::readdir(dir)) {
        // The name is copied out at once, because the next readdir call may overwrite the entry.
        const QString name = QFile::decodeName(e->d_name);
        // Both of these would pass the hidden-name check in the recursive expectation below, which
        // would then never end.
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(dir);
    return names;
}
} // namespace

// Each test that touches the disk builds its own temporary tree and shares nothing with the
// others, so they can run in any order. Slots ending in _data supply the rows that the slot of the
// same name fetches. Expected paths are spelled out under the folder that was scanned, because a
// scan reports paths as reached, not resolved ones.
class TestFolderScan : public QObject {
    Q_OBJECT
private slots:
    void hiddenNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("dot file") << QByteArray(".d.avi") << true;
        // Only a dot followed by something other than a dot hides a name, so "..avi" counts as an
        // ordinary file here and is listed by the scan test below.
        QTest::newRow("dot dot name") << QByteArray("..avi") << false;
        QTest::newRow("single dot") << QByteArray(".") << false;
        QTest::newRow("double dot") << QByteArray("..") << false;
        QTest::newRow("plain") << QByteArray("a.avi") << false;
    }
    void hiddenNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, hidden);
        QCOMPARE(isHiddenName(name.toStdString()), hidden);
    }

    void scansDepthFirstInListingOrder()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        QVERIFY(QDir().mkpath(f + "/sub/deeper"));
        QVERIFY(QDir().mkpath(f + "/.hiddendir"));
        for (const char *name : {"a.avi", "b.AVI", "c.mp4", ".d.avi", "sub/e.Avi", "sub/deeper/g.avi",
                                 ".hiddendir/h.avi", "..avi"})
            touch(f + "/" + name);
        QVERIFY(QDir().mkpath(f + "/x.avi")); // a folder with an AVI name is scanned, not listed
        touch(f + "/x.avi/i.avi");

        // Build the expectation from the real listing order of each folder.
        std::function<QStringList(const QString &)> expected = [&](const QString &folder) {
            // Recurses at the point where a folder's name turns up, so the files of "sub" stand
            // between the entries listed before and after it, not at the end.
            QStringList out;
            for (const QString &name : listingOrder(folder)) {
                const QString path = folder + "/" + name;
                // Restates the hidden rule separately from isHiddenName: ".d.avi" and ".hiddendir"
                // are skipped, while "..avi" has a dot as its second character and stays.
                if (name.startsWith('.') && name.size() > 1 && name[1] != '.')
                    continue;
                // The folder question comes before the extension, otherwise "x.avi" would be
                // expected as a file and its "i.avi" would be missed.
                if (QFileInfo(path).isDir())
                    out << expected(path);
                else if (name.endsWith(".avi", Qt::CaseInsensitive))
                    out << path;
            }
            return out;
        };
        const QStringList found = scan(f);
        QCOMPARE(found, expected(f));
        // The order was checked against an expectation computed by similar rules, so a mistake
        // common to both could pass. This second check names the six files outright and leaves
        // order aside, since that depends on the file system.
        QCOMPARE(QSet<QString>(found.begin(), found.end()),
                 QSet<QString>({f + "/a.avi", f + "/b.AVI", f + "/sub/e.Avi", f + "/sub/deeper/g.avi",
                                f + "/..avi", f + "/x.avi/i.avi"}));
    }

    // Asked for name order, each folder's entries come in byte order (as
    // `LC_ALL=C ls` lists them: capitals before small letters, "cam10"
    // before "cam2", bytes above 127 last), files and folders alike, each
    // folder scanned where its name stands.
    void scansInNameOrderWhenAsked()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        const QStringList folders{"cam2", "cam1", "B", "cam10", "\u00e9t\u00e9"};
        for (const QString &folder : folders)
            QVERIFY(QDir().mkpath(f + "/" + folder));
        const QStringList files{"cam3.avi", "a.avi",       "cam2/z.avi",  "cam2/b.avi", "cam1/x.avi",
                                "Z.avi",    "cam10/y.avi", "B/a.avi",     "_.avi",      "\u00e9t\u00e9/c.avi",
                                "\u00e9.avi", "cam1.avi",  "cam2/sub.avi"};
        for (const QString &name : files)
            touch(f + "/" + name);
        // The folder "sub" stands beside the file "sub.avi". The shorter name sorts first, so
        // "sub/q.avi" is expected ahead of "sub.avi".
        QVERIFY(QDir().mkpath(f + "/cam2/sub"));
        touch(f + "/cam2/sub/q.avi");
        QStringList expected;
        // Names are compared within their folder, not as whole paths. "cam1" is a prefix of
        // "cam1.avi", so the folder's "x.avi" comes first; comparing whole paths would reverse
        // them, as '.' (0x2E) is below '/' (0x2F). "cam10" follows "cam1.avi" because '0' is 0x30.
        for (const char *name : {"B/a.avi", "Z.avi", "_.avi", "a.avi", "cam1/x.avi", "cam1.avi", "cam10/y.avi",
                                 "cam2/b.avi", "cam2/sub/q.avi", "cam2/sub.avi", "cam2/z.avi", "cam3.avi",
                                 "\xc3\xa9.avi", "\xc3\xa9t\xc3\xa9/c.avi"})
            expected << f + "/" + QString::fromUtf8(name);
        ScanHooks hooks;
        // Without this the entries come in listing order, as the previous test expects.
        hooks.inNameOrder = true;
        QStringList found;
        scanFolder(
            QFile::encodeName(f).toStdString(),
            [&](std::string &&path) { found << QFile::decodeName(QByteArray::fromStdString(path)); }, hooks);
        QCOMPARE(found, expected);
    }

    void followsLinksAndSkipsWhatItCannotUse()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        const QString elsewhere = tmp.filePath("elsewhere");
        QVERIFY(QDir().mkpath(f));
        QVERIFY(QDir().mkpath(elsewhere));
        touch(elsewhere + "/far.avi");
        // Files found through this link are reported under the link's path, "F/linkdir/far.avi",
        // not under "elsewhere".
        QVERIFY(QFile::link(elsewhere, f + "/linkdir"));
        QVERIFY(QFile::link(elsewhere + "/far.avi", f + "/linkfile.avi"));
        QVERIFY(QFile::link(tmp.filePath("nothing.avi"), f + "/dangling.avi"));
        // A named pipe with a fitting extension: the name alone must not get it listed. Opening a
        // pipe for reading can also block until a writer appears.
        QVERIFY(::mkfifo(QFile::encodeName(f + "/pipe.avi").constData(), 0600) == 0);

        QStringList found = scan(f);
        found.sort();
        QCOMPARE(found, QStringList({f + "/linkdir/far.avi", f + "/linkfile.avi"}));
    }

    void linkLoopsAreNotFollowedForever()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        QVERIFY(QDir().mkpath(f + "/sub"));
        touch(f + "/a.avi");
        touch(f + "/sub/b.avi");
        // Following this link would give "sub/up/a.avi", "sub/up/sub/up/a.avi" and so on. The
        // expected list holds no path through "up" or "self", so a link to a folder the scan is
        // already inside adds nothing.
        QVERIFY(QFile::link(f, f + "/sub/up"));        // back to the top
        QVERIFY(QFile::link(f + "/sub", f + "/sub/self")); // to itself
        // Two links to one folder that is not an ancestor still list it twice.
        const QString other = tmp.filePath("other");
        QVERIFY(QDir().mkpath(other));
        touch(other + "/o.avi");
        QVERIFY(QFile::link(other, f + "/one"));
        // Together with "one" this rules out a guard that remembers every folder visited: only the
        // folders on the way down to the current one may count, or "two/o.avi" would be lost.
        QVERIFY(QFile::link(other, f + "/two"));

        QStringList found = scan(f);
        found.sort();
        QCOMPARE(found, QStringList({f + "/a.avi", f + "/one/o.avi", f + "/sub/b.avi", f + "/two/o.avi"}));
    }

    // Backups Velmora made stay out of a scan; everything that only looks
    // like one stays in. Entries: "name" a file, "name/" a folder holding
    // in.avi, "name->target" a symbolic link.
    void leavesOutOwnBackups_data()
    {
        // Expected names must be written in QString sort order, capitals first, because the test
        // sorts what it found before comparing.
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("backup beside its recording") << QStringList{"clip.avi", "clip_bak.avi", "other.avi"}
                                                     << QStringList{"clip.avi", "other.avi"};
        // "clip_bak_bak.avi" is judged against "clip_bak.avi", which counts as its original even
        // though it is itself left out.
        QTest::newRow("backup of a backup") << QStringList{"clip.avi", "clip_bak.avi", "clip_bak_bak.avi"}
                                            << QStringList{"clip.avi"};
        QTest::newRow("no original beside it: a recording") << QStringList{"clip_bak.avi", "cam_bak.AVI"}
                                                            << QStringList{"cam_bak.AVI", "clip_bak.avi"};
        QTest::newRow("upper-case extension") << QStringList{"clip.AVI", "clip_bak.AVI"} << QStringList{"clip.AVI"};
        // The original must carry exactly the same extension: "clip_bak.avi" looks for "clip.avi",
        // and "clip.AVI" does not answer for it.
        QTest::newRow("extensions differ in letter case") << QStringList{"clip.AVI", "clip_bak.avi"}
                                                          << QStringList{"clip.AVI", "clip_bak.avi"};
        QTest::newRow("dots in the name") << QStringList{"rec.2019.avi", "rec.2019_bak.avi"}
                                          << QStringList{"rec.2019.avi"};
        // Taking the mark away leaves no base name, so there is no original to look for and the
        // file is listed.
        QTest::newRow("nothing before the mark") << QStringList{"_bak.avi"} << QStringList{"_bak.avi"};
        // Only a file can be an original. The folder "clip.avi" is scanned for its "in.avi" and
        // does not push out "clip_bak.avi".
        QTest::newRow("original is a folder") << QStringList{"clip.avi/", "clip_bak.avi"}
                                              << QStringList{"clip.avi/in.avi", "clip_bak.avi"};
        // The rule leaves out files only; a folder with a backup's name is still entered.
        QTest::newRow("backup name is a folder") << QStringList{"clip.avi", "clip_bak.avi/"}
                                                 << QStringList{"clip.avi", "clip_bak.avi/in.avi"};
        // The link counts as an original because it leads to a file, whatever that file is called.
        // "far.mp4" itself is missing from the result for its extension.
        QTest::newRow("original is a link to a file") << QStringList{"far.mp4", "clip.avi->far.mp4", "clip_bak.avi"}
                                                      << QStringList{"clip.avi"};
        // A link that leads nowhere is neither listed nor accepted as an original, so the backup
        // name is treated as a recording.
        QTest::newRow("original is a link to nothing") << QStringList{"clip.avi->gone", "clip_bak.avi"}
                                                       << QStringList{"clip_bak.avi"};
        // The original is looked for in the same folder only; "clip.avi" one level up does not
        // count.
        QTest::newRow("original in another folder") << QStringList{"clip.avi", "sub/", "sub/clip_bak.avi"}
                                                    << QStringList{"clip.avi", "sub/clip_bak.avi", "sub/in.avi"};
        QTest::newRow("hidden original") << QStringList{".clip.avi", ".clip_bak.avi", "x_bak.avi"}
                                         << QStringList{"x_bak.avi"};
        QTest::newRow("conversion output beside its recording")
            << QStringList{"clip.avi", "clip_conv.avi", "CAM.AVI", "CAM_conv.AVI"} << QStringList{"CAM.AVI", "clip.avi"};
        // "clip.avi.bak" stands in for the missing "clip.avi", so both derived names are left out.
        // It is not listed either, as it does not end in ".avi", and the result is empty.
        QTest::newRow("recording set aside, its name missing")
            << QStringList{"clip.avi.bak", "clip_conv.avi", "clip_bak.avi"} << QStringList{};
        QTest::newRow("recording set aside beside the converted file")
            << QStringList{"clip.avi", "clip.avi.bak", "clip_conv.avi"} << QStringList{"clip.avi"};
        // "cam_conv.avi.bak" belongs to another name, so it has no bearing on "clip_conv.avi".
        QTest::newRow("no original beside it: a recording of its own")
            << QStringList{"clip_conv.avi", "cam_conv.avi.bak"} << QStringList{"clip_conv.avi"};
        QTest::newRow("a backup's hidden file in work")
            << QStringList{"clip.avi", ".clip_bak.avi.0123456789ab.part"} << QStringList{"clip.avi"};
    }
    void leavesOutOwnBackups()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, expected);
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        QVERIFY(QDir().mkpath(f));
        for (const QString &entry : entries) {
            // Entries are made in the order given, so "sub/" has to precede "sub/clip_bak.avi":
            // touch would fail without the folder.
            if (entry.endsWith('/')) {
                QVERIFY(QDir().mkpath(f + '/' + entry));
                touch(f + '/' + entry + "in.avi");
            } else if (entry.contains("->")) {
                const QStringList parts = entry.split("->");
                // The target stays relative, so the system resolves it from the link's own folder:
                // "far.mp4" means the file beside the link.
                QVERIFY(QFile::link(parts[1], f + '/' + parts[0]));
            } else {
                touch(f + '/' + entry);
            }
        }
        QStringList found = scan(f);
        // Cuts the folder and the slash after it, so the rows can name files without knowing the
        // temporary path.
        for (QString &path : found)
            path = path.mid(f.size() + 1);
        found.sort();
        QCOMPARE(found, expected);
    }

    void joinsWithOneSlashAndSurvivesBadFolders()
    {
        QTemporaryDir tmp;
        QVERIFY(QDir().mkpath(tmp.filePath("F")));
        touch(tmp.filePath("F/a.avi"));
        // The scanner adds its slash even when the folder already ends in one, so the double slash
        // is the expected result.
        QCOMPARE(scan(tmp.filePath("F") + "/"), QStringList({tmp.filePath("F") + "//a.avi"}));
        QCOMPARE(scan(tmp.filePath("vanished")), QStringList());
        QCOMPARE(scan(tmp.filePath("F/a.avi")), QStringList()); // a file, not a folder
    }

    // What the listings say of each file's identity: the same for two names
    // of one file, wherever they stand and however the folder was named, as
    // stat says; different for different files; none for a file reached
    // through a link, whose listing entry is the link's own.
    void listingsTellWhichFileANameIs()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        QVERIFY(QDir().mkpath(f + "/sub"));
        touch(f + "/a.avi");
        touch(f + "/b.avi");
        // A hard link: a second name for the same inode, unlike the symbolic link made next, which
        // has an inode of its own.
        QCOMPARE(::link(QFile::encodeName(f + "/a.avi").constData(), QFile::encodeName(f + "/sub/a-again.avi").constData()), 0);
        QVERIFY(QFile::link(f + "/b.avi", f + "/sub/b-link.avi"));

        std::map<QString, std::optional<ListedIdentity>> found;
        const auto scanned = [&](const QString &folder) {
            scanFolderIdentified(
                QFile::encodeName(folder).toStdString(),
                [&](std::string &&path, std::optional<ListedIdentity> id) {
                    found[QFile::decodeName(QByteArray::fromStdString(path))] = id;
                },
                ScanHooks{});
        };
        scanned(f);
        scanned(f + "/sub/../sub");
        // Four paths from the first scan and two more spelled through "sub/../sub". This has to
        // come before the lookups below, since operator[] on the map would add an empty identity
        // for a path that was never reported.
        QCOMPARE(found.size(), std::size_t(6));
        // Two absent identities do not count as the same file; both must be known and agree in
        // device and inode, as inode numbers are unique only within one device.
        const auto same = [](const std::optional<ListedIdentity> &x, const std::optional<ListedIdentity> &y) {
            return x && y && x->device == y->device && x->inode == y->inode;
        };
        const std::optional<ListedIdentity> a = found[f + "/a.avi"];
        QVERIFY(same(a, found[f + "/sub/a-again.avi"]));
        QVERIFY(same(a, found[f + "/sub/../sub/a-again.avi"]));
        QVERIFY(!same(a, found[f + "/b.avi"]));
        QVERIFY(!found[f + "/sub/b-link.avi"]);
        QVERIFY(!found[f + "/sub/../sub/b-link.avi"]);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(f + "/a.avi").constData(), &st), 0);
        // Reading through the optional is allowed here because the first comparison above already
        // required it to hold a value.
        QCOMPARE(a->device, st.st_dev);
        QCOMPARE(a->inode, st.st_ino);
    }

    void hooksHearOfFoldersAndFailures()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        QVERIFY(QDir().mkpath(f + "/sub"));
        QVERIFY(QDir().mkpath(f + "/.hidden"));
        touch(f + "/a.avi");
        touch(f + "/sub/b.avi");
        touch(f + "/.hidden/c.avi");
        QVERIFY(QFile::link(f, f + "/sub/up")); // left out by choice: no failure

        QStringList heard;
        ScanHooks hooks;
        hooks.onFolder = [&](const std::string &folder) { heard << "folder " + QFile::decodeName(folder.c_str()); };
        hooks.onError = [&](const std::string &folder, int error) {
            heard << "error " + QFile::decodeName(folder.c_str()) + " " + QString::number(error);
        };
        const auto onFile = [&](std::string &&file) { heard << "file " + QFile::decodeName(file.c_str()); };
        scanFolder(QFile::encodeName(f).toStdString(), onFile, hooks);
        QCOMPARE(heard.first(), "folder " + f);
        // A folder is announced before its files are delivered. The check compares positions
        // because "a.avi" may come before or after "sub", depending on the listing.
        QVERIFY(heard.indexOf("folder " + f + "/sub") < heard.indexOf("file " + f + "/sub/b.avi"));
        heard.sort();
        // Neither the hidden folder nor the link back to the top is announced, and no error is
        // heard for them.
        QCOMPARE(heard, QStringList({"file " + f + "/a.avi", "file " + f + "/sub/b.avi", "folder " + f,
                                     "folder " + f + "/sub"}));

        heard.clear();
        scanFolder(QFile::encodeName(tmp.filePath("vanished")).toStdString(), onFile, hooks);
        scanFolder(QFile::encodeName(f + "/a.avi").toStdString(), onFile, hooks);
        // A folder that cannot be opened gives one error with its path and the errno value, and no
        // folder announcement. Both cases are heard in call order, so no sorting is needed.
        QCOMPARE(heard, QStringList({"error " + tmp.filePath("vanished") + " " + QString::number(ENOENT),
                                     "error " + f + "/a.avi " + QString::number(ENOTDIR)}));
    }

    // A caller that takes the tree one folder at a time hears of each folder
    // below, reached through a link too, and may leave it out: then nothing
    // below it is opened or listed.
    void descendHookLeavesFoldersOut()
    {
        QTemporaryDir tmp;
        const QString f = tmp.filePath("F");
        QVERIFY(QDir().mkpath(f + "/keep/deeper"));
        QVERIFY(QDir().mkpath(f + "/skip/deeper"));
        touch(f + "/a.avi");
        touch(f + "/keep/b.avi");
        touch(f + "/keep/deeper/c.avi");
        touch(f + "/skip/d.avi");
        touch(f + "/skip/deeper/e.avi");
        QVERIFY(QFile::link(f + "/skip", f + "/skip-link"));

        QStringList asked, files;
        ScanHooks hooks;
        hooks.descend = [&](const std::string &folder) {
            const QString name = QFile::decodeName(folder.c_str());
            asked << name;
            // Refuses "skip" and also "skip-link", which leads to the same folder, so its files
            // cannot slip in by the second path.
            return !name.contains("skip");
        };
        scanFolder(QFile::encodeName(f).toStdString(),
                   [&](std::string &&file) { files << QFile::decodeName(file.c_str()); }, hooks);
        asked.sort();
        files.sort();
        // The starting folder is not asked about, and "skip/deeper" is absent because its parent
        // was refused. The link is asked about under its own path.
        QCOMPARE(asked, QStringList({f + "/keep", f + "/keep/deeper", f + "/skip", f + "/skip-link"}));
        QCOMPARE(files, QStringList({f + "/a.avi", f + "/keep/b.avi", f + "/keep/deeper/c.avi"}));
    }
};

// Runs the tests with a QCoreApplication, so no display or platform plugin is needed.
QTEST_GUILESS_MAIN(TestFolderScan)
#include "test_folderscan.moc"
