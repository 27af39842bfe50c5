// SPDX-License-Identifier: GPL-3.0-or-later
// The hint of a file list entry: its whole path (the list cuts long ones
// off on the right) and the code its header holds now.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QListWidget;

// Shows an entry's hint while the pointer rests on it. The header is read
// then and only then: listing thousands of files stays as quick as it was,
// and a file patched since it was listed shows its new code. Elsewhere in
// the list, the list's own hint shows as before. Lives as long as the list.
class EntryHints final : public QObject {
public:
    // `pathOf` gives the exact path of the entry in a row.
    EntryHints(QListWidget *list, std::function<QByteArray(int row)> pathOf);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QListWidget *m_list;
    std::function<QByteArray(int row)> m_pathOf;
};

// The hint for the file at `path`: the path, then on a line of its own the
// compression code of its video stream as it stands in the file now.
[[nodiscard]] QString entryHint(const QByteArray &path);
