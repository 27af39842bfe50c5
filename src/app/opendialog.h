// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayList>
#include <QString>

#include <optional>

class MessagePresenter;
class QWidget;

// What a person picks in the file chooser; the seam through which tests hand
// in a selection without a person.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // The chosen paths, or nothing when the person cancelled.
    virtual std::optional<QByteArrayList> choose(QWidget *parent, const QString &title,
                                                 const QString &filterLabel, const QString &initialDir,
                                                 const QString &fileName) = 0;
    // The chosen folder, or nothing when the person cancelled (or the
    // chooser offers no folders).
    virtual std::optional<QByteArray> chooseFolder(QWidget *parent, const QString &title, const QString &initialDir)
    {
        (void)parent, (void)title, (void)initialDir;
        return std::nullopt;
    }
};

class QtFileChooser final : public FileChooser {
public:
    std::optional<QByteArrayList> choose(QWidget *parent, const QString &title, const QString &filterLabel,
                                         const QString &initialDir, const QString &fileName) override;
    std::optional<QByteArray> chooseFolder(QWidget *parent, const QString &title, const QString &initialDir) override;
};

// The open-file dialog of the window: one filter for AVI files, several files
// at once, and the checks on what was chosen before anything is listed.
class TOpenDialog {
public:
    QString Title = QStringLiteral("Select AVI File(s)");
    QString FilterLabel = QStringLiteral("AVI Video File");
    QString DefaultExt = QStringLiteral(".avi");
    QString InitialDir;
    QString FileName;

    // Shows the chooser and checks the choice. Returns the paths to list, or
    // nothing when the person cancelled or a check refused the selection (the
    // refusal has been shown through `messages`).
    std::optional<QByteArrayList> Execute(QWidget *parent, FileChooser &chooser, MessagePresenter &messages);
};
