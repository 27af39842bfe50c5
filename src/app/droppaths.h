// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayList>

class QMimeData;

// The local paths a drag carries, byte for byte as the file system names
// them. The uri-list is decoded here rather than through QUrl, whose text
// form cannot hold names that are not valid UTF-8.
QByteArrayList droppedPaths(const QMimeData *data);

// Decodes one "file:" URI of a uri-list into a local path; empty when the
// URI names no local file.
QByteArray localPathFromUri(const QByteArray &uri);
