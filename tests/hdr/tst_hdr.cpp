/*
 * Tests the Radiance HDR reader both directly and through QImageReader, as Qt finds it as a
 * plugin. Small builders put files together in memory from a header, a resolution line and flat or
 * run-length pixels. These bytes, or fixture files, are decoded to a flat list of R, G, B floats
 * and compared with worked-out values, stored floats, 16-bit sources or the result of stb_image.
 * Other tests cover what surrounds decoding: probing without consuming data, options before and
 * after a read, cut or invalid files, debug messages, devices that cannot seek and the allocation
 * limit.
 */
#include "hdrhandler.h"
#include "testutil.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_HDR
#include <stb/stb_image.h>

#include <cmath>
#include <cstring>

using pixo::hdr::HDRHandler;

using namespace pixotest;

namespace {

QString dataPath(const QString &name)
{
    // PIXO_TEST_DATA has to be a string literal set by the build, as it is joined to "/hdr/" when
    // compiling.
    return QStringLiteral(PIXO_TEST_DATA "/hdr/") + name;
}

QByteArray fileData(const QString &name)
{
    // A file that cannot be opened gives the same empty array as an empty file, so callers notice
    // it by a null image or by list sizes that differ.
    QFile file(dataPath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray hdrFile(const QByteArray &resolution, const QByteArray &pixels,
                   const QByteArray &variables = QByteArray())
{
    // The variables go in as they are, so each one must bring its own line feed. The empty line
    // after FORMAT ends the header, and the resolution line gets its line feed here.
    return "#?RADIANCE\n" + variables + "FORMAT=32-bit_rle_rgbe\n\n" + resolution + '\n' + pixels;
}

QByteArray rgbe(int r, int g, int b, int e)
{
    // Takes component values from 0 to 255. The length 4 is passed on to QByteArray because a
    // component may be 0, which would otherwise end the string.
    const char bytes[] = {char(r), char(g), char(b), char(e)};
    return QByteArray(bytes, 4);
}

// R, G, B of every pixel, rows top to bottom.
QList<float> rgbOf(const QImage &image)
{
    QList<float> values;
    // After the conversion every pixel is four floats, whatever format came in. The fourth is left
    // out here and checked by alphaIsOne(). A null image has no rows and gives an empty list.
    const QImage f = image.convertToFormat(QImage::Format_RGBX32FPx4);
    for (int y = 0; y < f.height(); ++y) {
        const auto *p = reinterpret_cast<const float *>(f.constScanLine(y));
        for (int x = 0; x < f.width(); ++x)
            values << p[4 * x] << p[4 * x + 1] << p[4 * x + 2];
    }
    return values;
}

bool alphaIsOne(const QImage &image)
{
    // Reads the scan lines as four floats a pixel without converting, so the image must already be
    // in the RGBX32FPx4 format. A null image also gives true, so callers check first that the read
    // succeeded.
    for (int y = 0; y < image.height(); ++y) {
        const auto *p = reinterpret_cast<const float *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (p[4 * x + 3] != 1.0f)
                return false;
        }
    }
    return true;
}

QList<float> loadF32(const QString &name)
{
    const QByteArray bytes = fileData(name);
    // The file is nothing but 32-bit little-endian floats, four bytes each. A missing file becomes
    // an empty list, which the callers' size comparison then reports.
    QList<float> values(bytes.size() / 4);
    for (qsizetype i = 0; i < values.size(); ++i)
        values[i] = qFromLittleEndian<float>(bytes.constData() + 4 * i);
    return values;
}

// The samples of one of our 16-bit P6/P5 sources, / 65535, grey spread to R, G, B.
QList<float> loadSource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The header must be exactly three lines: the magic, the size and the largest value. A comment
    // line in it would shift everything and make header text count as samples.
    const bool grey = file.readLine().startsWith("P5");
    file.readLine();
    file.readLine();
    const QByteArray data = file.readAll();
    QList<float> values;
    // Each sample is two bytes, high byte first, so 0x80 0x00 is 32768 and becomes about 0.50001.
    // The bound i + 1 leaves out an odd last byte.
    for (qsizetype i = 0; i + 1 < data.size(); i += 2) {
        const float v = float(qFromBigEndian<quint16>(data.constData() + i)) / 65535.0f;
        for (int n = 0; n < (grey ? 3 : 1); ++n)
            values << v;
    }
    return values;
}

// RGBE keeps 8 bits of mantissa under the largest component's exponent, so
// each pixel is compared within a step of its largest component.
QByteArray compareQuantised(const QList<float> &got, const QList<float> &wanted)
{
    // An empty result means the lists agree, otherwise it is the text to print. The sizes come
    // first because the loop indexes both lists by the length of one.
    if (got.size() != wanted.size())
        return QByteArray("sizes differ: ") + QByteArray::number(got.size()) + " vs " + QByteArray::number(wanted.size());
    for (qsizetype i = 0; i + 2 < got.size(); i += 3) {
        const float largest = std::max({wanted[i], wanted[i + 1], wanted[i + 2]});
        // The largest mantissa of a pixel normally lies between 128 and 255, so one step is at
        // most 1/128 of that component and 1/64 allows two. For a largest value of 0.5 the
        // tolerance is about 0.0078, while the step at exponent 128 is 1/256, about 0.0039. The
        // small constant gives black pixels some room too.
        const float tolerance = largest / 64 + 1e-6f;
        for (int c = 0; c < 3; ++c) {
            if (std::abs(got[i + c] - wanted[i + c]) > tolerance)
                return "pixel " + QByteArray::number(i / 3) + " channel " + QByteArray::number(c) + ": "
                    + QByteArray::number(got[i + c]) + " vs " + QByteArray::number(wanted[i + c]);
        }
    }
    return QByteArray();
}

QImage readHdr(const QByteArray &bytes, bool *ok = nullptr)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "hdr");
    QImage image;
    // The image starts out null, so a failed read that leaves it alone returns a null image. Tests
    // that must tell the result of read() itself pass ok.
    const bool read = reader.read(&image);
    if (ok)
        *ok = read;
    return image;
}

// A run-length scan line: each component as literals of up to 128 bytes,
// except where three or more equal bytes make a run.
QByteArray runLengthRow(const QByteArray &pixels, int width)
{
    // The row starts with 2, 2 and the width as two bytes, high byte first: a width of 300 gives
    // 2, 2, 1, 44.
    const char marker[] = {2, 2, char(width >> 8), char(width & 0xFF)};
    QByteArray row(marker, 4);
    // The components are stored one after another, all R of the row, then all G, B and E, so each
    // is gathered from every fourth byte before it is packed.
    for (int c = 0; c < 4; ++c) {
        QByteArray values;
        for (int x = 0; x < width; ++x)
            values.append(pixels.at(4 * x + c));
        int i = 0;
        while (i < width) {
            int run = 1;
            // A run stops at 127 because its code is 128 plus the length, and 255 is the most a
            // byte holds. Longer stretches simply become several runs.
            while (i + run < width && run < 127 && values[i + run] == values[i])
                ++run;
            if (run >= 3) {
                row.append(char(128 + run)).append(values[i]);
                i += run;
                continue;
            }
            const int start = i;
            // The literal ends where three equal bytes begin, so the next turn can make a run of
            // them. For 5 5 7 7 7 it takes 5 5 with code 2, then the run is code 131 and 7. The
            // outer loop found no run at i, so at least one byte is taken and no literal has
            // length 0.
            while (i < width && i - start < 128 && !(i + 2 < width && values[i] == values[i + 1] && values[i] == values[i + 2]))
                ++i;
            row.append(char(i - start)).append(values.mid(start, i - start));
        }
    }
    return row;
}

} // namespace

// Qt Test finds the private slots through the meta-object and calls them in the order declared. A
// slot ending in _data is not a test: it fills the table, and the slot of the same name then runs
// once per row, fetching the columns by name and type.
class HdrTest : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void probe_data();
    void probe();
    void noDeviceWarns();
    void options();
    void toolFiles_data();
    void toolFiles();
    void generatedFiles_data();
    void generatedFiles();
    void primaries_data();
    void primaries();
    void orientations_data();
    void orientations();
    void pixels_data();
    void pixels();
    void truncated_data();
    void truncated();
    void rejects_data();
    void rejects();
    void messages();
    void sequentialDevice_data();
    void sequentialDevice();
    void allocationLimit();
    void differentialStb_data();
    void differentialStb();
};

void HdrTest::capabilities_data()
{
    addCapabilityColumns();
    QTest::newRow("name hdr") << QByteArray("hdr") << int(NoDevice)
                              << int(QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite);
    // The upper-case name expects no capabilities, so the format name is matched with its case.
    QTest::newRow("name HDR") << QByteArray("HDR") << int(OwnData) << 0;
    QTest::newRow("name pic") << QByteArray("pic") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void HdrTest::capabilities()
{
    // Hands over a valid one-pixel HDR file and, as data of another format, a one-pixel P6 file:
    // 11 bytes of header and 3 samples make the 14.
    checkCapabilities(QStringLiteral("hdr"), hdrFile("-Y 1 +X 1", rgbe(1, 2, 3, 128)),
                      QByteArray("P6\n1 1\n255\n\x01\x02\x03", 14), "hdr");
}

void HdrTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");

    // A signature line is enough on its own, with nothing behind it, but its line feed is part of
    // it, as the third row shows.
    QTest::newRow("RADIANCE signature alone") << QByteArray("#?RADIANCE\n") << true;
    QTest::newRow("RGBE signature alone") << QByteArray("#?RGBE\n") << true;
    QTest::newRow("signature without line feed") << QByteArray("#?RADIANCE") << false;
    QTest::newRow("no signature, valid header")
        << QByteArray("FORMAT=32-bit_rle_rgbe\nEXPOSURE=1\n\n-Y 2 +X 3\n") << true;
    // Without a signature the whole header has to hold up: the rgbe format must be named and the
    // resolution line must parse to a size that is not empty.
    QTest::newRow("no signature, xyze") << QByteArray("FORMAT=32-bit_rle_xyze\n\n-Y 2 +X 3\n") << false;
    QTest::newRow("no signature, no format") << QByteArray("EXPOSURE=1\n\n-Y 2 +X 3\n") << false;
    QTest::newRow("no signature, size 0") << QByteArray("FORMAT=32-bit_rle_rgbe\n\n-Y 0 +X 3\n") << false;
    QTest::newRow("no signature, bad resolution")
        << QByteArray("FORMAT=32-bit_rle_rgbe\n\n-Y 2 X 3\n") << false;
    // Sniffing reads a bounded amount: a header past it is not recognised without a signature.
    QTest::newRow("no signature, long header")
        << QByteArray("FORMAT=32-bit_rle_rgbe\n") + QByteArray(9000, '#') + "\n\n-Y 2 +X 3\n" << false;
    // 4 MB of text (1 << 22 bytes) without a single line feed, where a search for the end of the
    // line would run through the whole file.
    QTest::newRow("large text file") << QByteArray(1 << 22, 'a') << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void HdrTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(HDRHandler::canRead(&buffer), valid);
    // Probing must leave the device where it was, since the reader that is chosen afterwards
    // starts from the same position.
    QCOMPARE(buffer.pos(), 0);
    // No format is given here, so the answer comes through Qt's own detection over the plugins and
    // must agree with the direct call.
    QImageReader sniff(&buffer);
    QCOMPARE(sniff.format() == "hdr", valid);

    // This device cannot seek back, so bytes taken by the probe would be gone. Reading all of the
    // data afterwards shows that it only peeked.
    SequentialDevice pipe(data, 7);
    pipe.open(QIODevice::ReadOnly);
    QCOMPARE(HDRHandler::canRead(&pipe), valid);
    QCOMPARE(pipe.readAll(), data);
}

void HdrTest::noDeviceWarns()
{
    // The expected warning has to be announced before the call. Qt Test fails the test if it does
    // not arrive.
    QTest::ignoreMessage(QtWarningMsg, "HDRHandler::canRead() called with no device");
    QVERIFY(!HDRHandler::canRead(nullptr));
    HDRHandler handler;
    QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
    QVERIFY(!handler.option(QImageIOHandler::ImageTransformation).isValid());
    QImage image;
    QVERIFY(!handler.read(&image));
}

void HdrTest::options()
{
    // The size parses the header straight from the device, and the read goes on from there.
    QByteArray data = hdrFile("+X 3 -Y 2", rgbe(128, 0, 0, 129).repeated(6));
    // In "+X 3 -Y 2" the first number counts the stored rows and the second the pixels in a row,
    // so the stored size is 2 x 3.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "hdr");
    QVERIFY(reader.supportsOption(QImageIOHandler::Size));
    QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(reader.supportsOption(QImageIOHandler::ImageTransformation));
    QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));
    QVERIFY(!reader.supportsOption(QImageIOHandler::Endianness));
    QCOMPARE(reader.size(), QSize(2, 3));
    // Six flat pixels of 4 bytes make 24, so asking for the size has used up the header and not
    // one byte of the pixels.
    QCOMPARE(buffer.pos(), data.size() - 24);
    QCOMPARE(reader.imageFormat(), QImage::Format_RGBX32FPx4);
    QCOMPARE(reader.transformation(), QImageIOHandler::Transformations(QImageIOHandler::TransformationFlipAndRotate90));
    // The device now stands behind the signature, so this answer has to come from the header
    // already parsed and not from a new probe.
    QVERIFY(reader.canRead());
    // With the transformation applied, the quarter turn would make the image 3 x 2. Turned off,
    // the size must equal the one reported before the read.
    reader.setAutoTransform(false);
    const QImage image = reader.read();
    QCOMPARE(image.size(), QSize(2, 3));
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    QCOMPARE(rgbOf(image).first(), 128.0f / 256 * 2);
    QCOMPARE(buffer.pos(), data.size());
    // The size and the transformation still answer after the read, when the device is at its end
    // and the header can't be parsed again.
    QCOMPARE(reader.size(), QSize(2, 3));
    QCOMPARE(reader.transformation(), QImageIOHandler::Transformations(QImageIOHandler::TransformationFlipAndRotate90));
    // The rows were read once: a second read finds no image, not a black one.
    QVERIFY(!reader.canRead());
    QImage again;
    QVERIFY(!reader.read(&again));

    // Invalid data answers nothing but the fixed format.
    QByteArray junk("FORMAT=32-bit_rle_rgbe\n\n-Y 2\n");
    QBuffer junkBuffer(&junk);
    junkBuffer.open(QIODevice::ReadOnly);
    // The handler is used without QImageReader here, so each invalid QVariant is seen as the
    // handler returns it.
    HDRHandler handler;
    handler.setDevice(&junkBuffer);
    QVERIFY(!handler.option(QImageIOHandler::Size).isValid());
    QVERIFY(!handler.option(QImageIOHandler::ImageTransformation).isValid());
    QVERIFY(!handler.option(QImageIOHandler::Gamma).isValid());
    QCOMPARE(handler.option(QImageIOHandler::ImageFormat).value<QImage::Format>(), QImage::Format_RGBX32FPx4);
}

void HdrTest::toolFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QSize>("size");
    // The source is the picture the HDR file was made from. Its samples are what toolFiles()
    // expects back, within the rounding of RGBE.
    QTest::newRow("magick run-length") << "magick-rle.hdr" << "src-rgb.ppm" << QSize(37, 23);
    // Rows narrower than 8 pixels are stored flat, so this fixture takes the other decoding path
    // than the first.
    QTest::newRow("magick flat, 5 wide") << "magick-narrow.hdr" << "src-narrow.ppm" << QSize(5, 4);
}

void HdrTest::toolFiles()
{
    QFETCH(QString, name);
    QFETCH(QString, source);
    QFETCH(QSize, size);

    QImageReader reader(dataPath(name));
    QCOMPARE(reader.format(), QByteArray("hdr"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
    // ImageMagick writes PRIMARIES of eight zeros: no valid colour space, so linear sRGB stays.
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    // Must come after the format check, because alphaIsOne() reads raw floats from the scan lines.
    QVERIFY(alphaIsOne(image));
    const QByteArray mismatch = compareQuantised(rgbOf(image), loadSource(dataPath(source)));
    QVERIFY2(mismatch.isEmpty(), mismatch.constData());
}

void HdrTest::generatedFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("software");
    QTest::addColumn<QColorSpace>("colorSpace");

    const QColorSpace linear(QColorSpace::SRgbLinear);
    QTest::newRow("old flat rows with repeats") << "old-flat" << QSize(300, 3) << QString() << linear;
    QTest::newRow("exposure and software") << "exposure" << QSize(9, 2) << "Pixo fixture generator" << linear;
    // The constructor takes the white point first, then red, green and blue.
    QColorSpace p3(QPointF(0.3127, 0.3290), QPointF(0.680, 0.320), QPointF(0.265, 0.690), QPointF(0.150, 0.060),
                   QColorSpace::TransferFunction::Linear);
    QTest::newRow("primaries") << "primaries" << QSize(3, 2) << QString() << p3;
}

void HdrTest::generatedFiles()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QFETCH(QString, software);
    QFETCH(QColorSpace, colorSpace);

    QImageReader reader(dataPath(name + QStringLiteral(".hdr")));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    // For files that name no software the expected text is a null string, which is also what
    // text() gives for a key that is not there.
    QCOMPARE(image.text(QStringLiteral("Software")), software);
    QCOMPARE(image.colorSpace(), colorSpace);
    // The other rows stay on the named linear sRGB, so the description is checked just for the
    // file that brings its own primaries.
    if (name == QLatin1String("primaries"))
        QCOMPARE(image.colorSpace().description(), QStringLiteral("Embedded RGB"));
    const QByteArray mismatch = compareQuantised(rgbOf(image), loadF32(name + QStringLiteral(".f32")));
    QVERIFY2(mismatch.isEmpty(), mismatch.constData());
}

void HdrTest::primaries_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QColorSpace>("colorSpace");
    const QColorSpace linear(QColorSpace::SRgbLinear);
    // A PRIMARIES line holds x and y of red, green, blue and white, eight numbers in all. With one
    // missing the line is dropped as a whole and linear sRGB stays.
    QTest::newRow("seven numbers") << QByteArray("PRIMARIES=0.64 0.33 0.3 0.6 0.15 0.06 0.3127\n") << linear;
    QTest::newRow("eight zeros") << QByteArray("PRIMARIES=0 0 0 0 0 0 0 0\n") << linear;
    // The x at the end is skipped and eight numbers remain, so the line counts. White comes last
    // in the line but first in the QColorSpace constructor.
    QTest::newRow("a piece not a number")
        << QByteArray("PRIMARIES=0.64 0.33 0.3 0.6 0.15 0.06 0.3127 0.3290 x\n")
        << QColorSpace(QPointF(0.3127, 0.3290), QPointF(0.64, 0.33), QPointF(0.3, 0.6), QPointF(0.15, 0.06),
                       QColorSpace::TransferFunction::Linear);
    QTest::newRow("two spaces make an empty piece, skipped")
        << QByteArray("PRIMARIES=0.708 0.292  0.170 0.797 0.131 0.046 0.3127 0.3290\n")
        << QColorSpace(QPointF(0.3127, 0.3290), QPointF(0.708, 0.292), QPointF(0.170, 0.797), QPointF(0.131, 0.046),
                       QColorSpace::TransferFunction::Linear);
}

void HdrTest::primaries()
{
    QFETCH(QByteArray, line);
    QFETCH(QColorSpace, colorSpace);
    // Any warning now fails the row, so unusable primaries must be passed over quietly and not
    // only end in the right colour space.
    QTest::failOnWarning();
    const QImage image = readHdr(hdrFile("-Y 1 +X 1", rgbe(1, 2, 3, 128), line));
    QVERIFY(!image.isNull());
    QCOMPARE(image.colorSpace(), colorSpace);
}

void HdrTest::orientations_data()
{
    // A 2 x 3 picture stored in each orientation (OpenImageIO reads the same
    // files as EXIF orientations 1 to 8; see tests/data/hdr/make-fixtures.sh).
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<QImageIOHandler::Transformations>("transformation");
    // The first axis says how the rows follow each other, the second how pixels run within a row.
    // -Y +X is top to bottom and left to right, the usual order, and needs no change.
    QTest::newRow("-Y +X") << "mYpX" << QSize(2, 3) << QImageIOHandler::Transformations(QImageIOHandler::TransformationNone);
    QTest::newRow("-Y -X") << "mYmX" << QSize(2, 3) << QImageIOHandler::Transformations(QImageIOHandler::TransformationMirror);
    QTest::newRow("+Y +X") << "pYpX" << QSize(2, 3) << QImageIOHandler::Transformations(QImageIOHandler::TransformationFlip);
    QTest::newRow("+Y -X") << "pYmX" << QSize(2, 3) << QImageIOHandler::Transformations(QImageIOHandler::TransformationRotate180);
    // With X first, every stored row is a column of the picture: 2 rows of 3 pixels, so the stored
    // size is 3 x 2 and a quarter turn is part of the way back.
    QTest::newRow("-X +Y") << "mXpY" << QSize(3, 2) << QImageIOHandler::Transformations(QImageIOHandler::TransformationMirrorAndRotate90);
    QTest::newRow("-X -Y") << "mXmY" << QSize(3, 2) << QImageIOHandler::Transformations(QImageIOHandler::TransformationRotate90);
    QTest::newRow("+X +Y") << "pXpY" << QSize(3, 2) << QImageIOHandler::Transformations(QImageIOHandler::TransformationRotate270);
    // This one is a plain transpose. The pixel in stored row 0, column 2 moves to row 1 by the
    // flip, and the clockwise turn then takes it to row 2, column 0 of the picture.
    QTest::newRow("+X -Y") << "pXmY" << QSize(3, 2) << QImageIOHandler::Transformations(QImageIOHandler::TransformationFlipAndRotate90);
}

void HdrTest::orientations()
{
    QFETCH(QString, name);
    QFETCH(QSize, stored);
    QFETCH(QImageIOHandler::Transformations, transformation);

    const QString file = dataPath(QStringLiteral("orient-") + name + QStringLiteral(".hdr"));
    QImageReader reader(file);
    // The size is that of the stored rows, before any turn, and must be the same whether it is
    // asked for in advance or taken from the image.
    QCOMPARE(reader.size(), stored);
    QCOMPARE(reader.transformation(), transformation);
    reader.setAutoTransform(false);
    QCOMPARE(reader.read().size(), stored);

    // Qt's turn of the stored pixels gives the picture as it was meant.
    QImageReader turning(file);
    turning.setAutoTransform(true);
    const QImage image = turning.read();
    QCOMPARE(image.size(), QSize(2, 3));
    const QList<float> got = rgbOf(image);
    const QList<float> wanted = loadF32(QStringLiteral("orient-") + name + QStringLiteral(".f32"));
    QCOMPARE(got.size(), wanted.size());
    for (qsizetype i = 0; i < got.size(); ++i)
        QVERIFY2(std::abs(got[i] - wanted[i]) < 1e-6f, qPrintable(QStringLiteral("value %1").arg(i)));
}

void HdrTest::pixels_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<float>>("values");

    // Radiance's RGBE: mantissa / 256 x 2^(E - 128), as stb_image and ImageMagick read it.
    QTest::newRow("exponent 128, mantissa 128 is 0.5")
        << hdrFile("-Y 1 +X 1", rgbe(128, 0, 64, 128)) << QList<float>{0.5f, 0.0f, 0.25f};
    QTest::newRow("exponent 128, mantissa 255 is 255/256")
        << hdrFile("-Y 1 +X 1", rgbe(255, 0, 51, 128)) << QList<float>{255.0f / 256, 0.0f, 51.0f / 256};
    // The mantissa is scaled by 2^(E - 136), the 8 further bits coming from the division by 256:
    // 200 - 136 = 64.
    QTest::newRow("exponent 200: 255 x 2^64")
        << hdrFile("-Y 1 +X 1", rgbe(255, 0, 0, 200)) << QList<float>{std::ldexp(255.0f, 64), 0.0f, 0.0f};
    QTest::newRow("exponent 255: 255 x 2^119")
        << hdrFile("-Y 1 +X 1", rgbe(255, 0, 0, 255)) << QList<float>{std::ldexp(255.0f, 119), 0.0f, 0.0f};
    QTest::newRow("exponent 60: 255 x 2^-76")
        << hdrFile("-Y 1 +X 1", rgbe(255, 0, 0, 60)) << QList<float>{std::ldexp(255.0f, -76), 0.0f, 0.0f};
    // 255 x 2^-135 lies below the smallest normal float, 2^-126, so the scaling must not flush
    // such values to zero.
    QTest::newRow("exponent 1: 255 x 2^-135")
        << hdrFile("-Y 1 +X 1", rgbe(255, 0, 0, 1)) << QList<float>{std::ldexp(255.0f, -135), 0.0f, 0.0f};
    // Exponent 0 stands for black whatever the mantissas are, so 255, 128 and 7 must not leave a
    // tiny value behind.
    QTest::newRow("exponent 0 is black") << hdrFile("-Y 1 +X 1", rgbe(255, 128, 7, 0)) << QList<float>{0.0f, 0.0f, 0.0f};
    // Several EXPOSURE lines multiply, and the pixels are divided by the product: here 2 x 0.5 =
    // 1.
    QTest::newRow("exposures 2 and 0.5 cancel")
        << hdrFile("-Y 1 +X 1", rgbe(255, 0, 0, 128), "EXPOSURE=2\nEXPOSURE=0.5\n") << QList<float>{255.0f / 256, 0.0f, 0.0f};
    QTest::newRow("exposure 0 divides by 1")
        << hdrFile("-Y 1 +X 1", rgbe(255, 0, 0, 128), "EXPOSURE=0\n") << QList<float>{255.0f / 256, 0.0f, 0.0f};
    // Exponent 129 gives 255/256 x 2, and the one usable exposure of 4 divides that to 255/256 /
    // 2.
    QTest::newRow("exposure not a number is ignored")
        << hdrFile("-Y 1 +X 1", rgbe(255, 0, 0, 129), "EXPOSURE=bright\nEXPOSURE=4\n") << QList<float>{255.0f / 256 / 2, 0.0f, 0.0f};

    // 7 wide: always flat, even when a row starts with 2, 2.
    QByteArray seven;
    QList<float> sevenValues;
    for (int x = 0; x < 7; ++x) {
        // The first pixel is 2, 2, 0, 128, which in a wide enough row would pass for the
        // run-length marker of a row of 128 pixels.
        seven += rgbe(2, 2, x, 128);
        sevenValues << 2.0f / 256 << 2.0f / 256 << float(x) / 256;
    }
    QTest::newRow("7 wide is flat") << hdrFile("-Y 1 +X 7", seven) << sevenValues;

    // A marker of 3 after P, then one of 1 (x 256): P 260 times.
    const QByteArray p = rgbe(51, 102, 153, 128);
    QList<float> repeated;
    for (int x = 0; x < 261; ++x)
        repeated << 51.0f / 256 << 102.0f / 256 << 153.0f / 256;
    // P stands once, 3 more come from the first marker and 256 from the second, which fills pixels
    // 0 to 259. The red pixel lands on 260, the last one.
    repeated[260 * 3] = 255.0f / 256;
    repeated[260 * 3 + 1] = repeated[260 * 3 + 2] = 0.0f;
    QTest::newRow("repeat markers multiply")
        << hdrFile("-Y 1 +X 261", p + rgbe(1, 1, 1, 3) + rgbe(1, 1, 1, 1) + rgbe(255, 0, 0, 128)) << repeated;

    // A marker with nothing before it ends the row: the rest is black, the next row goes on.
    QList<float> blackRow(9 * 3, 0.0f);
    QList<float> twoRows = blackRow;
    for (int x = 0; x < 9; ++x)
        twoRows << 255.0f / 256 << 0.0f << 0.0f;
    // The nine red pixels all belong to the second row, so the marker may use up its own 4 bytes
    // and nothing more.
    QTest::newRow("marker first ends the row")
        << hdrFile("-Y 2 +X 9", rgbe(1, 1, 1, 5) + rgbe(255, 0, 0, 128).repeated(9)) << twoRows;

    // Markers of 0 only raise the shift: at 24 a marker of 1 repeats 2^24 times
    // (cut at the row's end); at 32 a marker ends the row.
    QList<float> shifted;
    // Row one has red, then 1 << 24 repeats cut to the 3 pixels left, so 4 are red. Row two has
    // red, and the marker at shift 32, too far for a 32-bit int, ends it with 3 pixels black. That
    // makes 5 red pixels of 8.
    for (int x = 0; x < 8; ++x)
        shifted << (x < 5 ? 255.0f / 256 : 0.0f) << 0.0f << 0.0f;
    const QByteArray red = rgbe(255, 0, 0, 128);
    QTest::newRow("shifted markers")
        << hdrFile("-Y 2 +X 4", red + rgbe(1, 1, 1, 0).repeated(3) + rgbe(1, 1, 1, 1) + red
                                    + rgbe(1, 1, 1, 0).repeated(4) + rgbe(1, 1, 1, 9))
        << shifted;

    // Run-length packets: a run, a literal, a zero code, and a run past the row whose rest is dropped.
    QByteArray rle("\x02\x02\x00\x08", 4);
    // 0x83 is 131, a run of 131 - 128 = 3 bytes, and 5 announces five literal bytes. The lengths
    // are written out because the packets contain zero bytes.
    rle += QByteArray("\x83\xFF\x05\x01\x02\x03\x04\x05", 8);      // R: 3 x 255, then 1..5
    rle += QByteArray("\x00\x88\x00", 3);                           // G: a zero code, 8 x 0
    rle += QByteArray("\xFF\x00", 2);                               // B: a run of 127 for 8 pixels
    rle += QByteArray("\x88\x80", 2);                               // E: 128
    QList<float> rleValues;
    for (int v : {255, 255, 255, 1, 2, 3, 4, 5})
        rleValues << float(v) / 256 << 0.0f << 0.0f;
    QTest::newRow("run-length packets") << hdrFile("-Y 1 +X 8", rle) << rleValues;

    // 8 wide, a first pixel that starts with 2 but not 2, 2: the row is flat.
    QList<float> flat8;
    QByteArray flat8Data;
    for (int x = 0; x < 8; ++x) {
        // The first pixel is 2, 3, 0, 128: a check of the first byte alone would take the row for
        // a run-length one.
        flat8Data += rgbe(2, 3 + x, 0, 128);
        flat8 << 2.0f / 256 << float(3 + x) / 256 << 0.0f;
    }
    QTest::newRow("8 wide flat starting with 2") << hdrFile("-Y 1 +X 8", flat8Data) << flat8;
}

void HdrTest::pixels()
{
    QFETCH(QByteArray, data);
    QFETCH(QList<float>, values);
    bool ok = false;
    const QImage image = readHdr(data, &ok);
    QVERIFY(ok);
    QVERIFY(alphaIsOne(image));
    const QList<float> got = rgbOf(image);
    QCOMPARE(got.size(), values.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        // The tolerance is relative, so values as far apart as 255 x 2^119 and 255 x 2^-135 are
        // held to the same accuracy. Where 0 is expected it is 0 too, and only an exact 0 passes.
        if (std::abs(got[i] - values[i]) > std::abs(values[i]) * 1e-6f)
            QFAIL(qPrintable(QStringLiteral("value %1: %2 vs %3").arg(i).arg(got[i]).arg(values[i])));
    }
}

void HdrTest::truncated_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("litPixels");

    // Three 9-pixel rows: the pixels that arrived are lit, all others black
    // (never a previous row's pixels nor the allocation's contents).
    const QByteArray lit = rgbe(255, 255, 255, 128);
    QTest::newRow("header only") << hdrFile("-Y 3 +X 9", QByteArray()) << true << 0;
    // Eleven pixels are one full row of 9 and 2 of the next. A flat file that stops early still
    // reads, with black for what did not arrive.
    QTest::newRow("flat, cut after one row and two pixels")
        << hdrFile("-Y 3 +X 9", lit.repeated(11)) << true << 11;
    // Ten whole pixels arrive and the two bytes of the eleventh are dropped, as a pixel without
    // its exponent has no value.
    QTest::newRow("flat, cut inside a pixel") << hdrFile("-Y 3 +X 9", lit.repeated(10) + "\xFF\xFF") << true << 10;
    QTest::newRow("flat 9 x 2, cut after 7 pixels")
        << hdrFile("-Y 2 +X 9", lit.repeated(7)) << true << 7;
    const QByteArray row = runLengthRow(lit.repeated(9), 9);
    QTest::newRow("run-length, cut at a row start") << hdrFile("-Y 3 +X 9", row) << true << 9;
    QTest::newRow("run-length, cut in the row marker") << hdrFile("-Y 3 +X 9", row + "\x02\x02") << true << 9;
    // Inside a run-length row an early end is an error: R, G and B may be there while the
    // exponents are not, so no pixel of the row could be shown. A cut between rows or in the
    // 4-byte marker, as above, is accepted.
    QTest::newRow("run-length, cut inside a row")
        << hdrFile("-Y 3 +X 9", row + row.left(row.size() - 1)) << false << 0;
    QTest::newRow("run-length, cut inside a literal")
        << hdrFile("-Y 1 +X 9", QByteArray("\x02\x02\x00\x09\x09\x01\x02", 7)) << false << 0;
    // 0x89 asks for a run of 9, but the byte to repeat is missing.
    QTest::newRow("run-length, cut after a run code")
        << hdrFile("-Y 1 +X 9", QByteArray("\x02\x02\x00\x09\x89", 5)) << false << 0;
}

void HdrTest::truncated()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, ok);
    QFETCH(int, litPixels);

    {
        // Memory that held lit pixels: a reader that leaves pixels unwritten shows them.
        QImage lit(9, 3, QImage::Format_RGBX32FPx4);
        // White is 1.0, which differs both from the lit value 255/256 and from 0, so a leftover
        // pixel cannot pass for an expected one. The image is freed at the end of the block,
        // before the read allocates its own of the same size.
        lit.fill(Qt::white);
    }
    bool read = false;
    const QImage image = readHdr(data, &read);
    QCOMPARE(read, ok);
    if (!ok)
        return;
    const QList<float> values = rgbOf(image);
    // The list has three values a pixel, so the lit part ends at litPixels * 3.
    for (qsizetype i = 0; i < values.size(); ++i)
        QCOMPARE(values[i], i < qsizetype(litPixels) * 3 ? 255.0f / 256 : 0.0f);
}

void HdrTest::rejects_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray px = rgbe(1, 2, 3, 128);
    QTest::newRow("xyze") << QByteArray("#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n") + px;
    QTest::newRow("no format") << QByteArray("#?RADIANCE\n\n-Y 1 +X 1\n") + px;
    // The format must match as a whole. A comparison of the first characters would let this one
    // through.
    QTest::newRow("format with a suffix") << QByteArray("#?RADIANCE\nFORMAT=32-bit_rle_rgbe2\n\n-Y 1 +X 1\n") + px;
    QTest::newRow("no resolution line") << QByteArray("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n");
    QTest::newRow("resolution without line feed") << QByteArray("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1");
    QTest::newRow("width 0") << hdrFile("-Y 1 +X 0", px);
    // 4294967297 is 2^32 + 1. Cut down to 32 bits it would be 1, and the file would look like a
    // valid one-pixel picture.
    QTest::newRow("height beyond int") << hdrFile("-Y 4294967297 +X 1", px);
    QTest::newRow("run-length width differs") << hdrFile("-Y 1 +X 9", runLengthRow(px.repeated(8), 8));
    // At 16 bytes a pixel this would be 160 GB, so the read must fail when creating the image and
    // not go on to the rows.
    QTest::newRow("size past the allocation limit") << hdrFile("-Y 100000 +X 100000", px);
}

void HdrTest::rejects()
{
    QFETCH(QByteArray, data);
    // The caller's image starts as one green pixel, which shows whether a failed read has replaced
    // or written to it.
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::green);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "hdr");
    QVERIFY(!reader.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0));
}

void HdrTest::messages()
{
    // Debug messages of this category have to be switched on, since a message announced with
    // ignoreMessage() that never comes fails the test.
    QLoggingCategory::setFilterRules(QStringLiteral("nv.imageformats.plugins.hdr.debug=true"));
    QTest::ignoreMessage(QtDebugMsg, "Unknown HDR format: \"32-bit_rle_xyze\"");
    QVERIFY(readHdr("FORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n").isNull());
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression("^Invalid HDR file, the first line after the header didn't have the "
                                            "expected format: \"-Y 1 Z 1"));
    QVERIFY(readHdr("FORMAT=32-bit_rle_rgbe\n\n-Y 1 Z 1\n").isNull());
    QTest::ignoreMessage(QtDebugMsg, "Line of pixels had width 8 instead of 9");
    QVERIFY(readHdr(hdrFile("-Y 1 +X 9", runLengthRow(rgbe(1, 2, 3, 4).repeated(8), 8))).isNull());
    // Here the marker is complete and the row ends right behind it, so the file counts as
    // truncated, unlike one cut within the marker.
    QTest::ignoreMessage(QtDebugMsg, "Truncated HDR file");
    QVERIFY(readHdr(hdrFile("-Y 1 +X 9", QByteArray("\x02\x02\x00\x09", 4))).isNull());
    QTest::ignoreMessage(QtDebugMsg, "Couldn't create image with size 100000 100000 and format RGB32");
    QVERIFY(readHdr(hdrFile("-Y 100000 +X 100000", QByteArray())).isNull());
    // The rules hold for the whole process, so they are cleared again for the tests that follow.
    QLoggingCategory::setFilterRules(QString());
}

void HdrTest::sequentialDevice_data()
{
    QTest::addColumn<qint64>("piece");
    // With single bytes, every header line, row marker and packet arrives split, so a short read
    // must not be taken for the end of the file.
    QTest::newRow("1 byte") << qint64(1);
    QTest::newRow("7 bytes") << qint64(7);
    QTest::newRow("100 bytes") << qint64(100);
}

void HdrTest::sequentialDevice()
{
    QFETCH(qint64, piece);
    // The extra bytes stand for whatever follows the picture in a stream, and must still be there
    // after the read.
    const QByteArray data = fileData(QStringLiteral("magick-rle.hdr")) + "tail";
    const QImage expected = readHdr(data);
    QVERIFY(!expected.isNull());

    SequentialDevice pipe(data, piece);
    pipe.open(QIODevice::ReadOnly);
    QImageReader reader(&pipe, "hdr");
    // Asking for the size consumes the header of a device that can't go back, so canRead() and
    // read() have to carry on from the state kept by the reader.
    QCOMPARE(reader.size(), QSize(37, 23));
    QVERIFY(reader.canRead());
    const QImage image = reader.read();
    QCOMPARE(rgbOf(image), rgbOf(expected));
    QCOMPARE(pipe.readAll(), QByteArray("tail"));

    // Found by content without a signature line, through the pieces.
    QByteArray unsigned_ = data.mid(data.indexOf('\n') + 1);
    SequentialDevice sniffed(unsigned_, piece);
    sniffed.open(QIODevice::ReadOnly);
    QImageReader sniffing(&sniffed);
    // Detection has to look through the header to find the format and still leave every byte of it
    // for the read below.
    QCOMPARE(sniffing.format(), QByteArray("hdr"));
    QCOMPARE(rgbOf(sniffing.read()), rgbOf(expected));
}

void HdrTest::allocationLimit()
{
    // The limit is the image's: 16 bytes a pixel, 256 x 256 is 1 MB exactly and
    // reads whatever the scan line and read-ahead take; one more row does not.
    const int before = QImageReader::allocationLimit();
    // The limit is given in megabytes and is shared by all readers in the process, so it is put
    // back further down.
    QImageReader::setAllocationLimit(1);
    bool ok = false;
    // No pixel data is needed: a file that ends after its header reads as black, so the result
    // depends on the size alone. 256 x 256 x 16 is 1048576 bytes.
    readHdr(hdrFile("-Y 256 +X 256", QByteArray()), &ok);
    QVERIFY(ok);
    readHdr(hdrFile("-Y 257 +X 256", QByteArray()), &ok);
    QVERIFY(!ok);
    QImageReader::setAllocationLimit(before);

    // Under Qt's default limit, a 4096 x 4096 picture (256 MB of floats) reads:
    // run-length rows of one colour, 66 bytes a component.
    QCOMPARE(QImageReader::allocationLimit(), 256);
    QByteArray component;
    // 32 runs of 127 cover 4064 pixels and the last run takes the remaining 32, with code 160.
    // That is 33 packets of 2 bytes.
    for (int x = 0; x < 4096; x += 127)
        component += QByteArray(1, char(128 + std::min(127, 4096 - x))) + char(64);
    // The width bytes 0x10 0x00 are 16 x 256 = 4096. R, G and B share one packing; for E,
    // replacing 64 by 129 changes just the values, as the run codes are 255 and 160.
    const QByteArray row = QByteArray("\x02\x02\x10\x00", 4) + component.repeated(3)
        + QByteArray(component).replace(char(64), char(129));
    const QImage large = readHdr(hdrFile("-Y 4096 +X 4096", row.repeated(4096)), &ok);
    QVERIFY(ok);
    QCOMPARE(large.size(), QSize(4096, 4096));
    // The very last pixel of the last row shows that all rows were decoded: 64 / 256 x 2^(129 -
    // 128) is 0.5.
    const auto *last = reinterpret_cast<const float *>(large.constScanLine(4095)) + 4 * 4095;
    QCOMPARE(last[0], 128.0f / 256);
}

void HdrTest::differentialStb_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("runLength");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("lowestExponent");
    QTest::newRow("run-length 37 x 11") << 37 << 11 << true << 1u << 100;
    // A width above 255 needs both width bytes of the row marker, and its rows are longer than one
    // run or literal can cover.
    QTest::newRow("run-length 300 x 5") << 300 << 5 << true << 2u << 100;
    QTest::newRow("run-length 8 x 3") << 8 << 3 << true << 3u << 100;
    QTest::newRow("flat 5 x 7") << 5 << 7 << false << 4u << 100;
    // Wide enough for run-length rows but stored flat, so the decoder has to tell the two apart by
    // the first bytes of each row.
    QTest::newRow("flat 129 x 4") << 129 << 4 << false << 5u << 100;
    // Every exponent, 0 (black) and the far ends of the range included.
    QTest::newRow("run-length 64 x 16, every exponent") << 64 << 16 << true << 6u << 0;
    QTest::newRow("flat 7 x 40, every exponent") << 7 << 40 << false << 7u << 0;
}

void HdrTest::differentialStb()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, runLength);
    QFETCH(quint32, seed);
    QFETCH(int, lowestExponent);

    // Random pixels with stretches of equal bytes, so runs and literals mix.
    // Exponents from the lowest to 255, and mantissas that never make the 1, 1,
    // 1 repeat marker, which stb_image does not know, nor start a flat row like
    // a run-length one.
    QRandomGenerator random(seed);
    QByteArray pixels;
    QByteArray body;
    for (int y = 0; y < height; ++y) {
        QByteArray row;
        for (int x = 0; x < width; ++x) {
            // About one pixel in three copies the one before it, which gives equal bytes in all
            // four components at once.
            if (x > 0 && random.bounded(3) == 0) {
                row += row.right(4);
                continue;
            }
            // R is 3 + 0..252, so 3 to 255, and can be neither the 1 of a repeat marker nor the 2
            // of a run-length row. The exponent runs from lowestExponent to 255.
            row += rgbe(3 + random.bounded(253), random.bounded(256), random.bounded(256),
                        lowestExponent + random.bounded(256 - lowestExponent));
        }
        pixels += row;
        body += runLength ? runLengthRow(row, width) : row;
    }
    const QByteArray data = hdrFile("-Y " + QByteArray::number(height) + " +X " + QByteArray::number(width), body);

    int w = 0, h = 0, n = 0;
    // The last argument asks for three floats a pixel, the same layout that rgbOf() returns.
    float *reference = stbi_loadf_from_memory(reinterpret_cast<const stbi_uc *>(data.constData()), int(data.size()),
                                              &w, &h, &n, 3);
    QVERIFY(reference);
    const QList<float> stb(reference, reference + qsizetype(w) * h * 3);
    // The buffer belongs to stb_image. It is copied and freed before the next comparison, since a
    // failing QCOMPARE returns from the function.
    stbi_image_free(reference);
    QCOMPARE(QSize(w, h), QSize(width, height));

    // Both scale the mantissa by 2^(E - 136), exact in floats (below the
    // normal ones too): the values agree to the bit.
    const QList<float> ours = rgbOf(readHdr(data));
    // A failed read gives an empty list, which has to fail here because the loop below would have
    // nothing to compare.
    QCOMPARE(ours.size(), stb.size());
    for (qsizetype i = 0; i < ours.size(); ++i) {
        if (ours[i] != stb[i])
            QFAIL(qPrintable(QStringLiteral("value %1: %2 vs %3").arg(i).arg(ours[i]).arg(stb[i])));
    }
}

// Images can be read without a window system, so the test runs on a QCoreApplication. The include
// below is needed because the class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(HdrTest)
#include "tst_hdr.moc"
