// SPDX-License-Identifier: GPL-3.0-or-later
#include "glyphs.h"

#include <QImage>
#include <QPixmap>
#include <QSize>

namespace velmora {

// Builds icons from images: glyphIcon clears the key colour pixel by pixel in memory before making
// a pixmap, while applicationIcon collects ready-made sizes under one icon.
QIcon glyphIcon(const QString& resourcePath)
{
    QImage image(resourcePath);
    if (image.isNull())
        return {};
    // Straight (not premultiplied) ARGB, so the key compares as plain RGB.
    image = image.convertToFormat(QImage::Format_ARGB32);
    // qRgb() sets alpha to 255, so a magenta pixel that is already partly transparent does not
    // match and stays.
    const QRgb key = qRgb(255, 0, 255);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (line[x] == key)
                line[x] = qRgba(0, 0, 0, 0);
        }
    }
    return QIcon(QPixmap::fromImage(image));
}

QIcon applicationIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 128})
        icon.addFile(QStringLiteral(":/images/velmora-icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace velmora
