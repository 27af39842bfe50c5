// SPDX-License-Identifier: GPL-3.0-or-later
// Stand-ins for the person in front of the window: a presenter that records
// every message box instead of blocking, and a file chooser that hands in a
// prepared selection.
#pragma once

#include "messages.h"
#include "opendialog.h"

#include <QList>

#include <functional>

class RecordingMessages final : public MessagePresenter {
public:
    MessageButton show(QWidget *, const MessageRequest &request) override
    {
        shown << request;
        if (onShow)
            onShow(request);
        return answer ? answer(request) : request.buttons.first();
    }
    QStringList texts() const
    {
        QStringList out;
        for (const MessageRequest &r : shown)
            out << r.text;
        return out;
    }

    QList<MessageRequest> shown;
    std::function<void(const MessageRequest &)> onShow;
    std::function<MessageButton(const MessageRequest &)> answer;
};

class ScriptedChooser final : public FileChooser {
public:
    std::optional<QByteArrayList> choose(QWidget *, const QString &title, const QString &filterLabel,
                                         const QString &initialDir, const QString &) override
    {
        lastTitle = title;
        lastFilter = filterLabel;
        lastInitialDir = initialDir;
        return next;
    }

    std::optional<QByteArrayList> next;
    QString lastTitle;
    QString lastFilter;
    QString lastInitialDir;
};

