/*
 * Checks a PFM image reader against hand-built byte strings, files written by ImageMagick and
 * netpbm, and a live ImageMagick run. Small helpers join a text header to encoded float samples,
 * decode the bytes and flatten the picture into R, G, B, A floats from the top row down, which
 * tests compare with expected lists. Slots ending in _data fill a table, and Qt Test runs the slot
 * of the matching name once per row. The handler is used directly where its warnings or its byte
 * order matter, since QImageReader has no getter for the latter.
 */
#include "pfmhandler.h"
#include "testutil.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDataStream>
#include <QFile>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QtEndian>
#include <QtTest>

#include <cstring>

using pixo::pfm::PFMHandler;

using namespace pixotest;

namespace {

// PIXO_TEST_DATA has to expand to a string literal, because it is joined to "/pfm/" by literal
// concatenation at compile time.
QString dataPath(const QString &name)
{
    return QStringLiteral(PIXO_TEST_DATA "/pfm/") + name;
}

// A file that cannot be opened gives an empty array, the same result as a file without content.
QByteArray fixture(const char *name)
{
    QFile file(dataPath(QString::fromLatin1(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Encodes in the order asked for, whatever the host's own order is: 1.0f becomes 00 00 80 3F as
// little-endian and 3F 80 00 00 as big-endian. Samples follow one another without padding.
QByteArray floats(const QList<float> &values, bool littleEndian)
{
    QByteArray bytes;
    for (float v : values) {
        char b[4];
        if (littleEndian)
            qToLittleEndian(v, b);
        else
            qToBigEndian(v, b);
        // The length is given because float bytes may be zero, and an append of a C string would
        // stop there.
        bytes.append(b, 4);
    }
    return bytes;
}

// Nothing ties header and flag together: the caller must write a negative scale for little-endian
// samples and a positive one for big-endian, and end the header with the white space after which
// the samples start.
QByteArray pfm(const QByteArray &header, const QList<float> &values, bool littleEndian = true)
{
    return header + floats(values, littleEndian);
}

// R, G, B, A of every pixel, rows top to bottom.
QList<float> rgbaOf(const QImage &image)
{
    QList<float> values;
    for (int y = 0; y < image.height(); ++y) {
        // The cast holds for formats with four floats a pixel; another format would be misread and
        // overrun. A null image has height 0 and gives an empty list.
        const auto *p = reinterpret_cast<const float *>(image.constScanLine(y));
        values.append(QList<float>(p, p + 4 * image.width()));
    }
    return values;
}

// The samples of one of our 16-bit P6/P5 sources, / 65535, grey spread to R, G, B; alpha 1.
QList<float> loadSource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The three readLine() calls rely on a header of exactly three lines: signature, size and
    // maximum. A comment line in a source file would shift the start of the samples.
    const bool grey = file.readLine().startsWith("P5");
    file.readLine();
    file.readLine();
    const QByteArray data = file.readAll();
    QList<float> values;
    const int channels = grey ? 1 : 3;
    // A step is one pixel, 6 bytes for colour and 2 for grey, and a cut pixel at the end is
    // dropped. For grey the channel offset stays 0, so the one sample is read three times: 32768
    // gives 0.500008 in R, G and B.
    for (qsizetype i = 0; i + 2 * channels <= data.size(); i += 2 * channels) {
        for (int c = 0; c < 3; ++c)
            values << float(qFromBigEndian<quint16>(data.constData() + i + 2 * (grey ? 0 : c))) / 65535.0f;
        values << 1.0f;
    }
    return values;
}

// A failed decode comes back as a null image. The format is named, so the plugin is not chosen by
// looking at the content.
QImage readPfm(const QByteArray &bytes)
{
    QBuffer buffer;
    // The bytes go in before open(), as QBuffer does not take new data while it is open.
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "pfm");
    return reader.read();
}

} // namespace

class PfmTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void options_data();
    void options();
    void endianness_data();
    void endianness();
    void noDeviceWarns();
    void toolFiles_data();
    void toolFiles();
    void decode_data();
    void decode();
    void rejects_data();
    void rejects();
    void sequentialDevice_data();
    void sequentialDevice();
    void allocationLimit();
    void differentialMagick_data();
    void differentialMagick();
};

// Format names are matched by case: "pfm" alone promises reading and writing, while "PFM" and the
// foreign "ppm" promise nothing even with PFM data on the device.
void PfmTest::capabilities_data()
{
    addCapabilityColumns();
    QTest::newRow("name pfm") << QByteArray("pfm") << int(NoDevice)
                              << int(QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite);
    QTest::newRow("name PFM") << QByteArray("PFM") << int(OwnData) << 0;
    QTest::newRow("name ppm") << QByteArray("ppm") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void PfmTest::capabilities()
{
    // The foreign sample is a complete 1 x 1 P6 picture. Its length of 14 is spelled out: 11 bytes
    // of header and 3 of binary samples.
    checkCapabilities(QStringLiteral("pfm"), pfm("Pf\n1 1\n-1.0\n", {0.5f}), QByteArray("P6\n1 1\n255\n\x01\x02\x03", 14),
                      "pfm");
}

// An invalid QSize in a row means that the header must be refused; options() then expects
// canRead() to be false as well.
void PfmTest::options_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");
    const QImage::Format f = QImage::Format_RGBX32FPx4;
    QTest::newRow("colour") << pfm("PF\n2 1\n-1.0\n", {1, 2, 3, 4, 5, 6}) << QSize(2, 1) << f;
    QTest::newRow("grey, big-endian") << pfm("Pf\n3 2\n1.0\n", QList<float>(6, 0.5f), false) << QSize(3, 2) << f;
    QTest::newRow("size on two lines") << pfm("Pf\n1\n2\n-1\n", {1, 2}) << QSize(1, 2) << f;
    // Without a valid header every option is invalid, the format included.
    const QImage::Format none = QImage::Format_Invalid;
    QTest::newRow("scale 0") << pfm("PF\n1 1\n0\n", {1, 2, 3}) << QSize() << none;
    QTest::newRow("two spaces") << pfm("PF\n1  1\n-1\n", {1, 2, 3}) << QSize(1, 1) << f;
    // White space of any kind shown here separates the fields, so one line is enough for the
    // header. A 3 x 1 colour picture takes 9 floats.
    QTest::newRow("header on one line") << pfm("PF 3 1 -1\n", QList<float>(9, 1)) << QSize(3, 1) << f;
    QTest::newRow("comment line") << pfm("PF\n#?RADIANCE\n4 2\n-1\n", QList<float>(24, 1)) << QSize(4, 2) << f;
    // Case carries meaning in the signature: PF is colour, Pf is grey, and pf is neither.
    QTest::newRow("lower-case signature") << pfm("pf\n1 1\n-1\n", {1, 2, 3}) << QSize() << none;
    QTest::newRow("P6") << QByteArray("P6\n1 1\n255\n\x01\x02\x03", 14) << QSize() << none;
    QTest::newRow("width 0") << pfm("PF\n0 1\n-1\n", {}) << QSize() << none;
    QTest::newRow("height -1") << pfm("PF\n1 -1\n-1\n", {}) << QSize() << none;
    // 2147483648 is one more than the largest 32-bit int; it has to be refused, not wrapped to a
    // negative width.
    QTest::newRow("width beyond int") << pfm("PF\n2147483648 1\n-1\n", {}) << QSize() << none;
    // No byte order in a scale that is not finite: refused, as by Pillow.
    QTest::newRow("scale nan") << pfm("PF\n1 1\nnan\n", {1, 2, 3}) << QSize() << none;
    QTest::newRow("scale -inf") << pfm("PF\n1 1\n-inf\n", {1, 2, 3}) << QSize() << none;
    QTest::newRow("scale inf") << pfm("Pf\n1 1\ninf\n", {1}) << QSize() << none;
    QTest::newRow("scale not a number word") << pfm("PF\n1 1\nbig\n", {1, 2, 3}) << QSize() << none;
    // Digits followed by a letter make the field invalid; "1x" is not taken as 1.
    QTest::newRow("width not a number") << pfm("PF\n1x 1\n-1\n", {1, 2, 3}) << QSize() << none;
    // The filler makes the comment longer than 16 KB, so the search for the size gives up although
    // a correct size, scale and sample data follow.
    QTest::newRow("comment past the header's bound")
        << pfm("PF\n#" + QByteArray(16 * 1024, 'x') + "\n1 1\n-1\n", {1, 2, 3}) << QSize() << none;
    QTest::newRow("header cut") << QByteArray("PF\n1 1\n") << QSize() << none;
}

void PfmTest::options()
{
    QFETCH(QByteArray, data);
    QFETCH(QSize, size);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "pfm");
    QVERIFY(reader.supportsOption(QImageIOHandler::Endianness));
    QVERIFY(!reader.supportsOption(QImageIOHandler::ImageTransformation));
    QCOMPARE(reader.canRead(), size.isValid());
    // Asking for the options and canRead() must leave the device where it was, or a later read
    // would miss the signature.
    QCOMPARE(buffer.pos(), 0);
    checkSizeAndFormatOptions("pfm");
}

void PfmTest::endianness_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("order");
    // The sign of the scale picks the byte order and its size is not applied to the samples: with
    // +0.003 the values 1, 2, 3 are still expected back as 1, 2, 3.
    QTest::newRow("-1.0") << pfm("PF\n1 1\n-1.0\n", {1, 2, 3}) << int(QDataStream::LittleEndian);
    QTest::newRow("1.0") << pfm("PF\n1 1\n1.0\n", {1, 2, 3}, false) << int(QDataStream::BigEndian);
    QTest::newRow("+0.003") << pfm("PF\n1 1\n+0.003\n", {1, 2, 3}, false) << int(QDataStream::BigEndian);
}

void PfmTest::endianness()
{
    QFETCH(QByteArray, data);
    QFETCH(int, order);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    PFMHandler handler;
    handler.setDevice(&buffer);
    QCOMPARE(int(handler.option(QImageIOHandler::Endianness).value<QDataStream::ByteOrder>()), order);
    QCOMPARE(buffer.pos(), 0);
    QImage image;
    QVERIFY(handler.read(&image));
    QCOMPARE(rgbaOf(image), (QList<float>{1, 2, 3, 1}));
    // The read has to stop exactly behind the last sample, neither short of it nor beyond.
    QCOMPARE(buffer.pos(), data.size());
    // With the device now at its end, the byte order must still be told as before the read.
    QCOMPARE(int(handler.option(QImageIOHandler::Endianness).value<QDataStream::ByteOrder>()), order);
}

void PfmTest::noDeviceWarns()
{
    // ignoreMessage() also demands the warning: the test fails if it does not appear.
    QTest::ignoreMessage(QtWarningMsg, "PFMHandler::canRead() called with no device");
    QVERIFY(!PFMHandler::canRead(nullptr));
    PFMHandler handler;
    // Without a device the options are invalid variants, not defaults such as an empty size or a
    // host byte order.
    QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
    QVERIFY(!handler.option(QImageIOHandler::Endianness).isValid());
    QImage image;
    QVERIFY(!handler.read(&image));
}

// A row pairs a PFM file with the 16-bit picture that holds the same samples, and with the byte
// order the tool wrote.
void PfmTest::toolFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("source");
    QTest::addColumn<int>("order");
    const int big = QDataStream::BigEndian;
    const int little = QDataStream::LittleEndian;
    QTest::newRow("magick colour") << "magick-rgb.pfm" << "src-rgb.ppm" << big;
    QTest::newRow("magick colour, little-endian") << "magick-rgb-lsb.pfm" << "src-rgb.ppm" << little;
    QTest::newRow("magick grey") << "magick-grey.pfm" << "src-grey.pgm" << big;
    QTest::newRow("netpbm colour, big-endian") << "netpbm-rgb-big.pfm" << "src-rgb.ppm" << big;
    QTest::newRow("netpbm colour, little-endian") << "netpbm-rgb-little.pfm" << "src-rgb.ppm" << little;
    QTest::newRow("netpbm grey") << "netpbm-grey.pfm" << "src-grey.pgm" << little;
    QTest::newRow("magick comment line") << "magick-comment.pfm" << "src-rgb.ppm" << big;
}

void PfmTest::toolFiles()
{
    QFETCH(QString, name);
    QFETCH(QString, source);
    QFETCH(int, order);

    QImageReader reader(dataPath(name));
    QCOMPARE(reader.format(), QByteArray("pfm"));
    QCOMPARE(reader.size(), QSize(37, 23));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    // The file is opened a second time for a handler of its own, as the byte order cannot be asked
    // through QImageReader.
    QFile file(dataPath(name));
    QVERIFY(file.open(QIODevice::ReadOnly));
    PFMHandler handler;
    handler.setDevice(&file);
    QCOMPARE(int(handler.option(QImageIOHandler::Endianness).value<QDataStream::ByteOrder>()), order);

    // Each tool divides the 16-bit sample by 65535 in its own precision: one
    // float step apart at most.
    const QList<float> got = rgbaOf(image);
    const QList<float> wanted = loadSource(dataPath(source));
    QCOMPARE(got.size(), wanted.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        // The tolerance is relative: 1.2e-7 is just above 2^-23, the largest relative step of a
        // float. For a wanted 0 it shrinks to 0, so black has to match exactly.
        if (std::abs(got[i] - wanted[i]) > wanted[i] * 1.2e-7f)
            QFAIL(qPrintable(QStringLiteral("value %1: %2 vs %3").arg(i).arg(got[i]).arg(wanted[i])));
    }
}

void PfmTest::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QList<float>>("values");

    // Negative, huge and negative-zero samples pass through unclamped, and the alpha slot is
    // filled with 1.
    QTest::newRow("colour 2 x 1, little-endian")
        << pfm("PF\n2 1\n-1.0\n", {0.5f, -2.0f, 1e30f, 7.0f, 0.0f, -0.0f}) << QSize(2, 1)
        << QList<float>{0.5f, -2.0f, 1e30f, 1.0f, 7.0f, 0.0f, -0.0f, 1.0f};
    QTest::newRow("grey copies into R, G, B")
        << pfm("Pf\n2 1\n-1.0\n", {0.25f, 3.0f}) << QSize(2, 1)
        << QList<float>{0.25f, 0.25f, 0.25f, 1.0f, 3.0f, 3.0f, 3.0f, 1.0f};
    QTest::newRow("scale 1.0 is big-endian") << pfm("Pf\n1 1\n1.0\n", {0.75f}, false) << QSize(1, 1)
                                             << QList<float>{0.75f, 0.75f, 0.75f, 1.0f};
    // The first float in the file belongs to the bottom row, so 1, 2 is read as 2 above 1.
    QTest::newRow("rows bottom to top") << pfm("Pf\n1 2\n-1\n", {1.0f, 2.0f}) << QSize(1, 2)
                                        << QList<float>{2, 2, 2, 1, 1, 1, 1, 1};
    // A line break between width and height turns the row order round: the same two floats now
    // read as 1 above 2. A tab or space there, as in the rows below, keeps bottom to top.
    QTest::newRow("size on two lines: top to bottom") << pfm("Pf\n1\n2\n-1\n", {1.0f, 2.0f}) << QSize(1, 2)
                                                      << QList<float>{1, 1, 1, 1, 2, 2, 2, 1};
    QTest::newRow("a space before the width") << pfm("PF\n 1 1\n-1.0\n", {1, 2, 3}) << QSize(1, 1)
                                              << QList<float>{1, 2, 3, 1};
    QTest::newRow("comment lines, CR LF") << pfm("Pf\r\n# one\r\n#\r\n1 2\r\n# two\r\n-1\r\n", {1.0f, 2.0f})
                                          << QSize(1, 2) << QList<float>{2, 2, 2, 1, 1, 1, 1, 1};
    QTest::newRow("tabs") << pfm("Pf\t1\t2\t-1\t", {1.0f, 2.0f}) << QSize(1, 2)
                          << QList<float>{2, 2, 2, 1, 1, 1, 1, 1};
    QTest::newRow("header on one line") << pfm("Pf 1 2 -1\n", {1.0f, 2.0f}) << QSize(1, 2)
                                        << QList<float>{2, 2, 2, 1, 1, 1, 1, 1};
    // The blanks after the scale belong to the header; taken for samples, they would shift the
    // floats by two bytes.
    QTest::newRow("white space around the scale") << pfm("Pf\n1 1\n  -1.0  \n", {1}) << QSize(1, 1)
                                                  << QList<float>{1, 1, 1, 1};
    QTest::newRow("trailing data ignored") << pfm("Pf\n1 1\n-1\n", {4.0f, 5.0f}) << QSize(1, 1)
                                           << QList<float>{4, 4, 4, 1};
}

void PfmTest::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(QSize, size);
    QFETCH(QList<float>, values);
    const QImage image = readPfm(data);
    // A null QImage reports 0 x 0, not the invalid QSize(), hence the translation before
    // comparing.
    QCOMPARE(image.size(), size.isValid() ? size : QSize(0, 0));
    if (!size.isValid())
        return;
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    const QList<float> got = rgbaOf(image);
    QCOMPARE(got.size(), values.size());
    // Bytes are compared because == would take 0.0 and -0.0 for equal.
    for (qsizetype i = 0; i < got.size(); ++i)
        QVERIFY2(std::memcmp(&got[i], &values[i], 4) == 0, qPrintable(QString::number(i)));
}

void PfmTest::rejects_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("message");
    // 2 x 1 in colour needs six floats and five are there.
    QTest::newRow("one float short") << pfm("PF\n2 1\n-1\n", {1, 2, 3, 4, 5})
                                     << QByteArray("PFMHandler::read() detected corrupted data");
    QTest::newRow("grey one float short") << pfm("Pf\n2 2\n-1\n", {1, 2, 3})
                                          << QByteArray("PFMHandler::read() detected corrupted data");
    QTest::newRow("header only") << QByteArray("PF\n2 2\n-1\n") << QByteArray("PFMHandler::read() detected corrupted data");
    QTest::newRow("scale 0") << pfm("PF\n1 1\n0\n", {1, 2, 3}) << QByteArray("PFMHandler::read() invalid header");
    QTest::newRow("hand-made, scale NaN") << fixture("nan-scale.pfm") << QByteArray("PFMHandler::read() invalid header");
    QTest::newRow("no scale") << QByteArray("PF\n1 1") << QByteArray("PFMHandler::read() invalid header");
    QTest::newRow("empty") << QByteArray() << QByteArray("PFMHandler::read() invalid header");
    // 100000 x 100000 at 16 bytes a pixel is 160 GB. The expected message shows that the
    // allocation is refused before the missing samples are noticed.
    QTest::newRow("past the allocation limit") << pfm("PF\n100000 100000\n-1\n", {1, 2, 3})
                                               << QByteArray("PFMHandler::read() error while allocating the image");
}

void PfmTest::rejects()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, message);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    PFMHandler handler;
    handler.setDevice(&buffer);
    QTest::ignoreMessage(QtWarningMsg, message.constData());
    // The caller's image starts green so that the last check can show a failed read left it
    // untouched.
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::green);
    QVERIFY(!handler.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0));
}

void PfmTest::sequentialDevice_data()
{
    QTest::addColumn<qint64>("piece");
    QTest::newRow("1 byte") << qint64(1);
    // Pieces of 7 bytes cut through the 4-byte floats and the 12-byte pixels at changing places.
    QTest::newRow("7 bytes") << qint64(7);
    QTest::newRow("100 bytes") << qint64(100);
}

void PfmTest::sequentialDevice()
{
    QFETCH(qint64, piece);
    QFile file(dataPath(QStringLiteral("netpbm-rgb-little.pfm")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The extra bytes show where reading stops: "tail" must still be on the device after the image
    // is taken.
    const QByteArray data = file.readAll() + "tail";
    const QImage expected = readPfm(data);
    QVERIFY(!expected.isNull());

    SequentialDevice pipe(data, piece);
    pipe.open(QIODevice::ReadOnly);
    QImageReader reader(&pipe, "pfm");
    QVERIFY(reader.canRead());
    QCOMPARE(reader.size(), QSize(37, 23));
    const QImage image = reader.read();
    QCOMPARE(rgbaOf(image), rgbaOf(expected));
    QCOMPARE(pipe.readAll(), QByteArray("tail"));

    // A fresh device without a format name, so that "pfm" has to be found from the content alone.
    SequentialDevice sniffed(data, piece);
    sniffed.open(QIODevice::ReadOnly);
    QImageReader sniffing(&sniffed);
    QCOMPARE(sniffing.format(), QByteArray("pfm"));
}

void PfmTest::allocationLimit()
{
    // The limit is the image's: 16 bytes a pixel, 256 x 256 is 1 MB exactly and
    // reads whatever the read-ahead takes; one more row does not.
    const int before = QImageReader::allocationLimit();
    // The limit is in megabytes and holds for the whole process, which is why the earlier value is
    // put back.
    QImageReader::setAllocationLimit(1);
    QVERIFY(!readPfm(pfm("Pf\n256 256\n-1\n", QList<float>(256 * 256, 0.5f))).isNull());
    QVERIFY(readPfm(pfm("Pf\n256 257\n-1\n", QList<float>(256 * 257, 0.5f))).isNull());
    QImageReader::setAllocationLimit(before);

    // Under Qt's default limit, a 4096 x 4096 picture (256 MB of floats) reads.
    QCOMPARE(QImageReader::allocationLimit(), 256);
    const QImage large = readPfm(pfm("Pf\n4096 4096\n-1\n", QList<float>(4096 * 4096, 0.25f)));
    QCOMPARE(large.size(), QSize(4096, 4096));
    // Float 4 * 4095 is the red of the last pixel in the bottom line, which shows that the picture
    // is filled to its far corner.
    QCOMPARE(reinterpret_cast<const float *>(large.constScanLine(4095))[4 * 4095], 0.25f);
}

void PfmTest::differentialMagick_data()
{
    QTest::addColumn<bool>("grey");
    QTest::addColumn<bool>("littleEndian");
    QTest::addColumn<QSize>("size");
    QTest::newRow("colour, little-endian, 31 x 17") << false << true << QSize(31, 17);
    QTest::newRow("colour, big-endian, 1 x 9") << false << false << QSize(1, 9);
    QTest::newRow("grey, little-endian, 13 x 5") << true << true << QSize(13, 5);
    QTest::newRow("grey, big-endian, 64 x 3") << true << false << QSize(64, 3);
}

void PfmTest::differentialMagick()
{
    QFETCH(bool, grey);
    QFETCH(bool, littleEndian);
    QFETCH(QSize, size);

    // Seeded random samples in [0, 1]: ImageMagick keeps them as 16-bit quanta.
    quint32 seed = quint32(size.width() * 31 + size.height());
    const int channels = grey ? 1 : 3;
    QList<float> samples;
    for (int i = 0; i < size.width() * size.height() * channels; ++i) {
        // The unsigned arithmetic wraps at 32 bits, so a size gives the same samples in every run.
        // The top 24 bits are used, which a float holds exactly.
        seed = seed * 1664525u + 1013904223u;
        samples << float(seed >> 8) / float(0xFFFFFF);
    }
    const QByteArray header = QByteArray(grey ? "Pf\n" : "PF\n") + QByteArray::number(size.width()) + ' '
        + QByteArray::number(size.height()) + (littleEndian ? "\n-1.0\n" : "\n1.0\n");
    const QByteArray data = pfm(header, samples, littleEndian);

    // Its decode as 16-bit PAM, the samples taken as they are (no colour conversion).
    const QByteArray pam = runMagick({QStringLiteral("pfm:-"), QStringLiteral("-set"), QStringLiteral("colorspace"),
                                      QStringLiteral("sRGB"), QStringLiteral("-depth"), QStringLiteral("16"),
                                      QStringLiteral("-type"), QStringLiteral("TrueColor"), QStringLiteral("pam:-")},
                                     data);
    QVERIFY2(!pam.isEmpty(), "magick did not run");
    // Without the marker indexOf() gives -1 and body becomes 6, which the next check catches.
    const qsizetype body = pam.indexOf("ENDHDR\n") + 7;
    QVERIFY(body > 7);
    const QList<float> ours = rgbaOf(readPfm(data));
    QCOMPARE(ours.size(), qsizetype(size.width()) * size.height() * 4);
    // Three channels of 16 bits make 6 bytes a pixel, against four floats a pixel on our side.
    QCOMPARE(pam.size() - body, qsizetype(size.width()) * size.height() * 6);
    for (qsizetype i = 0; i < ours.size() / 4; ++i) {
        for (int c = 0; c < 3; ++c) {
            const float theirs = float(qFromBigEndian<quint16>(pam.constData() + body + 6 * i + 2 * c)) / 65535.0f;
            // Rounding to 16 bits moves a sample by up to half a step of 1 / 65535; the 0.6 leaves
            // a little room for float arithmetic.
            if (std::abs(ours[4 * i + c] - theirs) > 0.6f / 65535)
                QFAIL(qPrintable(QStringLiteral("pixel %1 channel %2: %3 vs %4").arg(i).arg(c).arg(ours[4 * i + c]).arg(theirs)));
        }
    }
}

// Decoding into a QImage needs no window system, so a core application is enough.
QTEST_GUILESS_MAIN(PfmTest)
#include "tst_pfm.moc"
