// SPDX-License-Identifier: GPL-3.0-or-later
#include "messages.h"

#include <QMessageBox>

namespace {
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
    box.setText(text);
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
