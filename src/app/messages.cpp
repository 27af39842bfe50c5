// SPDX-License-Identifier: GPL-3.0-or-later
#include "messages.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>

namespace {

// ZERO WIDTH SPACE: a place where a line may break, with nothing to see.
constexpr QChar kBreak(0x200B);
// A run without blanks this long is most likely a path; shorter ones are
// words and left alone.
constexpr qsizetype kLongRun = 40;
// Even a part with no separator in it (a very long file name) may break
// after this many characters, so that no part is wider than the box may
// grow; shorter names stay whole on one line.
constexpr int kLongestPart = 80;

// The box's label breaks lines only where the Unicode rules allow, and
// they allow none in "/2024/01/01/..." (digits after a '/' stick to it), so
// such a path ran off the right edge. Long runs get a break after each
// separator, and long parts one every kLongestPart characters.
QString withLineBreaks(const QString &text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype end = i;
        while (end < text.size() && !text[end].isSpace())
            ++end;
        if (end == i) {
            out += text[i++];
            continue;
        }
        const QStringView run = QStringView(text).sliced(i, end - i);
        i = end;
        if (run.size() <= kLongRun) {
            out += run;
            continue;
        }
        int part = 0;
        for (qsizetype k = 0; k < run.size(); ++k) {
            const QChar c = run[k];
            out += c;
            ++part;
            if (k + 1 == run.size() || c.isHighSurrogate() || run[k + 1].isMark())
                continue; // never between the halves of one character
            if (c == QLatin1Char('/') || c == QLatin1Char('\\') || part >= kLongestPart) {
                out += kBreak;
                part = 0;
            }
        }
    }
    return out;
}

QMessageBox::StandardButton standardButton(MessageButton button)
{
    switch (button) {
    case MessageButton::Ok: return QMessageBox::Ok;
    case MessageButton::Cancel: return QMessageBox::Cancel;
    case MessageButton::Abort: return QMessageBox::Abort;
    }
    return QMessageBox::Ok;
}
} // namespace

MessageButton DialogMessagePresenter::show(QWidget *parent, const MessageRequest &request)
{
    QMessageBox box(parent);
    switch (request.kind) {
    case MessageKind::Information: box.setIcon(QMessageBox::Information); break;
    case MessageKind::Error: box.setIcon(QMessageBox::Critical); break;
    case MessageKind::Plain: box.setIcon(QMessageBox::NoIcon); break;
    }
    box.setWindowTitle(request.title);
    box.setTextFormat(Qt::PlainText);
    // A carriage return would show as a stray glyph; the line break alone is
    // what the texts mean.
    QString text = request.text;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QString shown = text.contains(kBreak) ? text : withLineBreaks(text);
    box.setText(shown);
    if (shown != text) {
        // What is copied from the label (a selection, or the whole box) is
        // the text without the breaks: a path pasted elsewhere must be the
        // real one. Only text that came from this box is touched.
        QClipboard *clipboard = QGuiApplication::clipboard();
        const auto withoutBreaks = [clipboard, text](QClipboard::Mode mode) {
            const QString copied = clipboard->text(mode);
            if (!copied.contains(kBreak))
                return;
            QString plain = copied;
            plain.remove(kBreak);
            if (text.contains(plain) || plain.contains(text))
                clipboard->setText(plain, mode);
        };
        QObject::connect(clipboard, &QClipboard::dataChanged, &box,
                         [withoutBreaks] { withoutBreaks(QClipboard::Clipboard); });
        QObject::connect(clipboard, &QClipboard::selectionChanged, &box,
                         [withoutBreaks] { withoutBreaks(QClipboard::Selection); });
    }
    if (!request.details.isEmpty()) {
        QString details = request.details;
        details.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        // Read-only and selectable; Ctrl+A and Ctrl+C in the box select and
        // copy it while it shows.
        box.setDetailedText(details);
    }
    QMessageBox::StandardButtons buttons;
    for (MessageButton b : request.buttons)
        buttons |= standardButton(b);
    box.setStandardButtons(buttons);
    box.exec();
    const auto clicked = box.standardButton(box.clickedButton());
    for (MessageButton b : request.buttons)
        if (standardButton(b) == clicked)
            return b;
    // Closed by Escape or the window's close button: the least harmful answer.
    return request.buttons.contains(MessageButton::Cancel) ? MessageButton::Cancel : MessageButton::Ok;
}

MessageRequest unhandledErrorMessage(const QString &applicationTitle, const QString &errorText)
{
    QString message = errorText;
    if (!message.endsWith(QLatin1Char('.')))
        message += QLatin1Char('.');
    MessageRequest request;
    request.kind = MessageKind::Error;
    request.title = applicationTitle;
    request.text = QStringLiteral("%1%2Press OK to ignore and risk data corruption.%3Press Abort to kill the program.")
                       .arg(message, QStringLiteral("\n\n"), QStringLiteral("\n"));
    request.buttons = {MessageButton::Ok, MessageButton::Abort};
    return request;
}
