// Every writer against devices that take only part of the bytes: a write that
// did not reach the device in full is a failed write, whatever the format.
#include "testutil.h"

#include <QBuffer>
#include <QTemporaryFile>
#include <QImageWriter>
#include <QtTest>

using namespace pixotest;

class WritersTest : public QObject
{
    Q_OBJECT

private slots:
    void shortDevices_data();
    void shortDevices();
    void sameBytesEveryDevice_data();
    void sameBytesEveryDevice();
};

void WritersTest::shortDevices_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("accept"); // -1: the whole file less one byte; -2: half of it
    QTest::addColumn<qint64>("then"); // what the device answers once it is full

    for (const char *format : {"qoi", "tga", "pcx", "rgb", "pic", "avif", "jxl", "eps", "hdr", "pfm", "ras", "psd", "psb", "ora"}) {
        for (const int accept : {0, 10, -2, -1}) {
            for (const qint64 then : {qint64(-1), qint64(0)}) {
                const QByteArray name = QByteArray(format) + " taking " +
                    (accept == -1 ? QByteArray("all but one byte") : accept == -2 ? QByteArray("half") : QByteArray::number(accept)) +
                    ", then " + QByteArray::number(then);
                QTest::newRow(name.constData()) << QByteArray(format) << accept << then;
            }
        }
    }
}

void WritersTest::shortDevices()
{
    QFETCH(QByteArray, format);
    QFETCH(int, accept);
    QFETCH(qint64, then);

    // Large enough that every encoder writes in more than one piece.
    const QImage image = randomPicture(301, 203, 7, true);
    const QByteArray whole = writeImage(image, format.constData());
    QVERIFY(!whole.isEmpty());

    const qint64 taken = accept == -1 ? whole.size() - 1 : accept == -2 ? whole.size() / 2 : accept;
    LimitedWriteDevice device(taken, then);
    QVERIFY(device.open(QIODevice::WriteOnly));
    QImageWriter writer(&device, format);
    QVERIFY(!writer.write(image));
    QVERIFY(device.taken <= taken);

    LimitedWriteDevice roomy(whole.size() * 2);
    QVERIFY(roomy.open(QIODevice::WriteOnly));
    QImageWriter fine(&roomy, format);
    QVERIFY2(fine.write(image), qPrintable(fine.errorString()));
    if (format != "eps") // the converters date their output
        QCOMPARE(roomy.taken, whole.size());
}

// A write-only pipe that keeps what it is given.
class PipeOut : public QIODevice
{
public:
    QByteArray bytes;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 len) override
    {
        bytes.append(data, len);
        return len;
    }
};

// Writers that fill sizes in after the data on devices that seek, and count
// first on those that do not, make the same file on both.
void WritersTest::sameBytesEveryDevice_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("compression");

    QImage greyAlpha = randomPicture(67, 9, 5, true);
    for (int y = 0; y < greyAlpha.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(greyAlpha.scanLine(y));
        for (int x = 0; x < greyAlpha.width(); ++x)
            row[x] = qRgba(qGreen(row[x]), qGreen(row[x]), qGreen(row[x]), x < 20 ? 255 : qAlpha(row[x]));
    }
    // Flat areas pack, random ones stay raw: both kinds of block, in the layer and the merged image.
    QImage flat(301, 17, QImage::Format_ARGB32);
    flat.fill(qRgba(10, 200, 30, 128));
    const QImage random = randomPicture(301, 203, 7, true);
    for (const char *format : {"psd", "psb", "ras"}) {
        for (const int compression : {0, 1}) {
            const QByteArray name = QByteArray(format) + (compression ? " packed " : " raw ");
            QTest::newRow(name + "rgb") << QByteArray(format) << randomPicture(301, 203, 7, false) << compression;
            QTest::newRow(name + "alpha") << QByteArray(format) << random << compression;
            QTest::newRow(name + "flat alpha") << QByteArray(format) << flat << compression;
            QTest::newRow(name + "grey alpha") << QByteArray(format) << greyAlpha << compression;
            QTest::newRow(name + "grey") << QByteArray(format) << random.convertToFormat(QImage::Format_Grayscale8)
                                         << compression;
        }
    }
}

void WritersTest::sameBytesEveryDevice()
{
    QFETCH(QByteArray, format);
    QFETCH(QImage, image);
    QFETCH(int, compression);

    QByteArray buffered;
    QBuffer buffer(&buffered);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QImageWriter toBuffer(&buffer, format);
    toBuffer.setCompression(compression);
    QVERIFY2(toBuffer.write(image), qPrintable(toBuffer.errorString()));

    PipeOut pipe;
    QVERIFY(pipe.open(QIODevice::WriteOnly));
    QImageWriter toPipe(&pipe, format);
    toPipe.setCompression(compression);
    QVERIFY2(toPipe.write(image), qPrintable(toPipe.errorString()));
    QCOMPARE(pipe.bytes.size(), buffered.size());
    QVERIFY(pipe.bytes == buffered);

    // A file ends where the writing did, even where a part was written again shorter.
    QTemporaryFile file;
    QVERIFY(file.open());
    QImageWriter toFile(&file, format);
    toFile.setCompression(compression);
    QVERIFY2(toFile.write(image), qPrintable(toFile.errorString()));
    file.close();
    QVERIFY(file.open());
    QVERIFY(file.readAll() == buffered);
}

QTEST_MAIN(WritersTest)
#include "tst_writers.moc"
