// SPDX-License-Identifier: GPL-3.0-or-later
#include "droppaths.h"

#include <QFile>
#include <QMimeData>
#include <QUrl>

// Turns a drag's MIME data into local paths held as raw bytes. droppedPaths has localPathFromUri
// decode the uri-list line by line, and falls back to the URLs Qt parsed only when that gives no
// path.
QByteArray localPathFromUri(const QByteArray &uri)
{
    static const QByteArray scheme("file:");
    if (!uri.startsWith(scheme))
        return {};
    QByteArray rest = uri.mid(scheme.size());
    if (rest.startsWith("//")) {
        // file://host/path: only the local host is ours.
        const qsizetype slash = rest.indexOf('/', 2);
        if (slash < 0)
            return {};
        const QByteArray host = rest.mid(2, slash - 2);
        if (!host.isEmpty() && host != "localhost")
            return {};
        rest = rest.mid(slash);
    }
    if (!rest.startsWith('/'))
        return {};
    // Decoded last, so an escaped %2F cannot be mistaken for the slash that ends the host.
    return QByteArray::fromPercentEncoding(rest);
}

QByteArrayList droppedPaths(const QMimeData *data)
{
    QByteArrayList paths;
    if (!data)
        return paths;
    const QString uriList = QStringLiteral("text/uri-list");
    if (data->hasFormat(uriList)) {
        const QByteArray raw = data->data(uriList);
        for (QByteArray line : raw.split('\n')) {
            // Lines of a uri-list end in CRLF; this drops the carriage return that the split
            // leaves.
            line = line.trimmed();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const QByteArray path = localPathFromUri(line);
            if (!path.isEmpty())
                paths << path;
        }
        if (!paths.isEmpty())
            return paths;
    }
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            paths << QFile::encodeName(url.toLocalFile());
    return paths;
}
