// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// Shows the file at `path` in the desktop's file manager: with the file
// picked out where the desktop offers that (the file managers' common D-Bus
// interface), else its folder opened. Does not wait for the file manager.
void showInFolder(const QByteArray &path);
