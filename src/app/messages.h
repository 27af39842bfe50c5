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
    // Behind the platform's "Show Details..." button, to be read, selected
    // and copied; none when empty. The text above stays as it is.
    QString details;
    QList<MessageButton> buttons{MessageButton::Ok};
};

class MessagePresenter {
public:
    virtual ~MessagePresenter() = default;
    // Shows the box modally and returns the button that closed it.
    virtual MessageButton show(QWidget *parent, const MessageRequest &request) = 0;
};

// The real thing: a modal QMessageBox. A long path in its text can be
// broken across lines after any of its separators (an invisible break is put
// there for the display; what is copied from the box goes without it), so a
// file's name never runs off the right edge.
class DialogMessagePresenter final : public MessagePresenter {
public:
    MessageButton show(QWidget *parent, const MessageRequest &request) override;
};

// The box shown for an error that no handler dealt with; OK goes back to the
// window as it is, Abort ends the program at once.
MessageRequest unhandledErrorMessage(const QString &applicationTitle, const QString &errorText);
