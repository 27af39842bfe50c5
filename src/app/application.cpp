// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"

#include "messages.h"
#include "unit1.h"

#include <QFile>
#include <QFileOpenEvent>

#include <cstdlib>
#include <exception>

// Hands the desktop's file-open events to the main form, and turns an exception that escapes event
// delivery into a message box. Until setMainForm has run, file-open events fall through to
// QApplication and the box gets a null form.
TVelmoraApplication::TVelmoraApplication(int &argc, char **argv) : QApplication(argc, argv) {}

void TVelmoraApplication::setMainForm(TVelmoraForm *form)
{
    // The QPointer becomes null when the form is destroyed, so later events do not reach a
    // dangling pointer.
    m_form = form;
    // Queued: the run that was in hand has returned to the event loop first.
    connect(form, &TVelmoraForm::closeFinished, this, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool TVelmoraApplication::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        const auto *open = static_cast<QFileOpenEvent *>(event);
        const QString file = open->file();
        if (m_form && !file.isEmpty()) {
            m_form->handOverFiles({QFile::encodeName(file)});
            return true;
        }
    }
    return QApplication::event(event);
}

bool TVelmoraApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        DialogMessagePresenter presenter;
        const MessageRequest request = unhandledErrorMessage(applicationName(), QString::fromUtf8(e.what()));
        // Abort ends the process without running destructors or atexit handlers; otherwise the
        // event counts as unhandled and the loop goes on.
        if (presenter.show(m_form, request) == MessageButton::Abort)
            std::_Exit(EXIT_FAILURE);
        return false;
    }
}

QByteArrayList handedOverPaths(int argc, char **argv, const QByteArray &currentFolder)
{
    QByteArrayList paths;
    for (int i = 1; i < argc; ++i) {
        QByteArray path(argv[i]);
        if (path.isEmpty())
            continue;
        // With the folder /home/u, clip.avi becomes /home/u/clip.avi, and -x becomes /home/u/-x.
        if (!path.startsWith('/'))
            path = currentFolder + '/' + path;
        paths << path;
    }
    return paths;
}
