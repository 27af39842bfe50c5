// SPDX-License-Identifier: GPL-3.0-or-later
#include "entryhints.h"

#include "avi/riff.h"

#include <QHelpEvent>
#include <QListWidget>
#include <QToolTip>

namespace {

// Printable ASCII as it is, any other byte (the zero bytes after a short
// code, for one) as \xNN.
QString codeText(const velmora::FourCC &code)
{
    QString text;
    for (const unsigned char c : code) {
        // The backslash is escaped too, so a \x in the hint can only come from an escaped byte.
        // The bytes 'D', 'I', 'V', 0 come out as DIV\x00, the field width of 2 padding the single
        // digit.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            text += QLatin1Char(char(c));
        else
            text += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    return text;
}

} // namespace

EntryHints::EntryHints(QListWidget *list, std::function<QByteArray(int row)> pathOf,
                       std::function<QString(int row)> workOf)
    : QObject(list), m_list(list), m_pathOf(std::move(pathOf)), m_workOf(std::move(workOf))
{
    // The hint event goes to the viewport, the widget under the pointer.
    m_list->viewport()->installEventFilter(this);
}

bool EntryHints::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::ToolTip || watched != m_list->viewport())
        return false;
    const auto *help = static_cast<QHelpEvent *>(event);
    QListWidgetItem *item = m_list->itemAt(help->pos());
    if (!item) {
        // With no row remembered, refresh() returns at once and leaves the list's own hint alone.
        m_shownRow = -1;
        return false; // the list's own hint
    }
    m_shownRow = m_list->row(item);
    m_shownAt = help->globalPos();
    m_shownText = hintOf(m_shownRow);
    // The entry's rectangle bounds the hint: Qt hides it once the pointer leaves that area.
    QToolTip::showText(m_shownAt, m_shownText, m_list->viewport(), m_list->visualItemRect(item));
    // Consuming the event keeps the viewport's own tooltip handling from running after this one.
    return true;
}

void EntryHints::refresh()
{
    // Only the entry's own hint, still on show: not one shown for another
    // control since.
    if (m_shownRow < 0 || !QToolTip::isVisible() || QToolTip::text() != m_shownText)
        return;
    // The list may have become shorter since the hint was shown, and item() gives null for a row
    // past its end.
    QListWidgetItem *item = m_list->item(m_shownRow);
    if (!item)
        return;
    // This goes through entryHint(), so each refresh of a visible hint reads the file's header
    // again.
    QString text = hintOf(m_shownRow);
    if (text == m_shownText)
        return;
    m_shownText = std::move(text);
    QToolTip::showText(m_shownAt, m_shownText, m_list->viewport(), m_list->visualItemRect(item));
}

QString EntryHints::hintOf(int row) const
{
    QString hint = entryHint(m_pathOf(row));
    if (m_workOf)
        if (const QString work = m_workOf(row); !work.isEmpty())
            hint += QLatin1Char('\n') + work;
    return hint;
}

QString entryHint(const QByteArray &path)
{
    const velmora::RiffReport report = velmora::readStreamCodes(path.toStdString());
    const velmora::StreamCodes *video = velmora::firstVideoStream(report);
    QString code;
    // A code that was found is shown before the outcome is looked at. The last branch takes what
    // remains, such as an AVI file without a video stream or with one whose format is unset.
    if (video && video->format)
        code = QStringLiteral("Code in its header: \"%1\"").arg(codeText(*video->format));
    else if (report.outcome == velmora::RiffOutcome::CouldNotOpen)
        code = QStringLiteral("Code in its header: unknown, the file could not be opened");
    else if (report.outcome == velmora::RiffOutcome::NotAvi)
        code = QStringLiteral("Code in its header: none, this is not an AVI file");
    else
        code = QStringLiteral("Code in its header: none, no video stream format was found");
    // Bytes that are not valid UTF-8 become replacement characters here, for display only; the
    // file was opened above by its exact bytes.
    return QString::fromUtf8(path) + QLatin1Char('\n') + code;
}
