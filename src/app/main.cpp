// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"
#include "glyphs.h"
#include "system/standardfds.h"
#include "unit1.h"

#include <QDir>
#include <QFile>

#include <csignal>

int main(int argc, char **argv)
{
    // Started by a desktop or a service with a standard descriptor closed,
    // the program must not open a recording or a backup under that number.
    velmora::ensureStandardDescriptors();
    // A file-size limit (ulimit -f) makes a write fail and be reported
    // instead of ending the program by the signal.
    std::signal(SIGXFSZ, SIG_IGN);
    TVelmoraApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Velmora"));
    app.setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    app.setWindowIcon(velmora::applicationIcon());
    // Lets the desktop match the window to its menu entry and icon.
    app.setDesktopFileName(QStringLiteral("velmora"));

    TVelmoraForm VelmoraForm;
    app.setMainForm(&VelmoraForm);
    VelmoraForm.handOverFiles(handedOverPaths(argc, argv, QFile::encodeName(QDir::currentPath())));
    VelmoraForm.show();
    return app.exec();
}
