// Every writer against devices that take only part of the bytes: a write that
// did not reach the device in full is a failed write, whatever the format.
#include "testutil.h"

#include <QBuffer>
#include <QImageWriter>
#include <QtTest>

using namespace pixotest;

class WritersTest : public QObject
{
    Q_OBJECT

private slots:
    void shortDevices_data();
    void shortDevices();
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

QTEST_MAIN(WritersTest)
#include "tst_writers.moc"
