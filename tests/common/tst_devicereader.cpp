#include "devicereader.h"
#include "testutil.h"

#include <QBuffer>
#include <QtTest>

using namespace pixotest;
using pixo::DeviceReader;

namespace {

// Reads fail after `good` bytes: on a device that seeks (a file) -1 is a
// device error, not the end of the data as on a pipe.
class FailingDevice : public QIODevice
{
public:
    explicit FailingDevice(qint64 good)
        : m_good(good)
    {
    }
    qint64 size() const override { return 1 << 20; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_good == 0)
            return -1;
        const qint64 n = std::min(maxSize, m_good);
        std::memset(data, 0x5A, size_t(n));
        m_good -= n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_good;
};

QByteArray counting(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

// The device of a row: a buffer read from offset 5 on, or a pipe handing over pieces.
std::unique_ptr<QIODevice> openDevice(const QByteArray &data, qint64 piece)
{
    if (piece == 0) {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(QByteArray(5, 'x') + data);
        buffer->open(QIODevice::ReadOnly);
        buffer->seek(5);
        return buffer;
    }
    auto device = std::make_unique<SequentialDevice>(data, piece);
    device->open(QIODevice::ReadOnly);
    return device;
}

} // namespace

class DeviceReaderTest : public QObject
{
    Q_OBJECT

private slots:
    void reads_data();
    void reads();
    void truncationAndErrorsDiffer();
    void hugeRequestCostsOnlyWhatArrives();
    void seeks();
    void readersShareADevice();
    void readsToEnd_data();
    void readsToEnd();
    void peeksWithinItsLimit_data();
    void peeksWithinItsLimit();
};

void DeviceReaderTest::reads_data()
{
    QTest::addColumn<qint64>("piece");
    QTest::newRow("random access from offset 5") << qint64(0);
    for (qint64 piece : {1, 7, 100, 70000})
        QTest::newRow(("pieces of " + QByteArray::number(piece)).constData()) << piece;
}

// Integers in both byte orders, blocks larger than the read-ahead, skips, and
// the bytes given back leave the device right after what was used.
void DeviceReaderTest::reads()
{
    QFETCH(qint64, piece);
    const QByteArray data = QByteArray("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x11\x22", 10) + counting(200000);
    auto device = openDevice(data, piece);
    DeviceReader in(device.get());
    QCOMPARE(in.u16(), quint16(0x1234));
    in.setByteOrder(DeviceReader::LittleEndian);
    QCOMPARE(in.u16(), quint16(0x7856));
    QCOMPARE(in.u32(), quint32(0xF0DEBC9A));
    in.setByteOrder(DeviceReader::BigEndian);
    QCOMPARE(in.i16(), qint16(0x1122));
    QCOMPARE(in.pos(), 10);

    QByteArray block(150000, Qt::Uninitialized);
    QVERIFY(in.read(block.data(), block.size()));
    QCOMPARE(block, data.mid(10, 150000));
    QVERIFY(in.skip(1000));
    QCOMPARE(in.getByte(), int(uchar(data.at(151010))));
    QCOMPARE(in.readBytes(9), data.mid(151011, 9));
    QCOMPARE(in.ensure(10), 10);
    QCOMPARE(in.pos(), 151020);
    QVERIFY(in.ok());

    QVERIFY(in.giveBack());
    QCOMPARE(device->readAll(), data.mid(151020));
}

void DeviceReaderTest::truncationAndErrorsDiffer()
{
    auto device = openDevice(counting(6), 1);
    DeviceReader in(device.get());
    QCOMPARE(in.u32(), quint32(0x030A1118));
    QCOMPARE(in.u32(), quint32(0)); // two bytes left
    QCOMPARE(in.status(), DeviceReader::Truncated);
    in.clearTruncation();
    QVERIFY(in.ok());
    QCOMPARE(in.readBytes(10).size(), 0);
    QCOMPARE(in.status(), DeviceReader::Truncated);

    FailingDevice failing(3);
    failing.open(QIODevice::ReadOnly);
    DeviceReader broken(&failing);
    QCOMPARE(broken.u16(), quint16(0x5A5A));
    char rest[5];
    QVERIFY(!broken.read(rest, 5));
    QCOMPARE(broken.status(), DeviceReader::DeviceError);
    broken.clearTruncation(); // an error sticks
    QCOMPARE(broken.status(), DeviceReader::DeviceError);
}

void DeviceReaderTest::hugeRequestCostsOnlyWhatArrives()
{
    // A length from a header asks for 1 GB of a 100-byte device: the window
    // grows with the data, and the read ends as truncated, not out of memory.
    auto device = openDevice(counting(100), 7);
    DeviceReader in(device.get());
    QCOMPARE(in.ensure(qsizetype(1) << 30), 100);
    QVERIFY(in.ok());
    QByteArray out(16, Qt::Uninitialized);
    QVERIFY(in.read(out.data(), 16));
    QVERIFY(!in.skip(qint64(1) << 40));
    QCOMPARE(in.status(), DeviceReader::Truncated);
}

void DeviceReaderTest::seeks()
{
    const QByteArray data = counting(300000);
    for (qint64 piece : {0, 100}) {
        auto device = openDevice(data, piece);
        DeviceReader in(device.get());
        QVERIFY(in.seek(200000));
        QCOMPARE(in.getByte(), int(uchar(data.at(200000))));
        // Back within the window works on any device.
        QVERIFY(in.seek(200000));
        QCOMPARE(in.getByte(), int(uchar(data.at(200000))));
        // Further back only on a device that seeks.
        QCOMPARE(in.seek(10), piece == 0);
        if (piece == 0)
            QCOMPARE(in.getByte(), int(uchar(data.at(10))));
        else
            QCOMPARE(in.status(), DeviceReader::DeviceError);
    }
}

// Two planes of one file read side by side, each through its own reader.
void DeviceReaderTest::readersShareADevice()
{
    const QByteArray data = counting(500000);
    auto device = openDevice(data, 0);
    DeviceReader first(device.get());
    DeviceReader second(device.get());
    for (qint64 offset = 0; offset < 200000; offset += 50000) {
        QVERIFY(first.seek(offset));
        QVERIFY(second.seek(200000 + offset));
        QCOMPARE(first.ensure(70000), 70000);
        QCOMPARE(second.ensure(70000), 70000);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(first.begin()), 70000), data.mid(offset, 70000));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(second.begin()), 70000), data.mid(200000 + offset, 70000));
    }
}

void DeviceReaderTest::readsToEnd_data()
{
    QTest::addColumn<qint64>("piece");
    QTest::addColumn<qint64>("end"); // what the pipe answers at its end
    QTest::newRow("random access") << qint64(0) << qint64(0);
    QTest::newRow("pipe answering -1, pieces of 7") << qint64(7) << qint64(-1);
    QTest::newRow("pipe answering 0, pieces of 70000") << qint64(70000) << qint64(0);
}

// The whole rest of the data, or a clean refusal past the limit.
void DeviceReaderTest::readsToEnd()
{
    QFETCH(qint64, piece);
    QFETCH(qint64, end);
    const QByteArray data = counting(300000);
    for (const qint64 limit : {qint64(300000), qint64(299999)}) {
        std::unique_ptr<QIODevice> device = piece == 0 ? openDevice(data, 0) : std::make_unique<SequentialDevice>(data, piece, end);
        if (!device->isOpen())
            device->open(QIODevice::ReadOnly);
        DeviceReader in(device.get());
        QCOMPARE(in.u16(), quint16(0x030A));
        QByteArray rest;
        QCOMPARE(in.readToEnd(&rest, limit - 2), limit == 300000);
        QCOMPARE(rest, limit == 300000 ? data.mid(2) : QByteArray());
        QCOMPARE(in.status(), limit == 300000 ? DeviceReader::Ok : DeviceReader::TooLarge);
    }
}

void DeviceReaderTest::peeksWithinItsLimit_data()
{
    reads_data();
}

// A peek sees no byte past its limit, gathers pieces up to it, and leaves the
// device where it was, for a second peek and then the read.
void DeviceReaderTest::peeksWithinItsLimit()
{
    QFETCH(qint64, piece);
    const QByteArray data = counting(100000);
    auto device = openDevice(data, piece);
    for (int round = 0; round < 2; ++round) {
        QByteArray seen;
        const bool parsed = pixo::peekRecord(device.get(), 10, DeviceReader::LittleEndian, [&](DeviceReader &in) {
            const quint32 first = in.u32();
            seen = in.readBytes(100);
            return first == qFromLittleEndian<quint32>(data.constData()) && in.status() == DeviceReader::Truncated
                && in.atEnd();
        });
        QVERIFY(parsed);
        QCOMPARE(seen, data.mid(4, 6));
    }
    QCOMPARE(pixo::peekBytes(device.get(), 3), data.left(3));
    QCOMPARE(device->readAll(), data);
    // Nothing to peek at once the data is over.
    QCOMPARE(pixo::peekBytes(device.get(), 3), QByteArray());
}

QTEST_GUILESS_MAIN(DeviceReaderTest)
#include "tst_devicereader.moc"
