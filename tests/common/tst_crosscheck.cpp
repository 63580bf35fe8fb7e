// Seeded pictures through our writers and ImageMagick's readers, and through
// ImageMagick's writers and our readers: the lossless formats must agree to
// the bit, alpha 0 under varied colour included.
#include "testutil.h"

#include <QBuffer>
#include <QtTest>

using namespace pixotest;

namespace {

// PNG is lossless, so a difference found after the trip through magick points at the format under
// test and not at this carrier.
QByteArray pngOf(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return png;
}

} // namespace

class CrossCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void withImageMagick_data();
    void withImageMagick();
};

void CrossCheckTest::withImageMagick_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QString>("magickFormat");
    QTest::addColumn<QString>("compression");
    QTest::addColumn<QImage>("image");

    // The compression only reaches magick's writer; writeImage() is not told of it, so None and
    // RLE rows of one width repeat the same check of our writer.
    const struct
    {
        const char *format;
        const char *magick;
        const char *compression;
        bool alpha;
    } formats[] = {
        {"tga", "tga", "None", false}, {"tga", "tga", "RLE", false}, {"tga", "tga", "RLE", true},
        {"tga", "tga", "None", true},  {"pcx", "pcx", "RLE", false}, {"rgb", "sgi", "None", false},
        {"rgb", "sgi", "RLE", false},  {"rgb", "sgi", "RLE", true},
    };
    for (const auto &f : formats) {
        for (int width : {1, 3, 17, 64, 255}) {
            const QByteArray name = QByteArray(f.format) + " " + f.compression + (f.alpha ? " alpha " : " ")
                + QByteArray::number(width);
            // Height and seed follow from the width, and the seed also from alpha: width 17 gives
            // 17 x 6 pixels and seed 527, or 528 with alpha. A failing row thus comes back with
            // the same picture.
            QTest::newRow(name.constData()) << QByteArray(f.format) << QString::fromLatin1(f.magick)
                                            << QString::fromLatin1(f.compression)
                                            << randomPicture(width, 2 + width % 13, quint32(width * 31 + f.alpha), f.alpha);
        }
    }
}

void CrossCheckTest::withImageMagick()
{
    QFETCH(QByteArray, format);
    QFETCH(QString, magickFormat);
    QFETCH(QString, compression);
    QFETCH(QImage, image);

    const QByteArray ours = writeImage(image, format.constData());
    QVERIFY(!ours.isEmpty());
    // The format is named because bytes in memory have no file suffix, and magick's own "rgb"
    // means headerless samples, hence "sgi" for our "rgb".
    QCOMPARE(maxChannelDifference(magickDecode(ours, magickFormat), image), 0);

    // Without a forced type magick may pick a palette or grey for a picture with few colours.
    const QString type = image.hasAlphaChannel() ? QStringLiteral("TrueColorAlpha") : QStringLiteral("TrueColor");
    const QByteArray theirs = runMagick({QStringLiteral("png:-"), QStringLiteral("-type"), type,
                                         QStringLiteral("-compress"), compression, magickFormat + QStringLiteral(":-")},
                                        pngOf(image));
    QVERIFY2(!theirs.isEmpty(), "magick could not write the picture");
    // Compared with the source picture, not with our own output, so matching mistakes in our
    // reader and writer cannot cancel out.
    QCOMPARE(maxChannelDifference(readImage(theirs, format.constData()), image), 0);
}

QTEST_GUILESS_MAIN(CrossCheckTest)
#include "tst_crosscheck.moc"
