// SPDX-License-Identifier: GPL-3.0-or-later
// The hint of a file list entry: its whole path (the list cuts long ones
// off on the right), the code its header holds now, and while a run works
// on it, what is being done to it and how far it has got.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>

class QListWidget;

// Shows an entry's hint while the pointer rests on it. The header is read
// then and only then: listing thousands of files stays as quick as it was,
// and a file patched since it was listed shows its new code. Elsewhere in
// the list, the list's own hint shows as before. Lives as long as the list.
class EntryHints final : public QObject {
public:
    // `pathOf` gives the exact path of the entry in a row; `workOf`, when
    // set, a line on the work in hand on it (empty when none).
    EntryHints(QListWidget *list, std::function<QByteArray(int row)> pathOf,
               std::function<QString(int row)> workOf = {});

    // A hint on show follows the work on its entry: it is written anew.
    void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    [[nodiscard]] QString hintOf(int row) const;

    QListWidget *m_list;
    std::function<QByteArray(int row)> m_pathOf;
    std::function<QString(int row)> m_workOf;
    // The entry whose hint was shown last, and where.
    int m_shownRow = -1;
    QPoint m_shownAt;
    QString m_shownText;
};

// The hint for the file at `path`: the path, then on a line of its own the
// compression code of its video stream as it stands in the file now.
[[nodiscard]] QString entryHint(const QByteArray &path);
