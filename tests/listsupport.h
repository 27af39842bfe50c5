// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers for tests that fill the window's list.
#pragma once

#include "unit1.h"

#include <QFile>
#include <QStringList>
#include <QTest>

// An empty file at `path`.
inline void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// The listed paths, in list order.
inline QStringList entries(const TVelmoraForm &form)
{
    QStringList out;
    for (int i = 0; i < form.entryCount(); ++i)
        out << QString::fromUtf8(form.entryPath(i));
    return out;
}
