// SPDX-License-Identifier: GPL-3.0-or-later
// "Show in Folder" on a session bus of its own (a dbus-daemon started for
// the test): the file is picked out by the file manager that answers on the
// bus, and where none answers, or no bus is there, its folder is opened.
#include "showinfolder.h"
#include "testsupport.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

namespace {

// Takes what the desktop would be asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    OpenedUrls() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~OpenedUrls() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// A file manager as the desktop's answer on the bus, on a connection of its own.
class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
    QString startupId = "unset";
public slots:
    void ShowItems(const QStringList &uris, const QString &startup)
    {
        shown << uris;
        startupId = startup;
    }
};

} // namespace

class TestShowInFolder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The bus must be there before the program's first look at it.
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void theFileManagerOnTheBusPicksTheFileOut()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("cam 1/clip #1.avi");
        OpenedUrls opened;
        FileManager manager;
        // Gone from the bus at the end, whatever the outcome.
        struct OnTheBus {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "file-manager");
            ~OnTheBus()
            {
                bus.unregisterService("org.freedesktop.FileManager1");
                bus.unregisterObject("/org/freedesktop/FileManager1");
            }
        } other;
        QVERIFY(other.bus.isConnected());
        QVERIFY(other.bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(other.bus.registerService("org.freedesktop.FileManager1"));

        showInFolder(QFile::encodeName(clip));
        QTRY_COMPARE(manager.shown, QStringList({QUrl::fromLocalFile(clip).toString(QUrl::FullyEncoded)}));
        QCOMPARE(manager.startupId, QString());
        // The file manager's answer reaches the program before the answer to
        // a call made to it afterwards: once that one is in, the folder would
        // have been opened.
        bool answered = false;
        const QDBusMessage ping =
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/"),
                                           QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
        auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ping, 5000));
        connect(watcher, &QDBusPendingCallWatcher::finished, &manager, [&](QDBusPendingCallWatcher *done) {
            answered = !done->isError();
            done->deleteLater();
        });
        QTRY_VERIFY(answered);
        QCOMPARE(opened.urls, QList<QUrl>());
    }

    void withNobodyAnsweringTheFolderIsOpened()
    {
        QTemporaryDir tmp;
        const QString clip = tmp.filePath("cam 1/clip.avi");
        OpenedUrls opened;
        QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.FileManager1"));
        showInFolder(QFile::encodeName(clip));
        QTRY_COMPARE(opened.urls, QList<QUrl>({QUrl::fromLocalFile(tmp.filePath("cam 1"))}));
    }
};

// A dbus-daemon of the test's own is the session bus for as long as the
// test runs; without one the test is skipped.
int main(int argc, char **argv)
{
    std::unique_ptr<QProcess> daemon;
    {
        daemon = std::make_unique<QProcess>();
        daemon->start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        if (!daemon->waitForStarted(10000) || !daemon->waitForReadyRead(10000)) {
            std::puts("SKIP: no dbus-daemon could be started");
            return 77;
        }
        const QByteArray address = daemon->readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        TestShowInFolder test;
        status = QTest::qExec(&test, argc, argv);
    }
    daemon->terminate();
    daemon->waitForFinished(5000);
    return status;
}

#include "test_showinfolder.moc"
