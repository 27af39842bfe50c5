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

    // Watches the box itself: keys from the keyboard go to the focus widget,
    // which is the box (its line edit hands focus on to it), and the box
    // passes them on to its line edit by a direct call that no event filter
    // on the line edit sees.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_box)
            return false;
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            // Typing, not stepping through the list; Alt with an arrow still
            // opens the list, as it does in every drop-down box.
            if ((key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) && !(key->modifiers() & Qt::AltModifier))
                return true;
        } else if (event->type() == QEvent::KeyRelease) {
            const auto *key = static_cast<QKeyEvent *>(event);
            // The press has already put the character into the text.
            const bool command = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
            if (!command && !key->text().isEmpty() && key->text().at(0).isPrint())
                complete();
        }
        return false;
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
    box->installEventFilter(new EndOfLineCompleter(box));
}
