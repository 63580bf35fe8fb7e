/*
 * Feeds single rows of small images to pixo::RowFormatConverter and checks the bytes behind the
 * pointer that convertRow() returns. Each test sets the target pixel format and, where colour
 * matters, the output colour space before the first row is converted. The expected bytes come from
 * a known palette, a worked gamma value or Qt's own conversion of the same image. The tests share
 * no state, so each can run alone.
 */
#include "rowformatconverter.h"

#include <QColorSpace>
#include <QImage>
#include <QtTest>

class RowFormatConverterTest : public QObject
{
    Q_OBJECT

private slots:
    void targetFormatIsReturnedInPlace();
    void eachPaletteIsUsed();
    void gammaDifferenceConverts();
    void greySpacesConvert_data();
    void greySpacesConvert();
    void badRowsGiveNull();
};

void RowFormatConverterTest::targetFormatIsReturnedInPlace()
{
    QImage image(5, 3, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    image.setColorSpace(QColorSpace::SRgb);
    pixo::RowFormatConverter converter(QImage::Format_RGBA8888);
    converter.setOutputColorSpace(QColorSpace::SRgb);
    // This compares pointers, not pixels: with format and colour space already those of the
    // target, the image's own scan line has to come back rather than a copy.
    QCOMPARE(converter.convertRow(image, 2), image.constScanLine(2));
}

void RowFormatConverterTest::eachPaletteIsUsed()
{
    QImage first(2, 1, QImage::Format_Indexed8);
    first.setColorTable({qRgb(1, 2, 3), qRgb(4, 5, 6)});
    first.fill(1);
    QImage second = first.copy();
    second.setColorTable({qRgb(7, 8, 9), qRgb(10, 11, 12)});

    // One converter serves both images, whose indices are equal and whose colour tables are not. A
    // palette kept from the first call would give 04 05 06 again for the second.
    pixo::RowFormatConverter converter(QImage::Format_RGB888);
    const uchar *row = converter.convertRow(first, 0);
    QVERIFY(row);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(row), 3), QByteArray("\x04\x05\x06"));
    row = converter.convertRow(second, 0);
    QVERIFY(row);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(row), 3), QByteArray("\x0A\x0B\x0C"));
}

void RowFormatConverterTest::gammaDifferenceConverts()
{
    QImage image(1, 1, QImage::Format_RGB888);
    image.fill(QColor(128, 128, 128));
    image.setColorSpace(QColorSpace(QColorSpace::Primaries::SRgb, 1.8f));

    pixo::RowFormatConverter converter(QImage::Format_RGB888);
    converter.setOutputColorSpace(QColorSpace(QColorSpace::Primaries::SRgb, 2.2f));
    const uchar *row = converter.convertRow(image, 0);
    QVERIFY(row);
    // The pixel format already matches here and only the gamma differs, so handing the source row
    // back would be wrong.
    QVERIFY(row != image.constScanLine(0));
    // 128 / 255 at gamma 1.8 is 0.2896 in linear light, 145 / 255 at gamma 2.2.
    QVERIFY2(qAbs(int(row[0]) - 145) <= 1, qPrintable(QString::number(row[0])));
}

void RowFormatConverterTest::greySpacesConvert_data()
{
    QTest::addColumn<QImage::Format>("source");
    QTest::addColumn<QImage::Format>("target");
    QTest::newRow("grey8 to rgb32") << QImage::Format_Grayscale8 << QImage::Format_RGB32;
    QTest::newRow("grey16 to argb32") << QImage::Format_Grayscale16 << QImage::Format_ARGB32;
    QTest::newRow("grey8 to rgba64") << QImage::Format_Grayscale8 << QImage::Format_RGBA64;
}

// A grey profile is its own colour model: the row must come out as Qt's own
// conversion gives it, not unconverted.
void RowFormatConverterTest::greySpacesConvert()
{
    QFETCH(QImage::Format, source);
    QFETCH(QImage::Format, target);
    QImage image(3, 2, source);
    image.fill(QColor(100, 100, 100));
    const QColorSpace grey(QPointF(0.3127, 0.3290), QColorSpace::TransferFunction::Gamma, 1.8f);
    QVERIFY(grey.isValid());
    QCOMPARE(grey.colorModel(), QColorSpace::ColorModel::Gray);
    image.setColorSpace(grey);

    pixo::RowFormatConverter converter(target);
    converter.setOutputColorSpace(QColorSpace::SRgb);
    const uchar *row = converter.convertRow(image, 1);
    QVERIFY(row);
    const QImage expected = image.convertedToColorSpace(QColorSpace::SRgb, QImage::Format_RGB32).convertToFormat(target);
    // This guards the comparison below: if Qt's reference had stayed at grey 100, a row left
    // unconverted would pass as well.
    QVERIFY(expected.pixelColor(0, 1) != QColor(100, 100, 100));
    // Three pixels take 12 bytes in the 32-bit formats and 24 in RGBA64, so the line has no
    // padding bytes that could differ.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(row), expected.bytesPerLine()),
             QByteArray(reinterpret_cast<const char *>(expected.constScanLine(1)), expected.bytesPerLine()));
}

void RowFormatConverterTest::badRowsGiveNull()
{
    pixo::RowFormatConverter converter(QImage::Format_RGB888);
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QCOMPARE(converter.convertRow(QImage(), 0), nullptr);
    // Rows 0 and 1 exist, so 2 is the first row past the end.
    QCOMPARE(converter.convertRow(image, 2), nullptr);
    QCOMPARE(converter.convertRow(image, -1), nullptr);
}

QTEST_GUILESS_MAIN(RowFormatConverterTest)
#include "tst_rowformatconverter.moc"
