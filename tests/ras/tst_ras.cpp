/*
 * Checks decoding of Sun raster images through Qt's image classes and, where the handler itself
 * matters, through the plugin directly. A header structure with valid defaults is changed field by
 * field and joined with a colour map and rows, so each row of test data departs from a good file
 * in a known way. Expected pictures are written out by hand, stored as PNG files or obtained from
 * netpbm and ImageMagick. An encoder for the run-length variant lets the same rows be tried raw
 * and coded. Tests that change the process-wide allocation limit restore it before checking
 * results.
 */
#include "testutil.h"

#include <QBuffer>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <memory>

using namespace pixotest;

namespace {

// The 32-byte header, field by field; the defaults make a valid 2 x 2 standard
// 24-bit image without a colour map.
struct Header
{
    quint32 magic = 0x59A66A95;
    quint32 width = 2;
    quint32 height = 2;
    quint32 depth = 24;
    quint32 length = 0;
    quint32 type = 1;
    quint32 mapType = 0;
    quint32 mapLength = 0;

    // Writes the eight fields in declaration order, each as four bytes with the high byte first,
    // whatever the byte order of the machine.
    QByteArray bytes() const
    {
        QByteArray b(32, 0);
        const quint32 fields[] = {magic, width, height, depth, length, type, mapType, mapLength};
        for (int i = 0; i < 8; ++i)
            qToBigEndian(fields[i], b.data() + 4 * i);
        return b;
    }
};

// Assembles a file and fills in the two lengths. The data length is taken from the data, replacing
// what the header held. A map length other than 0 is kept, so a test can announce a map that is
// longer than the bytes supplied; 0 means that the real size is used.
QByteArray file(const Header &h, const QByteArray &map, const QByteArray &data)
{
    Header with = h;
    with.mapLength = h.mapLength ? h.mapLength : quint32(map.size());
    with.length = quint32(data.size());
    return with.bytes() + map + data;
}

// Characters that are not hex digits are skipped, so the spaces that group bytes and rows in the
// tests carry no meaning.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Two images compare equal only in the same format, so decoded images are brought to the one that
// imageOf() uses.
QImage argb(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Colours from rows of 0xAARRGGBB values, for expected images.
QImage imageOf(int width, const QList<QRgb> &pixels)
{
    // The height comes from the pixel count; the list must hold whole rows, since an incomplete
    // last row would be dropped by the division.
    const int height = int(pixels.size()) / width;
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, pixels[y * width + x]);
    return image;
}

// The run-length code of the format: bytes as themselves, 0x80 as 0x80 0x00,
// runs of 3 or more as 0x80 count-1 value, over the whole stream.
QByteArray runLengthEncode(const QByteArray &data)
{
    QByteArray out;
    qsizetype i = 0;
    while (i < data.size()) {
        qsizetype run = 1;
        // A run stops at 256 because its count minus one has to fit in a byte. 300 equal bytes
        // therefore become one run of 256 and one of 44.
        while (i + run < data.size() && run < 256 && data[i + run] == data[i])
            ++run;
        // Six bytes 0x41 become 80 05 41, and three bytes 0x80 become 80 02 80.
        if (run >= 3) {
            out.append(char(0x80)).append(char(run - 1)).append(data[i]);
        } else {
            // A run of one or two is written byte by byte. Two bytes 0x80 become 80 00 80 00,
            // since a bare 0x80 would be taken for the start of an escape.
            for (qsizetype k = 0; k < run; ++k)
                out.append(uchar(data[i]) == 0x80 ? hex("8000") : QByteArray(1, data[i]));
        }
        i += run;
    }
    return out;
}

// netpbm's decode of Sun raster bytes; null when rasttopnm cannot be run or fails.
QImage netpbmDecode(const QByteArray &bytes)
{
    QProcess process;
    process.start(QStringLiteral("rasttopnm"), {});
    if (!process.waitForStarted(10000))
        return QImage();
    process.write(bytes);
    // Closing the channel gives the program the end of its input; without it the program could
    // wait for more data until the timeout.
    process.closeWriteChannel();
    // A crash, a timeout and a non-zero exit code all give a null image, so partial output is not
    // taken for a decoded picture.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QImage();
    return QImage::fromData(process.readAllStandardOutput());
}

QString fixture(const QString &name)
{
    return QStringLiteral(PIXO_TEST_DATA "/ras/") + name;
}

// A file that cannot be opened gives empty bytes, not an error; the comparison or probe that
// follows has to notice.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Blue comes first in this type, so the rows read red, green and blue, grey. Two pixels take 6
// bytes, an even number, and no padding is needed.
const QByteArray twoByTwo = file(Header(), {}, hex("0000ff00ff00" "ff0000808080"));

} // namespace

class RasTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void canReadSetsName();
    void noDevice();
    void probe_data();
    void probe();
    void options_data();
    void options();
    void decode_data();
    void decode();
    void rejects_data();
    void rejects();
    void fixtures_data();
    void fixtures();
    void sequentialDevice_data();
    void sequentialDevice();
    void startsAtDevicePosition();
    void allocationLimit();
    void againstDecoders_data();
    void againstDecoders();
};

void RasTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    // The handler answers to six names, for reading and writing alike.
    for (const char *name : {"im1", "im8", "im24", "im32", "ras", "sun"})
        QTest::newRow(name) << QByteArray(name) << int(NoDevice) << rw;
    // Unlike the lower-case names above, this spelling is refused, even with matching data on the
    // device.
    QTest::newRow("name RAS") << QByteArray("RAS") << int(OwnData) << 0;
    QTest::newRow("name rast") << QByteArray("rast") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void RasTest::capabilities()
{
    checkCapabilities(QStringLiteral("ras"), twoByTwo, QByteArray(64, 'x'), "ras");
}

// Whatever name the handler was made for, a successful probe names it "ras".
void RasTest::canReadSetsName()
{
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("ras"));
    QVERIFY(plugin);
    for (const char *name : {"im1", "im8", "im24", "im32", "ras", "sun"}) {
        QByteArray data = twoByTwo;
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        // The handler works on the buffer without owning it. It is declared last and thus
        // destroyed first, while the buffer and its bytes still exist.
        std::unique_ptr<QImageIOHandler> handler(plugin->create(&buffer, name));
        // The name given to create() is reported until the probe succeeds, so the order of these
        // three checks matters.
        QCOMPARE(handler->format(), QByteArray(name));
        QVERIFY(handler->canRead());
        QCOMPARE(handler->format(), QByteArray("ras"));
    }
}

void RasTest::noDevice()
{
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("ras"));
    QVERIFY(plugin);
    std::unique_ptr<QImageIOHandler> handler(plugin->create(nullptr, "ras"));
    // Has to precede the probe that prints the warning, and the test fails if the warning does not
    // come.
    QTest::ignoreMessage(QtWarningMsg, "RASHandler::canRead() called with no device");
    QVERIFY(!handler->canRead());
    QImage image;
    // Without a device, reading reports failure and the size option gives an invalid value instead
    // of an empty size.
    QVERIFY(!handler->read(&image));
    QVERIFY(!handler->option(QImageIOHandler::Size).isValid());
}

void RasTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    // Returns just the 32 header bytes after applying one change to the defaults. No pixel data is
    // needed, because the probe decides from the header.
    auto with = [](auto change) {
        Header h;
        change(h);
        return h.bytes();
    };
    QTest::newRow("24 bits standard") << twoByTwo << true;
    QTest::newRow("header alone") << Header().bytes() << true;
    for (quint32 depth : {1, 8, 32})
        QTest::newRow(qPrintable(QStringLiteral("depth %1").arg(depth))) << with([=](Header &h) { h.depth = depth; }) << true;
    QTest::newRow("depth 4") << with([](Header &h) { h.depth = 4; }) << false;
    QTest::newRow("depth 16") << with([](Header &h) { h.depth = 16; }) << false;
    QTest::newRow("run-length") << with([](Header &h) { h.type = 2; }) << true;
    QTest::newRow("rgb order") << with([](Header &h) { h.type = 3; }) << true;
    QTest::newRow("old type 0") << with([](Header &h) { h.type = 0; }) << false;
    QTest::newRow("type 4") << with([](Header &h) { h.type = 4; }) << false;
    // The probe is looser than the decoder here: this map type passes, yet the rejection test
    // below expects the read to fail with a message.
    QTest::newRow("colour map type 2 passes") << with([](Header &h) { h.mapType = 2; }) << true;
    QTest::newRow("width 0") << with([](Header &h) { h.width = 0; }) << false;
    QTest::newRow("height 0") << with([](Header &h) { h.height = 0; }) << false;
    // The same four magic bytes in reverse order, as a writer with the low byte first would store
    // them.
    QTest::newRow("bad magic") << with([](Header &h) { h.magic = 0x956AA659; }) << false;
    QTest::newRow("31 bytes") << Header().bytes().left(31) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void RasTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(QImageReader(&buffer).canRead(), valid);
    // The probe must leave the position alone, with a format name or without; the second reader
    // starts on the same buffer where the first one stopped.
    QCOMPARE(buffer.pos(), 0);
    QCOMPARE(QImageReader(&buffer, "ras").canRead(), valid);
    QCOMPARE(buffer.pos(), 0);
}

void RasTest::options_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");
    // One header is changed step by step, so each row inherits the fields set for the rows before
    // it. Moving a row changes what it tests.
    Header h;
    h.width = 3;
    h.height = 1;
    // Rows are padded to an even number of bytes: 3 pixels take 9 bytes and are stored as 10. At
    // 32 bits they take 12 and need no padding; at 8 bits 3 become 4, and at 1 bit one byte
    // becomes two.
    QTest::newRow("24 bits") << file(h, {}, QByteArray(10, 1)) << QSize(3, 1) << QImage::Format_RGB32;
    h.depth = 32;
    QTest::newRow("32 bits") << file(h, {}, QByteArray(12, 1)) << QSize(3, 1) << QImage::Format_RGB32;
    h.depth = 8;
    QTest::newRow("8 bits grey") << file(h, {}, QByteArray(4, 1)) << QSize(3, 1) << QImage::Format_Grayscale8;
    h.mapType = 1;
    // The 6 map bytes are two entries of three bytes. With a map the format becomes Indexed8, and
    // the next row expects the same for 1 bit, where the image without a map is Mono.
    QTest::newRow("8 bits mapped") << file(h, QByteArray(6, 9), QByteArray(4, 1)) << QSize(3, 1)
                                   << QImage::Format_Indexed8;
    h.depth = 1;
    QTest::newRow("1 bit mapped") << file(h, QByteArray(6, 9), QByteArray(2, 1)) << QSize(3, 1)
                                  << QImage::Format_Indexed8;
    h.mapType = 0;
    QTest::newRow("1 bit") << file(h, {}, QByteArray(2, 1)) << QSize(3, 1) << QImage::Format_Mono;
    // An unsupported type must give an empty size and no format, although width, height and depth
    // are all readable.
    h.type = 0;
    QTest::newRow("type 0") << file(h, {}, QByteArray(2, 1)) << QSize() << QImage::Format_Invalid;
    QTest::newRow("short header") << Header().bytes().left(20) << QSize() << QImage::Format_Invalid;
}

void RasTest::options()
{
    checkSizeAndFormatOptions("ras", true);
}

void RasTest::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QImage>("expected");

    // This header too is altered as the rows are added: type, depth, width and map type carry over
    // until they are set again.
    Header h;
    h.width = 3;
    h.height = 2;
    // Rows of 9 bytes are padded to 10.
    const QByteArray rgbRows = hex("010203 040506 070809 00" "ff0000 00ff00 0000ff 00");
    // The bytes 01 02 03 are blue, green and red here, giving 0xFF030201. Type 3 below reads the
    // same bytes as red, green and blue, giving 0xFF010203.
    QTest::newRow("24 bits blue first") << file(h, {}, rgbRows) << QImage::Format_RGB32
                                        << imageOf(3, {0xFF030201, 0xFF060504, 0xFF090807, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000});
    h.type = 3;
    QTest::newRow("24 bits rgb order") << file(h, {}, rgbRows) << QImage::Format_RGB32
                                       << imageOf(3, {0xFF010203, 0xFF040506, 0xFF070809, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF});
    h.depth = 32;
    // At 32 bits the unused byte comes before the colour, not after it. Its values differ from
    // pixel to pixel, so a decoder that took it for alpha or a channel would give other colours.
    const QByteArray xRows = hex("aa010203 bb040506 cc070809" "00ff0000 1100ff00 220000ff");
    QTest::newRow("32 bits rgb order ignores the pad")
        << file(h, {}, xRows) << QImage::Format_RGB32
        << imageOf(3, {0xFF010203, 0xFF040506, 0xFF070809, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF});
    h.type = 1;
    QTest::newRow("32 bits blue first ignores the pad")
        << file(h, {}, xRows) << QImage::Format_RGB32
        << imageOf(3, {0xFF030201, 0xFF060504, 0xFF090807, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000});

    // 8 bits without a colour map: 0 is black, as ImageMagick and netpbm read it.
    h.depth = 8;
    QTest::newRow("8 bits grey") << file(h, {}, hex("00 80 ff 00" "10 20 30 00")) << QImage::Format_Grayscale8
                                 << imageOf(3, {0xFF000000, 0xFF808080, 0xFFFFFFFF, 0xFF101010, 0xFF202020, 0xFF303030});
    h.mapType = 1;
    // Two entries (red, green and blue planes of 2); the rest of the table is white.
    const QByteArray map = hex("ff00" "0080" "00ff");
    // Indices 2 and 0xFF lie beyond the two entries and are therefore expected as white, not as an
    // error.
    QTest::newRow("8 bits mapped, short map") << file(h, map, hex("00 01 02 00" "ff 01 00 00")) << QImage::Format_Indexed8
                                              << imageOf(3, {0xFFFF0000, 0xFF0080FF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF0080FF, 0xFFFF0000});
    // Two bytes do not make up a single entry of three, so no colour is taken from the map.
    QTest::newRow("8 bits mapped, map of 2 bytes: all white")
        << file(h, hex("ff00"), hex("00 01 02 00" "ff 01 00 00")) << QImage::Format_Indexed8
        << imageOf(3, QList<QRgb>(6, 0xFFFFFFFF));
    // 1 bit with a colour map: each bit indexes the map, as netpbm reads it.
    h.depth = 1;
    h.width = 10;
    // The highest bit is the leftmost pixel. A5 C0 starts with 1010 0101 11, so the row begins
    // with entries 1, 0, 1, 0; the remaining six bits of the second byte are not shown.
    QTest::newRow("1 bit mapped") << file(h, map, hex("a5c0" "0f40")) << QImage::Format_Indexed8
                                  << imageOf(10, {0xFF0080FF, 0xFFFF0000, 0xFF0080FF, 0xFFFF0000, 0xFFFF0000,
                                                  0xFF0080FF, 0xFFFF0000, 0xFF0080FF, 0xFF0080FF, 0xFF0080FF,
                                                  0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFF0080FF,
                                                  0xFF0080FF, 0xFF0080FF, 0xFF0080FF, 0xFFFF0000, 0xFF0080FF});
    h.mapType = 0;
    h.width = 1;
    // Set bits are black; a 1-pixel row is padded to 2 bytes.
    QTest::newRow("1 bit, 1 pixel wide") << file(h, {}, hex("8000" "7f00")) << QImage::Format_Mono
                                         << imageOf(1, {0xFF000000, 0xFFFFFFFF});

    // Run-length coded: 0x80 0x02 0x41 is three 0x41, 0x80 0x00 one 0x80, and
    // a run of six crosses from the second row into the third.
    h.width = 3;
    h.depth = 8;
    h.type = 2;
    // Each row is 3 pixels and a pad byte, and the pads take part in the coding. The first row is
    // 41 41 41 00. Of the run of six, four bytes fill the second row with its pad, and two begin
    // the third, which ends with 80 and its pad 00. A decoder that restarted at each row would
    // lose the last two.
    Header three = h;
    three.height = 3;
    QTest::newRow("run-length escapes") << file(three, {}, hex("800241 00" "800541" "8000" "00"))
                                        << QImage::Format_Grayscale8
                                        << imageOf(3, {0xFF414141, 0xFF414141, 0xFF414141, 0xFF414141, 0xFF414141,
                                                       0xFF414141, 0xFF414141, 0xFF414141, 0xFF808080});
    h.depth = 24;
    // The first row holds nine bytes 0x80, coded as 80 08 80, and the second has three of them
    // between other bytes, so the escape value appears both as data and as a code.
    const QByteArray rows = hex("808080 808080 808080 00" "010203 808080 ff0000 00");
    QTest::newRow("run-length 24 bits") << file(h, {}, runLengthEncode(rows)) << QImage::Format_RGB32
                                        << imageOf(3, {0xFF808080, 0xFF808080, 0xFF808080, 0xFF030201, 0xFF808080, 0xFF0000FF});
    // A run past the last row is ignored.
    h.depth = 8;
    // The two rows need 8 bytes, while the stream expands to 3 + 256 = 259. One 05 becomes the
    // first row's pad, four fill the second row, and the other 251 have no place.
    QTest::newRow("run-length, run past the end") << file(h, {}, hex("01 02 03 80ff05")) << QImage::Format_Grayscale8
                                                  << imageOf(3, {0xFF010101, 0xFF020202, 0xFF030303, 0xFF050505, 0xFF050505, 0xFF050505});
}

void RasTest::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage::Format, format);
    QFETCH(QImage, expected);
    const QImage image = readImage(data, "ras");
    // The format is checked before the conversion to ARGB32, which would hide a wrong one.
    QCOMPARE(image.format(), format);
    QCOMPARE(argb(image), expected);
}

void RasTest::rejects_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message"); // empty: fails silently

    Header h;
    h.width = 3;
    h.height = 2;
    const QByteArray rows = QByteArray(20, 7);
    // A lambda called on the spot changes a copy, so the shared header stays valid for the rows
    // that follow.
    QTest::newRow("type 0") << file([&] { Header o = h; o.type = 0; return o; }(), {}, rows) << QString();
    Header mapped = h;
    mapped.depth = 8;
    mapped.mapType = 1;
    // A full map has 256 entries of 3 bytes, 768 in all; this is one byte more.
    QTest::newRow("colour map of 769 bytes") << file(mapped, QByteArray(769, 1), rows) << QString();
    QTest::newRow("colour map shorter than announced")
        << file([&] { Header o = mapped; o.mapLength = 300; return o; }(), {}, QByteArray(20, 1)) << QString();
    // 0x7FFFFFE0 is 2147483616, just 31 below the largest signed 32-bit value. The length has to
    // be refused from the header, before memory is taken or bytes are read for it.
    QTest::newRow("colour map length too large")
        << file([&] { Header o = h; o.mapLength = 0x7FFFFFE0; return o; }(), {}, rows)
        << QStringLiteral("LoadRAS() unsupported image color map length in file header 2147483616");
    QTest::newRow("colour map type 2") << file([&] { Header o = h; o.mapType = 2; return o; }(), {}, rows)
                                       << QStringLiteral("LoadRAS() unsupported format! ColorMapType: 2 Type: 1 Depth: 24");
    QTest::newRow("24 bits with a colour map") << file([&] { Header o = mapped; o.depth = 24; return o; }(), QByteArray(6, 1), rows)
                                               << QStringLiteral("LoadRAS() unsupported format! ColorMapType: 1 Type: 1 Depth: 24");
    // 4294967295 pixels of 4 bytes make 17179869180 bytes, which does not fit in 32 bits. The
    // message shows the full number, so the row size must be computed in 64 bits.
    QTest::newRow("line too long") << file([&] { Header o = h; o.width = 0xFFFFFFFF; o.depth = 32; return o; }(), {}, rows)
                                   << QStringLiteral("LoadRAS() unsupported line size 17179869180");
    QTest::newRow("ends in the second row") << file(h, {}, rows.left(15))
                                            << QStringLiteral("LoadRAS() unable to read line 1 : the seems corrupted!");
    QTest::newRow("no pixels") << file(h, {}, {}) << QStringLiteral("LoadRAS() unable to read line 0 : the seems corrupted!");
    Header rle = h;
    rle.type = 2;
    QTest::newRow("run-length ends early") << file(rle, {}, QByteArray(12, 1))
                                           << QStringLiteral("LoadRAS() unable to read line 1 : the seems corrupted!");
    QTest::newRow("run-length ends inside an escape") << file(rle, {}, QByteArray(19, 1) + hex("8005"))
                                                      << QStringLiteral("LoadRAS() unable to read line 1 : the seems corrupted!");
    // The rows could never fill the image: refused before the image is made.
    QTest::newRow("huge image, few bytes") << file([&] { Header o = h; o.width = o.height = 60000; return o; }(), {}, rows)
                                           << QStringLiteral("LoadRAS() unable to read line 0 : the seems corrupted!");
    QTest::newRow("huge run-length image, few bytes")
        << file([&] { Header o = rle; o.width = o.height = 60000; return o; }(), {}, QByteArray(3000, char(0x80)))
        << QStringLiteral("LoadRAS() unable to read line 1 : the seems corrupted!");
    QTest::newRow("garbage") << QByteArray(100, 'g') << QString();
}

void RasTest::rejects()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    // Turns any warning that was not announced into a failure. This is how the rows with an empty
    // message prove that the read fails silently; an announced message does not count.
    QTest::failOnWarning();
    if (!message.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ras");
    // No limit: only the file's own size stops the huge images.
    const int limit = QImageReader::allocationLimit();
    // 0 switches the limit off. The old value is put back before the checks, since a failing check
    // returns from the function at once.
    QImageReader::setAllocationLimit(0);
    QImage image;
    const bool ok = reader.read(&image);
    QImageReader::setAllocationLimit(limit);
    QVERIFY(!ok);
    QVERIFY(image.isNull());
}

void RasTest::fixtures_data()
{
    // Each name stands for two files, the raster to decode and a PNG with the picture expected
    // from it.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("magick rgb24 (rgb order)") << "magick-rgb24" << QImage::Format_RGB32;
    QTest::newRow("magick rgb32 (rgb order)") << "magick-rgb32" << QImage::Format_RGB32;
    QTest::newRow("magick palette") << "magick-palette" << QImage::Format_Indexed8;
    QTest::newRow("magick mono") << "magick-mono" << QImage::Format_Mono;
    QTest::newRow("netpbm bgr24") << "netpbm-bgr24" << QImage::Format_RGB32;
    QTest::newRow("netpbm colour map") << "netpbm-cmap" << QImage::Format_Indexed8;
    QTest::newRow("netpbm rle colour map") << "netpbm-rle-cmap" << QImage::Format_Indexed8;
    QTest::newRow("netpbm mono") << "netpbm-mono" << QImage::Format_Mono;
    QTest::newRow("netpbm rle mono") << "netpbm-rle-mono" << QImage::Format_Mono;
    QTest::newRow("grey without map (decoded by netpbm)") << "python-grey" << QImage::Format_Grayscale8;
    QTest::newRow("1 bit with map (decoded by netpbm)") << "python-mono-cmap" << QImage::Format_Indexed8;
    QTest::newRow("rle 24 bits (decoded by netpbm)") << "python-rle24" << QImage::Format_RGB32;
}

void RasTest::fixtures()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QImageReader reader(fixture(name + QStringLiteral(".ras")));
    QVERIFY(reader.canRead());
    QCOMPARE(reader.format(), "ras");
    // The format is asked for before the pixels are read, so this also shows that the query does
    // not disturb the read after it.
    QCOMPARE(reader.imageFormat(), format);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), format);
    const QImage expected(fixture(name + QStringLiteral(".png")));
    QCOMPARE(maxChannelDifference(image, expected), 0);
}

void RasTest::sequentialDevice_data()
{
    QTest::addColumn<QString>("name");
    // Reads of 1 byte split every header field, 7 does not divide the 32-byte header, and 100
    // reaches past it. The three files cover a raw image and two run-length ones, where an escape
    // can be cut between reads.
    QTest::addColumn<int>("piece");
    for (const char *name : {"netpbm-bgr24", "netpbm-rle-cmap", "python-rle24"})
        for (int piece : {1, 7, 100})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 bytes a read").arg(name).arg(piece))) << name << piece;
}

// The probe needs to seek back and refuses a pipe; named explicitly, the image
// reads from one as from a file.
void RasTest::sequentialDevice()
{
    QFETCH(QString, name);
    QFETCH(int, piece);
    const QByteArray bytes = readFile(fixture(name + QStringLiteral(".ras")));
    SequentialDevice device(bytes, piece);
    device.open(QIODevice::ReadOnly);
    // The refused probe uses the same device as the read below. A pipe cannot go back, so any byte
    // the probe consumed would be lost and the header would then be read from the wrong place.
    QVERIFY(!QImageReader(&device).canRead());
    QImageReader reader(&device, "ras");
    const QImage image = reader.read();
    // The same bytes read from memory serve as the reference, so the size of the pieces must not
    // affect the picture.
    QCOMPARE(argb(image), argb(readImage(bytes, "ras")));
}

void RasTest::startsAtDevicePosition()
{
    // The 40 bytes in front are not part of the image. Header and rows have to be found relative
    // to where the device stands, not to its start.
    QByteArray data = QByteArray(40, 'x') + twoByTwo;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(40);
    QImageReader reader(&buffer, "ras");
    QVERIFY(reader.canRead());
    QCOMPARE(reader.size(), QSize(2, 2));
    const QImage image = reader.read();
    QCOMPARE(argb(image), imageOf(2, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF808080}));
}

// The limit is the image's: 1024 x 256 at 4 bytes is 1 MB exactly and reads,
// raw or run-length, whatever the row buffer takes; one more row does not.
void RasTest::allocationLimit()
{
    Header h;
    h.width = 1024;
    h.depth = 32;
    for (int height : {256, 257}) {
        h.height = height;
        // Rows of 4096 bytes are even and need no padding. Since all bytes are equal, the coded
        // form of 256 rows is 4096 runs of 3 bytes, 12288 in total: the limit has to follow the
        // size of the image, not that of the file.
        const QByteArray rows(1024 * 4 * height, 1);
        for (bool runLength : {false, true}) {
            h.type = runLength ? 2 : 1;
            QByteArray data = file(h, {}, runLength ? runLengthEncode(rows) : rows);
            QBuffer buffer(&data);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer, "ras");
            const int limit = QImageReader::allocationLimit();
            QImageReader::setAllocationLimit(1);
            const QImage image = reader.read();
            // Restored before the comparison, because a failing QCOMPARE would leave the function
            // with the limit still at 1 MB.
            QImageReader::setAllocationLimit(limit);
            QCOMPARE(image.isNull(), height == 257);
        }
    }
}

void RasTest::againstDecoders_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("mapType");
    for (int type : {1, 2, 3}) {
        for (int depth : {1, 8, 24, 32}) {
            // Colour maps are combined with 1 and 8 bits; at 24 and 32 bits the pixels hold their
            // colours themselves. This makes 6 combinations for each of the three types.
            for (int mapType : depth <= 8 ? QList<int>{0, 1} : QList<int>{0}) {
                QTest::newRow(qPrintable(QStringLiteral("type %1, depth %2, map %3").arg(type).arg(depth).arg(mapType)))
                    << depth << type << mapType;
            }
        }
    }
}

// Seeded random rows (odd widths, runs and 0x80 bytes for the run-length code),
// read by us, by netpbm and by ImageMagick. ImageMagick is left out where it
// reads differently from netpbm: the bits of a mapped 1-bit image inverted, and
// run-length data (which its own writer never makes) shifted or refused.
void RasTest::againstDecoders()
{
    QFETCH(int, depth);
    QFETCH(int, type);
    QFETCH(int, mapType);
    // The seed is built from the three parameters and differs for each combination: type 3 at 24
    // bits without a map gives 2430. A failure therefore comes back with the same data on the next
    // run.
    QRandomGenerator random(quint32(depth * 100 + type * 10 + mapType));
    for (int round = 0; round < 3; ++round) {
        Header h;
        // The upper bound is excluded, so widths run from 1 to 69 and heights from 1 to 19.
        h.width = quint32(random.bounded(1, 70));
        h.height = quint32(random.bounded(1, 20));
        h.depth = quint32(depth);
        h.type = quint32(type);
        h.mapType = quint32(mapType);
        QByteArray map;
        if (mapType == 1) {
            // netpbm takes a 1-bit image's map only with exactly two entries.
            const int entries = depth == 1 ? 2 : random.bounded(1, 256);
            for (int i = 0; i < entries * 3; ++i)
                map.append(char(random.bounded(256)));
        }
        // Bits are rounded up to whole bytes, then to an even count. 10 pixels at 1 bit take (10 +
        // 7) / 8 = 2 bytes; 3 pixels at 24 bits take 9 and are stored as 10.
        const qsizetype stored = (qsizetype(h.width) * depth + 7) / 8;
        const qsizetype rowSize = stored + (stored & 1);
        QByteArray rows;
        for (quint32 y = 0; y < h.height; ++y) {
            QByteArray row;
            while (row.size() < rowSize) {
                // About one draw in four is 0x80, to exercise the escape, and one in three is
                // repeated up to 39 times, to produce runs.
                const char b = char(random.bounded(4) == 0 ? 0x80 : random.bounded(256));
                row.append(QByteArray(random.bounded(3) == 0 ? random.bounded(1, 40) : 1, b));
            }
            // The last repetition can overshoot the row, so the surplus is cut off and the pad is
            // then written as zero.
            row.truncate(stored);
            row.append(QByteArray(rowSize - stored, 0));
            // Indices beyond the map are white to us and black to the others.
            if (depth == 8 && mapType == 1)
                for (char &c : row)
                    c = char(uchar(c) % (map.size() / 3));
            rows += row;
        }
        const QByteArray data = file(h, map, type == 2 ? runLengthEncode(rows) : rows);
        const QImage ours = readImage(data, "ras");
        QVERIFY(!ours.isNull());
        const QImage netpbm = netpbmDecode(data);
        // A null result fails the test instead of skipping the comparison, so rasttopnm has to be
        // installed where this runs.
        QVERIFY2(!netpbm.isNull(), "rasttopnm could not decode");
        QCOMPARE(maxChannelDifference(ours, netpbm), 0);
        const bool magickDiffers = (depth == 1 && mapType == 1) || type == 2;
        if (!magickDiffers) {
            const QImage magick = magickDecode(data, QStringLiteral("sun"));
            QVERIFY2(!magick.isNull(), "magick could not decode");
            QCOMPARE(maxChannelDifference(ours, magick.convertToFormat(QImage::Format_RGB32)), 0);
        }
    }
}

// A core application is enough here: images are decoded and external programs started without a
// display.
QTEST_GUILESS_MAIN(RasTest)
#include "tst_ras.moc"
