// SPDX-License-Identifier: GPL-3.0-or-later
#include "showinfolder.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#if VELMORA_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace {

// Asks the desktop's file manager over D-Bus to show a file, and opens the file's folder when that
// cannot be done. The call is sent without waiting, so a failure is dealt with later, in the reply
// handler; with no session bus or no D-Bus support built in, the folder is opened at once.
void openFolderOf(const QString &file)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

} // namespace

void showInFolder(const QByteArray &path)
{
    const QString file = QFileInfo(QFile::decodeName(path)).absoluteFilePath();
#if VELMORA_HAVE_QTDBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
        // No file manager answers on the bus: the folder is opened instead.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
        // Runs after showInFolder has returned, hence the copy of the file name. No reply within
        // 5000 ms also arrives as an error. The watcher has no parent and must delete itself.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [file](QDBusPendingCallWatcher *done) {
            if (done->isError())
                openFolderOf(file);
            done->deleteLater();
        });
        return;
    }
#endif
    openFolderOf(file);
}
