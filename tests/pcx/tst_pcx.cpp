/*
 * Exercises the PCX image plugin through QImageReader and QImageWriter, from format detection and
 * header probing to decoding, palette lookup, refusal of bad input and encoding. Most inputs are
 * built in memory: a Header is turned into 128 bytes, pixel bytes and sometimes a palette trailer
 * are appended, and the same builders produce the byte strings that the writer is compared
 * against. Decoding runs on seekable buffers and on sequential devices, since the reader cannot
 * step back on the latter. Stored fixtures and external decoders serve as independent references,
 * so that matching mistakes in reader and writer do not hide each other.
 */
#include "testutil.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QMetaEnum>
#include <QProcess>
#include <QtTest>

#include <cstring>
#include <memory>

using namespace pixotest;

namespace {

// Field values for a PCX header, with defaults that describe a 1x1 image of 8 bits in one plane.
// Tests name just the fields they change; designated initializers must follow the declaration
// order, so moving a field here breaks callers. Width and height are given directly and become
// inclusive maximum coordinates in header().
struct Header
{
    int manufacturer = 10;
    int version = 5;
    int encoding = 1;
    int bpp = 8;
    int planes = 1;
    int xmin = 0;
    int ymin = 0;
    int width = 1;
    int height = 1;
    // Bytes per line count one plane, so a decoded line takes planes * bpl bytes.
    int bpl = 1;
    int hdpi = 0;
    int vdpi = 0;
    QByteArray palette = {}; // up to 48 bytes of the header palette
};

// Lays the fields out in a 128-byte header whose unnamed bytes stay zero. Nothing is validated,
// because the rejection tests need headers with impossible values.
QByteArray header(const Header &h)
{
    QByteArray b(128, '\0');
    // Stores the low 16 bits in little-endian order, so 300 becomes 0x2C 0x01. Values outside 0 to
    // 65535 wrap.
    const auto put16 = [&b](int offset, int value) {
        b[offset] = char(value & 0xFF);
        b[offset + 1] = char((value >> 8) & 0xFF);
    };
    b[0] = char(h.manufacturer);
    b[1] = char(h.version);
    b[2] = char(h.encoding);
    b[3] = char(h.bpp);
    put16(4, h.xmin);
    put16(6, h.ymin);
    // The window maximum is inclusive: xmin 100 and width 5 give 104, from which the reader gets
    // 104 - 100 + 1 = 5.
    put16(8, h.xmin + h.width - 1);
    put16(10, h.ymin + h.height - 1);
    put16(12, h.hdpi);
    put16(14, h.vdpi);
    // Replaces as many bytes as the palette holds, which keeps the header at 128 bytes. Sixteen
    // colours fill bytes 16 to 63; a palette above 48 bytes would run into the fields behind it.
    b.replace(16, h.palette.size(), h.palette);
    b[65] = char(h.planes);
    put16(66, h.bpl);
    // This word is the same for each header built here, and the exact write comparisons include
    // it, so the writer has to emit it too.
    put16(68, 1);
    return b;
}

// Takes int so that values above 0x7F can be listed without a cast; a braced list of char would
// reject them as narrowing.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// The marker and 256 entries that follow a 256-colour image.
QByteArray paletteTrailer(const QList<QRgb> &colors)
{
    // Entry i starts at 1 + 3 * i, so entry 255 ends at byte 768. A shorter colour list leaves the
    // remaining entries black, and an empty one still gives a full-length trailer.
    QByteArray b(1 + 768, '\0');
    b[0] = 12;
    for (int i = 0; i < colors.size() && i < 256; ++i) {
        b[1 + 3 * i] = char(qRed(colors[i]));
        b[2 + 3 * i] = char(qGreen(colors[i]));
        b[3 + 3 * i] = char(qBlue(colors[i]));
    }
    return b;
}

// The colour table expected when a 256-colour image has no usable palette, and also the palette
// written for grey images.
QList<QRgb> greyRamp()
{
    QList<QRgb> colors;
    for (int i = 0; i < 256; ++i)
        colors.append(qRgb(i, i, i));
    return colors;
}

// Distinct colours for up to 256 entries: green falls by one per entry, so no two are equal. Entry
// 20, for example, is (4, 235, 10). Beyond 256 entries green would turn negative.
QList<QRgb> someColors(int n)
{
    QList<QRgb> colors;
    for (int i = 0; i < n; ++i)
        colors.append(qRgb(i * 13 % 256, 255 - i, i / 2));
    return colors;
}

// Three bytes per colour without padding; header() leaves the palette bytes after a shorter list
// at zero.
QByteArray headerPaletteBytes(const QList<QRgb> &colors)
{
    QByteArray b;
    for (QRgb c : colors)
        b.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
    return b;
}

// Pixel indices of indexed and mono images, 0xAARRGGBB words of the others, row by row.
QList<uint> values(const QImage &image)
{
    // Indices rather than colours are compared for the indexed formats, so these checks do not
    // depend on the colour table. A null image gives an empty list.
    QList<uint> v;
    const bool indexed = image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            v.append(indexed ? uint(image.pixelIndex(x, y)) : image.pixel(x, y));
    return v;
}

// A file that cannot be opened yields an empty array, which readFixtures() checks for before
// decoding.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PIXO_TEST_DATA "/pcx/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Decodes PCX bytes with netpbm's pcxtoppm; null on failure.
QImage netpbmDecode(const QByteArray &bytes)
{
    QProcess pcxtoppm;
    pcxtoppm.start(QStringLiteral("pcxtoppm"), {QStringLiteral("-quiet")});
    if (!pcxtoppm.waitForStarted(10000))
        return QImage();
    pcxtoppm.write(bytes);
    // Closing the channel signals the end of the input; a decoder that reads to the end would
    // otherwise wait until the timeout.
    pcxtoppm.closeWriteChannel();
    // A crash, a non-zero exit code and a timeout all count as failure, even if some output has
    // already arrived.
    if (!pcxtoppm.waitForFinished(60000) || pcxtoppm.exitStatus() != QProcess::NormalExit || pcxtoppm.exitCode() != 0)
        return QImage();
    return QImage::fromData(pcxtoppm.readAllStandardOutput(), "ppm");
}

// Decodes PCX bytes with Pillow; null on failure.
QImage pillowDecode(const QByteArray &bytes)
{
    // Converting to RGBA gives bilevel, palette and RGB files one common form, and PNG carries it
    // back without loss.
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import io, sys\nfrom PIL import Image\n"
                                 "image = Image.open(io.BytesIO(sys.stdin.buffer.read()))\n"
                                 "image.convert('RGBA').save(sys.stdout.buffer, 'PNG')\n")});
    if (!python.waitForStarted(10000))
        return QImage();
    python.write(bytes);
    // The script reads standard input to its end before it opens the image, so it makes no
    // progress until this channel is closed.
    python.closeWriteChannel();
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        return QImage();
    return QImage::fromData(python.readAllStandardOutput(), "png");
}

// Reads through the loader from a buffer, starting offset bytes in, or from a sequential device.
QImage readFrom(const QByteArray &data, bool sequential, int offset = 0)
{
    if (sequential) {
        // A sequential device cannot seek, so the bytes in front of the image are dropped
        // beforehand. The device is declared before the reader and therefore outlives it.
        SequentialDevice device(data.mid(offset));
        device.open(QIODevice::ReadOnly);
        QImageReader reader(&device, "pcx");
        return reader.read();
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    // The leading bytes stay in the buffer, so a reader that measured positions from the start of
    // the device would find the wrong data.
    buffer.seek(offset);
    QImageReader reader(&buffer, "pcx");
    return reader.read();
}

// The default of 2835 dots per metre is 72 dpi (72 / 0.0254 = 2834.6, rounded), which matches the
// hdpi and vdpi of 72 in the expected headers. The image is passed by value and detaches on
// change, so the caller's copy keeps its resolution.
QImage withDpm(QImage image, int dpm = 2835)
{
    image.setDotsPerMeterX(dpm);
    image.setDotsPerMeterY(dpm);
    return image;
}

// Builds an indexed image from a function of the coordinates. The parameter is a plain function
// pointer, so only lambdas without captures fit, and the returned index must lie within the colour
// table because setPixel() refuses others.
QImage indexedImage(int width, int height, const QList<QRgb> &colors, int (*index)(int x, int y))
{
    QImage image(width, height, QImage::Format_Indexed8);
    image.setColorTable(colors);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, uint(index(x, y)));
    return image;
}

} // namespace

// Qt Test runs the private slots in declaration order and calls a slot once for each row of the
// slot with the same name plus _data. The column names there must match the QFETCH names in the
// test, which are looked up at run time.
class PcxTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void probe_data();
    void probe();
    void options();
    void readFixtures_data();
    void readFixtures();
    void decodeLines_data();
    void decodeLines();
    void palette256_data();
    void palette256();
    void paletteSearchEnds();
    void rejects_data();
    void rejects();
    void readsLeaveDeviceAfterImage_data();
    void readsLeaveDeviceAfterImage();
    void resolution_data();
    void resolution();
    void writeExactBytes_data();
    void writeExactBytes();
    void writeEveryFormat_data();
    void writeEveryFormat();
    void writeRejects_data();
    void writeRejects();
};

void PcxTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    QTest::newRow("name pcx") << QByteArray("pcx") << int(NoDevice) << rw;
    // Format names are matched exactly: upper case and longer names get no capabilities.
    QTest::newRow("name PCX") << QByteArray("PCX") << int(OwnData) << 0;
    QTest::newRow("name pcxx") << QByteArray("pcxx") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void PcxTest::capabilities()
{
    // The default header plus one zero byte is a complete 1x1 image. The other sample starts with
    // 'x' instead of the manufacturer byte 10.
    checkCapabilities(QStringLiteral("pcx"), header({}) + bytes({0}), QByteArray(200, 'x'), "pcx");
}

// Maps bits per pixel and planes to the image format the reader announces, and lists headers that
// must not be recognized. Rejected rows expect an invalid size and format as well as canRead()
// being false.
void PcxTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");

    // Filler behind the header. Probing does not decode it, as the row with a header alone shows.
    const QByteArray pixels(64, '\0');
    QTest::newRow("mono") << header({.bpp = 1, .width = 9, .height = 2, .bpl = 2}) + pixels << true << QSize(9, 2)
                          << QImage::Format_Mono;
    // Four planes of one bit give a 4-bit index per pixel, whereas the later row with four planes
    // of 8 bits gives ARGB32. Neither the plane count nor the bit depth decides the format alone.
    QTest::newRow("16 colours in planes") << header({.bpp = 1, .planes = 4, .width = 8, .height = 3, .bpl = 1}) + pixels
                                          << true << QSize(8, 3) << QImage::Format_Indexed8;
    QTest::newRow("16 colours packed") << header({.bpp = 4, .width = 4, .height = 1, .bpl = 2}) + pixels << true
                                       << QSize(4, 1) << QImage::Format_Indexed8;
    QTest::newRow("256 colours") << header({.width = 3, .height = 4, .bpl = 4}) + pixels << true << QSize(3, 4)
                                 << QImage::Format_Indexed8;
    QTest::newRow("24-bit") << header({.planes = 3, .width = 5, .height = 1, .bpl = 6}) + pixels << true << QSize(5, 1)
                            << QImage::Format_RGB32;
    // The right edge is stored as 100 + 5 - 1 = 104 and the bottom as 7 + 2 - 1 = 8; the size must
    // come from the differences and not from the maxima.
    QTest::newRow("window offset") << header({.xmin = 100, .ymin = 7, .width = 5, .height = 2, .bpl = 6}) + pixels
                                   << true << QSize(5, 2) << QImage::Format_Indexed8;
    QTest::newRow("any version, any encoding") << header({.version = 9, .encoding = 7, .bpl = 1}) + pixels << true
                                               << QSize(1, 1) << QImage::Format_Indexed8;
    QTest::newRow("header only is enough") << header({.bpl = 1}) << true << QSize(1, 1) << QImage::Format_Indexed8;
    QTest::newRow("4 colours packed") << header({.bpp = 2, .bpl = 1}) + pixels << true << QSize(1, 1)
                                      << QImage::Format_Indexed8;
    QTest::newRow("rgba in 4 planes") << header({.planes = 4, .bpl = 1}) + pixels << true << QSize(1, 1)
                                      << QImage::Format_ARGB32;
    QTest::newRow("8 colours in 3 planes") << header({.bpp = 1, .planes = 3, .bpl = 1}) + pixels << true << QSize(1, 1)
                                           << QImage::Format_Indexed8;
    QTest::newRow("4 colours in 2 planes") << header({.bpp = 1, .planes = 2, .bpl = 1}) + pixels << true << QSize(1, 1)
                                           << QImage::Format_Indexed8;
    // Each value here is accepted in some other pairing; it is the combination of depth and planes
    // that is refused.
    QTest::newRow("8 bits, 2 planes") << header({.planes = 2, .bpl = 1}) + pixels << false << QSize()
                                      << QImage::Format_Invalid;
    QTest::newRow("1 bit, 5 planes") << header({.bpp = 1, .planes = 5, .bpl = 1}) + pixels << false << QSize()
                                     << QImage::Format_Invalid;
    QTest::newRow("2 bits, 2 planes") << header({.bpp = 2, .planes = 2, .bpl = 1}) + pixels << false << QSize()
                                      << QImage::Format_Invalid;
    QTest::newRow("manufacturer 9") << header({.manufacturer = 9}) + pixels << false << QSize() << QImage::Format_Invalid;
    QTest::newRow("bytes per line 0") << header({.bpl = 0}) + pixels << false << QSize() << QImage::Format_Invalid;
    // One byte short of a full header, the closest miss for the length check.
    QTest::newRow("127 bytes") << header({}).left(127) << false << QSize() << QImage::Format_Invalid;
    QTest::newRow("empty") << QByteArray() << false << QSize() << QImage::Format_Invalid;
}

void PcxTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "pcx");
    // canRead(), size() and imageFormat() may look at the header but must leave the position
    // alone, since a later read or another handler starts from the same place.
    QCOMPARE(reader.canRead(), valid);
    QCOMPARE(buffer.pos(), 0);
    QCOMPARE(reader.size(), size);
    QCOMPARE(reader.imageFormat(), format);
    QCOMPARE(buffer.pos(), 0);

    // Content sniffing without a format name finds it too.
    QImageReader sniff(&buffer);
    QCOMPARE(sniff.format() == "pcx", valid);

    // A sequential device gets its bytes back.
    SequentialDevice sequential(data);
    sequential.open(QIODevice::ReadOnly);
    QImageReader pipeReader(&sequential, "pcx");
    QCOMPARE(pipeReader.canRead(), valid);
    QCOMPARE(pipeReader.size(), size);
    QCOMPARE(sequential.readAll(), data);
}

void PcxTest::options()
{
    // The header is read where the device stands, and the device stays there.
    const QByteArray image = header({.planes = 3, .width = 2, .height = 1, .bpl = 2}) + bytes({1, 2, 3, 4, 5, 6});
    QByteArray data = QByteArray("prefix") + image;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Skips the six bytes of "prefix", so a header read from position 0 would not be recognized.
    buffer.seek(6);
    QImageReader reader(&buffer, "pcx");
    QVERIFY(reader.supportsOption(QImageIOHandler::Size));
    QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));
    QVERIFY(!reader.supportsOption(QImageIOHandler::Quality));
    QCOMPARE(reader.size(), QSize(2, 1));
    QCOMPARE(reader.imageFormat(), QImage::Format_RGB32);
    QCOMPARE(buffer.pos(), 6);

    const QImage read = reader.read();
    // One line holds the red bytes 1 2, then the green 3 4, then the blue 5 6, so pixel 0 is (1,
    // 3, 5) and pixel 1 is (2, 4, 6).
    QCOMPARE(values(read), (QList<uint>{qRgb(1, 3, 5), qRgb(2, 4, 6)}));
    // The device now stands behind the image, so these answers cannot come from reading a header
    // at the current position; they must come from what was read before.
    QCOMPARE(reader.size(), QSize(2, 1));
    QCOMPARE(reader.imageFormat(), QImage::Format_RGB32);
}

// Each name is the stem of a pair: the .pcx file to decode and the .png file with the expected
// pixels. The format column also pins which layouts stay indexed and which become RGB.
void PcxTest::readFixtures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");

    // Written and decoded by netpbm (ppmtopcx, pcxtoppm).
    QTest::newRow("netpbm mono") << "mono" << QSize(70, 46) << QImage::Format_Mono;
    QTest::newRow("netpbm 16 colours in planes") << "planes16" << QSize(70, 46) << QImage::Format_Indexed8;
    QTest::newRow("netpbm 16 colours in planes, odd width") << "planes16-odd" << QSize(13, 7) << QImage::Format_Indexed8;
    QTest::newRow("netpbm window offset") << "planes16-offset" << QSize(13, 7) << QImage::Format_Indexed8;
    QTest::newRow("netpbm 16 colours packed") << "packed16" << QSize(70, 46) << QImage::Format_Indexed8;
    QTest::newRow("netpbm 256 colours") << "indexed256" << QSize(70, 46) << QImage::Format_Indexed8;
    QTest::newRow("netpbm 8-bit with few colours") << "indexed-8bit" << QSize(13, 7) << QImage::Format_Indexed8;
    QTest::newRow("netpbm 24-bit") << "rgb24" << QSize(70, 46) << QImage::Format_RGB32;
    QTest::newRow("netpbm 24-bit, odd width") << "rgb24-odd" << QSize(13, 7) << QImage::Format_RGB32;
    QTest::newRow("netpbm 4 colours packed") << "packed-2bit" << QSize(70, 46) << QImage::Format_Indexed8;
    QTest::newRow("netpbm 4 colours in 3 planes") << "planes-3" << QSize(70, 46) << QImage::Format_Indexed8;
    QTest::newRow("netpbm 4 colours, default layout") << "planes-2-default" << QSize(70, 46) << QImage::Format_Indexed8;
    QTest::newRow("netpbm 8 colours, default layout") << "planes-3-default" << QSize(70, 46) << QImage::Format_Indexed8;
    // Written and decoded by ImageMagick.
    QTest::newRow("magick mono") << "mono-magick" << QSize(70, 46) << QImage::Format_Mono;
    QTest::newRow("magick 256 colours") << "indexed256-magick" << QSize(70, 46) << QImage::Format_Indexed8;
    QTest::newRow("magick 24-bit") << "rgb24-magick" << QSize(70, 46) << QImage::Format_RGB32;
    QTest::newRow("magick rgba") << "rgba-magick" << QSize(70, 46) << QImage::Format_ARGB32;
    // Written and decoded by Pillow.
    QTest::newRow("pillow 24-bit") << "pillow-rgb" << QSize(37, 23) << QImage::Format_RGB32;
    QTest::newRow("pillow grey") << "pillow-grey" << QSize(37, 23) << QImage::Format_Indexed8;
    QTest::newRow("pillow palette") << "pillow-palette" << QSize(37, 23) << QImage::Format_Indexed8;
    QTest::newRow("pillow mono") << "pillow-mono" << QSize(37, 23) << QImage::Format_Mono;
    // Written and decoded by GIMP.
    QTest::newRow("gimp 24-bit") << "gimp-rgb" << QSize(37, 23) << QImage::Format_RGB32;
    QTest::newRow("gimp grey") << "gimp-grey" << QSize(37, 23) << QImage::Format_Indexed8;
    QTest::newRow("gimp 256 colours") << "gimp-indexed" << QSize(37, 23) << QImage::Format_Indexed8;
    QTest::newRow("gimp 16 colours packed") << "gimp-indexed16" << QSize(37, 23) << QImage::Format_Indexed8;
    QTest::newRow("gimp mono") << "gimp-mono" << QSize(37, 23) << QImage::Format_Mono;
}

void PcxTest::readFixtures()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);

    const QByteArray data = fixture(name + QStringLiteral(".pcx"));
    QVERIFY(!data.isEmpty());
    const QImage expected(QStringLiteral(PIXO_TEST_DATA "/pcx/") + name + QStringLiteral(".png"));
    QVERIFY(!expected.isNull());

    // The same bytes go through a seekable and a sequential device, which must give identical
    // results although the palette after the pixels is harder to reach on the second.
    for (bool sequential : {false, true}) {
        const QImage image = readFrom(data, sequential);
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), size);
        QCOMPARE(image.format(), format);
        // Decoding is lossless, so no tolerance is allowed.
        QCOMPARE(maxChannelDifference(image, expected), 0);
    }
}

void PcxTest::decodeLines_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<uint>>("expected");

    // A byte with both top bits set is a count in its low six bits, followed by the value to
    // repeat. 0xC0 would be a count of zero, and it is taken as a pixel value instead; 0xC2 0x07
    // is then an ordinary run of two.
    QTest::newRow("0xC0 is a literal")
        << header({.width = 4, .bpl = 4}) + bytes({0xC0, 0x05, 0xC2, 0x07}) << QList<uint>{0xC0, 5, 7, 7};
    // Six bits hold at most 63, so 0xFF is the longest run and the 64th pixel needs a byte of its
    // own.
    QTest::newRow("run of 63") << header({.width = 64, .bpl = 64}) + bytes({0xFF, 0x09, 0x01})
                               << QList<uint>(63, 9) + QList<uint>{1};
    // 0xC5 asks for five pixels where the line has three. The two left over are dropped, not
    // carried on, so the second row is 1, 2, 3.
    QTest::newRow("run cut at the end of the line, next line starts afresh")
        << header({.width = 3, .height = 2, .bpl = 3}) + bytes({0xC5, 0x09, 0x01, 0x02, 0x03})
        << QList<uint>{9, 9, 9, 1, 2, 3};
    QTest::newRow("uncompressed reads count bytes as pixels")
        << header({.encoding = 0, .width = 3, .bpl = 3}) + bytes({0xC5, 0x01, 0xFF}) << QList<uint>{0xC5, 1, 0xFF};
    // Four bytes are stored per line for two pixels. The spare bytes 3, 4 and 7, 8 have to be
    // consumed but not shown.
    QTest::newRow("256 colours, line longer than the row")
        << header({.width = 2, .height = 2, .bpl = 4}) + bytes({1, 2, 3, 4, 5, 6, 7, 8}) << QList<uint>{1, 2, 5, 6};

    // The leftmost pixel is the highest bit: 0xA5 is 10100101, and the top two bits of 0xC0 supply
    // the last two pixels.
    QTest::newRow("mono") << header({.encoding = 0, .bpp = 1, .width = 10, .bpl = 2}) + bytes({0xA5, 0xC0})
                          << QList<uint>{1, 0, 1, 0, 0, 1, 0, 1, 1, 1};

    // The first plane holds bit 0 of the index. Pixel 0 has its bit set in the first two planes,
    // giving 1 + 2 = 3; pixel 4 has it in all four, giving 15; pixel 5 has it in the last two,
    // giving 4 + 8 = 12.
    QTest::newRow("16 colours in planes")
        << header({.bpp = 1, .planes = 4, .width = 8, .bpl = 1}) + bytes({0xAA, 0xAA, 0x0F, 0x0F})
        << QList<uint>{3, 0, 3, 0, 15, 12, 15, 12};
    // One run fills the first two planes and another the last two. For 1-bit planes a run may
    // therefore go on until the whole line of planes * bpl bytes is full, unlike the 24-bit case
    // below.
    QTest::newRow("16 colours in planes, runs cross planes")
        << header({.bpp = 1, .planes = 4, .width = 8, .bpl = 1}) + bytes({0xC2, 0xAA, 0xC2, 0x0F})
        << QList<uint>{3, 0, 3, 0, 15, 12, 15, 12};
    // 0xC8 0xFF yields eight bytes, which is four planes of two bytes, so all nine pixels have
    // index 15. The seven spare bits of each plane are ignored.
    QTest::newRow("16 colours in planes, odd width")
        << header({.bpp = 1, .planes = 4, .width = 9, .bpl = 2}) + bytes({0xC8, 0xFF})
        << QList<uint>(9, 15);
    // The high half of a byte is the left pixel. Five pixels need three bytes, so the 6 in 0x56
    // and the F in 0xBF are padding; 0xC1 0xBF is a run of one.
    QTest::newRow("16 colours packed, width 5")
        << header({.bpp = 4, .width = 5, .height = 2, .bpl = 3}) + bytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xC1, 0xBF})
        << QList<uint>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11};

    QTest::newRow("24-bit") << header({.planes = 3, .width = 2, .bpl = 2}) + bytes({0x10, 0x20, 0x30, 0x40, 0x50, 0x60})
                            << QList<uint>{qRgb(0x10, 0x30, 0x50), qRgb(0x20, 0x40, 0x60)};
    // The counts 5 and 9 exceed the two bytes of a plane and are cut there. If the excess spilled
    // over, red values would end up in the green plane.
    QTest::newRow("24-bit, runs stop at each plane")
        << header({.planes = 3, .width = 2, .bpl = 2}) + bytes({0xC5, 0x10, 0xC2, 0x20, 0xC9, 0x30})
        << QList<uint>{qRgb(0x10, 0x20, 0x30), qRgb(0x10, 0x20, 0x30)};
    // ymin 300 needs both bytes of the field, so a reader that used only the low byte would get
    // the wrong height.
    QTest::newRow("window offset") << header({.planes = 3, .xmin = 5, .ymin = 300, .width = 1, .bpl = 1})
            + bytes({1, 2, 3})
                                   << QList<uint>{qRgb(1, 2, 3)};
}

void PcxTest::decodeLines()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<uint>, expected);

    const QImage image = readImage(data, "pcx");
    QVERIFY(!image.isNull());
    QCOMPARE(values(image), expected);
}

void PcxTest::palette256_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QList<QRgb>>("colors");

    // These colours differ from the grey ramp, so the result shows whether the palette was found
    // or the fallback was used.
    const QList<QRgb> colors = someColors(256);
    const QByteArray image = header({.width = 2, .bpl = 2}) + bytes({0x01, 0x02});
    const QByteArray v3 = header({.version = 3, .width = 2, .bpl = 2}) + bytes({0x01, 0x02});
    const QByteArray v2 = header({.version = 2, .width = 2, .bpl = 2}) + bytes({0x01, 0x02});
    for (bool sequential : {false, true}) {
        const char *device = sequential ? "sequential" : "random access";
        QTest::addRow("%s, version 5", device) << image + paletteTrailer(colors) << sequential << 0 << colors;
        QTest::addRow("%s, version 2", device) << v2 + paletteTrailer(colors) << sequential << 0 << colors;
        // A missing palette gives opaque greys, not transparent black.
        QTest::addRow("%s, version 3 ignores the palette", device) << v3 + paletteTrailer(colors) << sequential << 0
                                                                   << greyRamp();
        QTest::addRow("%s, no palette", device) << image << sequential << 0 << greyRamp();
        // As long as a real trailer but without the byte 12 in front, so length alone must not
        // make it a palette.
        QTest::addRow("%s, no marker", device) << image + QByteArray(769, 'x') << sequential << 0 << greyRamp();
        // Data before the image holds markers; only what follows the image counts.
        QTest::addRow("%s, image after other data", device)
            << QByteArray(1000, char(12)) + image + paletteTrailer(colors) << sequential << 1000 << colors;
        QTest::addRow("%s, image after other data, no palette", device)
            << QByteArray(1000, char(12)) + image << sequential << 1000 << greyRamp();
        // The palette right after the image data, whatever follows it.
        QTest::addRow("%s, padding after the palette", device)
            << image + paletteTrailer(colors) + QByteArray(3000, 'x') << sequential << 0 << colors;
        // The file also ends in a well-formed trailer, whose colours are rotated by seven entries.
        // A reader that looked only at the last 769 bytes would return those instead of the first
        // image's own palette.
        QTest::addRow("%s, a second image after the palette", device)
            << image + paletteTrailer(colors) + image + paletteTrailer(someColors(256).mid(7) + someColors(7))
            << sequential << 0 << colors;
        // Padding between the image data and the palette at the end.
        QTest::addRow("%s, padding before the palette", device)
            << image + QByteArray(100, 'x') + paletteTrailer(colors) << sequential << 0 << colors;
    }
    // The last 769 bytes lie in the image data, which happens to hold the marker there.
    QTest::newRow("random access, marker inside the image data")
        << header({.encoding = 0, .width = 800, .bpl = 800}) + QByteArray(800, char(12)) << false << 0 << greyRamp();
}

void PcxTest::paletteSearchEnds()
{
    // A 256-colour image without its palette on a pipe that never ends: the
    // search for the marker stops, and the colours are the grey ramp.
    SequentialDevice pipe(header({.width = 2, .bpl = 2}) + bytes({0x01, 0x02}), 1 << 30, -1, EndlessZeros);
    pipe.open(QIODevice::ReadOnly);
    QImageReader reader(&pipe, "pcx");
    const QImage image = reader.read();
    QVERIFY(!image.isNull());
    QCOMPARE(image.colorTable(), greyRamp());
}

void PcxTest::palette256()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, sequential);
    QFETCH(int, offset);
    QFETCH(QList<QRgb>, colors);

    const QImage image = readFrom(data, sequential, offset);
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), QImage::Format_Indexed8);
    QCOMPARE(image.colorTable(), colors);
    // The two-pixel rows all store the indices 1 and 2. The 800-pixel row has other contents, and
    // only its colour table matters.
    if (image.width() == 2)
        QCOMPARE(values(image), (QList<uint>{1, 2}));
}

// Each row must make the read fail. A non-empty message is a warning that has to appear as well;
// an empty one means that no particular warning is required.
void PcxTest::rejects_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<QString>("message");

    // Three bytes are one full row of the one-pixel-wide 24-bit image declared next, which needs
    // two such rows.
    const QByteArray row = bytes({0x10, 0x20, 0x30});
    const QByteArray rgb = header({.planes = 3, .width = 1, .height = 2, .bpl = 1});
    QTest::newRow("shorter than a header") << header({}).left(127) << false << QString();
    QTest::newRow("header only") << header({}) << false << QString();
    QTest::newRow("manufacturer 9") << header({.manufacturer = 9}) + row << false << QString();
    QTest::newRow("bytes per line 0") << header({.bpl = 0}) + row << false << QString();
    // The layout itself is valid and probes as ARGB32. The read fails because four planes need
    // four bytes and the data holds three.
    QTest::newRow("8 bits, 4 planes") << header({.planes = 4}) + row << false << QString();
    QTest::newRow("second row missing") << rgb + row << false << QString();
    QTest::newRow("row cut short") << rgb + row + row.left(2) << false << QString();
    QTest::newRow("uncompressed row cut short")
        << header({.encoding = 0, .planes = 3, .width = 1, .height = 2, .bpl = 1}) + row + row.left(2) << false
        << QString();
    // The data ends between a count and the value it repeats.
    QTest::newRow("count byte without its value") << header({.width = 4, .bpl = 4}) + bytes({0x01, 0xC3}) << false
                                                  << QString();
    // The marker is present but the colours stop after 499 of 768 bytes. That is an error, whereas
    // an image with no marker at all falls back to greys.
    QTest::newRow("sequential, palette cut short")
        << header({.width = 2, .bpl = 2}) + bytes({0x01, 0x02}) + paletteTrailer({}).left(500) << true << QString();
    // Nine pixels need two bytes per plane, but the header says one. Eight data bytes are more
    // than the four this header asks for, so the failure comes from the line length and not from
    // missing data.
    QTest::newRow("planes with too few bytes per line")
        << header({.bpp = 1, .planes = 4, .width = 9, .bpl = 1}) + QByteArray(8, '\0') << false
        << QStringLiteral("PCX image has invalid BytesPerLine value");
    // Lines too short for the width: every layout, as other readers refuse them.
    const QString shortLines = QStringLiteral("PCX image has invalid BytesPerLine value");
    QTest::newRow("256 colours, line shorter than the row")
        << header({.width = 4, .height = 2, .bpl = 2}) + bytes({1, 2, 3, 4}) << false << shortLines;
    QTest::newRow("mono, line shorter than the row")
        << header({.bpp = 1, .width = 16, .height = 2, .bpl = 1}) + bytes({0xC1, 0xFF, 0x80}) << false << shortLines;
    QTest::newRow("16 colours packed, line shorter than the row")
        << header({.bpp = 4, .width = 5, .bpl = 2}) + bytes({0x9A, 0x00}) << false << shortLines;
    QTest::newRow("24-bit, line shorter than the row")
        << header({.planes = 3, .width = 3, .bpl = 1}) + bytes({0x10, 0x20, 0x30}) << true << shortLines;
    QTest::newRow("netpbm 24-bit, bytes per line cut to 12 for width 88")
        << fixture(QStringLiteral("short-lines.pcx")) << false << shortLines;
    // The bottom edge becomes 5 - 1 - 1 = 3, and 3 - 5 + 1 gives the height of -1 in the message.
    // With ymin 0 the edge would wrap to 65534 and describe a tall image instead.
    QTest::newRow("ymax below ymin") << header({.ymin = 5, .width = 3, .height = -1, .bpl = 3}) + row << false
                                     << QStringLiteral("Failed to allocate image, invalid dimensions? QSize(3, -1)");
    // At four bytes per pixel this image would take about 16 GiB. Two data bytes are enough,
    // because the refusal has to come before any line is decoded.
    QTest::newRow("beyond the allocation limit")
        << header({.planes = 3, .width = 65535, .height = 65535, .bpl = 65535}) + bytes({0xFF, 0x00}) << false
        << QStringLiteral("Failed to allocate image, invalid dimensions? QSize(65535, 65535)");
}

void PcxTest::rejects()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, sequential);
    QFETCH(QString, message);

    if (!message.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, message.toUtf8().constData());
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    SequentialDevice pipe(data);
    pipe.open(QIODevice::ReadOnly);
    QImageReader reader(sequential ? static_cast<QIODevice *>(&pipe) : &buffer, "pcx");
    // A green pixel stands in for the caller's image, so that a failed read which replaced or
    // cleared it would show.
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::green);
    QVERIFY(!reader.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0)); // untouched
}

// Only layouts without a palette trailer are used, so an image ends with its last line and the
// next header follows at once.
void PcxTest::readsLeaveDeviceAfterImage_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");

    QTest::newRow("24-bit") << header({.planes = 3, .width = 2, .bpl = 2}) + bytes({0xC2, 1, 0xC2, 2, 0xC2, 3})
                            << header({.planes = 3, .width = 1, .bpl = 1}) + bytes({4, 5, 6});
    QTest::newRow("16 colours") << header({.bpp = 4, .width = 2, .bpl = 1}) + bytes({0x12})
                                << header({.bpp = 1, .width = 8, .bpl = 1}) + bytes({0x0F});
}

void PcxTest::readsLeaveDeviceAfterImage()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);

    // Two images back to back: the second reader starts where the first image ends.
    const QByteArray data = first + second;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    SequentialDevice pipe(data);
    pipe.open(QIODevice::ReadOnly);
    for (QIODevice *device : {static_cast<QIODevice *>(&buffer), static_cast<QIODevice *>(&pipe)}) {
        // The reader is a temporary and is gone after this statement, so the second one has
        // nothing but the device position to go by. Reading ahead in the first would cut into the
        // second header.
        const QImage a = QImageReader(device, "pcx").read();
        const QImage b = QImageReader(device, "pcx").read();
        QCOMPARE(values(a), values(readImage(first, "pcx")));
        QCOMPARE(values(b), values(readImage(second, "pcx")));
        // Checks the other direction too: nothing of the second image may be left unread.
        QVERIFY(device->atEnd());
    }
}

// Dots per metre are dpi / 0.0254, rounded: 150 dpi is 5905.5 and becomes 5906. The value 65535
// makes sure that the field is read as unsigned.
void PcxTest::resolution_data()
{
    QTest::addColumn<int>("hdpi");
    QTest::addColumn<int>("vdpi");
    QTest::addColumn<int>("dpmX");
    QTest::addColumn<int>("dpmY");

    QTest::newRow("72 dpi") << 72 << 72 << 2835 << 2835;
    QTest::newRow("300 x 150 dpi") << 300 << 150 << 11811 << 5906;
    QTest::newRow("1 dpi") << 1 << 65535 << 39 << 2580118;
}

void PcxTest::resolution()
{
    QFETCH(int, hdpi);
    QFETCH(int, vdpi);
    QFETCH(int, dpmX);
    QFETCH(int, dpmY);

    const QImage read = readImage(header({.planes = 3, .bpl = 1, .hdpi = hdpi, .vdpi = vdpi}) + bytes({1, 2, 3}), "pcx");
    QCOMPARE(read.dotsPerMeterX(), dpmX);
    QCOMPARE(read.dotsPerMeterY(), dpmY);

    // Written back, the same dots per inch.
    const QByteArray written = writeImage(read, "pcx");
    // Going back must round as well: 39 dots per metre are 0.99 dpi, and 11811 are 299.9994, which
    // truncation would turn into 0 and 299. Bytes 12 to 15 hold both resolutions.
    QCOMPARE(written.mid(12, 4), header({.hdpi = hdpi, .vdpi = vdpi}).mid(12, 4));
}

// Pins the encoder's output byte for byte: the choice of layout, the line length, the run coding
// and the padding. A change that still decodes correctly but codes runs differently fails here, so
// the expected bytes have to be changed along with it.
void PcxTest::writeExactBytes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("expected");

    QImage mono(10, 1, QImage::Format_Mono);
    mono.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    mono.fill(0);
    // The set bits give 0xA0 0xC0. The second byte has both top bits set and would read as a
    // count, so it goes out as a run of one, 0xC1 0xC0.
    for (int x : {0, 2, 8, 9})
        mono.setPixel(x, 0, 1);
    // Lines are the smallest even number of bytes that holds the row.
    const QByteArray monoHeader = header({.bpp = 1, .width = 10, .bpl = 2, .hdpi = 72, .vdpi = 72});
    QTest::newRow("mono") << withDpm(mono) << monoHeader + bytes({0xA0, 0xC1, 0xC0});
    QTest::newRow("mono LSB") << withDpm(mono.convertToFormat(QImage::Format_MonoLSB))
                              << monoHeader + bytes({0xA0, 0xC1, 0xC0});
    // A light colour 0 is stored inverted, so that PCX's black index 0 shows the same pixels.
    QImage whiteFirst = mono;
    // Inverting 0xA0 gives 0x5F. In the second byte only the two real pixels are inverted, giving
    // 0x00; the six spare bits stay zero, where inverting the whole byte would give 0x3F.
    whiteFirst.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    QTest::newRow("mono, colour 0 white") << withDpm(whiteFirst) << monoHeader + bytes({0x5F, 0x00});
    // The bits past the last pixel and the row padding go out as zero, whatever the image holds there.
    QImage monoPadded(3, 1, QImage::Format_Mono);
    monoPadded.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    // QImage rows are aligned to four bytes, so this fills the whole row although only three bits
    // are pixels. Those three bits survive as 0xE0.
    std::memcpy(monoPadded.bits(), "\xFF\xFF\xAB\xCD", 4);
    QTest::newRow("mono, bits past the width are zero")
        << withDpm(monoPadded)
        << header({.bpp = 1, .width = 3, .bpl = 2, .hdpi = 72, .vdpi = 72}) + bytes({0xC1, 0xE0, 0x00});

    const QList<QRgb> colors16 = someColors(16);
    // Index x runs from 0 to 11. Bit 0 alternates and gives 0x55 0x50, bit 1 gives 0x33 0x30, bit
    // 2 gives 0x0F 0x00, and bit 3 gives 0x00 0xF0. The two neighbouring zeros belong to different
    // planes and are not joined into a run.
    QTest::newRow("16 colours, width 12")
        << withDpm(indexedImage(12, 1, colors16, [](int x, int) { return x; }))
        << header({.bpp = 1, .planes = 4, .width = 12, .bpl = 2, .hdpi = 72, .vdpi = 72,
                   .palette = headerPaletteBytes(colors16)})
            + bytes({0x55, 0x50, 0x33, 0x30, 0x0F, 0x00, 0x00, 0xC1, 0xF0});
    // The indices are 0 and 2, so only the second plane has a bit set, 0x40. One byte per plane is
    // expected here; the length of a plane is not rounded up to an even number.
    QTest::newRow("3 colours, the rest of the palette zero")
        << withDpm(indexedImage(2, 1, someColors(3), [](int x, int) { return 2 * x; }))
        << header({.bpp = 1, .planes = 4, .width = 2, .bpl = 1, .hdpi = 72, .vdpi = 72,
                   .palette = headerPaletteBytes(someColors(3))})
            + bytes({0x00, 0x40, 0x00, 0x00});

    // One colour more than the header palette holds, which forces the 8-bit layout with a trailer.
    const QList<QRgb> colors17 = someColors(17);
    QTest::newRow("17 colours")
        << withDpm(indexedImage(3, 1, colors17, [](int x, int) { return x ? 16 : 0; }))
        << header({.width = 3, .bpl = 4, .hdpi = 72, .vdpi = 72}) + bytes({0x00, 0xC2, 0x10, 0x00})
            + paletteTrailer(colors17);
    QImage padded(3, 1, QImage::Format_Indexed8);
    padded.setColorTable(colors17);
    // Writing the memory directly gets past the range check of setPixel(), so index 0xC8 is stored
    // although the table has 17 colours. The index must go out unchanged, and the stray 0xAB must
    // become zero.
    std::memcpy(padded.bits(), "\xC8\x41\x41\xAB", 4);
    QTest::newRow("256 colours, padding is zero")
        << withDpm(padded)
        << header({.width = 3, .bpl = 4, .hdpi = 72, .vdpi = 72}) + bytes({0xC1, 0xC8, 0xC2, 0x41, 0x00})
            + paletteTrailer(colors17);

    // Lines longer than 64 bytes: runs and counted single bytes across 64-byte stretches.
    QImage longLine = indexedImage(131, 1, colors17, [](int x, int) { return x < 70 ? 5 : 1 + (x - 70) % 2; });
    QByteArray longLineBytes = bytes({0xFF, 0x05, 0xC7, 0x05});
    for (int i = 0; i < 30; ++i)
        longLineBytes += bytes({0x01, 0x02});
    QTest::newRow("256 colours, long line")
        << withDpm(longLine)
        << header({.width = 131, .bpl = 132, .hdpi = 72, .vdpi = 72}) + longLineBytes + bytes({0x01, 0x00})
            + paletteTrailer(colors17);
    QImage highBytes(70, 1, QImage::Format_RGB32);
    QByteArray greenBytes;
    // Red is constant and codes as runs of 63 and 7. Green alternates between 0xC8 and 0xC9, so
    // nothing repeats, yet each byte needs a count of one and the plane doubles to 140 bytes.
    for (int x = 0; x < 70; ++x) {
        highBytes.setPixel(x, 0, qRgb(0xC8, 0xC8 + x % 2, 0));
        greenBytes += bytes({0xC1, 0xC8 + x % 2});
    }
    QTest::newRow("24-bit, long line of counted single bytes")
        << withDpm(highBytes)
        << header({.planes = 3, .width = 70, .bpl = 70, .hdpi = 72, .vdpi = 72}) + bytes({0xFF, 0xC8, 0xC7, 0xC8})
            + greenBytes + bytes({0xFF, 0x00, 0xC7, 0x00});

    // Grey images keep all 256 levels.
    QImage grey(2, 1, QImage::Format_Grayscale8);
    grey.bits()[0] = 0x41;
    grey.bits()[1] = 0xC8;
    const QByteArray greyBytes = header({.width = 2, .bpl = 2, .hdpi = 72, .vdpi = 72})
        + bytes({0x41, 0xC1, 0xC8}) + paletteTrailer(greyRamp());
    QTest::newRow("grayscale8") << withDpm(grey) << greyBytes;
    QTest::newRow("grayscale16") << withDpm(grey.convertToFormat(QImage::Format_Grayscale16)) << greyBytes;
    // Alpha values are written as grey levels, so the same bytes are expected as for the grey
    // image.
    QImage alpha(2, 1, QImage::Format_Alpha8);
    alpha.bits()[0] = 0x41;
    alpha.bits()[1] = 0xC8;
    QTest::newRow("alpha8") << withDpm(alpha) << greyBytes;

    // A run of 64 is 63 plus one more pixel. That last one is a plain byte for 0x41 and 0x05, but
    // 0xC0 has to be written as 0xC1 0xC0.
    QImage runs(64, 1, QImage::Format_RGB32);
    runs.fill(qRgb(0x41, 0xC0, 0x05));
    QTest::newRow("24-bit, run of 64")
        << withDpm(runs)
        << header({.planes = 3, .width = 64, .bpl = 64, .hdpi = 72, .vdpi = 72})
            + bytes({0xFF, 0x41, 0x41, 0xFF, 0xC0, 0xC1, 0xC0, 0xFF, 0x05, 0x05});
    QImage argb(2, 1, QImage::Format_ARGB32);
    // The first pixel is fully transparent, and its colour must still be written as it is, neither
    // blended nor blackened.
    argb.setPixel(0, 0, qRgba(0xC0, 1, 0xFF, 0));
    argb.setPixel(1, 0, qRgba(0x10, 1, 0x20, 0x80));
    const QByteArray argbBytes = header({.planes = 3, .width = 2, .bpl = 2, .hdpi = 72, .vdpi = 72})
        + bytes({0xC1, 0xC0, 0x10, 0xC2, 0x01, 0xC1, 0xFF, 0x20});
    QTest::newRow("argb32 drops alpha") << withDpm(argb) << argbBytes;
    // The same colours at full alpha, so that the converted formats carry them unchanged and share
    // the expected bytes.
    QImage opaque = argb;
    opaque.setPixel(0, 0, qRgb(0xC0, 1, 0xFF));
    opaque.setPixel(1, 0, qRgb(0x10, 1, 0x20));
    QTest::newRow("rgb888") << withDpm(opaque.convertToFormat(QImage::Format_RGB888)) << argbBytes;
    QTest::newRow("rgba64") << withDpm(opaque.convertToFormat(QImage::Format_RGBA64)) << argbBytes;
    QTest::newRow("rgba32fpx4") << withDpm(opaque.convertToFormat(QImage::Format_RGBA32FPx4)) << argbBytes;
}

void PcxTest::writeExactBytes()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, expected);
    // Comparing hex text makes a mismatch readable in the test log.
    QCOMPARE(writeImage(image, "pcx").toHex(' '), expected.toHex(' '));
}

void PcxTest::writeEveryFormat_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QImage>("expected");

    // Opaque, so that every 24-bit form holds the same colours.
    const QImage photo = photoLike(53, 17, false);
    // Starts behind Format_Invalid and runs to the end of the enum, so formats added by a newer Qt
    // are tested without a change here.
    for (int f = QImage::Format_Mono; f < QImage::NImageFormats; ++f) {
        const auto format = QImage::Format(f);
        // An opaque picture would give a single flat alpha level, so the alpha format starts from
        // one with transparency.
        const QImage image = format == QImage::Format_Alpha8 ? photoLike(53, 17, true).convertToFormat(format)
                                                             : photo.convertToFormat(format);
        QImage expected;
        // Alpha values come back as grey levels, so the expected image takes over the raw bytes.
        // An ordinary conversion would treat them as transparency.
        if (format == QImage::Format_Alpha8) {
            expected = QImage(image.size(), QImage::Format_Grayscale8);
            for (int y = 0; y < image.height(); ++y)
                std::memcpy(expected.scanLine(y), image.constScanLine(y), size_t(image.width()));
        } else if (format == QImage::Format_Grayscale16) {
            expected = image.convertToFormat(QImage::Format_Grayscale8);
        } else {
            // Derived from the converted image and not from the photo, because formats with few
            // bits or a small palette lose colours before the writer sees them.
            expected = image.convertToFormat(QImage::Format_RGB32);
        }
        QTest::newRow(QMetaEnum::fromType<QImage::Format>().valueToKey(f)) << image << expected;
    }
    QTest::newRow("16 colours") << indexedImage(37, 5, someColors(16), [](int x, int y) { return (x + y) % 16; })
                                << indexedImage(37, 5, someColors(16), [](int x, int y) { return (x + y) % 16; });
    QImage light(33, 3, QImage::Format_Mono);
    light.setColorTable({qRgb(250, 250, 250), qRgb(10, 10, 10)});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 33; ++x)
            light.setPixel(x, y, (x * y) % 3 == 0);
    QImage lightExpected = light;
    // A bilevel image keeps which of its colours is the lighter one but not their exact shades:
    // 250 comes back as 255 and 10 as 0.
    lightExpected.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    QTest::newRow("mono, light colour 0") << light << lightExpected;
    QTest::newRow("flat bands, long runs") << flatBands(400, 3) << flatBands(400, 3);
    QTest::newRow("photo, wide") << photoLike(333, 7, false) << photoLike(333, 7, false);
}

void PcxTest::writeEveryFormat()
{
    QFETCH(QImage, image);
    QFETCH(QImage, expected);

    const QByteArray written = writeImage(image, "pcx");
    QVERIFY(!written.isEmpty());
    // The plugin's own reader comes first, then independent decoders, which would notice an error
    // that the reader and the writer have in common.
    const QImage ours = readImage(written, "pcx");
    QCOMPARE(maxChannelDifference(ours, expected), 0);
    QCOMPARE(maxChannelDifference(netpbmDecode(written), expected), 0);
    QCOMPARE(maxChannelDifference(pillowDecode(written), expected), 0);
    // ImageMagick shows set bits of 1-bit files as black, against their palette
    // and against netpbm; it agrees on every other layout.
    if (uchar(written.at(3)) != 1 || written.at(65) != 1)
        QCOMPARE(maxChannelDifference(magickDecode(written, QStringLiteral("pcx")), expected), 0);
}

void PcxTest::writeRejects_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("failingDevice");

    QTest::newRow("null") << QImage() << false;
    // The right edge would be 65536, one more than a 16-bit field can hold.
    QTest::newRow("wider than 65536") << QImage(65537, 1, QImage::Format_Mono) << false;
    QTest::newRow("taller than 65536") << QImage(1, 65537, QImage::Format_Mono) << false;
    // The right edge of 65535 still fits, but 65536 bytes per line do not.
    QTest::newRow("24-bit, 65536 wide") << QImage(65536, 1, QImage::Format_RGB32) << false;
    QImage wideIndexed(65535, 1, QImage::Format_Indexed8);
    // Twenty colours are too many for the 16-colour layout. With one byte per pixel the odd width
    // is rounded up to 65536 bytes per line, which no longer fits its field.
    wideIndexed.setColorTable(someColors(20));
    QTest::newRow("256 colours, 65535 wide") << wideIndexed << false;

    // The device takes the header and then fails.
    QTest::newRow("device fails: mono") << QImage(9, 2, QImage::Format_Mono) << true;
    QTest::newRow("device fails: 16 colours") << indexedImage(9, 2, someColors(4), [](int, int) { return 1; }) << true;
    QTest::newRow("device fails: 256 colours") << indexedImage(9, 2, someColors(40), [](int, int) { return 1; })
                                               << true;
    QTest::newRow("device fails: 24-bit") << photoLike(9, 2, false) << true;
}

void PcxTest::writeRejects()
{
    QFETCH(QImage, image);
    QFETCH(bool, failingDevice);

    if (!failingDevice) {
        QVERIFY(writeImage(image, "pcx").isEmpty());
        return;
    }
    // Shows first that the image can be written at all, so that the failure below can only come
    // from the device.
    QVERIFY(!writeImage(image, "pcx").isEmpty());
    // Exactly the size of the header, so the first byte of pixel data is the one that no longer
    // fits.
    LimitedWriteDevice device(128);
    device.open(QIODevice::WriteOnly);
    QVERIFY(!QImageWriter(&device, "pcx").write(image));
}

// Creates a QCoreApplication, which is enough for QImage and the image plugins, so the test runs
// without a display.
QTEST_GUILESS_MAIN(PcxTest)
#include "tst_pcx.moc"
