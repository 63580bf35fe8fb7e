/*
 * Exercises the TGA image plug-in from outside, through QImageReader, QImageWriter and handlers
 * created straight from the plug-in. Input files are put together in memory from a default header
 * with a few fields changed plus hex pixel data, or loaded from fixture files. A function ending
 * in _data fills a table, and the test of the same name runs once per row and fetches the columns
 * by name, so names and types must agree on both sides. Reading is checked for pixels, refusals
 * and device position, on random-access and sequential devices; writing is checked byte by byte,
 * by decoding the result again, and with failing devices.
 */
#include "testutil.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QtTest>

#include <functional>
#include <memory>

using namespace pixotest;

namespace {

// The 18-byte file header, field by field; the defaults make a valid 2 x 2
// uncompressed 24-bit image stored bottom row first.
struct Header
{
    quint8 idLength = 0;
    quint8 colorMapType = 0;
    // 1 is colour-mapped, 2 true colour and 3 grey. Adding 8 gives the run-length encoded form of
    // each: 9, 10 and 11.
    quint8 imageType = 2;
    quint16 colorMapFirst = 0;
    quint16 colorMapLength = 0;
    quint8 colorMapEntrySize = 0;
    quint16 width = 2;
    quint16 height = 2;
    quint8 pixelSize = 24;
    // The low four bits count the alpha bits, 0x10 means rows stored from the right and 0x20 means
    // the top row comes first. So 0x28 is top-down with 8 alpha bits.
    quint8 descriptor = 0;

    // Writes the fields one by one instead of copying the struct, because padding and the byte
    // order of the host would otherwise end up in the file. The sizes add up to 18 bytes.
    QByteArray bytes() const
    {
        QByteArray b;
        // Low byte first, as TGA stores its 16-bit fields: 0x1234 becomes 34 12.
        auto u16 = [&b](quint16 v) {
            b.append(char(v & 0xFF));
            b.append(char(v >> 8));
        };
        b.append(char(idLength));
        b.append(char(colorMapType));
        b.append(char(imageType));
        u16(colorMapFirst);
        u16(colorMapLength);
        b.append(char(colorMapEntrySize));
        u16(0x1234); // x origin, ignored
        u16(0x5678); // y origin, ignored
        u16(width);
        u16(height);
        b.append(char(pixelSize));
        b.append(char(descriptor));
        return b;
    }
};

// Starts from the valid defaults and lets the caller alter just the fields a row is about, so the
// rest of the header cannot be the reason for a result. The callback runs before this returns, so
// lambdas may capture locals by reference.
QByteArray header(const std::function<void(Header &)> &change)
{
    Header h;
    change(h);
    return h.bytes();
}

// Neighbouring string literals are joined by the compiler before the call, so the way callers
// split the digits into groups only marks pixels, rows or packets for the reader.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The header our writer puts before the pixels.
QByteArray writtenHeader(int width, int height, bool alpha)
{
    Header h;
    // The cast keeps the low 16 bits, so callers must stay within 65535.
    h.width = quint16(width);
    h.height = quint16(height);
    h.pixelSize = alpha ? 32 : 24;
    // Both values say that the top row is stored first; 0x28 adds the count of 8 alpha bits.
    h.descriptor = alpha ? 0x28 : 0x20;
    QByteArray b = h.bytes();
    // The origin follows 1+1+1+2+2+1 = 8 bytes of other fields, so it takes bytes 8 to 11. bytes()
    // puts non-zero values there, which the writer does not produce.
    b[8] = b[9] = b[10] = b[11] = 0; // origin 0, 0
    return b;
}

// The pixels as stored words, rows from the top. Format_RGB32 words must carry
// alpha 0xFF, so the raw words are compared, not pixel().
QList<QRgb> words(const QImage &image)
{
    // The image must have a 32-bit format, since each scan line is read as QRgb values. Tests that
    // expect a certain format compare it before they call this. A null image has height 0 and
    // gives an empty list.
    QList<QRgb> out;
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        out.append(QList<QRgb>(row, row + image.width()));
    }
    return out;
}

// Random-access data whose reads fail after the first one.
class FailingSecondReadDevice : public QIODevice
{
public:
    explicit FailingSecondReadDevice(const QByteArray &data)
        : m_data(data)
    {
    }
    qint64 size() const override { return m_data.size(); }

protected:
    // Counts calls, not bytes, so the device has to be opened with QIODevice::Unbuffered. With
    // buffering, QIODevice could fetch all the data in the first call and serve later reads from
    // its own buffer, and the failure would not show.
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (++m_reads > 1)
            return -1;
        // At the end of the data n is 0 and the copy is skipped.
        const qint64 n = std::min<qint64>(maxSize, m_data.size() - pos());
        if (n > 0)
            memcpy(data, m_data.constData() + pos(), size_t(n));
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    int m_reads = 0;
};

// PIXO_TEST_DATA has to be a macro that expands to a string literal, because it is joined with
// "/tga/" at compile time.
QString fixture(const QString &name)
{
    return QStringLiteral(PIXO_TEST_DATA "/tga/") + name;
}

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot whose name ends in _data is
// not run as a test; it is called ahead of the slot it belongs to. A new test therefore needs to
// be declared here, together with its _data function if it has one.
class TgaTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void probe_data();
    void probe();
    void messages();
    void options_data();
    void options();
    void decode_data();
    void decode();
    void rejects_data();
    void rejects();
    void truncated_data();
    void truncated();
    void devicePosition_data();
    void devicePosition();
    void fixtures_data();
    void fixtures();
    void piecewiseDevice_data();
    void piecewiseDevice();
    void sniffing_data();
    void sniffing();
    void writeExactBytes_data();
    void writeExactBytes();
    void writeRoundTrip_data();
    void writeRoundTrip();
    void writeRefusals_data();
    void writeRefusals();
};

// The format name has to match "tga" exactly: another case, the longer "targa" or a foreign name
// yields no capabilities, even in the rows that use OwnData.
void TgaTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    QTest::newRow("name tga") << QByteArray("tga") << int(NoDevice) << rw;
    QTest::newRow("name TGA") << QByteArray("TGA") << int(OwnData) << 0;
    QTest::newRow("name targa") << QByteArray("targa") << int(OwnData) << 0;
    QTest::newRow("name png on tga data") << QByteArray("png") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void TgaTest::capabilities()
{
    // The header announces 2 x 2 pixels of 3 bytes, so 12 filler bytes complete the file. The PNG
    // data is given with its length of 26 because it contains zero bytes, at which a plain C
    // string would end.
    checkCapabilities(QStringLiteral("tga"), Header().bytes() + QByteArray(12, 'x'),
                      QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x02\x08\x02", 26), "tga");
}

// The rows hold a header and no pixels, as the probe has to decide from the 18 bytes alone. Each
// refused row breaks a valid header in one respect, apart from the short one and the CUR
// signature, so a failing row names the rule that changed.
void TgaTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");

    QTest::newRow("true colour 24") << Header().bytes() << true;
    QTest::newRow("true colour 16") << header([](Header &h) { h.pixelSize = 16; }) << true;
    QTest::newRow("true colour 32") << header([](Header &h) { h.pixelSize = 32; h.descriptor = 8; }) << true;
    QTest::newRow("rle true colour") << header([](Header &h) { h.imageType = 10; }) << true;
    QTest::newRow("grey") << header([](Header &h) { h.imageType = 3; h.pixelSize = 8; }) << true;
    QTest::newRow("rle grey") << header([](Header &h) { h.imageType = 11; h.pixelSize = 8; }) << true;
    // Baseline for the colour-mapped rows. They apply it first and then override single fields, so
    // the order of the two steps inside their lambdas matters.
    auto mapped = [](Header &h) {
        h.imageType = 1;
        h.colorMapType = 1;
        h.colorMapLength = 256;
        h.colorMapEntrySize = 24;
        h.pixelSize = 8;
    };
    QTest::newRow("colour-mapped 256") << header(mapped) << true;
    QTest::newRow("rle colour-mapped") << header([&](Header &h) { mapped(h); h.imageType = 9; }) << true;
    QTest::newRow("colour map first entry") << header([&](Header &h) { mapped(h); h.colorMapFirst = 7; }) << true;
    QTest::newRow("colour map entries of 15 bits") << header([&](Header &h) { mapped(h); h.colorMapEntrySize = 15; }) << true;
    QTest::newRow("colour map entries of 16 bits") << header([&](Header &h) { mapped(h); h.colorMapEntrySize = 16; }) << true;
    QTest::newRow("colour map entries of 32 bits") << header([&](Header &h) { mapped(h); h.colorMapEntrySize = 32; }) << true;
    QTest::newRow("true colour 15") << header([](Header &h) { h.pixelSize = 15; }) << true;
    QTest::newRow("grey 16") << header([](Header &h) { h.imageType = 3; h.pixelSize = 16; }) << true;
    QTest::newRow("rle grey 16") << header([](Header &h) { h.imageType = 11; h.pixelSize = 16; }) << true;
    // Passing the probe does not mean that the image can be read: rejects_data() has the same
    // dimensions and expects the read to fail at the allocation limit.
    QTest::newRow("largest size") << header([](Header &h) { h.width = h.height = 65535; }) << true;
    // The alpha count is not judged at this stage. The same header with pixels behind it is
    // refused by the read in rejects_data().
    QTest::newRow("alpha bits 12 pass the probe") << header([](Header &h) { h.pixelSize = 32; h.descriptor = 12; }) << true;

    // One byte less than a full header.
    QTest::newRow("17 bytes") << Header().bytes().left(17) << false;
    // This row and the next four cover numbers next to or between the accepted types 1 to 3 and 9
    // to 11, and one far beyond them.
    QTest::newRow("type 0") << header([](Header &h) { h.imageType = 0; }) << false;
    QTest::newRow("type 4") << header([](Header &h) { h.imageType = 4; }) << false;
    QTest::newRow("type 8") << header([](Header &h) { h.imageType = 8; }) << false;
    QTest::newRow("type 12") << header([](Header &h) { h.imageType = 12; }) << false;
    QTest::newRow("type 32") << header([](Header &h) { h.imageType = 32; }) << false;
    QTest::newRow("width 0") << header([](Header &h) { h.width = 0; }) << false;
    QTest::newRow("height 0") << header([](Header &h) { h.height = 0; }) << false;
    QTest::newRow("pixel size 12") << header([](Header &h) { h.pixelSize = 12; }) << false;
    // Without a colour map its type, first entry, length and entry size all have to be 0. The four
    // rows from here set one of them each.
    QTest::newRow("true colour with map type 1") << header([](Header &h) { h.colorMapType = 1; }) << false;
    QTest::newRow("true colour with map length") << header([](Header &h) { h.colorMapLength = 1; }) << false;
    QTest::newRow("true colour with map first entry") << header([](Header &h) { h.colorMapFirst = 1; }) << false;
    QTest::newRow("true colour with map entry size") << header([](Header &h) { h.colorMapEntrySize = 24; }) << false;
    // An 8-bit pixel can select at most 256 entries, and 257 is the first length above that.
    QTest::newRow("colour map of 257") << header([&](Header &h) { mapped(h); h.colorMapLength = 257; }) << false;
    QTest::newRow("colour map entries of 8 bits") << header([&](Header &h) { mapped(h); h.colorMapEntrySize = 8; }) << false;
    QTest::newRow("colour map entries of 0 bits") << header([&](Header &h) { mapped(h); h.colorMapEntrySize = 0; }) << false;
    QTest::newRow("colour-mapped without map type") << header([&](Header &h) { mapped(h); h.colorMapType = 0; }) << false;
    // Pixel sizes that the type has no layout for: rows would not line up with the data.
    QTest::newRow("true colour 8") << header([](Header &h) { h.pixelSize = 8; }) << false;
    QTest::newRow("grey 32") << header([](Header &h) { h.imageType = 3; h.pixelSize = 32; }) << false;
    QTest::newRow("rle grey 24") << header([](Header &h) { h.imageType = 11; h.pixelSize = 24; }) << false;
    QTest::newRow("colour-mapped 16") << header([&](Header &h) { mapped(h); h.pixelSize = 16; }) << false;
    QTest::newRow("colour-mapped 32") << header([&](Header &h) { mapped(h); h.pixelSize = 32; }) << false;
    // Qt's CUR reader's signature: as a TGA header its colour map first entry is not 0.
    QTest::newRow("cur file") << hex("000002000100202000000100200030000000") << false;
}

// canRead() and size() have to agree on each header, and neither may move the device, because
// QImageReader may go on to ask other plug-ins about the same bytes.
void TgaTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "tga");
    QCOMPARE(reader.canRead(), valid);
    QCOMPARE(buffer.pos(), 0);
    QCOMPARE(reader.size().isValid(), valid);
    if (valid)
        QCOMPARE(reader.format(), QByteArray("tga"));
    // Asking for the size parses the header, so the position is checked again after it.
    QCOMPARE(buffer.pos(), 0);

    // On a sequential device the probe pushes the bytes back.
    SequentialDevice sequential(data);
    sequential.open(QIODevice::ReadOnly);
    QImageReader sequentialReader(&sequential, "tga");
    QCOMPARE(sequentialReader.canRead(), valid);
    QCOMPARE(sequentialReader.size().isValid(), valid);
    // A sequential device cannot seek back. Getting the complete data here shows that neither
    // canRead() nor size() used any of it up.
    QCOMPARE(sequential.readAll(), data);
}

// Each ignoreMessage() has to come before the call that logs. It matches both level and text, and
// the test fails if the message does not appear, so these lines demand the messages as well as
// silence them.
void TgaTest::messages()
{
    QImageIOPlugin *plugin = loadPlugin("tga");
    QVERIFY(plugin);
    // The caller owns the handler that create() returns, hence the unique_ptr.
    std::unique_ptr<QImageIOHandler> handler(plugin->create(nullptr, "tga"));
    QTest::ignoreMessage(QtWarningMsg, "TGAHandler::canRead() called with no device");
    QVERIFY(!handler->canRead());

    // The header arrives once, then cannot be read again.
    FailingSecondReadDevice device(Header().bytes() + QByteArray(12, 0));
    // Unbuffered makes each read of the reader reach readData(), which the device needs in order
    // to fail the second one.
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QImageReader reader(&device, "tga");
    QTest::ignoreMessage(QtWarningMsg, "TGAHandler::canRead() error while reading the header");
    QVERIFY(!reader.canRead());

    // A null image has nothing to convert.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The handler is called directly because QImageWriter turns a null image away by itself,
    // before a plug-in sees it.
    std::unique_ptr<QImageIOHandler> writer(plugin->create(&buffer, "tga"));
    QTest::ignoreMessage(QtDebugMsg, "TGAHandler::write: image conversion to 32 bits failed!");
    QVERIFY(!writer->write(QImage()));
    // The refusal has to come before the header is written, or a useless fragment would be left on
    // the device.
    QVERIFY(bytes.isEmpty());
}

// The expected format depends on whether the layout has room for alpha and declares it. 32-bit and
// 16-bit true colour need an alpha count above 0, while 24-bit and 15-bit pixels stay RGB32
// whatever the descriptor says.
void TgaTest::options_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");

    // 64 zero bytes are enough for each row below; the largest need is 3 x 2 x 3 = 18 bytes.
    // Surplus bytes do no harm, as decode_data() checks.
    const QByteArray pixels(64, 0);
    QTest::newRow("24-bit") << header([](Header &h) { h.width = 3; }) + pixels << QSize(3, 2) << QImage::Format_RGB32;
    QTest::newRow("32-bit, 8 alpha bits")
        << header([](Header &h) { h.pixelSize = 32; h.descriptor = 0x28; }) + pixels << QSize(2, 2) << QImage::Format_ARGB32;
    QTest::newRow("32-bit, 1 alpha bit")
        << header([](Header &h) { h.pixelSize = 32; h.descriptor = 1; }) + pixels << QSize(2, 2) << QImage::Format_ARGB32;
    QTest::newRow("32-bit, no alpha bits")
        << header([](Header &h) { h.pixelSize = 32; }) + pixels << QSize(2, 2) << QImage::Format_RGB32;
    QTest::newRow("16-bit with an alpha bit")
        << header([](Header &h) { h.pixelSize = 16; h.descriptor = 1; }) + pixels << QSize(2, 2) << QImage::Format_ARGB32;
    // The same count of 12 on 32-bit pixels makes the read fail, see rejects_data(). Here the
    // pixels hold no alpha, so the count has no effect.
    QTest::newRow("24-bit, alpha bits 12 ignored")
        << header([](Header &h) { h.descriptor = 12; }) + pixels << QSize(2, 2) << QImage::Format_RGB32;
    QTest::newRow("16-bit without alpha bits")
        << header([](Header &h) { h.pixelSize = 16; }) + pixels << QSize(2, 2) << QImage::Format_RGB32;
    // The alpha count is the one of the 16-bit row above, but a 15-bit pixel has no alpha bit to
    // go with it.
    QTest::newRow("15-bit") << header([](Header &h) { h.pixelSize = 15; h.descriptor = 1; }) + pixels << QSize(2, 2)
                            << QImage::Format_RGB32;
    QTest::newRow("grey with alpha") << header([](Header &h) { h.imageType = 3; h.pixelSize = 16; h.descriptor = 8; }) + pixels
                                     << QSize(2, 2) << QImage::Format_ARGB32;
    // The descriptor is left at 0 here: with 32-bit entries the alpha comes from the colour map
    // and needs no alpha bits in the header.
    QTest::newRow("colour map of 32-bit entries") << header([](Header &h) {
        h.imageType = 1;
        h.colorMapType = 1;
        h.colorMapLength = 2;
        h.colorMapEntrySize = 32;
        h.pixelSize = 8;
    }) + pixels << QSize(2, 2) << QImage::Format_ARGB32;
    QTest::newRow("grey") << header([](Header &h) { h.imageType = 3; h.pixelSize = 8; h.height = 5; }) + pixels
                          << QSize(2, 5) << QImage::Format_RGB32;
    QTest::newRow("colour-mapped") << header([](Header &h) {
        h.imageType = 1;
        h.colorMapType = 1;
        h.colorMapLength = 2;
        h.colorMapEntrySize = 24;
        h.pixelSize = 8;
    }) + pixels << QSize(2, 2) << QImage::Format_RGB32;
}

void TgaTest::options()
{
    checkSizeAndFormatOptions("tga");
}

// Expected pixels are written 0xAARRGGBB while the file stores blue first, so the bytes 01 02 03
// turn into 0xFF030201. Most inputs are 2 x 2, the smallest size at which a swap of rows and a
// swap of columns give different results.
void TgaTest::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QList<QRgb>>("pixels"); // rows from the top

    const QImage::Format rgb = QImage::Format_RGB32;
    const QImage::Format argb = QImage::Format_ARGB32;
    // Stored rows: first 01 02 03 | 04 05 06, then 07 08 09 | 0a 0b 0c (blue, green, red).
    const QByteArray rows24 = hex("010203040506" "0708090a0b0c");
    const QList<QRgb> firstRowOnTop{0xFF030201, 0xFF060504, 0xFF090807, 0xFF0C0B0A};
    // The same bytes with the top-down bit clear: the first stored row becomes the lower one,
    // while the order within a row stays.
    const QList<QRgb> firstRowAtBottom{0xFF090807, 0xFF0C0B0A, 0xFF030201, 0xFF060504};
    QTest::newRow("24-bit bottom-up") << Header().bytes() + rows24 << rgb << firstRowAtBottom;
    QTest::newRow("24-bit top-down") << header([](Header &h) { h.descriptor = 0x20; }) + rows24 << rgb << firstRowOnTop;
    // Descriptor bit 4: each row is stored from its right end.
    QTest::newRow("right-to-left, bottom-up") << header([](Header &h) { h.descriptor = 0x10; }) + rows24 << rgb
                                              << QList<QRgb>{0xFF0C0B0A, 0xFF090807, 0xFF060504, 0xFF030201};
    QTest::newRow("right-to-left, top-down") << header([](Header &h) { h.descriptor = 0x30; }) + rows24 << rgb
                                             << QList<QRgb>{0xFF060504, 0xFF030201, 0xFF0C0B0A, 0xFF090807};
    // 83 40 is a run of four and 01 01 02 two raw pixels, which gives the stored rows 40 40 40 and
    // 40 01 02. Each row is mirrored after it has been filled, so the second one comes out as 02
    // 01 40. The mirroring must not happen per packet, as a packet can span two rows.
    QTest::newRow("rle right-to-left, packets cross rows")
        << header([](Header &h) { h.imageType = 11; h.width = 3; h.pixelSize = 8; h.descriptor = 0x30; }) + hex("83" "40" "01" "0102")
        << rgb << QList<QRgb>{0xFF404040, 0xFF404040, 0xFF404040, 0xFF020202, 0xFF010101, 0xFF404040};
    // The id sits between the header and the pixels. Its length has to match the five characters
    // added here, otherwise the pixels would shift.
    QTest::newRow("image id skipped") << header([](Header &h) { h.idLength = 5; h.descriptor = 0x20; }) + "12345" + rows24
                                      << rgb << firstRowOnTop;
    QTest::newRow("trailing bytes ignored") << header([](Header &h) { h.descriptor = 0x20; }) + rows24 + "TRUEVISION-XFILE"
                                            << rgb << firstRowOnTop;

    // 0x7FFF white, 0x8000 black, red, and 16 a channel widened to 132; bit 15
    // is alpha when the descriptor declares one alpha bit.
    const QByteArray rows16 = hex("ff7f0080007c1042");
    QTest::newRow("16-bit") << header([](Header &h) { h.pixelSize = 16; h.descriptor = 0x20; }) + rows16
                            << rgb << QList<QRgb>{0xFFFFFFFF, 0xFF000000, 0xFFFF0000, 0xFF848484};
    // Bit 15 set means opaque. 0x7FFF has it clear and becomes a white pixel with alpha 0; 0x8000
    // has it set and becomes opaque black.
    QTest::newRow("16-bit, 1 alpha bit") << header([](Header &h) { h.pixelSize = 16; h.descriptor = 0x21; }) + rows16
                                         << argb << QList<QRgb>{0x00FFFFFF, 0xFF000000, 0x00FF0000, 0x00848484};
    QTest::newRow("15-bit") << header([](Header &h) { h.pixelSize = 15; h.descriptor = 0x20; }) + rows16
                            << rgb << QList<QRgb>{0xFFFFFFFF, 0xFF000000, 0xFFFF0000, 0xFF848484};
    // 1f ff is the word 0xFF1F: bit 15 set, red 31, green 24, blue 31. Green widens to 24 * 8 + 24
    // / 4 = 198, or 0xC6, which gives 0xFFFFC6FF.
    QTest::newRow("rle 16-bit, 1 alpha bit")
        << header([](Header &h) { h.imageType = 10; h.pixelSize = 16; h.descriptor = 0x21; }) + hex("81" "ff7f" "81" "1fff")
        << argb << QList<QRgb>{0x00FFFFFF, 0x00FFFFFF, 0xFFFFC6FF, 0xFFFFC6FF};
    // A grey level, then its alpha.
    QTest::newRow("grey with alpha") << header([](Header &h) { h.imageType = 3; h.pixelSize = 16; h.descriptor = 0x28; })
            + hex("ff00" "80ff" "407f" "0001")
                                     << argb << QList<QRgb>{0x00FFFFFF, 0xFF808080, 0x7F404040, 0x01000000};
    // 82 repeats the pair 80 40 three times, so a run covers whole pixels of two bytes and not
    // single bytes. 00 announces one raw pixel, grey 0x10 with alpha 0x20.
    QTest::newRow("rle grey with alpha")
        << header([](Header &h) { h.imageType = 11; h.pixelSize = 16; h.descriptor = 0x28; }) + hex("82" "8040" "00" "1020")
        << argb << QList<QRgb>{0x40808080, 0x40808080, 0x40808080, 0x20101010};

    const QByteArray rows32 = hex("01020380" "040506ff" "070809fe" "0a0b0c35");
    // The argument is the alpha bit count; the top-down bit is added here, so the expected pixels
    // are in file order.
    auto with32 = [](quint8 descriptor) {
        return header([descriptor](Header &h) { h.pixelSize = 32; h.descriptor = descriptor | 0x20; });
    };
    QTest::newRow("32-bit, 8 alpha bits") << with32(8) + rows32 << argb
                                          << QList<QRgb>{0x80030201, 0xFF060504, 0xFE090807, 0x350C0B0A};
    QTest::newRow("32-bit, no alpha bits is opaque") << with32(0) + rows32 << rgb << firstRowOnTop;
    // With n alpha bits, the low n bits of the stored byte are the top of the alpha.
    QTest::newRow("32-bit, 1 alpha bit") << with32(1) + rows32 << argb
                                         << QList<QRgb>{0x00030201, 0x80060504, 0x00090807, 0x800C0B0A};
    // The stored byte is shifted left by 8 - n and cut to 8 bits. For 0x35 that is 0x50 with 4
    // bits and 0x80 with 1 bit. The freed low bits stay 0, so full alpha with 4 bits is 0xF0 and
    // not 0xFF.
    QTest::newRow("32-bit, 4 alpha bits") << with32(4) + rows32 << argb
                                          << QList<QRgb>{0x00030201, 0xF0060504, 0xE0090807, 0x500C0B0A};

    QTest::newRow("grey") << header([](Header &h) { h.imageType = 3; h.pixelSize = 8; h.descriptor = 0x20; }) + hex("00ff7f01")
                          << rgb << QList<QRgb>{0xFF000000, 0xFFFFFFFF, 0xFF7F7F7F, 0xFF010101};

    // 16 entries from entry 5: pixel value v is stored entry v - 5, and values
    // outside the stored entries are opaque black.
    QByteArray map16;
    // Entry i holds blue i, green 0x10 + i and red 0x20 + i. The QByteArray in the middle makes
    // both plus signs append; two plain chars would be added as numbers.
    for (int i = 0; i < 16; ++i)
        map16 += char(i) + QByteArray(1, char(0x10 + i)) + char(0x20 + i);
    // Value 05 is stored entry 0, bytes 00 10 20, so 0xFF201000. 0x14 is 20, stored entry 15,
    // bytes 0f 1f 2f, so 0xFF2F1F0F. 0x15 lies one past the last entry and 04 one before the
    // first, and both become black.
    QTest::newRow("colour map of 16") << header([](Header &h) {
        h.imageType = 1;
        h.colorMapType = 1;
        h.colorMapFirst = 5;
        h.colorMapLength = 16;
        h.colorMapEntrySize = 24;
        h.pixelSize = 8;
        h.descriptor = 0x20;
    }) + map16 + hex("05141504") << rgb << QList<QRgb>{0xFF201000, 0xFF2F1F0F, 0xFF000000, 0xFF000000};
    // The length is the number of entries, and the caller appends exactly that many ahead of the
    // four index bytes. Inner lambdas copy the arguments.
    auto mapOf = [](quint8 entrySize, int length) {
        return header([=](Header &h) {
            h.imageType = 1;
            h.colorMapType = 1;
            h.colorMapLength = quint16(length);
            h.colorMapEntrySize = entrySize;
            h.pixelSize = 8;
            h.descriptor = 0x20;
        });
    };
    // Entries stored as pixels: 5-5-5 in 15 and 16 bits, blue-green-red-alpha in 32.
    QTest::newRow("colour map of 15-bit entries") << mapOf(15, 2) + hex("007c" "ff7f") + hex("00010100")
                                                  << rgb << QList<QRgb>{0xFFFF0000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF0000};
    // e0 03 is 0x03E0, pure green. Bit 15 is clear in both entries and the pixels are opaque all
    // the same: with 16-bit entries it is not taken as alpha.
    QTest::newRow("colour map of 16-bit entries") << mapOf(16, 2) + hex("e003" "ff7f") + hex("00010100")
                                                  << rgb << QList<QRgb>{0xFF00FF00, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF00FF00};
    // Index 3 is one past the three entries. It gives opaque black even though the image has an
    // alpha channel, not a transparent pixel.
    QTest::newRow("colour map of 32-bit entries keeps alpha") << mapOf(32, 3) + hex("01020300" "0405067f" "070809ff") + hex("00010203")
                                                              << argb << QList<QRgb>{0x00030201, 0x7F060504, 0xFF090807, 0xFF000000};

    // A packet starts with a count byte: the top bit tells a run from raw pixels, and the low
    // seven bits hold the count less one. So 83 is a run of four and 03 is four raw pixels.
    auto rle = [](int width, int height, quint8 pixelSize) {
        return header([=](Header &h) {
            h.imageType = pixelSize == 8 ? 11 : 10;
            h.width = quint16(width);
            h.height = quint16(height);
            h.pixelSize = pixelSize;
            h.descriptor = 0x20;
        });
    };
    QTest::newRow("rle run of 4") << rle(2, 2, 24) + hex("83" "102030") << rgb << QList<QRgb>(4, 0xFF302010);
    QTest::newRow("rle raw packet") << rle(2, 2, 24) + hex("03" "010203040506" "0708090a0b0c") << rgb << firstRowOnTop;
    // A run that crosses from the first row into the second, then raw pixels.
    QTest::newRow("rle packets cross rows") << rle(3, 2, 8) + hex("83" "40" "01" "0102")
                                            << rgb << QList<QRgb>{0xFF404040, 0xFF404040, 0xFF404040,
                                                                  0xFF404040, 0xFF010101, 0xFF020202};
    // Packets fill the rows in file order, so the first run ends up in the lower row.
    QTest::newRow("rle bottom-up") << header([](Header &h) { h.imageType = 10; }) + hex("81" "010203" "81" "070809")
                                   << rgb << QList<QRgb>{0xFF090807, 0xFF090807, 0xFF030201, 0xFF030201};
    // Only the indexes are run-length encoded; the colour map before them is stored plainly. Entry
    // 0 is red and entry 1 green, 81 01 gives two green pixels, and the raw packet 01 00 01 gives
    // red and green.
    QTest::newRow("rle colour-mapped") << header([](Header &h) {
        h.imageType = 9;
        h.colorMapType = 1;
        h.colorMapLength = 2;
        h.colorMapEntrySize = 24;
        h.pixelSize = 8;
        h.descriptor = 0x20;
    }) + hex("0000ff" "00ff00") + hex("8101" "01" "0001") << rgb << QList<QRgb>{0xFF00FF00, 0xFF00FF00, 0xFFFF0000, 0xFF00FF00};
    QTest::newRow("rle 32-bit with alpha") << header([](Header &h) {
        h.imageType = 10;
        h.pixelSize = 32;
        h.descriptor = 0x28;
    }) + hex("83" "11223344") << argb << QList<QRgb>(4, 0x44332211);
}

void TgaTest::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage::Format, format);
    QFETCH(QList<QRgb>, pixels);

    const QImage image = readImage(data, "tga");
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), format);
    // The format is compared first because words() reads the image as 32-bit pixels.
    QCOMPARE(words(image), pixels);
}

// The message column holds the exact warning the read has to log. An empty one means that no
// warning is required.
void TgaTest::rejects_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("message");

    const QByteArray none;
    // This header passes the probe, so the failure has to come from reading the pixels.
    QTest::newRow("header only") << Header().bytes() << none;
    QTest::newRow("image id longer than the data") << header([](Header &h) { h.idLength = 9; }) + "1234" << none;
    QTest::newRow("image id and nothing after") << header([](Header &h) { h.idLength = 4; }) + "1234" << none;
    // Four entries of 3 bytes need 12 bytes, and 5 are there.
    QTest::newRow("colour map cut short") << header([](Header &h) {
        h.imageType = 1;
        h.colorMapType = 1;
        h.colorMapLength = 4;
        h.colorMapEntrySize = 24;
        h.pixelSize = 8;
    }) + hex("0000ff00ff") << none;
    // Top-down is not set, so these images are filled from the bottom row.
    auto rle = [](int width, int height) {
        return header([=](Header &h) {
            h.imageType = 10;
            h.width = quint16(width);
            h.height = quint16(height);
        });
    };
    // 82 is a run of three in an image of two pixels. A packet that goes past the end fails the
    // read; it is not clipped.
    QTest::newRow("rle run past the image") << rle(2, 1) + hex("82" "010203") << none;
    // All nine bytes that the packet announces are present, so the excess over the image size is
    // the only reason to fail.
    QTest::newRow("rle raw packet past the image") << rle(2, 1) + hex("02" "010203040506070809") << none;
    // Three pixels fit into the image of four, and the next two go one past its end. The check has
    // to use the room that is left, not the size of the whole image.
    QTest::newRow("rle last packet past the image") << rle(2, 2) + hex("82" "010203" "81" "010203") << none;
    QTest::newRow("rle data ends early") << rle(2, 2) + hex("81" "010203") << none;
    // Three raw pixels need 9 bytes and 5 follow.
    QTest::newRow("rle raw packet cut short") << rle(2, 2) + hex("02" "0102030405") << none;
    // The pixel data is complete at 2 x 2 x 4 = 16 bytes, so the alpha count is what makes the
    // read fail.
    QTest::newRow("12 alpha bits") << header([](Header &h) { h.pixelSize = 32; h.descriptor = 12; }) + QByteArray(16, 0)
                                   << QByteArray("Failed to allocate image, invalid dimensions? QSize(2, 2)");
    // At 4 bytes a pixel this would take about 16 GiB, far above the allocation limit of
    // QImageReader. It has to be refused before the missing pixel data matters.
    QTest::newRow("beyond the allocation limit") << header([](Header &h) { h.width = h.height = 65535; }) + QByteArray(16, 0)
                                                 << QByteArray("Failed to allocate image, invalid dimensions? QSize(65535, 65535)");
    QTest::newRow("grey with 24-bit pixels") << header([](Header &h) { h.imageType = 3; h.pixelSize = 24; }) + QByteArray(8, 0)
                                             << none;
    QTest::newRow("true colour with 8-bit pixels") << header([](Header &h) { h.pixelSize = 8; }) + QByteArray(4, 0) << none;
    // 18 bytes would hold two 3-byte entries and the 12 bytes of pixels, so the refusal comes from
    // the header fields and not from a lack of data.
    QTest::newRow("true colour with a colour map")
        << header([](Header &h) { h.colorMapLength = 2; h.colorMapEntrySize = 24; }) + QByteArray(18, 0) << none;
}

void TgaTest::rejects()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, message);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "tga");
    // A green pixel stands in for an image that the caller already has. A failed read must return
    // false and leave it alone, not hand out a half-filled result.
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::green);
    if (!message.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, message.constData());
    QVERIFY(!reader.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0)); // untouched
}

// Data that ends before the image is full fails the read, whatever the device:
// a buffer, a pipe that has ended, a pipe whose writer is still there.
void TgaTest::truncated_data()
{
    QTest::addColumn<QByteArray>("data");

    auto rle = [](int width, int height) {
        return header([=](Header &h) {
            h.imageType = 10;
            h.width = quint16(width);
            h.height = quint16(height);
            h.descriptor = 0x20;
        });
    };
    // Five of the six bytes of the first row.
    QTest::newRow("24-bit cut inside a row") << header([](Header &h) { h.descriptor = 0x20; }) + hex("0102030405");
    QTest::newRow("32-bit with alpha, rows missing") << header([](Header &h) {
        h.pixelSize = 32;
        h.descriptor = 0x28;
    }) + hex("01020380");
    // The colour map is complete and one of the four indexes is there, so the failure has to come
    // from the pixel part.
    QTest::newRow("colour-mapped cut short") << header([](Header &h) {
        h.imageType = 1;
        h.colorMapType = 1;
        h.colorMapLength = 2;
        h.colorMapEntrySize = 24;
        h.pixelSize = 8;
        h.descriptor = 0x20;
    }) + hex("0000ff" "00ff00") + hex("01");
    // The count byte is valid, but only one of the three bytes of the pixel to repeat follows.
    QTest::newRow("rle run pixel cut short") << rle(2, 1) + hex("81" "ff");
    QTest::newRow("rle run pixel missing") << rle(2, 2) + hex("83");
    // ImageMagick's files cut by head -c 1000.
    for (const char *name : {"magick-rgb24-cut.tga", "magick-rlea32-cut.tga"}) {
        QFile file(fixture(QString::fromLatin1(name)));
        // A failed QVERIFY leaves this function, so a missing fixture shows up as a failure and
        // not as a row with empty data.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QTest::newRow(name) << file.readAll();
    }
}

void TgaTest::truncated()
{
    QFETCH(QByteArray, data);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    SequentialDevice ended(data, 7);
    ended.open(QIODevice::ReadOnly);
    // The two pipes hold the same bytes and differ in the last argument, which makes the
    // difference between a pipe that has ended and one that may still deliver. The reader must
    // give up on both.
    SequentialDevice running(data, 7, 0);
    running.open(QIODevice::ReadOnly);
    // The list type is spelled out because the pointers have two different types and the loop
    // needs their common base. The image is created anew for each device, so one device cannot
    // hide what another did.
    for (QIODevice *device : std::initializer_list<QIODevice *>{&buffer, &ended, &running}) {
        QImageReader reader(device, "tga");
        QImage image(1, 1, QImage::Format_RGB32);
        image.fill(Qt::green);
        QVERIFY(!reader.read(&image));
        QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0)); // untouched
    }
}

// Both files decode to the same four pixels, so devicePosition() needs one list of expected
// values. The offset of 40 is larger than either file, which are 33 and 32 bytes long.
void TgaTest::devicePosition_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("tga");

    const QByteArray raw = header([](Header &h) { h.idLength = 3; h.descriptor = 0x20; }) + "abc" + hex("010203040506" "0708090a0b0c");
    const QByteArray rle = header([](Header &h) { h.imageType = 10; h.descriptor = 0x20; }) + hex("01" "010203040506" "01" "0708090a0b0c");
    for (bool sequential : {false, true}) {
        for (int offset : {0, 7, 40}) {
            const QByteArray kind = sequential ? "sequential" : "random-access";
            QTest::addRow("raw, %s, at %d", kind.constData(), offset) << sequential << offset << raw;
            QTest::addRow("rle, %s, at %d", kind.constData(), offset) << sequential << offset << rle;
        }
    }
}

void TgaTest::devicePosition()
{
    QFETCH(bool, sequential);
    QFETCH(int, offset);
    QFETCH(QByteArray, tga);

    // The image sits after other data and before more; the reader starts where the
    // device is and stops right after the pixels, whatever it read ahead.
    const QByteArray tail("more data after the image");
    // 0xEE is no valid image type, so a reader that went back to the start of the device instead
    // of staying where it was would fail on the filler.
    const QByteArray data = QByteArray(offset, '\xEE') + tga + tail;
    QBuffer buffer;
    buffer.setData(data);
    SequentialDevice pipe(data);
    // The cast gives both branches of the conditional a common type.
    QIODevice *device = sequential ? static_cast<QIODevice *>(&pipe) : &buffer;
    device->open(QIODevice::ReadOnly);
    // Reading, and not seeking, moves past the filler, as that works on both kinds of device.
    QCOMPARE(device->read(offset).size(), offset);

    QImageReader reader(device, "tga");
    // Asking for the size before the read checks that the header parsed here is not lost or read a
    // second time from a wrong position.
    QCOMPARE(reader.size(), QSize(2, 2));
    QImage image;
    QVERIFY(reader.read(&image));
    QCOMPARE(words(image), (QList<QRgb>{0xFF030201, 0xFF060504, 0xFF090807, 0xFF0C0B0A}));
    // Bytes that the decoder took in advance have to go back. Otherwise the tail would begin too
    // late, most easily for run-length data, whose length is not known beforehand.
    QCOMPARE(device->readAll(), tail);
}

// Each name stands for two files, the .tga under test and a .png with the expected pixels. The
// tolerance is the largest difference allowed in a channel and is 0 except where 5-bit channels
// are involved.
void TgaTest::fixtures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<int>("tolerance");

    const QImage::Format rgb = QImage::Format_RGB32;
    const QImage::Format argb = QImage::Format_ARGB32;
    // ImageMagick, decoded by ImageMagick.
    QTest::newRow("magick raw 24") << "magick-rgb24" << rgb << 0;
    QTest::newRow("magick raw 24 bottom-up") << "magick-rgb24-bottomup" << rgb << 0;
    QTest::newRow("magick rle 24") << "magick-rle24" << rgb << 0;
    QTest::newRow("magick rle 24 bottom-up") << "magick-rle24-bottomup" << rgb << 0;
    QTest::newRow("magick raw 32") << "magick-rgba32" << argb << 0;
    QTest::newRow("magick rle 32") << "magick-rlea32" << argb << 0;
    // ImageMagick widens 5 bits by rounding c * 255 / 31, which can differ by 1.
    QTest::newRow("magick raw 16 (rounding)") << "magick-rgb16" << rgb << 1;
    // For example, 24 becomes 198 here, as in decode_data(), while 24 * 255 / 31 = 197.4 rounds to
    // 197.
    QTest::newRow("magick rle 16 (rounding)") << "magick-rle16" << rgb << 1;
    QTest::newRow("magick 16 with alpha bit (rounding)") << "magick-rgb16-alphabit" << argb << 1;
    QTest::newRow("magick palette 256") << "magick-palette" << rgb << 0;
    QTest::newRow("magick palette 16") << "magick-palette16" << rgb << 0;
    QTest::newRow("magick rle palette") << "magick-rle-palette" << rgb << 0;
    QTest::newRow("magick grey") << "magick-grey" << rgb << 0;
    QTest::newRow("magick rle grey") << "magick-rle-grey" << rgb << 0;
    QTest::newRow("magick rle 16 with alpha bit (rounding)") << "magick-rle16-alphabit" << argb << 1;
    QTest::newRow("magick raw 24 top-right") << "magick-rgb24-topright" << rgb << 0;
    QTest::newRow("magick raw 24 bottom-right") << "magick-rgb24-bottomright" << rgb << 0;
    QTest::newRow("magick rle 24 top-right") << "magick-rle24-topright" << rgb << 0;
    QTest::newRow("magick rle 32 bottom-right") << "magick-rlea32-bottomright" << argb << 0;
    QTest::newRow("magick palette with alpha") << "magick-palette-alpha" << argb << 0;
    QTest::newRow("magick rle palette with alpha") << "magick-rle-palette-alpha" << argb << 0;
    // netpbm, decoded by tgatoppm.
    QTest::newRow("netpbm raw 24") << "netpbm-rgb24" << rgb << 0;
    QTest::newRow("netpbm rle 24") << "netpbm-rle24" << rgb << 0;
    QTest::newRow("netpbm colour map") << "netpbm-cmap" << rgb << 0;
    QTest::newRow("netpbm rle colour map") << "netpbm-rle-cmap" << rgb << 0;
    QTest::newRow("netpbm grey") << "netpbm-grey" << rgb << 0;
    QTest::newRow("netpbm rle grey") << "netpbm-rle-grey" << rgb << 0;
    QTest::newRow("netpbm 32 without alpha bits") << "netpbm-rgb32-noalphabits" << rgb << 0;
    // Pillow, decoded by Pillow.
    QTest::newRow("pillow image id, top-down") << "pillow-id-topdown" << rgb << 0;
    QTest::newRow("pillow rle 32") << "pillow-rle-rgba" << argb << 0;
    QTest::newRow("pillow rle palette") << "pillow-rle-palette" << rgb << 0;
    QTest::newRow("pillow grey bottom-up") << "pillow-grey-bottomup" << rgb << 0;
    QTest::newRow("pillow grey and alpha") << "pillow-la" << argb << 0;
    QTest::newRow("pillow rle grey and alpha") << "pillow-rle-la" << argb << 0;
    // GIMP, decoded by GIMP.
    QTest::newRow("gimp rgb") << "gimp-rgb" << rgb << 0;
    QTest::newRow("gimp rle rgb top-left") << "gimp-rle-rgb-topleft" << rgb << 0;
    QTest::newRow("gimp rgba") << "gimp-rgba" << argb << 0;
    QTest::newRow("gimp rle rgba") << "gimp-rle-rgba" << argb << 0;
    QTest::newRow("gimp grey") << "gimp-grey" << rgb << 0;
    QTest::newRow("gimp grey and alpha") << "gimp-greya" << argb << 0;
    QTest::newRow("gimp rle grey and alpha top-left") << "gimp-rle-greya-topleft" << argb << 0;
    QTest::newRow("gimp indexed") << "gimp-indexed" << rgb << 0;
    QTest::newRow("gimp indexed and alpha") << "gimp-indexeda" << argb << 0;
    QTest::newRow("gimp rle indexed and alpha") << "gimp-rle-indexeda" << argb << 0;
}

void TgaTest::fixtures()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QFETCH(int, tolerance);

    // Checked for null first, so that a missing reference is not mistaken for a decoding error.
    const QImage expected(fixture(name + QStringLiteral(".png")));
    QVERIFY(!expected.isNull());

    // By file name, as applications open them: the suffix picks the reader.
    QImageReader reader(fixture(name + QStringLiteral(".tga")));
    QCOMPARE(reader.format(), QByteArray("tga"));
    QCOMPARE(reader.size(), expected.size());
    // The format announced before decoding has to be the one the decoded image really has, which
    // is compared again below.
    QCOMPARE(reader.imageFormat(), format);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), format);
    QVERIFY(maxChannelDifference(image, expected) <= tolerance);
}

void TgaTest::piecewiseDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("raw 24") << "magick-rgb24";
    QTest::newRow("raw 32") << "magick-rgba32";
    QTest::newRow("rle 24") << "magick-rle24";
    QTest::newRow("colour-mapped") << "magick-palette";
}

void TgaTest::piecewiseDevice()
{
    QFETCH(QString, name);

    // Data that arrives in pieces shorter than the reader's reads gives the same image.
    QFile file(fixture(name + QStringLiteral(".tga")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    // Makes sure that the file spans at least four pieces of 500 bytes; a smaller fixture would
    // pass without testing much.
    QVERIFY(data.size() > 1500);
    SequentialDevice pieces(data + "tail", 500);
    pieces.open(QIODevice::ReadOnly);
    QImageReader reader(&pieces, "tga");
    const QImage image = reader.read();
    QVERIFY(!image.isNull());
    // The reference is the same file decoded from one block, so this checks the handling of short
    // reads and not the colours, which fixtures() covers.
    QCOMPARE(words(image), words(readImage(data, "tga")));
    // Short reads must not make the reader take bytes that follow the image.
    QCOMPARE(pieces.readAll(), QByteArray("tail"));
}

void TgaTest::sniffing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("mayBeClaimedByIco");

    QTest::newRow("grey") << "magick-grey" << false;
    QTest::newRow("colour-mapped") << "netpbm-cmap" << false;
    QTest::newRow("rle true colour") << "magick-rle24" << false;
    // 00 00 02 00 also starts a CUR file: which reader claims it depends on the
    // order in which Qt asks the plug-ins.
    QTest::newRow("true colour") << "magick-rgb24" << true;
}

void TgaTest::sniffing()
{
    QFETCH(QString, name);
    QFETCH(bool, mayBeClaimedByIco);

    // From memory, with no format name and no file name: only the content decides.
    QFile file(fixture(name + QStringLiteral(".tga")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QBuffer buffer;
    buffer.setData(file.readAll());
    buffer.open(QIODevice::ReadOnly);
    // With neither a name nor a suffix to go by, QImageReader has to ask the plug-ins about the
    // content.
    QImageReader reader(&buffer);
    const QByteArray format = reader.format();
    // Only the marked row may go to the ICO reader, and no other format is accepted even there.
    // The remaining rows have to be recognised as TGA.
    if (mayBeClaimedByIco && format != "tga")
        QVERIFY2(format == "ico" || format == "cur", format.constData());
    else
        QCOMPARE(format, QByteArray("tga"));
    QCOMPARE(buffer.pos(), 0);
}

// The expected files show the rules of the writer: rows from the top, no compression, blue first,
// 32 bits if the image has an alpha channel and 24 if not, whatever its original format.
void TgaTest::writeExactBytes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("expected");

    QImage rgb(2, 2, QImage::Format_RGB32);
    rgb.setPixel(0, 0, 0xFF030201);
    rgb.setPixel(1, 0, 0xFF060504);
    rgb.setPixel(0, 1, 0xFF090807);
    rgb.setPixel(1, 1, 0xFF0C0B0A);
    QTest::newRow("rgb32") << rgb << writtenHeader(2, 2, false) + hex("010203040506" "0708090a0b0c");
    QTest::newRow("rgb888") << rgb.convertToFormat(QImage::Format_RGB888)
                            << writtenHeader(2, 2, false) + hex("010203040506" "0708090a0b0c");

    QImage argb(1, 2, QImage::Format_ARGB32);
    argb.setPixel(0, 0, 0x80102030);
    argb.setPixel(0, 1, 0x00000000);
    // The bytes are blue, green, red, alpha, so 0x80102030 becomes 30 20 10 80.
    QTest::newRow("argb32") << argb << writtenHeader(1, 2, true) + hex("30201080" "00000000");
    // The format decides on the alpha channel, not the pixels: an image that happens to be fully
    // opaque is still written with 32 bits.
    QImage opaque(1, 1, QImage::Format_ARGB32);
    opaque.fill(0xFF112233);
    QTest::newRow("opaque argb32 keeps alpha") << opaque << writtenHeader(1, 1, true) + hex("332211ff");

    QImage premul(1, 1, QImage::Format_ARGB32_Premultiplied);
    premul.setPixel(0, 0, qRgba(0x40, 0x20, 0, 0x80));
    // Taken from Qt's own conversion because the exact rounding is Qt's. Red 0x40 at alpha 0x80
    // comes out at about twice its value.
    const QRgb straight = premul.convertToFormat(QImage::Format_ARGB32).pixel(0, 0);
    QTest::newRow("premultiplied is stored straight")
        << premul << writtenHeader(1, 1, true) + QByteArray(1, char(qBlue(straight))) + char(qGreen(straight))
                         + char(qRed(straight)) + char(0x80);
    QVERIFY(qRed(straight) > 0x40); // the row above would not show the conversion otherwise

    // Colour (40, 50, 60) is 28 32 3c in hex and is stored as 3c 32 28. The writer puts out
    // colours here, not indexes and a colour map.
    QImage indexed(3, 1, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(10, 20, 30), qRgb(40, 50, 60)});
    indexed.setPixel(0, 0, 1);
    indexed.setPixel(1, 0, 0);
    indexed.setPixel(2, 0, 1);
    QTest::newRow("indexed") << indexed << writtenHeader(3, 1, false) + hex("3c3228" "1e140a" "3c3228");
    QImage indexedAlpha = indexed;
    // One translucent entry in the colour table gives the image an alpha channel and so 32 bits.
    // The transparent pixel keeps its colour, 1e 14 0a.
    indexedAlpha.setColorTable({qRgba(10, 20, 30, 0), qRgb(40, 50, 60)});
    QTest::newRow("indexed with alpha") << indexedAlpha << writtenHeader(3, 1, true) + hex("3c3228ff" "1e140a00" "3c3228ff");

    QImage mono(3, 1, QImage::Format_Mono);
    // Index 0 is white and 1 is black, so a writer that took the bits for brightness without
    // looking at the table would produce the inverse.
    mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    mono.setPixel(0, 0, 1);
    mono.setPixel(1, 0, 0);
    mono.setPixel(2, 0, 1);
    QTest::newRow("mono") << mono << writtenHeader(3, 1, false) + hex("000000" "ffffff" "000000");

    // Grey images are written as 24-bit true colour with three equal bytes, not as the grey type
    // that the reader also accepts.
    QImage grey(3, 1, QImage::Format_Grayscale8);
    grey.scanLine(0)[0] = 0;
    grey.scanLine(0)[1] = 0x7f;
    grey.scanLine(0)[2] = 0xff;
    QTest::newRow("grayscale8") << grey << writtenHeader(3, 1, false) + hex("000000" "7f7f7f" "ffffff");
    QImage grey16(2, 1, QImage::Format_Grayscale16);
    reinterpret_cast<quint16 *>(grey16.scanLine(0))[0] = 0xFFFF;
    // 0x8080 reduces to 0x80 exactly, so the result does not depend on how a conversion rounds.
    reinterpret_cast<quint16 *>(grey16.scanLine(0))[1] = 0x8080;
    QTest::newRow("grayscale16") << grey16 << writtenHeader(2, 1, false) + hex("ffffff" "808080");

    QImage rgba64(2, 1, QImage::Format_RGBA64);
    rgba64.setPixelColor(0, 0, QColor::fromRgba64(0x1111, 0x2222, 0x3333, 0xFFFF));
    rgba64.setPixelColor(1, 0, QColor::fromRgba64(0xFFFF, 0, 0, 0x4444));
    QTest::newRow("rgba64") << rgba64 << writtenHeader(2, 1, true) + hex("332211ff" "0000ff44");
    // The copy keeps just the first pixel, which is opaque. The second is translucent and would
    // raise the question of what a format without alpha makes of it.
    QTest::newRow("rgbx64") << rgba64.convertToFormat(QImage::Format_RGBX64).copy(0, 0, 1, 1)
                            << writtenHeader(1, 1, false) + hex("332211");

    // 0.2 * 255 is 51, or 0x33, so the values convert to 8 bits without rounding.
    QImage float32(2, 1, QImage::Format_RGBA32FPx4);
    float32.setPixelColor(0, 0, QColor::fromRgbF(1.0f, 0.2f, 0.0f, 1.0f));
    float32.setPixelColor(1, 0, QColor::fromRgbF(0.0f, 0.0f, 1.0f, 0.2f));
    QTest::newRow("rgba32fpx4") << float32 << writtenHeader(2, 1, true) + hex("0033ffff" "ff000033");
    QTest::newRow("rgbx16fpx4") << float32.convertToFormat(QImage::Format_RGBX16FPx4).copy(0, 0, 1, 1)
                                << writtenHeader(1, 1, false) + hex("0033ff");

    // This format has no colour; the pixels are written as black with the given alpha.
    QImage alpha8(2, 1, QImage::Format_Alpha8);
    alpha8.scanLine(0)[0] = 0xFF;
    alpha8.scanLine(0)[1] = 0x10;
    QTest::newRow("alpha8") << alpha8 << writtenHeader(2, 1, true) + hex("000000ff" "00000010");
}

void TgaTest::writeExactBytes()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, expected);
    // Compared as spaced hex so that a mismatch can be read byte by byte in the test output.
    QCOMPARE(writeImage(image, "tga").toHex(' '), expected.toHex(' '));
}

void TgaTest::writeRoundTrip_data()
{
    QTest::addColumn<QImage>("image");

    QTest::newRow("photo rgb") << photoLike(97, 61, false);
    QTest::newRow("photo alpha") << photoLike(64, 33, true);
    QTest::newRow("flat bands") << flatBands(300, 7);
    QTest::newRow("indexed") << photoLike(40, 30, false).convertToFormat(QImage::Format_Indexed8);
    QTest::newRow("mono") << photoLike(41, 9, false).convertToFormat(QImage::Format_Mono);
    QTest::newRow("rgba64") << photoLike(31, 17, true).convertToFormat(QImage::Format_RGBA64);
    QTest::newRow("rgba32fpx4") << photoLike(31, 17, true).convertToFormat(QImage::Format_RGBA32FPx4);
    QTest::newRow("one pixel") << photoLike(1, 1, true);
}

void TgaTest::writeRoundTrip()
{
    QFETCH(QImage, image);
    // The same choice between 32 and 24 bits that the writer makes. For indexed and mono images
    // hasAlphaChannel() looks at the colour table.
    const QImage expected = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);

    const QByteArray bytes = writeImage(image, "tga");
    QVERIFY(!bytes.isEmpty());
    // An independent reader sees the pixels we wrote, and so does ours.
    QCOMPARE(maxChannelDifference(magickDecode(bytes, QStringLiteral("tga")), expected), 0);
    const QImage ours = readImage(bytes, "tga");
    // Shows that the alpha count written to the header is right: the reader would return RGB32 if
    // it were 0.
    QCOMPARE(ours.format(), expected.format());
    QCOMPARE(maxChannelDifference(ours, expected), 0);
}

void TgaTest::writeRefusals_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<qint64>("deviceAccepts"); // bytes the device takes before failing; -1 unlimited
    QTest::addColumn<bool>("written");

    QTest::newRow("width 65535") << QSize(65535, 1) << qint64(-1) << true;
    QTest::newRow("height 65535") << QSize(1, 65535) << qint64(-1) << true;
    // The header holds 16 bits: 65536 would be written as 0.
    QTest::newRow("width 65536") << QSize(65536, 1) << qint64(-1) << false;
    QTest::newRow("height 65536") << QSize(1, 65536) << qint64(-1) << false;
    QTest::newRow("device fails at once") << QSize(4, 4) << qint64(0) << false;
    QTest::newRow("device fails in the header") << QSize(4, 4) << qint64(10) << false;
    QTest::newRow("device fails after the header") << QSize(4, 4) << qint64(18) << false;
    // 18 bytes of header, three rows of 4 x 3 = 12 bytes and 5 bytes of the fourth row: 59 of 66
    // bytes are taken.
    QTest::newRow("device fails before the last row") << QSize(4, 4) << qint64(18 + 3 * 12 + 5) << false;
    // The full 66 bytes with nothing to spare. Together with the row above it shows that success
    // depends on the last row getting through.
    QTest::newRow("device takes exactly the file") << QSize(4, 4) << qint64(18 + 4 * 12) << true;
}

void TgaTest::writeRefusals()
{
    QFETCH(QSize, size);
    QFETCH(qint64, deviceAccepts);
    QFETCH(bool, written);

    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    LimitedWriteDevice failing(deviceAccepts);
    // A negative limit selects the plain buffer, and the limited device then stays unused.
    QIODevice *device = deviceAccepts < 0 ? static_cast<QIODevice *>(&buffer) : &failing;
    device->open(QIODevice::WriteOnly);
    QImageWriter writer(device, "tga");
    // A write that fails part of the way has to be reported as false, even though the header and
    // some rows already went out.
    QCOMPARE(writer.write(image), written);
    // Only the buffer leaves bytes to look at. For width 65535 that is 18 + 65535 * 3 = 196623,
    // and reading the file back shows that the size survived its 16-bit field.
    if (written && deviceAccepts < 0) {
        QCOMPARE(bytes.size(), 18 + qsizetype(size.width()) * size.height() * 3);
        QCOMPARE(readImage(bytes, "tga").size(), size);
    }
}

// Runs without a GUI application, so no display is needed; QImage and the readers work without
// one. The generated .moc file has to be included after the class, because the class with Q_OBJECT
// is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TgaTest)
#include "tst_tga.moc"
