// SPDX-License-Identifier: GPL-3.0-or-later
#include "glyphs.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QTest>

using namespace velmora;

namespace {

constexpr QRgb magenta = 0xffff00ffu;

const char* const glyphPaths[] = {
    ":/images/glyph-filmstrip.png", ":/images/glyph-backup.png", ":/images/glyph-broom.png",
    ":/images/glyph-remove.png",    ":/images/glyph-info.png",
};

QImage argb(const QImage& image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// A pixel that is mostly the key colour: what an antialiased edge between the
// drawing and the magenta background leaves behind.
bool magentaIsh(QRgb pixel)
{
    return qRed(pixel) > 200 && qBlue(pixel) > 200 && qGreen(pixel) < 60;
}

// Whether `pixel` is, within rounding, a mix of the key colour and `other`:
// the fainter fringe of an antialiased edge, which a fixed threshold misses.
bool keyBlendOf(QRgb pixel, QRgb other)
{
    const double p[] = {double(qRed(pixel)), double(qGreen(pixel)), double(qBlue(pixel))};
    const double q[] = {double(qRed(other)), double(qGreen(other)), double(qBlue(other))};
    const double m[] = {255, 0, 255};
    double dot = 0, length = 0;
    for (int i = 0; i < 3; ++i) {
        dot += (p[i] - q[i]) * (m[i] - q[i]);
        length += (m[i] - q[i]) * (m[i] - q[i]);
    }
    if (length == 0)
        return false;
    const double share = dot / length;
    if (share < 0.08 || share > 0.92)
        return false;
    double miss = 0;
    for (int i = 0; i < 3; ++i) {
        const double d = p[i] - (q[i] + share * (m[i] - q[i]));
        miss += d * d;
    }
    return miss <= 3.0 * 3.0;
}

} // namespace

class TestImages : public QObject {
    Q_OBJECT
private slots:
    void renderedAtItsSize_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("size");
        QTest::newRow("logo") << QStringLiteral(":/images/logo.png") << 128;
        for (const char* path : glyphPaths)
            QTest::newRow(path) << QString::fromLatin1(path) << 16;
        for (const int size : {16, 32, 128})
            QTest::newRow(qPrintable(QStringLiteral("icon %1").arg(size)))
                << QStringLiteral(":/images/velmora-icon-%1.png").arg(size) << size;
    }
    void renderedAtItsSize()
    {
        QFETCH(QString, path);
        QFETCH(int, size);
        const QImage image(path);
        QVERIFY2(!image.isNull(), qPrintable(path));
        QCOMPARE(image.size(), QSize(size, size));
        QCOMPARE(image.depth(), 32);
    }

    void logoCarriesLargeRedCharacters()
    {
        const QImage logo = argb(QImage(QStringLiteral(":/images/logo.png")));
        int red = 0;
        for (int y = 0; y < logo.height(); ++y)
            for (int x = 0; x < logo.width(); ++x) {
                const QRgb p = logo.pixel(x, y);
                red += qAlpha(p) == 255 && qRed(p) > 180 && qGreen(p) < 80 && qBlue(p) < 80;
            }
        // Large characters cover a good part of the picture, not a few specks.
        QVERIFY2(red > logo.width() * logo.height() / 10, qPrintable(QString::number(red)));
    }

    void glyphKeyBecomesTransparent_data()
    {
        QTest::addColumn<QString>("path");
        for (const char* path : glyphPaths)
            QTest::newRow(path) << QString::fromLatin1(path);
    }
    void glyphKeyBecomesTransparent()
    {
        QFETCH(QString, path);
        const QImage raw = argb(QImage(path));
        QCOMPARE(raw.size(), QSize(16, 16));

        const QIcon icon = glyphIcon(path);
        QVERIFY(!icon.isNull());
        const QImage keyed = argb(icon.pixmap(QSize(16, 16)).toImage());
        QCOMPARE(keyed.size(), QSize(16, 16));

        const QPoint corners[] = {{0, 0}, {15, 0}, {0, 15}, {15, 15}};
        for (const QPoint corner : corners) {
            QCOMPARE(raw.pixel(corner), magenta);
            QCOMPARE(qAlpha(keyed.pixel(corner)), 0);
        }

        int opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const QRgb before = raw.pixel(x, y);
                const QRgb after = keyed.pixel(x, y);
                const QByteArray where = QByteArray::number(x) + ',' + QByteArray::number(y);
                // The background is the key and nothing else: the picture has
                // no see-through pixels of its own.
                QVERIFY2(qAlpha(before) == 255, where.constData());
                if (before == magenta) {
                    QVERIFY2(qAlpha(after) == 0, where.constData());
                    continue;
                }
                // An edge blended into the key would stay a pinkish fringe.
                QVERIFY2(!magentaIsh(after), where.constData());
                QCOMPARE(after, before);
                ++opaque;
            }
        QVERIFY2(opaque >= 40, qPrintable(QString::number(opaque)));

        QSet<QRgb> colours;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                if (raw.pixel(x, y) != magenta)
                    colours.insert(raw.pixel(x, y));
        for (const QRgb pixel : colours)
            for (const QRgb other : colours)
                QVERIFY2(pixel == other || !keyBlendOf(pixel, other),
                         qPrintable(QStringLiteral("#%1 is #%2 mixed with the key")
                                        .arg(pixel & 0xffffff, 6, 16, QLatin1Char('0'))
                                        .arg(other & 0xffffff, 6, 16, QLatin1Char('0'))));
    }

    void glyphOfMissingImageIsNull()
    {
        QVERIFY(glyphIcon(QStringLiteral(":/images/no-such-glyph.png")).isNull());
    }

    void applicationIconHoldsEachSizeAsDrawn()
    {
        const QIcon icon = applicationIcon();
        const QList<QSize> sizes = icon.availableSizes();
        for (const int size : {16, 32, 128}) {
            QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
            // Each size is its own rendering, not another one scaled.
            // Compared premultiplied, the form a pixmap keeps its pixels in.
            const QImage expected = QImage(QStringLiteral(":/images/velmora-icon-%1.png").arg(size))
                                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     expected);
        }
        // A round reel leaves the corners free and holds a 32-bit alpha picture.
        const QImage small = argb(icon.pixmap(QSize(16, 16)).toImage());
        QCOMPARE(qAlpha(small.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(small.pixel(8, 8)), 255);
    }
};

QTEST_MAIN(TestImages)
#include "test_images.moc"
