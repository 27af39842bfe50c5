// SPDX-License-Identifier: GPL-3.0-or-later
// The file list's context menu, opened where a person asks for it: by a
// right click at the pointer, and from the keyboard (the Menu key, Shift+F10)
// beside the current entry while the list has the focus.
#pragma once

#include <QObject>
#include <QPoint>

#include <functional>

class QListWidget;
class QMenu;

class ListMenu final : public QObject {
public:
    // `beforeShow` runs right before each opening (the items' states follow
    // the list and the window). Lives as long as the list.
    ListMenu(QListWidget *list, QMenu *menu, std::function<void()> beforeShow);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void open(QPoint global);
    [[nodiscard]] QPoint besideCurrentEntry() const;

    QListWidget *m_list;
    QMenu *m_menu;
    std::function<void()> m_beforeShow;
};
