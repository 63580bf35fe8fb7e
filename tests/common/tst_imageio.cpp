/*
 * Checks which image sizes and formats pixo::fitsAllocationLimit accepts while Qt's reader limit
 * is held at 1 MiB, one table row per case.
 */
#include "imageio.h"

#include <QImageReader>
#include <QtTest>

#include <limits>

class ImageIoTest : public QObject
{
    Q_OBJECT

private slots:
    void allocationLimit_data();
    void allocationLimit();
};

void ImageIoTest::allocationLimit_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<bool>("fits");
    constexpr int Most = std::numeric_limits<int>::max();
    // 1024 * 256 * 4 bytes is 1048576, exactly 1 MiB, so the limit itself still fits.
    QTest::newRow("exactly the limit") << QSize(1024, 256) << QImage::Format_ARGB32 << true;
    QTest::newRow("a column more") << QSize(1025, 256) << QImage::Format_ARGB32 << false;
    // At one byte a pixel this would be 263168 bytes and fit; at four it is 1052672, over the
    // limit.
    QTest::newRow("8-bit counts as 32") << QSize(1024, 257) << QImage::Format_Grayscale8 << false;
    QTest::newRow("16 bytes a pixel") << QSize(256, 256) << QImage::Format_RGBA32FPx4 << true;
    // Products past 64 bits are refused, not wrapped.
    QTest::newRow("widest and tallest") << QSize(Most, Most) << QImage::Format_RGBA32FPx4 << false;
    QTest::newRow("widest") << QSize(Most, 1) << QImage::Format_RGBA32FPx4 << false;
    // Zero bytes would be under the limit, yet an empty size is refused.
    QTest::newRow("no pixels") << QSize(0, 5) << QImage::Format_ARGB32 << false;
}

void ImageIoTest::allocationLimit()
{
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);
    QFETCH(bool, fits);
    const int previous = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(1);
    const bool answer = pixo::fitsAllocationLimit(size, format);
    // The limit is shared by the whole process, and a failing QCOMPARE returns at once, so it is
    // restored first.
    QImageReader::setAllocationLimit(previous);
    QCOMPARE(answer, fits);
}

QTEST_APPLESS_MAIN(ImageIoTest)
#include "tst_imageio.moc"
