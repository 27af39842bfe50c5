// SPDX-License-Identifier: GPL-3.0-or-later
#include "opendialog.h"

#include "intake/filenames.h"
#include "messages.h"

#include <QFile>
#include <QFileDialog>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

// Turns what a person picks into a list of paths that exist and can be written. QtFileChooser runs
// the dialogs and hands back names as encoded bytes; Execute takes a selection from whichever
// chooser it is given, then resolves, completes and checks the paths one by one. The first path
// that fails shows one box and drops the whole selection, so a caller gets a full list or nothing.
std::optional<QByteArrayList> QtFileChooser::choose(QWidget *parent, const QString &title,
                                                    const QString &filterLabel, const QString &initialDir,
                                                    const QString &fileName)
{
    QFileDialog dialog(parent, title, initialDir);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Every mix of letter case, since file systems here are case-sensitive;
    // the label alone is shown.
    dialog.setNameFilter(filterLabel + QStringLiteral(" (*.avi *.avI *.aVi *.aVI *.Avi *.AvI *.AVi *.AVI)"));
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    // A picked link comes back under its own name, so the next start folder is the link's, not its
    // target's; Execute resolves it afterwards.
    dialog.setOption(QFileDialog::DontResolveSymlinks, true);
    if (!fileName.isEmpty())
        dialog.selectFile(fileName);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    QByteArrayList paths;
    for (const QString &file : dialog.selectedFiles())
        paths << QFile::encodeName(file);
    return paths;
}

std::optional<QByteArray> QtFileChooser::chooseFolder(QWidget *parent, const QString &title, const QString &initialDir)
{
    QFileDialog dialog(parent, title, initialDir);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setOption(QFileDialog::DontResolveSymlinks, true);
    // An accepted but empty selection counts as cancelled, since first() below needs an element.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return QFile::encodeName(dialog.selectedFiles().first());
}

namespace {

// stat follows links, so a link whose target is gone counts as missing, and so does a path that
// may not be looked up.
bool exists(const QByteArray &path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0;
}

// realpath fails when a part of the path is missing; the path then goes on unchanged, so that the
// later checks can refuse it by name.
QByteArray resolveLinks(const QByteArray &path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.constData(), resolved))
        return QByteArray(resolved);
    return path;
}

MessageRequest refusal(const QString &title, const QString &what, const QByteArray &path, const QString &tail)
{
    MessageRequest request;
    request.kind = MessageKind::Error;
    request.title = title;
    request.text = what + QStringLiteral(" \"") + QString::fromUtf8(path) + QStringLiteral("\" ") + tail;
    request.buttons = {MessageButton::Cancel};
    return request;
}

} // namespace

std::optional<QByteArrayList> TOpenDialog::Execute(QWidget *parent, FileChooser &chooser, MessagePresenter &messages)
{
    std::optional<QByteArrayList> chosen = chooser.choose(parent, Title, FilterLabel, InitialDir, FileName);
    if (!chosen || chosen->isEmpty())
        return std::nullopt;

    // The next showing starts where this choice was made.
    InitialDir = QString::fromUtf8(QByteArray::fromStdString(std::string(velmora::folderPart(chosen->first().toStdString()))));

    QByteArrayList paths;
    for (const QByteArray &picked : *chosen) {
        QByteArray path = resolveLinks(picked);
        // A bare name gets the extension only when nothing stands there: "clip" becomes "clip.avi"
        // if no "clip" exists, while an existing "clip" is kept.
        if (velmora::fileExtension(path.toStdString()).empty() && !exists(path))
            path += DefaultExt.toUtf8();
        // Checked ahead of the file, so a missing folder is named itself; a path with no folder
        // part skips this check.
        const QByteArray folder = QByteArray::fromStdString(std::string(velmora::folderPart(path.toStdString())));
        if (!folder.isEmpty() && !exists(folder)) {
            messages.show(parent, refusal(QStringLiteral("Path must exist"), QStringLiteral("The path"), folder,
                                          QStringLiteral("does not exist.")));
            return std::nullopt;
        }
        if (!exists(path)) {
            messages.show(parent, refusal(QStringLiteral("File must exist"), QStringLiteral("The file"), path,
                                          QStringLiteral("does not exist.")));
            return std::nullopt;
        }
        if (::access(path.constData(), W_OK) != 0) {
            messages.show(parent, refusal(QStringLiteral("File is not writable"), QStringLiteral("The file"), path,
                                          QStringLiteral("is not writable.")));
            return std::nullopt;
        }
        // Duplicates stay: two links to one file add its path twice.
        paths << path;
    }
    return paths;
}
