// SPDX-License-Identifier: GPL-3.0-or-later
// Every message box the window shows goes through a MessagePresenter, so
// tests can record what a person would have seen instead of blocking on a
// modal box.
#pragma once

#include <QList>
#include <QString>

class QWidget;

enum class MessageKind { Information, Error, Plain };
enum class MessageButton { Ok, Cancel, Abort };

struct MessageRequest {
    MessageKind kind = MessageKind::Plain;
    QString title;
    QString text;
    // What happened to each file, behind the box's "Show Details...".
    QString details;
    QList<MessageButton> buttons{MessageButton::Ok};
};

class MessagePresenter {
public:
    virtual ~MessagePresenter() = default;
    // Shows the box modally and returns the button that closed it.
    virtual MessageButton show(QWidget *parent, const MessageRequest &request) = 0;
};

// The real thing: a modal QMessageBox.
class DialogMessagePresenter final : public MessagePresenter {
public:
    MessageButton show(QWidget *parent, const MessageRequest &request) override;
};

// The box shown for an error that no handler dealt with; OK goes back to the
// window as it is, Abort ends the program at once.
MessageRequest unhandledErrorMessage(const QString &applicationTitle, const QString &errorText);
