// SPDX-License-Identifier: GPL-3.0-or-later
// The least a Qt Widgets program does to put a window on the screen: the
// yardstick for the start-up of the program's own window.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    QLabel label(QStringLiteral("A window"), &window);
    label.move(20, 20);
    window.resize(594, 463);
    window.show();
    return app.exec();
}
