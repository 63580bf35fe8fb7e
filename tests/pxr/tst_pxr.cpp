/*
 * Tests the PXR image reader through Qt's image classes, mostly on files built in memory: a
 * 512-byte header block, then grey or RGB rows at an offset named in the header. The data
 * functions build such byte strings with pxr() and pair them with an expected image, size, format
 * or warning; the test of the same name then feeds them to the reader. Many cases run both on a
 * seekable buffer and on a pipe-like device that hands out small pieces, and both must agree. A
 * few stored files are compared with PNG copies.
 */
#include "testutil.h"

#include <QBuffer>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QtEndian>
#include <QtTest>

#include <memory>

using namespace pixotest;

namespace {

// A 512-byte header block with the fields the reader uses, then the rows at
// the data offset (or, for an offset inside the block, over it).
QByteArray pxr(int width, int height, int layout, int offset, const QByteArray &rows, int storage = 2)
{
    // The filler is non-zero, so a read from a wrong place gives 0x5a bytes instead of a plausible
    // black.
    QByteArray data(std::max(512, offset), '\x5a');
    data.resize(std::max(data.size(), offset + rows.size()));
    std::memcpy(data.data() + offset, rows.constData(), size_t(rows.size()));
    // Magic and fields are written after the rows, so they win where the two overlap. Rows placed
    // over bytes 0 to 3 or 416 to 429 would be partly lost.
    data.replace(0, 4, QByteArray("\x80\xe8\x00\x00", 4));
    // Fields are 16-bit little-endian: an offset of 1024 is stored as 00 04. Values above 65535
    // would be cut to their low 16 bits.
    auto put = [&data](int at, int value) { qToLittleEndian(quint16(value), data.data() + at); };
    put(416, height);
    put(418, width);
    put(424, layout);
    put(426, storage);
    put(428, offset);
    return data;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

QString fixture(const QString &name)
{
    return QStringLiteral(PIXO_TEST_DATA "/pxr/") + name;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Two rows of 2 x 3 bytes make 12 bytes of pixels, so the whole file is 524 bytes long.
const QByteArray rgb2x2 = pxr(2, 2, 14, 512, hex("010203 040506" "070809 0a0b0c"));

QImage rgbImage(int width, const QByteArray &rows)
{
    // The height follows from the byte count: 18 bytes at width 3 are 18 / 9 = 2 rows. The copy
    // goes row by row because QImage pads scan lines to 4 bytes, so a 9-byte row takes 12 in
    // memory.
    const int height = int(rows.size()) / (width * 3);
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), rows.constData() + y * width * 3, size_t(width) * 3);
    return image;
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data runs first and fills
// the table, and its partner then runs once for each row.
class PxrTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void noDevice();
    void probe_data();
    void probe();
    void options_data();
    void options();
    void unsupportedCodes();
    void decode_data();
    void decode();
    void rejects_data();
    void rejects();
    void fixtures_data();
    void fixtures();
    void sequentialDevice_data();
    void sequentialDevice();
    void startsAtDevicePosition();
};

void PxrTest::capabilities_data()
{
    addCapabilityColumns();
    QTest::newRow("name pxr") << QByteArray("pxr") << int(NoDevice) << int(QImageIOPlugin::CanRead);
    // The name is case-sensitive: upper case gets no capabilities even when the device holds a
    // valid file.
    QTest::newRow("name PXR") << QByteArray("PXR") << int(OwnData) << 0;
    addDeviceCapabilityRows(false);
}

void PxrTest::capabilities()
{
    // The foreign data is 600 bytes, longer than the header block, so it has to be refused for its
    // content and not for its length.
    checkCapabilities(QStringLiteral("pxr"), rgb2x2, QByteArray(600, 'x'), "pxr");
}

void PxrTest::noDevice()
{
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("pxr"));
    QVERIFY(plugin);
    std::unique_ptr<QImageIOHandler> handler(plugin->create(nullptr, "pxr"));
    // The expected message must be registered before the call that logs it. The test also fails if
    // the warning does not come.
    QTest::ignoreMessage(QtWarningMsg, "PXRHandler::canRead() called with no device");
    QVERIFY(!handler->canRead());
    QImage image;
    QVERIFY(!handler->read(&image));
    QVERIFY(!handler->option(QImageIOHandler::Size).isValid());
}

void PxrTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::newRow("rgb") << rgb2x2 << true;
    QTest::newRow("grey") << pxr(2, 2, 8, 512, hex("0102 0304")) << true;
    // The probe looks at the header block alone, so 512 bytes without a single pixel pass, and one
    // byte less fails.
    QTest::newRow("header block alone") << rgb2x2.left(512) << true;
    QTest::newRow("511 bytes") << rgb2x2.left(511) << false;
    QTest::newRow("storage code 4") << pxr(2, 2, 14, 512, QByteArray(12, 1), 4) << false;
    QTest::newRow("layout code 15") << pxr(2, 2, 15, 512, QByteArray(12, 1)) << false;
    // Only the second magic byte changes here, from e8 to e9; the rest of the file stays valid.
    QTest::newRow("bad magic") << QByteArray(rgb2x2).replace(1, 1, "\xe9") << false;
}

void PxrTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // No format name is given, so the plugin has to be found from the content. The position check
    // then shows that probing consumed nothing.
    QCOMPARE(QImageReader(&buffer).canRead(), valid);
    QCOMPARE(buffer.pos(), 0);
    // A pipe cannot seek back and gives 7 bytes a read here, so the 512-byte header has to be put
    // together from many pieces.
    SequentialDevice device(data, 7);
    device.open(QIODevice::ReadOnly);
    QCOMPARE(QImageReader(&device, "pxr").canRead(), valid);
}

void PxrTest::options_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("rgb") << pxr(3, 2, 14, 512, QByteArray(18, 1)) << QSize(3, 2) << QImage::Format_RGB888;
    QTest::newRow("grey") << pxr(3, 2, 8, 512, QByteArray(6, 1)) << QSize(3, 2) << QImage::Format_Grayscale8;
    // An invalid QSize marks the rows whose header is refused; options() uses it to decide whether
    // to expect a warning.
    QTest::newRow("bad magic") << QByteArray(600, 'x') << QSize() << QImage::Format_Invalid;
    QTest::newRow("short header") << rgb2x2.left(300) << QSize() << QImage::Format_Invalid;
}

void PxrTest::options()
{
    QFETCH(QSize, size);
    if (!size.isValid())
        QTest::ignoreMessage(QtWarningMsg, "PXRHandler::read() invalid header");
    checkSizeAndFormatOptions("pxr");
}

// A valid header with codes the reader does not take: the size is answered,
// the format is Format_Invalid, and the read fails.
void PxrTest::unsupportedCodes()
{
    // The 36 bytes are all of 4 x 3 x 3, so the failure comes from storage code 4 and not from
    // missing pixels.
    QByteArray data = pxr(4, 3, 14, 512, QByteArray(36, 1), 4);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "pxr");
    QCOMPARE(reader.size(), QSize(4, 3));
    QCOMPARE(reader.imageFormat(), QImage::Format_Invalid);
    QTest::ignoreMessage(QtWarningMsg, "PXRHandler::read() error while allocating the image");
    QVERIFY(reader.read().isNull());
}

void PxrTest::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage>("expected");
    const QByteArray rows = hex("010203 040506 070809" "0a0b0c 0d0e0f 101112");
    QTest::newRow("rgb at 512") << pxr(3, 2, 14, 512, rows) << rgbImage(3, rows);
    QTest::newRow("rgb at 1024") << pxr(3, 2, 14, 1024, rows) << rgbImage(3, rows);
    QTest::newRow("rgb at an odd offset") << pxr(3, 2, 14, 601, rows) << rgbImage(3, rows);
    // Rows at 100 to 117 end well before the fields at 416, so pxr() leaves them whole.
    QTest::newRow("rgb inside the header block") << pxr(3, 2, 14, 100, rows) << rgbImage(3, rows);
    // At offset 0 the pixel data is the header itself: the single pixel is the first three magic
    // bytes, 80 e8 00.
    QTest::newRow("rgb at 0") << pxr(1, 1, 14, 0, {}) << rgbImage(1, hex("80e800"));
    QImage grey(3, 2, QImage::Format_Grayscale8);
    // Gives 0, 40, 80 and 120, 160, 200, which are 00 28 50 and 78 a0 c8 in the row below. The
    // file rows are 3 bytes with no padding, unlike the 4-byte scan lines of the image.
    for (int i = 0; i < 6; ++i)
        grey.scanLine(i / 3)[i % 3] = uchar(i * 40);
    QTest::newRow("grey, rows of odd length") << pxr(3, 2, 8, 512, hex("002850 78a0c8")) << grey;
    QTest::newRow("trailing bytes ignored") << pxr(3, 2, 14, 512, rows + "more") << rgbImage(3, rows);
}

void PxrTest::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage, expected);
    // Piece 0 stands for a plain in-memory read; the others are the number of bytes the pipe gives
    // at a time.
    for (int piece : {0, 1, 7, 100}) {
        QImage image;
        if (piece == 0) {
            image = readImage(data, "pxr");
        } else {
            // An offset inside the header block reads the same from a pipe.
            SequentialDevice device(data, piece);
            device.open(QIODevice::ReadOnly);
            image = QImageReader(&device, "pxr").read();
        }
        QCOMPARE(image.format(), expected.format());
        QCOMPARE(image, expected);
    }
}

void PxrTest::rejects_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<QString>("message");
    const QByteArray rows = QByteArray(18, 1);
    for (bool sequential : {false, true}) {
        const QString device = sequential ? QStringLiteral(", pipe") : QString();
        auto row = [&](const char *name, const QByteArray &data, const char *message) {
            QTest::newRow(qPrintable(QLatin1String(name) + device)) << data << sequential << QString::fromLatin1(message);
        };
        row("bad magic", QByteArray(600, 'x'), "PXRHandler::read() invalid header");
        row("short header", rgb2x2.left(511), "PXRHandler::read() invalid header");
        row("width 0", pxr(0, 2, 14, 512, rows), "PXRHandler::read() error while allocating the image");
        row("height 0", pxr(3, 0, 14, 512, rows), "PXRHandler::read() error while allocating the image");
        row("layout 14, storage 4", pxr(3, 2, 14, 512, rows, 4), "PXRHandler::read() error while allocating the image");
        // The bytes 00 10 are little-endian for 4096, far beyond the 530 bytes of this file.
        row("offset past the end", pxr(3, 2, 14, 512, rows).left(600).replace(428, 2, hex("0010")),
            "PXRHandler::read() error while seeking image data");
        // 17 of 18 bytes remain, so the first row is complete and the second lacks its last byte.
        row("one byte short", pxr(3, 2, 14, 512, rows).chopped(1), "PXRHandler::read() error while reading image scanline");
        row("no rows", pxr(3, 2, 14, 512, {}), "PXRHandler::read() error while reading image scanline");
        // Rows the rest of the file could never hold: refused before the image is
        // made. A pipe does not tell its size; the allocation limit guards it.
        if (!sequential)
            row("huge image, few bytes", pxr(65535, 65535, 14, 512, rows), "PXRHandler::read() error while reading image scanline");
    }
}

void PxrTest::rejects()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, sequential);
    QFETCH(QString, message);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    // The message registered above is still let through; any other warning now fails the test.
    QTest::failOnWarning();
    std::unique_ptr<QIODevice> device;
    if (sequential)
        device = std::make_unique<SequentialDevice>(data, 100);
    else
        device = std::make_unique<QBuffer>(&data);
    device->open(QIODevice::ReadOnly);
    QImageReader reader(device.get(), "pxr");
    const int limit = QImageReader::allocationLimit();
    // 0 switches Qt's limit off, so the reader's own checks have to refuse the file. The limit is
    // shared by the whole process and is put back before the QVERIFY lines, which return early on
    // failure.
    QImageReader::setAllocationLimit(0);
    QImage image;
    const bool ok = reader.read(&image);
    QImageReader::setAllocationLimit(limit);
    QVERIFY(!ok);
    QVERIFY(image.isNull());
}

void PxrTest::fixtures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("rgb at 512") << "rgb-512" << QImage::Format_RGB888;
    QTest::newRow("grey at 1024") << "grey-1024" << QImage::Format_Grayscale8;
    QTest::newRow("rgb at 777") << "rgb-odd-offset" << QImage::Format_RGB888;
    QTest::newRow("grey at 300") << "grey-inside-header" << QImage::Format_Grayscale8;
}

void PxrTest::fixtures()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QImageReader reader(fixture(name + QStringLiteral(".pxr")));
    QVERIFY(reader.canRead());
    QCOMPARE(reader.format(), "pxr");
    const QImage image = reader.read();
    QCOMPARE(image.format(), format);
    // A difference of 0 demands exact pixels, as both formats are lossless.
    QCOMPARE(maxChannelDifference(image, QImage(fixture(name + QStringLiteral(".png")))), 0);
}

void PxrTest::sequentialDevice_data()
{
    QTest::addColumn<int>("piece");
    for (int piece : {1, 7, 100})
        QTest::newRow(qPrintable(QStringLiteral("%1 bytes a read").arg(piece))) << piece;
}

void PxrTest::sequentialDevice()
{
    QFETCH(int, piece);
    const QByteArray bytes = readFile(fixture(QStringLiteral("grey-1024.pxr")));
    SequentialDevice device(bytes, piece);
    device.open(QIODevice::ReadOnly);
    // Detection by content, the size query and the read share one pipe, so the first two must not
    // use up bytes that the read still needs.
    QImageReader reader(&device);
    QVERIFY(reader.canRead());
    QCOMPARE(reader.size(), QSize(37, 23));
    QCOMPARE(reader.read(), readImage(bytes, "pxr"));
}

// The data offset counts from where the file starts on the device.
void PxrTest::startsAtDevicePosition()
{
    const QByteArray rows = hex("010203 040506");
    // The file starts at byte 33, so its rows lie at 33 + 700 = 733 on the device. A reader that
    // seeks to 700 from the device start would pick up filler.
    QByteArray data = QByteArray(33, 'x') + pxr(2, 1, 14, 700, rows);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(33);
    QImageReader reader(&buffer, "pxr");
    QVERIFY(reader.canRead());
    QCOMPARE(reader.read(), rgbImage(2, rows));
}

// Runs without a GUI application, which QImage does not need. The moc output is included below
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(PxrTest)
#include "tst_pxr.moc"
