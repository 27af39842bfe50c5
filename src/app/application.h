// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QApplication>
#include <QByteArrayList>
#include <QPointer>

class TVelmoraForm;

// The application object. It hands files that the desktop asks it to open
// (file-open events, as macOS sends for a drop on the Dock icon) to the main
// window, and is the last place an error that escaped a handler is caught.
class TVelmoraApplication : public QApplication {
    Q_OBJECT
public:
    TVelmoraApplication(int &argc, char **argv);

    // The program ends when this window has closed and its run (if any) has
    // stopped.
    void setMainForm(TVelmoraForm *form);

    bool notify(QObject *receiver, QEvent *event) override;

protected:
    bool event(QEvent *event) override;

private:
    QPointer<TVelmoraForm> m_form;
};

// The paths on a command line after the toolkit took its own options, made
// absolute: the files of an "open with". Nothing here is read as an option.
QByteArrayList handedOverPaths(int argc, char **argv, const QByteArray &currentFolder);
