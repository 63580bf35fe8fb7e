/*
 * Tests the PIC reader and writer against byte sequences written out by hand, against pictures
 * from a separate generator, and against stb_image's decoder, which is compiled into this program.
 * Small builders make the 104-byte header and the 4-byte packet entries, to which the tests append
 * pixel data in hex. Decoding tests turn such bytes into an image, writing tests turn an image
 * into bytes, and seeded random pictures make the whole round trip. Handlers created directly from
 * the plug-in cover raw option text and several images on one device.
 */
#include "testutil.h"

#include <QBuffer>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <memory>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PIC
#include <stb/stb_image.h>

using namespace pixotest;

namespace {

// fromHex() skips characters that are not hex digits, so the spaces in the literals only group the
// bytes by field or pixel.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The 104-byte header as our writer makes it, for a given size and comment.
QByteArray header(int width, int height, const QByteArray &comment = {})
{
    // The fields add up to 4 + 4 + 80 + 4 + 2 + 2 + 4 + 2 + 2 = 104 bytes. The tests rely on the
    // offsets: the comment is at 8 and the first packet entry at 104.
    QByteArray b = hex("5380f634" "406d70a4"); // magic, version 3.71
    // Pads the comment with NULs or cuts it at 80 bytes, so that the fields after it stay at their
    // offsets whatever its length.
    b += comment.leftJustified(80, '\0', true);
    b += "PICT";
    // Width and height are 16-bit big-endian: 305 is 0x0131 and gives the bytes 01 31.
    b.append(char(width >> 8)).append(char(width)).append(char(height >> 8)).append(char(height));
    b += hex("3f800000" "0003" "0000"); // pixel ratio 1.0, both fields, padding
    return b;
}

// One entry of the packet list: chained flag, bits per channel, encoding, channel mask. The flag
// says that another entry follows, so the last one needs false, or pixel data would be taken for
// an entry. The encodings used here are 0 for raw samples, 1 for pure runs and 2 for runs mixed
// with literals.
QByteArray packet(bool chained, int type, int channels, int size = 8)
{
    return QByteArray(1, char(chained ? 1 : 0)) + char(size) + char(type) + char(channels);
}

// The mask has one bit per channel: 0x80 red, 0x40 green and 0x20 blue add up to 0xE0, and 0x10 is
// alpha.
constexpr int Rgb = 0xE0;
constexpr int Alpha = 0x10;

// Brings an RGB32 picture to the format that stbDecode() gives, since images of different formats
// do not compare equal.
QImage argb(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Pixels are given row by row from the top. Their number has to be a multiple of width, as the
// division drops an incomplete last row.
QImage imageOf(int width, const QList<QRgb> &pixels, QImage::Format format = QImage::Format_ARGB32)
{
    const int height = int(pixels.size()) / width;
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, pixels[y * width + x]);
    return image;
}

// stb_image's decode, as 8-bit RGBA; null when it refuses the data.
QImage stbDecode(const QByteArray &bytes)
{
    int width = 0;
    int height = 0;
    int channels = 0;
    // Four channels are asked for whatever the file stores, so a row is width * 4 bytes in the
    // QImage made below.
    stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()), int(bytes.size()),
                                            &width, &height, &channels, 4);
    if (!pixels)
        return QImage();
    // The inner QImage only borrows stb_image's buffer. Converting to another format makes a copy,
    // which has to happen before the buffer is freed.
    const QImage image = QImage(pixels, width, height, width * 4, QImage::Format_RGBA8888).convertToFormat(QImage::Format_ARGB32);
    stbi_image_free(pixels);
    return image;
}

QString fixture(const QString &name)
{
    return QStringLiteral(PIXO_TEST_DATA "/pic/") + name;
}

// A file that cannot be opened gives an empty array, so the failure shows up only in the checks of
// the caller.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives the whole file, or an empty array when the writer reports failure, so callers test
// isEmpty() for a refusal. Compression 1 selects mixed runs and literals, 0 raw samples.
QByteArray write(const QImage &image, bool compress = true, const QString &description = {})
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "pic");
    writer.setCompression(compress ? 1 : 0);
    if (!description.isEmpty())
        writer.setText(QStringLiteral("Description"), description);
    return writer.write(image) ? bytes : QByteArray();
}

// Seeded random pictures: odd widths, runs of every length, alpha 0 under varied colour.
QImage randomPicture(QRandomGenerator &random, bool alpha)
{
    // bounded() leaves out its upper end: widths are 1 to 299 and heights 1 to 11. Widths above
    // 128 let runs and literals outgrow what a one-byte count can hold.
    const int width = random.bounded(1, 300);
    const int height = random.bounded(1, 12);
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        int x = 0;
        while (x < width) {
            // One time in four the run has 1 to 199 pixels, otherwise 1 or 2, so a row mixes long
            // runs with stretches that need literals.
            const int run = random.bounded(4) == 0 ? random.bounded(1, 200) : random.bounded(1, 3);
            // With alpha, about a third of the runs get alpha 0 and keep their colour, which the
            // file has to preserve.
            QRgb p = random.generate();
            if (!alpha)
                p |= 0xFF000000;
            else if (random.bounded(3) == 0)
                p &= 0x00FFFFFF;
            // About one pixel in ten has its lowest alpha bit flipped while the colour stays, so
            // that an alpha run breaks where the colour run goes on. In an RGB32 picture that byte
            // does not count.
            for (int i = 0; i < run && x < width; ++i)
                row[x++] = random.bounded(5) == 0 ? p ^ (random.bounded(2) << 24) : p;
        }
    }
    return image;
}

} // namespace

// The handler's class is not named here: the tests reach it by the format name or through the
// plug-in's create(). A handler made by create() is owned by the test and declared after its
// buffer, so it is destroyed first.
class PicTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void options();
    void decode_data();
    void decode();
    void rejects_data();
    void rejects();
    void fixtures_data();
    void fixtures();
    void sequentialDevice_data();
    void sequentialDevice();
    void twoImagesOnOneDevice();
    void writeExactBytes_data();
    void writeExactBytes();
    void writeAgainstStb_data();
    void writeAgainstStb();
    void description_data();
    void description();
    void writeRefusals();
};

void PicTest::capabilities_data()
{
    addCapabilityColumns();
    // Reading and writing are both expected, but only for the exact name: upper-case PIC and the
    // longer pict have to give no capability.
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    QTest::newRow("name pic") << QByteArray("pic") << int(NoDevice) << rw;
    QTest::newRow("name PIC") << QByteArray("PIC") << int(OwnData) << 0;
    QTest::newRow("name pict") << QByteArray("pict") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void PicTest::capabilities()
{
    // The foreign sample differs from our magic in one bit, 0x35 for 0x34 in the fourth byte, and
    // is as long as a header, so the probe has to compare all four bytes.
    checkCapabilities(QStringLiteral("pic"), header(1, 1) + packet(false, 0, Rgb) + hex("010203"),
                      QByteArray("\x53\x80\xf6\x35", 4) + QByteArray(100, 0), "pic");
}

// The file is read strictly forward: the header and the packets are consumed
// when an option first needs them, and read() goes on from there.
void PicTest::options()
{
    // Within a row the data is stored packet by packet: nine colour bytes for the three pixels,
    // then their three alpha bytes.
    QByteArray data = header(3, 1, "a comment") + packet(true, 0, Rgb) + packet(false, 0, Alpha)
        + hex("010203 040506 070809" "aabbcc");
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "pic");
    QVERIFY(reader.supportsOption(QImageIOHandler::Size));
    QVERIFY(reader.supportsOption(QImageIOHandler::Description));
    QVERIFY(reader.supportsOption(QImageIOHandler::CompressionRatio));
    QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));
    QCOMPARE(reader.size(), QSize(3, 1));
    // The size needs only the 104-byte header. The image format depends on the channel masks, so
    // asking for it moves on over two packet entries of 4 bytes, to 112.
    QCOMPARE(buffer.pos(), 104);
    QCOMPARE(reader.text(QStringLiteral("Description")), QStringLiteral("a comment"));
    QCOMPARE(reader.imageFormat(), QImage::Format_ARGB32);
    QCOMPARE(buffer.pos(), 112);
    const QImage image = reader.read();
    QCOMPARE(image, imageOf(3, {0xAA010203, 0xBB040506, 0xCC070809}));
    QCOMPARE(buffer.pos(), data.size());
    // The image read answers the options afterwards.
    QCOMPARE(reader.size(), QSize(3, 1));
    QCOMPARE(reader.imageFormat(), QImage::Format_ARGB32);

    // Data without the magic has to give invalid option values and a null image.
    QByteArray garbage(200, 'x');
    QBuffer other(&garbage);
    other.open(QIODevice::ReadOnly);
    QImageReader bad(&other, "pic");
    QCOMPARE(bad.size(), QSize());
    QCOMPARE(bad.imageFormat(), QImage::Format_Invalid);
    QVERIFY(bad.read().isNull());
}

void PicTest::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage>("expected");
    QTest::addColumn<bool>("allChannels");

    QTest::newRow("uncompressed rgb") << header(2, 2) + packet(false, 0, Rgb) + hex("010203 040506" "070809 0a0b0c")
                                      << imageOf(2, {0xFF010203, 0xFF040506, 0xFF070809, 0xFF0A0B0C}, QImage::Format_RGB32) << true;
    // Literal group of 2, run of 3 (0x82), 16-bit run of 300 (0x80 012c).
    QTest::newRow("mixed groups") << header(305, 1) + packet(false, 2, Rgb) + hex("01 010203 040506" "82 0a0b0c" "80012c 111213")
                                  << [] {
                                         // 2 + 3 + 300 pixels fill the width of 305. A count byte
                                         // below 0x80 announces that many pixels plus one, each
                                         // stored; one above 0x80 a run of the byte minus 127; and
                                         // 0x80 itself a run whose length follows in 16 bits.
                                         QList<QRgb> p{0xFF010203, 0xFF040506, 0xFF0A0B0C, 0xFF0A0B0C, 0xFF0A0B0C};
                                         p += QList<QRgb>(300, 0xFF111213);
                                         return imageOf(305, p, QImage::Format_RGB32);
                                     }() << true;
    // Channels split over packets; channels not stored stay opaque black.
    QTest::newRow("red and blue packets") << header(2, 1) + packet(true, 0, 0x80) + packet(false, 2, 0x20) + hex("1020" "81ff")
                                          << imageOf(2, {0xFF1000FF, 0xFF2000FF}, QImage::Format_RGB32) << false;
    // One count byte covers all channels of its packet: 0x81 repeats the four bytes twice. They
    // come in the order R, G, B, A, so 04 is the alpha.
    QTest::newRow("one rgba packet") << header(2, 1) + packet(false, 2, Rgb | Alpha) + hex("81 01020304")
                                     << imageOf(2, {0x04010203, 0x04010203}) << true;
    // The order of the packets is free, as channels are placed by mask. The first pixel has to
    // keep its colour under alpha 0.
    QTest::newRow("alpha packet first") << header(2, 1) + packet(true, 0, Alpha) + packet(false, 0, Rgb) + hex("00ff" "010203 040506")
                                        << imageOf(2, {0x00010203, 0xFF040506}) << true;
    // 0x0F names none of the four channels, so this packet takes no bytes from the data and the
    // RGB packet finds all three of its own.
    QTest::newRow("mask without channels") << header(1, 1) + packet(true, 0, 0x0F) + packet(false, 0, Rgb) + hex("010203")
                                           << imageOf(1, {0xFF010203}, QImage::Format_RGB32) << true;
    // Eight entries are accepted, nine are refused in rejects_data(). Seven packets store red one
    // after another, 01 to 07, and the last value stays; green is 08, and blue, which is not
    // stored, is 0.
    QTest::newRow("eight packets") << [] {
        QByteArray b = header(1, 1);
        for (int i = 0; i < 7; ++i)
            b += packet(true, 0, 0x80);
        return b + packet(false, 0, 0x40) + hex("01020304050607" "08");
    }() << imageOf(1, {0xFF070800}, QImage::Format_RGB32) << false;
}

void PicTest::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage, expected);
    const QImage image = readImage(data, "pic");
    // The format follows from the masks: ARGB32 where a packet stores alpha, RGB32 where none
    // does.
    QCOMPARE(image.format(), expected.format());
    QCOMPARE(image, expected);
    // stb_image agrees where every colour channel is stored: it starts from
    // white where we start from opaque black.
    QFETCH(bool, allChannels);
    if (allChannels)
        QCOMPARE(stbDecode(data), argb(expected));
}

void PicTest::rejects_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("messages");

    // Rows added to this header are 3 pixels wide, so one RGB row takes 9 bytes when uncompressed.
    const QByteArray h = header(3, 1);
    // Encoding 1 is refused when the row is read and not when the packet list is, hence the second
    // message.
    QTest::newRow("pure run-length packet") << h + packet(false, 1, Rgb) + hex("03010203")
                                            << QStringList{"Unknown encoding", "readRow failed"};
    // 18 bytes are what 3 pixels of 3 channels need at 16 bits, so the refusal comes from the
    // channel size and not from a shortage of data.
    QTest::newRow("channel size 16") << h + packet(false, 0, Rgb, 16) + QByteArray(18, 1) << QStringList{"Channel size was 16"};
    // The list goes past the eight entries that decode_data() shows as accepted. An empty message
    // list means that no output is demanded.
    QTest::newRow("nine packets") << [&] {
        QByteArray b = h;
        for (int i = 0; i < 9; ++i)
            b += packet(true, 0, 0x80);
        return b + QByteArray(30, 1);
    }() << QStringList();
    // Count byte 03 announces 4 pixels for a row of 3; writing them would pass the end of the row.
    QTest::newRow("literal past the row") << h + packet(false, 2, Rgb) + hex("03 010203 010203 010203 010203")
                                          << QStringList{"Row overrun: 4 > 3", "decodeRLEData failed", "readRow failed"};
    // Two runs of 2: the first fits, the second finds 1 pixel left. The check has to be against
    // the rest of the row and not its width.
    QTest::newRow("run past the row") << h + packet(false, 2, Rgb) + hex("81 010203 81 010203")
                                      << QStringList{"Row overrun: 2 > 1", "decodeRLEData failed", "readRow failed"};
    QTest::newRow("long run past the row") << h + packet(false, 2, Rgb) + hex("800004 010203")
                                           << QStringList{"Row overrun: 4 > 3", "decodeRLEData failed", "readRow failed"};
    // Count byte 02 announces 3 pixels, 9 bytes, and only 5 follow. Status 1 is
    // QDataStream::ReadPastEnd.
    QTest::newRow("mixed data cut short") << h + packet(false, 2, Rgb) + hex("02 010203 0102")
                                          << QStringList{"DataStream status was 1", "decodeRLEData failed", "readRow failed"};
    QTest::newRow("uncompressed data cut short") << h + packet(false, 0, Rgb) + hex("010203 0102")
                                                 << QStringList{"DataStream status was 1", "readRow failed"};
    QTest::newRow("no packets") << h << QStringList();
    // One byte less than a whole header.
    QTest::newRow("short header") << h.left(103) << QStringList();
    QTest::newRow("wrong id") << header(3, 1).replace("PICT", "PICS") + packet(false, 0, Rgb) + QByteArray(9, 1) << QStringList();
    QTest::newRow("width 0") << header(0, 1) + packet(false, 0, Rgb)
                             << QStringList{"Failed to allocate image, invalid dimensions? QSize(0, 1) QImage::Format_RGB32"};
    // Rows the rest of the file could never hold: refused before the image is made.
    QTest::newRow("huge image, few bytes") << header(65535, 65535) + packet(false, 2, Rgb) + hex("80ffff 010203")
                                           << QStringList{"DataStream status was 1", "readRow failed"};
    // Masks naming no channel: a size and no pixel data, refused before the
    // image is made (the fuzz input claims 2085 x 28215 in 199 bytes).
    QTest::newRow("no channel stored") << header(8192, 8192) + packet(true, 0, 0x0F) + packet(false, 2, 0)
                                       << QStringList{"No channel stored"};
    QTest::newRow("no channel stored, fuzz input") << readFile(fixture("fuzz/no-channel-stored.pic"))
                                                   << QStringList{"No channel stored"};
}

void PicTest::rejects()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, messages);
    // A refusal may print debug messages, but a warning fails the test. The messages listed in the
    // row have to arrive, or the test fails as well.
    QTest::failOnWarning();
    for (const QString &message : std::as_const(messages))
        QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "pic");
    const int limit = QImageReader::allocationLimit();
    // Limit 0 switches Qt's allocation check off, so the rows that claim huge sizes cannot pass
    // merely because Qt refused them. The old value is put back before the first QVERIFY, which
    // leaves the function when it fails.
    QImageReader::setAllocationLimit(0);
    QImage image;
    const bool ok = reader.read(&image);
    QImageReader::setAllocationLimit(limit);
    QVERIFY(!ok);
    QVERIFY(image.isNull());
    // The handler stays failed.
    QCOMPARE(reader.size(), QSize());
}

// Names come without a suffix: fixtures() adds .pic for the input and .png for the expected
// picture.
void PicTest::fixtures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("rgb uncompressed") << "pic-rgb-raw" << QImage::Format_RGB32;
    QTest::newRow("rgb mixed") << "pic-rgb-mixed" << QImage::Format_RGB32;
    QTest::newRow("rgb and alpha packets") << "pic-rgba-mixed" << QImage::Format_ARGB32;
    QTest::newRow("rgba in one packet") << "pic-rgba-one-packet" << QImage::Format_ARGB32;
    QTest::newRow("a packet per channel") << "pic-split-channels" << QImage::Format_ARGB32;
    QTest::newRow("long runs") << "pic-long-runs" << QImage::Format_RGB32;
    QTest::newRow("alpha 0 under colour") << "pic-alpha-hidden" << QImage::Format_ARGB32;
}

// Files of our independent generator: our reader and stb_image both give the
// generator's pixels.
void PicTest::fixtures()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    const QByteArray bytes = readFile(fixture(name + QStringLiteral(".pic")));
    // PNG also keeps the colour of pixels with alpha 0, so it can hold the expected result for the
    // file with hidden colour.
    const QImage expected(fixture(name + QStringLiteral(".png")));
    QVERIFY(!expected.isNull());
    QImageReader reader(fixture(name + QStringLiteral(".pic")));
    QVERIFY(reader.canRead());
    QCOMPARE(reader.format(), "pic");
    const QImage image = reader.read();
    QCOMPARE(image.format(), format);
    // The channels are compared instead of using ==, which would also demand the same format from
    // the PNG and the PIC. A difference of 0 means an exact match.
    QCOMPARE(maxChannelDifference(image, expected), 0);
    QCOMPARE(maxChannelDifference(stbDecode(bytes), expected), 0);
}

void PicTest::sequentialDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("piece");
    // Pieces of 1 and 7 bytes split the header and the 4-byte packet entries between reads; 100
    // ends just short of the 104-byte header.
    for (const char *name : {"pic-rgb-raw", "pic-rgba-mixed", "pic-long-runs"})
        for (int piece : {1, 7, 100})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 bytes a read").arg(name).arg(piece))) << name << piece;
}

void PicTest::sequentialDevice()
{
    QFETCH(QString, name);
    QFETCH(int, piece);
    const QByteArray bytes = readFile(fixture(name + QStringLiteral(".pic")));
    // A sequential device cannot be rewound: a byte that the reader took too many would be missing
    // from the tail.
    SequentialDevice device(bytes + "tail", piece);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    QVERIFY(reader.canRead());
    QCOMPARE(reader.size(), QImage(fixture(name + QStringLiteral(".png"))).size());
    const QImage image = reader.read();
    QCOMPARE(image, readImage(bytes, "pic"));
    // What follows the image is still there.
    QCOMPARE(device.readAll(), QByteArray("tail"));
    // With the format named no other plug-in's probe gathers the magic first.
    SequentialDevice pipe(bytes, piece);
    pipe.open(QIODevice::ReadOnly);
    QImageReader named(&pipe, "pic");
    QVERIFY(named.canRead());
    QCOMPARE(named.read(), image);
}

// A second read() expects another image right after the first.
void PicTest::twoImagesOnOneDevice()
{
    // The two pictures differ in size and in channels, so a header or packet list kept from the
    // first would spoil the second.
    const QImage first = imageOf(2, {0xFF010203, 0xFF040506}, QImage::Format_RGB32);
    const QImage second = imageOf(1, {0x80102030});
    QByteArray data = write(first) + write(second);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("pic"));
    QVERIFY(plugin);
    std::unique_ptr<QImageIOHandler> handler(plugin->create(&buffer, "pic"));
    QImage image;
    QVERIFY(handler->read(&image));
    QCOMPARE(image, first);
    QVERIFY(handler->read(&image));
    QCOMPARE(image, second);
    // No third header follows: read() has to fail at the end of the data and not give the last
    // image again.
    QVERIFY(!handler->read(&image));
}

void PicTest::writeExactBytes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("compress");
    QTest::addColumn<QByteArray>("expected");

    const QRgb a = 0xFF010203, b = 0xFF040506, c = 0xFF070809;
    QTest::newRow("run of 3") << imageOf(3, {a, a, a}, QImage::Format_RGB32) << true
                              << header(3, 1) + packet(false, 2, Rgb) + hex("82 010203");
    // Two equal pixels are enough for a run: 0x81 and one colour take 4 bytes, against 7 as a
    // literal.
    QTest::newRow("run of 2") << imageOf(2, {a, a}, QImage::Format_RGB32) << true
                              << header(2, 1) + packet(false, 2, Rgb) + hex("81 010203");
    QTest::newRow("literal then run") << imageOf(4, {a, b, c, c}, QImage::Format_RGB32) << true
                                      << header(4, 1) + packet(false, 2, Rgb) + hex("01 010203 040506" "81 070809");
    // The pixels are a, then b twice, then c and a: the literal ends where the pair starts, and a
    // new one takes c and a together.
    QTest::newRow("literal cut before a pair") << imageOf(5, {a, b, b, c, a}, QImage::Format_RGB32) << true
                                               << header(5, 1) + packet(false, 2, Rgb)
                                                      + hex("00 010203" "81 040506" "01 070809 010203");
    // A one-byte count holds a run of at most 128: 0xFF - 127 = 128. The pixel left alone becomes
    // a literal of one, count byte 00.
    QTest::newRow("run of 128, then 1") << imageOf(129, QList<QRgb>(128, a) << b, QImage::Format_RGB32) << true
                                        << header(129, 1) + packet(false, 2, Rgb) + hex("ff 010203" "00 040506");
    // Above 128 the count moves to 16 bits: 0x80 and then 0x012c for 300, one group where one-byte
    // counts would need three.
    QTest::newRow("run of 300") << imageOf(300, QList<QRgb>(300, a), QImage::Format_RGB32) << true
                                << header(300, 1) + packet(false, 2, Rgb) + hex("80012c 010203");
    // 129 different pixels: a literal holds at most 128, count byte 127, so the last one gets a
    // group of its own. Its red value of 128 is the 80 after the count 00.
    QTest::newRow("literal of 128 and 1") << [] {
        QList<QRgb> p;
        for (int i = 0; i < 129; ++i)
            p << qRgb(i, 0, 0);
        return imageOf(129, p, QImage::Format_RGB32);
    }() << true << [] {
        QByteArray b = header(129, 1) + packet(false, 2, Rgb) + char(127);
        for (int i = 0; i < 128; ++i)
            b += QByteArray(1, char(i)) + QByteArray(2, 0);
        return b + hex("00 800000");
    }();
    // Colour and alpha are compressed each for itself, with separate groups. The RGB entry is
    // chained because the alpha entry follows it.
    QTest::newRow("alpha packet") << imageOf(3, {0x10010203, 0x10010203, 0x20040506}) << true
                                  << header(3, 1) + packet(true, 2, Rgb) + packet(false, 2, Alpha)
                                         + hex("81 010203 00 040506" "81 10 00 20");
    QTest::newRow("uncompressed") << imageOf(2, {0x10010203, 0x20010203}) << false
                                  << header(2, 1) + packet(true, 0, Rgb) + packet(false, 0, Alpha) + hex("010203 010203 1020");
    // A group ends with its row: one literal of 2 would take 7 bytes in place of 8, but the pixels
    // lie in different rows.
    QTest::newRow("two rows") << imageOf(1, {a, b}, QImage::Format_RGB32) << true
                              << header(1, 2) + packet(false, 2, Rgb) + hex("00 010203" "00 040506");
    // The palette's only colour is opaque, so the picture is written as RGB with no alpha packet.
    QTest::newRow("indexed converts to rgb") << [] {
        QImage i(2, 1, QImage::Format_Indexed8);
        i.setColorTable({0xFF010203});
        i.fill(0);
        return i;
    }() << true << header(2, 1) + packet(false, 2, Rgb) + hex("81 010203");
}

void PicTest::writeExactBytes()
{
    QFETCH(QImage, image);
    QFETCH(bool, compress);
    QFETCH(QByteArray, expected);
    const QByteArray bytes = write(image, compress);
    // Compared as hex text, so that a failure prints readable bytes.
    QCOMPARE(bytes.toHex(' '), expected.toHex(' '));
}

void PicTest::writeAgainstStb_data()
{
    QTest::addColumn<bool>("alpha");
    QTest::addColumn<bool>("compress");
    QTest::newRow("rgb, compressed") << false << true;
    QTest::newRow("rgba, compressed") << true << true;
    QTest::newRow("rgb, uncompressed") << false << false;
    QTest::newRow("rgba, uncompressed") << true << false;
}

// Seeded random pictures written by us read back the same by stb_image and by our reader.
void PicTest::writeAgainstStb()
{
    QFETCH(bool, alpha);
    QFETCH(bool, compress);
    // The two flags make the seeds 0 to 3: each row has a sequence of its own, and a failure can
    // be repeated.
    QRandomGenerator random(alpha * 2 + compress);
    for (int round = 0; round < 20; ++round) {
        const QImage image = randomPicture(random, alpha);
        const QByteArray bytes = write(image, compress);
        QVERIFY(!bytes.isEmpty());
        QCOMPARE(stbDecode(bytes), argb(image));
        // Our reader comes second, since an error made the same way in writer and reader would go
        // unseen without stb_image. The format shows that an alpha packet is written only for
        // pictures with alpha.
        const QImage back = readImage(bytes, "pic");
        QCOMPARE(back.format(), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        QCOMPARE(back, image);
    }
}

void PicTest::description_data()
{
    // text is what setOption() gets, comment is what lands in the 80-byte field, and answer is
    // what option() gives after reading, in the form of key, colon, value and an empty line.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<QString>("answer");
    // Only the part that starts with "Description: " counts, its blanks simplified.
    QTest::newRow("second part") << QStringLiteral("Title: ignored\n\nDescription:   two   blank  runs  ")
                                 << QByteArray("two blank runs") << QStringLiteral("Description: two blank runs\n\n");
    // A later description replaces the earlier one; the two are not joined.
    QTest::newRow("last part wins") << QStringLiteral("Description: one\n\nDescription: two") << QByteArray("two")
                                    << QStringLiteral("Description: two\n\n");
    // Neither this row nor the next has the exact key, so the field stays all NUL and the answer
    // is an empty string.
    QTest::newRow("no description part") << QStringLiteral("Author: someone") << QByteArray() << QString();
    QTest::newRow("lower-case key") << QStringLiteral("description: x") << QByteArray() << QString();
    // 80 bytes fill the field and leave no room for a NUL, so the reader has to stop at the end of
    // the field.
    QTest::newRow("80 bytes kept") << QStringLiteral("Description: ") + QString(80, u'a') << QByteArray(80, 'a')
                                   << QStringLiteral("Description: ") + QString(80, u'a') + QStringLiteral("\n\n");
    QTest::newRow("cut at 80 bytes") << QStringLiteral("Description: ") + QString(90, u'b') << QByteArray(80, 'b')
                                     << QStringLiteral("Description: ") + QString(80, u'b') + QStringLiteral("\n\n");
    // 79 ASCII bytes and a 2-byte character: the character is left out whole.
    QTest::newRow("cut before a character") << QStringLiteral("Description: ") + QString(79, u'c') + QChar(0xE9)
                                            << QByteArray(79, 'c')
                                            << QStringLiteral("Description: ") + QString(79, u'c') + QStringLiteral("\n\n");
    // The field holds UTF-8: four characters take 5 bytes.
    QTest::newRow("utf-8") << QStringLiteral("Description: caf\u00e9") << QByteArray("caf\xc3\xa9")
                           << QStringLiteral("Description: caf\u00e9\n\n");
}

void PicTest::description()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, comment);
    QFETCH(QString, answer);
    const QImage image = imageOf(1, {0xFF010203}, QImage::Format_RGB32);

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("pic"));
    QVERIFY(plugin);
    std::unique_ptr<QImageIOHandler> writer(plugin->create(&buffer, "pic"));
    writer->setOption(QImageIOHandler::Description, text);
    QVERIFY(writer->write(image));
    // The comment starts at offset 8, behind the magic and the version, and the unused rest of the
    // field has to be NUL.
    QCOMPARE(bytes.mid(8, 80), comment.leftJustified(80, '\0'));

    buffer.close();
    buffer.open(QIODevice::ReadOnly);
    std::unique_ptr<QImageIOHandler> reader(plugin->create(&buffer, "pic"));
    const QVariant value = reader->option(QImageIOHandler::Description);
    // A string is expected even for an empty comment: an invalid QVariant would not do.
    QCOMPARE(value.typeId(), QMetaType::QString);
    QCOMPARE(value.toString(), answer);

    // Applications set it as the text "Description" of QImageWriter and read it back the same way.
    if (!comment.isEmpty() && !text.contains(QStringLiteral("\n\n"))) {
        // 13 is the length of the key with its colon and blank. The rows let through have a single
        // part with the exact key, so what follows is the plain text an application would pass.
        const QString value = text.mid(13).simplified();
        // QImageWriter puts the key in front and QImageReader takes it off again, so the text goes
        // in and comes out bare.
        QByteArray viaWriter = write(image, true, value);
        QCOMPARE(viaWriter.mid(8, 80), comment.leftJustified(80, '\0'));
        QBuffer in(&viaWriter);
        in.open(QIODevice::ReadOnly);
        QCOMPARE(QImageReader(&in, "pic").text(QStringLiteral("Description")), QString::fromUtf8(comment));
    }
}

void PicTest::writeRefusals()
{
    // The header has 16 bits each for width and height, so 65535 is the largest value that fits;
    // 65536 would be stored as 0.
    QTest::ignoreMessage(QtDebugMsg, "Image too big: 65536 1");
    QVERIFY(write(QImage(65536, 1, QImage::Format_RGB32)).isEmpty());
    QTest::ignoreMessage(QtDebugMsg, "Image too big: 1 65536");
    QVERIFY(write(QImage(1, 65536, QImage::Format_RGB32)).isEmpty());
    QVERIFY(!write(QImage(65535, 1, QImage::Format_RGB32)).isEmpty());

    // A device that stops taking bytes fails the write.
    for (qint64 accept : {0, 50, 104, 108, 120}) {
        // The limits fall before the first byte, inside the 104-byte header, at its end, behind
        // the first packet entry and 12 bytes further on, so the failure has to be noticed at
        // different stages of the write.
        LimitedWriteDevice device(accept);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "pic");
        QVERIFY2(!writer.write(pixotest::photoLike(20, 3, false)), qPrintable(QString::number(accept)));
    }
}

// The main function made here starts no GUI application, so whatever these tests use has to work
// without one.
QTEST_GUILESS_MAIN(PicTest)
#include "tst_pic.moc"
