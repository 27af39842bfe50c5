// SPDX-License-Identifier: GPL-3.0-or-later
#include "listmenu.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>

ListMenu::ListMenu(QListWidget *list, QMenu *menu, std::function<void()> beforeShow)
    : QObject(list), m_list(list), m_menu(menu), m_beforeShow(std::move(beforeShow))
{
    // A click reaches the viewport; keys, and the context-menu request some
    // window systems make of the Menu key, reach the list itself.
    m_list->setContextMenuPolicy(Qt::DefaultContextMenu);
    m_list->installEventFilter(this);
    m_list->viewport()->installEventFilter(this);
}

bool ListMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ContextMenu) {
        const auto *request = static_cast<QContextMenuEvent *>(event);
        open(request->reason() == QContextMenuEvent::Mouse ? request->globalPos() : besideCurrentEntry());
        return true;
    }
    if (event->type() == QEvent::KeyPress && watched == m_list) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Menu && modifiers == Qt::NoModifier)
            || (key->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
            open(besideCurrentEntry());
            return true;
        }
    }
    return false;
}

void ListMenu::open(QPoint global)
{
    // One request may come twice (the key, and the window system's request
    // made of it): the menu already open stays as it is.
    if (m_menu->isVisible())
        return;
    if (m_beforeShow)
        m_beforeShow();
    m_menu->popup(global);
}

QPoint ListMenu::besideCurrentEntry() const
{
    // Below the left end of the current entry when it can be seen, else at
    // the top left of the list.
    QWidget *viewport = m_list->viewport();
    QRect row;
    if (QListWidgetItem *item = m_list->currentItem())
        row = m_list->visualItemRect(item).intersected(viewport->rect());
    const QPoint at = row.isValid() ? QPoint(row.left() + row.height(), row.bottom()) : QPoint(0, 0);
    return viewport->mapToGlobal(at);
}
