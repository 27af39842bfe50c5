// SPDX-License-Identifier: GPL-3.0-or-later
#include "codeboxes.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStyledItemDelegate>

namespace {

class FixedRowDelegate final : public QStyledItemDelegate {
public:
    FixedRowDelegate(int height, QObject *parent) : QStyledItemDelegate(parent), m_height(height) {}
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), m_height};
    }

private:
    int m_height;
};

class EndOfLineCompleter final : public QObject {
public:
    explicit EndOfLineCompleter(QComboBox *box) : QObject(box), m_box(box) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)
                return true; // typing, not stepping through the list
        } else if (event->type() == QEvent::KeyRelease && watched == m_box->lineEdit()) {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (!key->text().isEmpty() && key->text().at(0).isPrint())
                complete();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void complete()
    {
        QLineEdit *edit = m_box->lineEdit();
        const QString typed = edit->text();
        if (typed.isEmpty() || edit->cursorPosition() != typed.size() || edit->hasSelectedText())
            return;
        for (int i = 0; i < m_box->count(); ++i) {
            const QString entry = m_box->itemText(i);
            if (entry.startsWith(typed, Qt::CaseInsensitive)) {
                edit->setText(entry);
                edit->setSelection(typed.size(), entry.size() - typed.size());
                return;
            }
        }
    }

    QComboBox *m_box;
};

} // namespace

void setDropDownRowHeight(QComboBox *box, int height)
{
    box->setItemDelegate(new FixedRowDelegate(height, box));
}

void enableEndOfLineCompletion(QComboBox *box)
{
    auto *completer = new EndOfLineCompleter(box);
    box->installEventFilter(completer);
    if (box->lineEdit())
        box->lineEdit()->installEventFilter(completer);
}
