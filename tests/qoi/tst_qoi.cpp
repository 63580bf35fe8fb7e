/*
 * Checks reading and writing of QOI images through Qt's image classes, using byte streams
 * assembled by hand, stored pictures and the reference codec, whose implementation is compiled
 * into this test. Small helpers build a header, an op list and the end marker into a stream, so a
 * test can damage one part and leave the rest valid. The decoding tests compare pixels, the
 * encoding tests compare bytes, and the last test sends the same pictures through both codecs in
 * both directions. Tests that change the process-wide allocation limit put it back before they
 * check anything.
 */
#include "qoihandler.h"
#include "testutil.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QtTest>

#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <cstdlib>

using namespace pixotest;

namespace {

// The length is given explicitly because the literal contains zero bytes; built from the plain
// string, the array would be empty.
const QByteArray EndMarker("\0\0\0\0\0\0\0\1", 8);

// Builds the 14 header bytes: magic, width and height with the high byte first, then channels and
// colour space at offsets 12 and 13. Values are not checked, so tests can also ask for invalid
// headers. A width of 300 becomes 00 00 01 2C.
QByteArray header(quint32 width, quint32 height, quint8 channels, quint8 colorspace)
{
    QByteArray h("qoif");
    for (quint32 v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            h.append(char(v >> shift));
    h.append(char(channels));
    h.append(char(colorspace));
    return h;
}

// Joins a header with colour space 0, the given ops and the marker. Nothing checks that the ops
// cover width x height pixels; several tests depend on that freedom.
QByteArray stream(quint32 width, quint32 height, quint8 channels, const QByteArray &ops)
{
    return header(width, height, channels, 0) + ops + EndMarker;
}

// Encodes with the reference codec.
QByteArray referenceEncode(const QImage &image)
{
    const bool alpha = image.hasAlphaChannel();
    const QImage rgba = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    // Scan lines of a QImage are padded to a multiple of 4 bytes, while the encoder expects pixels
    // without gaps. A 3-pixel RGB888 row holds 9 bytes but occupies 12, so each row is copied at
    // its true length.
    QByteArray packed;
    for (int y = 0; y < rgba.height(); ++y)
        packed.append(reinterpret_cast<const char *>(rgba.constScanLine(y)), rgba.width() * (alpha ? 4 : 3));
    qoi_desc desc{unsigned(image.width()), unsigned(image.height()), uchar(alpha ? 4 : 3), QOI_SRGB};
    int size = 0;
    void *data = qoi_encode(packed.constData(), &desc, &size);
    // The bytes are copied before the codec's buffer is freed. When encoding fails, data is null
    // and the result is empty, which the caller tests for.
    const QByteArray bytes(static_cast<const char *>(data), data ? size : 0);
    std::free(data);
    return bytes;
}

// Decodes with the reference codec into 0xAARRGGBB pixels.
QImage referenceDecode(const QByteArray &bytes)
{
    qoi_desc desc{};
    // Asking for 4 channels gives RGBA output even for a 3-channel stream, so a single image
    // format fits both cases.
    void *data = qoi_decode(bytes.constData(), int(bytes.size()), &desc, 4);
    if (!data)
        return QImage();
    const QImage rgba(static_cast<const uchar *>(data), int(desc.width), int(desc.height), int(desc.width) * 4,
                      QImage::Format_RGBA8888);
    // The first image merely wraps the codec's buffer. The conversion to another format gives this
    // one pixels of its own, so it stays valid after the free below; returning the wrapper would
    // leave it pointing at freed memory.
    QImage image = rgba.convertToFormat(QImage::Format_ARGB32);
    std::free(data);
    return image;
}

} // namespace

// Qt Test calls each private slot and pairs a test with the slot of the same name plus "_data",
// running the test once for each row that slot adds. Renaming one of a pair breaks the link.
class QoiTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void probe_data();
    void probe();
    void noDeviceWarns();
    void readsImageMagickFiles_data();
    void readsImageMagickFiles();
    void optionsLeaveDevice();
    void decodeOps_data();
    void decodeOps();
    void rejectsBrokenStreams_data();
    void rejectsBrokenStreams();
    void hugeHeaderStaysInLimit();
    void allocationLimit_data();
    void allocationLimit();
    void writeExactBytes_data();
    void writeExactBytes();
    void writeColorSpaces();
    void writeStuckDeviceFails();
    void referenceRoundTrip_data();
    void referenceRoundTrip();
};

void QoiTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    QTest::newRow("name qoi") << QByteArray("qoi") << int(NoDevice) << rw;
    QTest::newRow("name QOI") << QByteArray("QOI") << int(NoDevice) << rw;
    // Names are matched in two spellings, all lower or all upper case; the mixed form is expected
    // to get no capability.
    QTest::newRow("name Qoi") << QByteArray("Qoi") << int(NoDevice) << 0;
    // A wrong name gets no capability even when the device holds QOI data: an explicit name is not
    // overruled by the content.
    QTest::newRow("name qoif") << QByteArray("qoif") << int(OwnData) << 0;
    QTest::newRow("name png on qoi data") << QByteArray("png") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void QoiTest::capabilities()
{
    checkCapabilities(QStringLiteral("qoi"), stream(1, 1, 4, QByteArray(1, char(0xC0))),
                      QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00", 16), "qoi");
}

void QoiTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");

    QTest::newRow("rgba") << header(4, 4, 4, 0) << true;
    QTest::newRow("rgb linear") << header(4, 4, 3, 1) << true;
    // The channel count has a lower bound but is not limited to 3 and 4: 5 passes and 2 fails. The
    // decoding test below shows that 5 is read with alpha.
    QTest::newRow("channels 5") << header(4, 4, 5, 0) << true;
    QTest::newRow("channels 2") << header(4, 4, 2, 0) << false;
    QTest::newRow("colorspace 2") << header(4, 4, 4, 2) << false;
    // The limit for a side is inclusive: 300000 passes and 300001 fails.
    QTest::newRow("width 300000") << header(300000, 1, 4, 0) << true;
    QTest::newRow("width 300001") << header(300001, 1, 4, 0) << false;
    QTest::newRow("width 0") << header(0, 1, 4, 0) << false;
    QTest::newRow("height 0") << header(1, 0, 4, 0) << false;
    // All bits set would be -1 as a signed number; it has to be refused as well, whichever way it
    // is interpreted.
    QTest::newRow("width -1") << header(0xFFFFFFFF, 1, 4, 0) << false;
    // One byte short of a full header.
    QTest::newRow("13 bytes") << header(4, 4, 4, 0).left(13) << false;
    QTest::newRow("bad magic") << QByteArray("qoiF") + header(4, 4, 4, 0).mid(4) << false;
}

void QoiTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "qoi");
    QCOMPARE(reader.canRead(), valid);
    // A probe must put the device back where it was, otherwise the size query or a later read
    // would start in the middle of the header. The position is checked again after the size query
    // for the same reason.
    QCOMPARE(buffer.pos(), 0);
    QCOMPARE(reader.size().isValid(), valid);
    QCOMPARE(buffer.pos(), 0);

    // Content sniffing without a format name finds it too.
    QImageReader sniff(&buffer);
    QCOMPARE(sniff.format() == "qoi", valid);
}

void QoiTest::noDeviceWarns()
{
    // The expected message has to be announced before the call that prints it; the test fails if
    // the warning does not appear.
    QTest::ignoreMessage(QtWarningMsg, "QOIHandler::canRead() called with no device");
    QVERIFY(!pixo::qoi::QOIHandler::canRead(nullptr));
    pixo::qoi::QOIHandler handler;
    QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
}

void QoiTest::readsImageMagickFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("rgb") << "im-rgb" << QImage::Format_RGB32;
    QTest::newRow("rgba") << "im-rgba" << QImage::Format_ARGB32;
    QTest::newRow("runs") << "im-runs" << QImage::Format_ARGB32;
}

void QoiTest::readsImageMagickFiles()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    const QString base = QStringLiteral(PIXO_TEST_DATA "/qoi/") + name;
    // No format name is passed, so the reader has to find the handler itself; the next check
    // confirms which one it chose.
    QImageReader reader(base + QStringLiteral(".qoi"));
    QCOMPARE(reader.format(), QByteArray("qoi"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), format);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
    // The PNG beside each file holds the expected picture, and since QOI is lossless no channel
    // may differ at all.
    QCOMPARE(maxChannelDifference(image, QImage(base + QStringLiteral(".png"))), 0);
}

void QoiTest::optionsLeaveDevice()
{
    // 0xC5 is a run of 5 + 1 = 6 pixels, exactly 3 x 2. A run at the very start repeats the
    // format's initial pixel, opaque black, which is why black is expected below.
    QByteArray data = stream(3, 2, 3, QByteArray(1, char(0xC5)));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "qoi");
    QCOMPARE(reader.size(), QSize(3, 2));
    QCOMPARE(reader.imageFormat(), QImage::Format_RGB32);
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));

    const QImage image = reader.read();
    QCOMPARE(image.size(), QSize(3, 2));
    QCOMPARE(image.pixel(2, 1), qRgb(0, 0, 0));
    // Size and format must give the same answers after the pixels have been read as before.
    QCOMPARE(reader.size(), QSize(3, 2));
    QCOMPARE(reader.imageFormat(), QImage::Format_RGB32);
}

void QoiTest::decodeOps_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QList<QRgb>>("pixels");

    const QRgb red = qRgb(255, 0, 0);
    // 0xFE stores red, then 0xC0 repeats it once: the low six bits hold the run length minus one.
    QTest::newRow("run 0xC0 is one pixel") << stream(2, 1, 4, QByteArray("\xFE\xFF\x00\x00\xC0", 5))
                                           << QImage::Format_ARGB32 << QList<QRgb>{red, red};
    // 0xC0 gives 1 black pixel and 0xFD gives 61 + 1 = 62, together 63. The following 0x7F is a
    // DIFF with all three fields at 3, meaning +1 per channel, hence the final (1, 1, 1). 0xFD is
    // the longest run, since 0xFE and 0xFF are the RGB and RGBA ops.
    QList<QRgb> black63(63, qRgb(0, 0, 0));
    black63.append(qRgb(1, 1, 1));
    QTest::newRow("run 0xFD is 62 pixels")
        << stream(64, 1, 3, QByteArray("\xC0\xFD\x7F", 3)) << QImage::Format_RGB32 << black63;
    // The ops may carry alpha although the header says 3 channels; the image is then RGB32 and the
    // alpha values 0x40, 4 and 8 are dropped.
    QTest::newRow("rgba ops in a 3-channel stream")
        << stream(3, 1, 3, QByteArray("\xFF\x10\x20\x30\x40\xFF\x01\x02\x03\x04\xFF\x05\x06\x07\x08", 15))
        << QImage::Format_RGB32 << QList<QRgb>{qRgb(0x10, 0x20, 0x30), qRgb(1, 2, 3), qRgb(5, 6, 7)};
    // 0x6C is DIFF 0, +1, -2, giving (0x10, 0x21, 0x2E). 0x80 0x99 is LUMA with green -32 and red
    // and blue -31; red wraps from 16 - 31 = -15 to 0xF1. 0x15 fetches slot 21, where the first
    // pixel was stored: (3*16 + 5*32 + 7*48 + 11*255) % 64 = 21.
    QTest::newRow("index, diff and luma")
        << stream(4, 1, 4, QByteArray("\xFE\x10\x20\x30\x6C\x80\x99\x15", 8)) << QImage::Format_ARGB32
        << QList<QRgb>{qRgb(0x10, 0x20, 0x30), qRgb(0x10, 0x21, 0x2E), qRgb(0xF1, 0x01, 0x0F), qRgb(0x10, 0x20, 0x30)};
    QTest::newRow("channels 5 reads alpha")
        << stream(1, 1, 5, QByteArray("\xFF\x01\x02\x03\x80", 5)) << QImage::Format_ARGB32
        << QList<QRgb>{qRgba(1, 2, 3, 0x80)};
    // Whatever follows a complete stream is ignored, so the marker need not be the last thing in
    // the data.
    QTest::newRow("trailing bytes after the marker")
        << stream(1, 1, 4, QByteArray(1, char(0xC0))) + "junk" << QImage::Format_ARGB32
        << QList<QRgb>{qRgb(0, 0, 0)};
    // RGB, DIFF and LUMA change the colour only: a transparent pixel stays transparent.
    QTest::newRow("rgb, diff and luma keep alpha 0")
        << stream(4, 1, 4, QByteArray("\xFF\x10\x20\x30\x00\xFE\x40\x50\x60\x6C\x99\x15", 12))
        << QImage::Format_ARGB32
        << QList<QRgb>{qRgba(0x10, 0x20, 0x30, 0), qRgba(0x40, 0x50, 0x60, 0), qRgba(0x40, 0x51, 0x5E, 0),
                       qRgba(0x32, 0x4A, 0x54, 0)};
    // A run that spans rows.
    QTest::newRow("run across rows") << stream(2, 2, 3, QByteArray("\xFE\x00\x00\xFF\xC2", 5))
                                     << QImage::Format_RGB32 << QList<QRgb>(4, qRgb(0, 0, 255));
}

void QoiTest::decodeOps()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage::Format, format);
    QFETCH(QList<QRgb>, pixels);

    const QImage image = readImage(data, "qoi");
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), format);
    // Pixels are gathered row by row, the order in which the stream stores them. For RGB32 images
    // pixel() reports alpha 255, so the qRgb values in the table match.
    QList<QRgb> got;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            got.append(image.pixel(x, y));
    QCOMPARE(got, pixels);
}

void QoiTest::rejectsBrokenStreams_data()
{
    QTest::addColumn<QByteArray>("data");

    // One RGB pixel plus a run of 2 + 1 fills the four pixels. The stream is 14 + 5 + 8 = 27 bytes
    // long, and the cuts below are taken from it.
    const QByteArray good = stream(2, 2, 4, QByteArray("\xFE\x01\x02\x03\xC2", 5));
    QTest::newRow("truncated in the marker") << good.left(good.size() - 1);
    // 16 bytes leave the header, the 0xFE tag and one of its three colour bytes.
    QTest::newRow("truncated in the ops") << good.left(16);
    QTest::newRow("header only") << header(2, 2, 4, 0);
    // The run 0xC3 fills all four pixels, so the wrong last marker byte is the sole reason to
    // refuse.
    QTest::newRow("wrong marker") << header(2, 2, 4, 0) + QByteArray("\xC3\0\0\0\0\0\0\0\2", 9);
    // The first 0xC0 completes the 1 x 1 image; the second stands where the marker should begin.
    QTest::newRow("extra op before marker") << header(1, 1, 4, 0) + QByteArray("\xC0\xC0", 2) + EndMarker;
    // An RGBA op takes five bytes but just two precede the marker. A decoder that reads on would
    // swallow three marker bytes as colour.
    QTest::newRow("rgba op cut by the end") << header(1, 1, 4, 0) + QByteArray("\xFF\x01", 2) + EndMarker;
    QTest::newRow("colorspace 2") << header(1, 1, 4, 2) + QByteArray(1, char(0xC0)) + EndMarker;
}

void QoiTest::rejectsBrokenStreams()
{
    QFETCH(QByteArray, data);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "qoi");
    // The target starts as a known green pixel, so a failed read that replaces or partly
    // overwrites it is noticed.
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::green);
    QVERIFY(!reader.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0)); // untouched
}

// The pixels would take 300000 x 300000 x 4 bytes, 360 GB, and the product does not fit in 32
// bits. The limit is left as it stands, unlike in the test below.
void QoiTest::hugeHeaderStaysInLimit()
{
    // 300000 x 300000 passes the header test; Qt's allocation limit refuses it.
    QVERIFY(readImage(stream(300000, 300000, 4, QByteArray(1, char(0xFD))), "qoi").isNull());
}

// The single run covers 62 pixels and then the marker comes, so these rows also show that ops may
// stop early: the remaining pixels take the last colour. That differs from the broken streams,
// where the marker itself is absent or damaged.
void QoiTest::allocationLimit_data()
{
    QTest::addColumn<int>("limitMb");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("reads");

    // One run op fills the image with its colour up to the end marker.
    const QByteArray fill(1, char(0xFD));
    // 2 MB of pixels over a 1 MB limit; 400 x 400 (640 kB) with the reader's
    // own buffer still fits.
    QTest::newRow("1024x512 over 1 MB") << 1 << stream(1024, 512, 4, fill) << false;
    QTest::newRow("400x400 under 1 MB") << 1 << stream(400, 400, 4, fill) << true;
    // A 23-byte file may describe a wide image: it costs its pixels, nothing more.
    QTest::newRow("300000x1 from 23 bytes") << 2 << stream(300000, 1, 4, fill) << true;
    // Exactly Qt's default limit of 256 MB, and one row more.
    QTest::newRow("8192x8192 RGBA under the default 256 MB") << 256 << stream(8192, 8192, 4, fill) << true;
    // One row more adds 8192 x 4 = 32768 bytes to exactly 256 MB.
    QTest::newRow("8192x8193 RGBA over the default 256 MB") << 256 << stream(8192, 8193, 4, fill) << false;
}

void QoiTest::allocationLimit()
{
    QFETCH(int, limitMb);
    QFETCH(QByteArray, data);
    QFETCH(bool, reads);

    // The limit applies to the whole process. It is restored before the comparisons because a
    // failing QCOMPARE returns at once and would leave the changed limit to later tests.
    const int saved = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(limitMb);
    const QImage image = readImage(data, "qoi");
    QImageReader::setAllocationLimit(saved);
    QCOMPARE(!image.isNull(), reads);
    if (reads)
        QCOMPARE(image.pixel(image.width() - 1, image.height() - 1), qRgb(0, 0, 0));
}

void QoiTest::writeExactBytes_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QByteArray>("expected");

    QImage white(3, 1, QImage::Format_RGB32);
    white.fill(Qt::white);
    // The encoder starts from black, and 255 is -1 modulo 256, so white is the DIFF byte 0x55
    // (each field 1, meaning -1). 0xC1 repeats it twice.
    QTest::newRow("white rgb") << white << header(3, 1, 3, 0) + QByteArray("\x55\xC1", 2) + EndMarker;
    QImage black(3, 1, QImage::Format_RGB32);
    black.fill(Qt::black);
    // Black equals the initial pixel, so the whole row is a run of three from the first op on.
    QTest::newRow("black rgb") << black << header(3, 1, 3, 0) + QByteArray(1, char(0xC2)) + EndMarker;
    QImage opaque(3, 1, QImage::Format_ARGB32);
    opaque.fill(Qt::black);
    // The channel count follows the image format, not the pixel values: an alpha channel that is
    // opaque throughout still gives 4.
    QTest::newRow("opaque alpha keeps 4 channels") << opaque << header(3, 1, 4, 0) + QByteArray(1, char(0xC2)) + EndMarker;
    // Linear light changes the last header byte to 1; the pixel bytes stay those of the plain
    // white row.
    QImage linear = white;
    linear.setColorSpace(QColorSpace::SRgbLinear);
    QTest::newRow("linear") << linear << header(3, 1, 3, 1) + QByteArray("\x55\xC1", 2) + EndMarker;
    QImage premul(1, 1, QImage::Format_ARGB32_Premultiplied);
    premul.setPixel(0, 0, qRgba(0x40, 0, 0, 0x80));
    // The expected red comes from Qt's own conversion, because 0x40 * 255 / 0x80 is 127.5 and the
    // rounding should not be fixed here. Alpha moves from 255 to 0x80, which only an RGBA op can
    // express.
    const QRgb straight = premul.convertToFormat(QImage::Format_ARGB32).pixel(0, 0);
    QTest::newRow("premultiplied is stored straight")
        << premul
        << header(1, 1, 4, 0) + QByteArray(1, char(0xFF)) + char(qRed(straight)) + char(0) + char(0) + char(0x80)
            + EndMarker;
    // Indices are resolved through the colour table: entry 1 comes first as RGB 28 32 3C. Going to
    // (10, 20, 30) subtracts 30 from each channel, which LUMA stores as 0x80 + (-30 + 32) = 0x82,
    // then 0x88 for equal red and blue differences.
    QImage indexed(2, 1, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(10, 20, 30), qRgb(40, 50, 60)});
    indexed.setPixel(0, 0, 1);
    indexed.setPixel(1, 0, 0);
    QTest::newRow("indexed") << indexed
                             << header(2, 1, 3, 0) + QByteArray("\xFE\x28\x32\x3C\x82\x88", 6) + EndMarker;
}

void QoiTest::writeExactBytes()
{
    QFETCH(QImage, image);
    QFETCH(QByteArray, expected);
    QCOMPARE(writeImage(image, "qoi"), expected);
}

void QoiTest::writeColorSpaces()
{
    // Display P3 is converted to sRGB on the way out.
    QImage p3(4, 1, QImage::Format_RGB32);
    for (int x = 0; x < 4; ++x)
        p3.setPixel(x, 0, qRgb(200 - x * 40, 60 + x * 30, 90));
    p3.setColorSpace(QColorSpace::DisplayP3);
    const QImage read = readImage(writeImage(p3, "qoi"), "qoi");
    QCOMPARE(read.colorSpace(), QColorSpace(QColorSpace::SRgb));
    const QImage expected = p3.convertedToColorSpace(QColorSpace::SRgb).convertToFormat(QImage::Format_RGB32);
    QVERIFY2(maxChannelDifference(read, expected) <= 1, "colour conversion rounds");
    // Guards the check above: if the converted and unconverted colours were nearly equal, leaving
    // out the conversion would go unnoticed.
    QVERIFY(maxChannelDifference(read, p3) > 10);

    // No colour space: the pixels go out as they are, tagged sRGB.
    QImage plain = p3;
    plain.setColorSpace(QColorSpace());
    const QByteArray bytes = writeImage(plain, "qoi");
    // Offset 13 is the colour space byte, the last one in the header.
    QCOMPARE(bytes.at(13), char(0));
    QCOMPARE(maxChannelDifference(readImage(bytes, "qoi"), plain), 0);
}

void QoiTest::writeStuckDeviceFails()
{
    LimitedWriteDevice device(14, 0); // the header, then nothing
    device.open(QIODevice::WriteOnly);
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QImageWriter writer(&device, "qoi");
    // The header has gone out by then, so success there must not hide that the pixel data could
    // not be written.
    QVERIFY(!writer.write(image));
}

void QoiTest::referenceRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("photo rgb") << photoLike(97, 61, false);
    QTest::newRow("photo alpha") << photoLike(64, 64, true);
    QTest::newRow("flat with runs") << flatBands(300, 7);
    // Seeded pictures with every operation, odd widths, alpha 0 under varied colour.
    for (int width : {1, 2, 3, 7, 31, 64, 65, 127, 255, 300}) {
        for (bool alpha : {false, true}) {
            const QByteArray name = "random " + QByteArray::number(width) + (alpha ? " alpha" : " rgb");
            // The seed depends on width and alpha alone, so a failing row can be repeated exactly.
            // Heights follow from the width as well, from 1 for width 255 to 15 for width 31.
            QTest::newRow(name.constData()) << randomPicture(width, 1 + width % 17, quint32(width * 7919 + alpha), alpha);
        }
    }
}

void QoiTest::referenceRoundTrip()
{
    QFETCH(QImage, image);
    // Brings the source to the format the decoder should return, with or without alpha.
    const QImage expected = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);

    // What the reference writes, we read to the same pixels; and we write the same bytes.
    const QByteArray reference = referenceEncode(image);
    QVERIFY(!reference.isEmpty());
    QCOMPARE(maxChannelDifference(readImage(reference, "qoi"), expected), 0);
    const QByteArray ours = writeImage(image, "qoi");
    // Equal bytes ask for more than equal pixels: the writer has to choose the same op as the
    // reference at every step, although other choices would decode alike.
    QCOMPARE(ours, reference);

    // What we write, the reference reads to the pixels we wrote.
    QCOMPARE(maxChannelDifference(referenceDecode(ours), expected.convertToFormat(QImage::Format_ARGB32)), 0);
}

// Runs the tests with a core application, so no display is needed; QImage works without one.
QTEST_GUILESS_MAIN(QoiTest)
#include "tst_qoi.moc"
