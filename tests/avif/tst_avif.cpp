#include "testutil.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <avif/avif.h>

#include <cmath>

using namespace pixotest;

namespace {

QString dataPath(const QString &name)
{
    return QStringLiteral(PIXO_TEST_DATA "/avif/") + name;
}

QByteArray fixture(const QString &name)
{
    QFile file(dataPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool toolAvailable(const QString &tool)
{
    QProcess p;
    p.start(tool, {QStringLiteral("--version")});
    return p.waitForStarted(10000) && p.waitForFinished(30000);
}

bool runTool(const QString &tool, const QStringList &args)
{
    QProcess p;
    p.start(tool, args);
    if (!p.waitForStarted(10000) || !p.waitForFinished(120000))
        return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// avifdec's decode of AVIF bytes, at 8 or 16 bits per channel.
QImage avifdecDecode(const QByteArray &bytes, int depth)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.avif"));
    const QString out = dir.filePath(QStringLiteral("out.png"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QImage();
    file.close();
    if (!runTool(QStringLiteral("avifdec"), {QStringLiteral("-d"), QString::number(depth), in, out}))
        return QImage();
    return QImage(out);
}

// avifenc's file for a PNG of the image, with extra options.
QByteArray avifencEncode(const QImage &image, const QStringList &options)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.png"));
    const QString out = dir.filePath(QStringLiteral("out.avif"));
    if (!image.save(in, "png"))
        return QByteArray();
    if (!runTool(QStringLiteral("avifenc"), QStringList{QStringLiteral("-s"), QStringLiteral("9")} + options + QStringList{in, out}))
        return QByteArray();
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What libavif reads from the container of an encoded file.
struct Encoded
{
    bool ok = false;
    int width = 0;
    int height = 0;
    int depth = 0;
    int yuvFormat = 0;
    int primaries = 0;
    int transfer = 0;
    int matrix = 0;
    bool icc = false;
    bool alpha = false;
};

Encoded inspect(const QByteArray &bytes)
{
    Encoded e;
    avifDecoder *decoder = avifDecoderCreate();
    if (!decoder)
        return e;
    decoder->imageDimensionLimit = 65535; // libavif's default stops at 32768
    if (avifDecoderSetIOMemory(decoder, reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()))
            == AVIF_RESULT_OK
        && avifDecoderParse(decoder) == AVIF_RESULT_OK) {
        const avifImage *image = decoder->image;
        e = {true,
             int(image->width),
             int(image->height),
             int(image->depth),
             int(image->yuvFormat),
             int(image->colorPrimaries),
             int(image->transferCharacteristics),
             int(image->matrixCoefficients),
             image->icc.size > 0,
             bool(decoder->alphaPresent)};
    }
    avifDecoderDestroy(decoder);
    return e;
}

// The luma samples of the first row, as coded.
QList<int> lumaSamples(const QByteArray &bytes)
{
    QList<int> samples;
    avifDecoder *decoder = avifDecoderCreate();
    if (avifDecoderSetIOMemory(decoder, reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()))
            == AVIF_RESULT_OK
        && avifDecoderParse(decoder) == AVIF_RESULT_OK && avifDecoderNextImage(decoder) == AVIF_RESULT_OK) {
        const avifImage *image = decoder->image;
        for (quint32 x = 0; x < image->width; ++x)
            samples.append(image->depth > 8 ? reinterpret_cast<const uint16_t *>(image->yuvPlanes[0])[x]
                                            : image->yuvPlanes[0][x]);
    }
    avifDecoderDestroy(decoder);
    return samples;
}

// Offset of the payload of the first box of that type, or -1.
qsizetype boxPayload(const QByteArray &bytes, const char *type)
{
    const qsizetype at = bytes.indexOf(type);
    return at < 0 ? -1 : at + 4;
}

void putU32(QByteArray &bytes, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(v >> (24 - 8 * i));
}

// Seeded noise with odd sizes; with alpha, a band of alpha 0 under varied colour.
QImage randomImage(int width, int height, bool alpha, quint32 seed)
{
    QRandomGenerator rng(seed);
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const quint32 v = rng.generate();
            const int a = !alpha ? 255 : x < 3 ? 0 : int(v >> 24);
            row[x] = qRgba(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), a);
        }
    }
    return image;
}

// Smooth content: what lossy coding is meant for.
QImage smoothImage(int width, int height, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 255 / width, y * 255 / height, (x + y) * 127 / (width + height) + 60,
                                       alpha ? 80 + x * 175 / width : 255));
    return image;
}

const QRgb FrameColours[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)};

bool isFrameColour(const QImage &image, int frame)
{
    if (image.size() != QSize(20, 14))
        return false;
    QImage expected(image.size(), QImage::Format_RGB32);
    expected.fill(FrameColours[frame]);
    return maxChannelDifference(image, expected) <= 4; // lossy, but flat colour
}

// The animation with frame 2's coded data overwritten by 0xFF bytes: OBU
// headers with the forbidden bit set, which the AV1 decoder rejects.
QByteArray corruptFrameTwo(const QByteArray &good)
{
    avifDecoder *decoder = avifDecoderCreate();
    QByteArray bytes = good;
    avifExtent one{}, two{};
    const bool found = avifDecoderSetIOMemory(decoder, reinterpret_cast<const uint8_t *>(good.constData()),
                                              size_t(good.size())) == AVIF_RESULT_OK
        && avifDecoderParse(decoder) == AVIF_RESULT_OK && avifDecoderNthImageMaxExtent(decoder, 1, &one) == AVIF_RESULT_OK
        && avifDecoderNthImageMaxExtent(decoder, 2, &two) == AVIF_RESULT_OK;
    avifDecoderDestroy(decoder);
    if (!found)
        return QByteArray();
    // Frame 2's own bytes follow the bytes that frames 0 and 1 need.
    const auto from = qsizetype(one.offset + one.size);
    bytes.replace(from, qsizetype(two.offset + two.size) - from, QByteArray(qsizetype(two.offset + two.size) - from, char(0xFF)));
    return bytes;
}

} // namespace

class AvifTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void capabilities_data();
    void capabilities();
    void probe_data();
    void probe();
    void options();
    void readsAvifdecPixels_data();
    void readsAvifdecPixels();
    void readsAvifencLossless_data();
    void readsAvifencLossless();
    void sequentialDevice_data();
    void sequentialDevice();
    void colourSpaces_data();
    void colourSpaces();
    void invalidIccProfile();
    void transforms_data();
    void transforms();
    void invalidCleanAperture_data();
    void invalidCleanAperture();
    void sequence();
    void sequenceRandomJumps();
    void deepSequenceWithAlpha();
    void corruptFrameFailsRead();
    void brokenFiles_data();
    void brokenFiles();
    void allocationLimit();
    void writeEncodings_data();
    void writeEncodings();
    void writeRoundTrip_data();
    void writeRoundTrip();
    void writeColourConversion();
    void writeRefusals();
    void writeWideImageWarns();
    void writeDeviceFailures();
};

void AvifTest::initTestCase()
{
    QVERIFY2(loadPlugin(QStringLiteral("avif")), "the avif plug-in is not in the plug-in path");
    QVERIFY2(avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE), "libavif has no decoder");
    QVERIFY2(avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE), "libavif has no AOM encoder");
    if (!toolAvailable(QStringLiteral("avifdec")) || !toolAvailable(QStringLiteral("avifenc")))
        QSKIP("avifenc and avifdec (libavif-bin) are needed");
}

void AvifTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    QTest::newRow("name avif") << QByteArray("avif") << int(NoDevice) << rw;
    QTest::newRow("name avifs reads only") << QByteArray("avifs") << int(NoDevice) << int(QImageIOPlugin::CanRead);
    QTest::newRow("name AVIF") << QByteArray("AVIF") << int(NoDevice) << 0;
    QTest::newRow("name avif1") << QByteArray("avif1") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void AvifTest::capabilities()
{
    checkCapabilities(QStringLiteral("avif"), fixture(QStringLiteral("rgb8-420.avif")), fixture(QStringLiteral("rgb8-420.png")),
                      "avif");
}

void AvifTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    const QByteArray still = fixture(QStringLiteral("rgb8-420.avif"));
    QTest::newRow("still") << still << true;
    QTest::newRow("sequence") << fixture(QStringLiteral("anim.avifs")) << true;
    QTest::newRow("ftyp box only") << still.left(32) << true;
    QTest::newRow("11 bytes") << still.left(11) << false;
    QTest::newRow("empty") << QByteArray() << false;
    QByteArray heic = still;
    heic.replace(8, 4, "heic");
    heic.replace(16, 16, QByteArray(16, 'x'));
    QTest::newRow("other brand") << heic.left(32) << false;
}

void AvifTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    for (qint64 piece : {qint64(1) << 30, qint64(5)}) {
        SequentialDevice device(data, piece);
        device.open(QIODevice::ReadOnly);
        QImageReader reader(&device, "avif");
        QCOMPARE(reader.canRead(), valid);
        QCOMPARE(device.pos(), 0);
    }
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader sniff(&buffer);
    QCOMPARE(sniff.format() == "avif", valid);
}

void AvifTest::options()
{
    QByteArray data = fixture(QStringLiteral("rgb8-420.avif"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "avif");
    QVERIFY(reader.supportsOption(QImageIOHandler::Size));
    QVERIFY(reader.supportsOption(QImageIOHandler::Quality));
    QVERIFY(reader.supportsOption(QImageIOHandler::Animation));
    QVERIFY(!reader.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));
    QCOMPARE(reader.size(), QSize(33, 19));
    QVERIFY(!reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), 1);
    QCOMPARE(reader.loopCount(), 0);
    QCOMPARE(reader.nextImageDelay(), 0);
    QVERIFY(reader.canRead());
    QCOMPARE(reader.read().size(), QSize(33, 19));
    QVERIFY(!reader.canRead()); // the still image has been handed out

    // Quality above 100 is 100; below 0 is the default.
    QImageIOPlugin *factory = loadPlugin(QStringLiteral("avif"));
    std::unique_ptr<QImageIOHandler> fresh(factory->create(&buffer, "avif"));
    QCOMPARE(fresh->option(QImageIOHandler::Quality).toInt(), 68);
    for (const auto &[set, stored] : {std::pair{150, 100}, std::pair{-5, 68}, std::pair{0, 0}}) {
        std::unique_ptr<QImageIOHandler> handler(factory->create(&buffer, "avif"));
        handler->setOption(QImageIOHandler::Quality, set);
        QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), stored);
    }
}

void AvifTest::readsAvifdecPixels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::newRow("8-bit 4:4:4") << "rgb8-444" << QImage::Format_RGB32;
    QTest::newRow("8-bit 4:2:2") << "rgb8-422" << QImage::Format_RGB32;
    QTest::newRow("8-bit 4:2:0") << "rgb8-420" << QImage::Format_RGB32;
    QTest::newRow("10-bit 4:2:0") << "rgb10-420" << QImage::Format_RGBX64;
    QTest::newRow("10-bit 4:2:2") << "rgb10-422" << QImage::Format_RGBX64;
    QTest::newRow("12-bit 4:4:4") << "rgb12-444" << QImage::Format_RGBX64;
    QTest::newRow("8-bit alpha") << "rgba8-420" << QImage::Format_ARGB32;
    QTest::newRow("10-bit alpha") << "rgba10-444" << QImage::Format_RGBA64;
    QTest::newRow("8-bit 4:0:0") << "grey8-400" << QImage::Format_Grayscale8;
    QTest::newRow("10-bit 4:0:0") << "grey10-400" << QImage::Format_Grayscale16;
    QTest::newRow("12-bit 4:0:0") << "grey12-400" << QImage::Format_Grayscale16;
    QTest::newRow("10-bit 4:0:0 alpha") << "greya10-400" << QImage::Format_RGBA64;
    QTest::newRow("lossless") << "lossless8" << QImage::Format_RGB32;
}

void AvifTest::readsAvifdecPixels()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QImageReader reader(dataPath(name + QStringLiteral(".avif")));
    QCOMPARE(reader.format(), QByteArray("avif"));
    QCOMPARE(reader.size(), QSize(33, 19));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), format);
    QCOMPARE(reader.size(), QSize(33, 19));
    const QImage expected(dataPath(name + QStringLiteral(".png")));
    QVERIFY(!expected.isNull());
    // The same libavif conversion as avifdec's, but the byte order of Qt's formats
    // may take another libyuv path: one level of rounding either way.
    if (image.depth() > 32 || format == QImage::Format_Grayscale16)
        QVERIFY2(maxDifference16(image, expected) <= 257, qPrintable(QString::number(maxDifference16(image, expected))));
    else
        QVERIFY2(maxChannelDifference(image, expected) <= 1, qPrintable(QString::number(maxChannelDifference(image, expected))));
}

void AvifTest::readsAvifencLossless_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("random rgb 37x23") << randomImage(37, 23, false, 1);
    QTest::newRow("random rgba 1x9") << randomImage(1, 9, true, 2);
    QTest::newRow("random rgba 64x3") << randomImage(64, 3, true, 3);
}

void AvifTest::readsAvifencLossless()
{
    QFETCH(QImage, image);
    const QByteArray bytes = avifencEncode(image, {QStringLiteral("-l")});
    QVERIFY(!bytes.isEmpty());
    const QImage read = readImage(bytes, "avif");
    QCOMPARE(read.format(), image.format());
    QCOMPARE(maxChannelDifference(read, image), 0);
}

void AvifTest::sequentialDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("piece");
    for (qint64 piece : {1, 7, 100}) {
        QTest::addRow("still, %lld bytes a read", piece) << "rgba8-420.avif" << piece;
        QTest::addRow("sequence, %lld bytes a read", piece) << "anim.avifs" << piece;
    }
}

void AvifTest::sequentialDevice()
{
    QFETCH(QString, name);
    QFETCH(qint64, piece);
    const QByteArray data = fixture(name);
    QImageReader whole(dataPath(name));
    SequentialDevice device(data, piece);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "avif");
    QCOMPARE(reader.size(), whole.size());
    QCOMPARE(reader.imageCount(), whole.imageCount());
    for (int i = 0; i < whole.imageCount(); ++i) {
        const QImage image = reader.read();
        QVERIFY(!image.isNull());
        QCOMPARE(image, whole.read());
    }
}

void AvifTest::colourSpaces_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColorSpace::Primaries>("primaries");
    QTest::addColumn<QColorSpace::TransferFunction>("transfer");
    QTest::addColumn<QString>("warning");
    QTest::newRow("unspecified CICP reads as sRGB") << "rgb8-420" << QColorSpace::Primaries::SRgb
                                                    << QColorSpace::TransferFunction::SRgb << QString();
    QTest::newRow("BT.709 transfer is unsupported, sRGB")
        << "cicp-1-1-1" << QColorSpace::Primaries::SRgb << QColorSpace::TransferFunction::SRgb
        << "CICP colorPrimaries: 1, transferCharacteristics: 1\nThe colorspace is unsupported by this plug-in yet.";
    QTest::newRow("Display P3") << "cicp-12-13-12" << QColorSpace::Primaries::DciP3D65
                                << QColorSpace::TransferFunction::SRgb << QString();
    QTest::newRow("linear") << "cicp-1-8-1" << QColorSpace::Primaries::SRgb << QColorSpace::TransferFunction::Linear
                            << QString();
    QTest::newRow("BT.2020 primaries from their chromaticities")
        << "cicp-9-13-9" << QColorSpace::Primaries::Custom << QColorSpace::TransferFunction::SRgb << QString();
    QTest::newRow("ICC profile") << "icc-srgb" << QColorSpace::Primaries::SRgb << QColorSpace::TransferFunction::SRgb
                                 << QString();
}

void AvifTest::colourSpaces()
{
    QFETCH(QString, name);
    QFETCH(QColorSpace::Primaries, primaries);
    QFETCH(QColorSpace::TransferFunction, transfer);
    QFETCH(QString, warning);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    else
        QTest::failOnWarning();
    const QImage image = readImage(fixture(name + QStringLiteral(".avif")), "avif");
    QVERIFY(!image.isNull());
    QVERIFY(image.colorSpace().isValid());
    QCOMPARE(image.colorSpace().primaries(), primaries);
    QCOMPARE(image.colorSpace().transferFunction(), transfer);
    // The pixels are left as coded: no conversion to sRGB.
    QVERIFY(maxChannelDifference(image, QImage(dataPath(name + QStringLiteral(".png")))) <= 1);
}

void AvifTest::invalidIccProfile()
{
    QTemporaryDir dir;
    QFile icc(dir.filePath(QStringLiteral("junk.icc")));
    QVERIFY(icc.open(QIODevice::WriteOnly));
    icc.write(QByteArray(200, 'j'));
    icc.close();
    const QByteArray bytes = avifencEncode(smoothImage(8, 8, false), {QStringLiteral("--icc"), icc.fileName()});
    QVERIFY(!bytes.isEmpty());
    QTest::ignoreMessage(QtWarningMsg, "Failed ICC signature test"); // Qt's own parser
    QTest::ignoreMessage(QtWarningMsg, "AVIF image has Qt-unsupported or invalid ICC profile!");
    const QImage image = readImage(bytes, "avif");
    QCOMPARE(image.size(), QSize(8, 8)); // the pixels still arrive, without a colour space
    QVERIFY(!image.colorSpace().isValid());
}

void AvifTest::transforms_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::newRow("irot 1") << "irot1" << QSize(19, 33);
    QTest::newRow("irot 2") << "irot2" << QSize(33, 19);
    QTest::newRow("irot 3") << "irot3" << QSize(19, 33);
    QTest::newRow("imir 0") << "imir0" << QSize(33, 19);
    QTest::newRow("imir 1") << "imir1" << QSize(33, 19);
    QTest::newRow("irot 1 then imir 0") << "irot1-imir0" << QSize(19, 33);
    QTest::newRow("clap") << "clap" << QSize(21, 13);
    QTest::newRow("clap then irot 3") << "clap-irot3" << QSize(13, 21);
}

void AvifTest::transforms()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QImageReader reader(dataPath(name + QStringLiteral(".avif")));
    QCOMPARE(reader.size(), size); // before any frame is decoded
    const QImage image = reader.read();
    QCOMPARE(image.size(), size);
    QCOMPARE(reader.size(), size);
    // libheif applies the transforms; its own YUV conversion rounds differently.
    const QImage expected(dataPath(name + QStringLiteral(".magick.png")));
    QCOMPARE(expected.size(), size);
    QVERIFY2(maxChannelDifference(image, expected) <= 3, qPrintable(QString::number(maxChannelDifference(image, expected))));
}

void AvifTest::invalidCleanAperture_data()
{
    QTest::addColumn<quint32>("widthN");
    QTest::addColumn<quint32>("widthD");
    QTest::newRow("wider than the image") << 40u << 1u;
    QTest::newRow("width 0") << 0u << 1u;
    QTest::newRow("zero denominator") << 21u << 0u;
}

void AvifTest::invalidCleanAperture()
{
    QFETCH(quint32, widthN);
    QFETCH(quint32, widthD);
    QByteArray bytes = fixture(QStringLiteral("clap.avif"));
    const qsizetype clap = boxPayload(bytes, "clap");
    QVERIFY(clap > 0);
    putU32(bytes, clap, widthN);
    putU32(bytes, clap + 4, widthD);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "avif");
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Wrong values in avifCleanApertureBox");
    QCOMPARE(reader.size(), QSize(33, 19));
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Wrong values in avifCleanApertureBox");
    const QImage image = reader.read();
    QVERIFY(maxChannelDifference(image, QImage(dataPath(QStringLiteral("clap.png")))) <= 1);
}

void AvifTest::sequence()
{
    QImageReader reader(dataPath(QStringLiteral("anim.avifs")));
    QCOMPARE(reader.format(), QByteArray("avif"));
    QVERIFY(reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), 4);
    QCOMPARE(reader.loopCount(), 2);
    QCOMPARE(reader.currentImageNumber(), -1);
    QCOMPARE(reader.size(), QSize(20, 14));
    const int delays[4] = {100, 250, 40, 1000};
    for (int i = 0; i < 4; ++i) {
        QVERIFY(reader.canRead());
        const QImage image = reader.read();
        QVERIFY2(isFrameColour(image, i), qPrintable(QString::number(i)));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        QCOMPARE(reader.currentImageNumber(), i);
        QCOMPARE(reader.nextImageDelay(), delays[i]);
    }
    QVERIFY(!reader.canRead());
    QVERIFY(reader.jumpToNextImage()); // wraps round
    QCOMPARE(reader.currentImageNumber(), 0);
    QVERIFY(isFrameColour(reader.read(), 0));

    QByteArray bytes = fixture(QStringLiteral("anim.avifs"));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader byName(&buffer, "avifs");
    QCOMPARE(byName.imageCount(), 4);
    QVERIFY(isFrameColour(byName.read(), 0));

    QImageReader endless(dataPath(QStringLiteral("anim-forever.avifs")));
    QCOMPARE(endless.loopCount(), -1);

    // A still image's delay and loop count are 0; a sequence's delay is never 0.
    QImageReader still(dataPath(QStringLiteral("rgb8-420.avif")));
    QCOMPARE(still.loopCount(), 0);
    QVERIFY(still.jumpToImage(0));
    QVERIFY(!still.jumpToImage(1));
}

void AvifTest::sequenceRandomJumps()
{
    QRandomGenerator rng(2024);
    QImageReader reader(dataPath(QStringLiteral("anim.avifs")));
    int expected = 0; // the frame the next read() hands out
    for (int step = 0; step < 60; ++step) {
        const int op = int(rng.bounded(4));
        if (op == 0) {
            const int n = int(rng.bounded(6)) - 1; // -1 and 4 are outside the sequence
            const bool ok = reader.jumpToImage(n);
            QCOMPARE(ok, n >= 0 && n < 4);
            if (ok) {
                QCOMPARE(reader.currentImageNumber(), n);
                expected = n;
            }
        } else if (op == 1) {
            QVERIFY(reader.jumpToNextImage());
            expected = reader.currentImageNumber();
        } else {
            const QImage image = reader.read();
            QVERIFY2(isFrameColour(image, expected), qPrintable(QStringLiteral("step %1 frame %2").arg(step).arg(expected)));
            QCOMPARE(reader.currentImageNumber(), expected);
            expected = (expected + 1) % 4;
        }
    }
}

void AvifTest::deepSequenceWithAlpha()
{
    QImageReader reader(dataPath(QStringLiteral("anim10-alpha.avifs")));
    QCOMPARE(reader.imageCount(), 2);
    const QImage first = reader.read();
    const QImage second = reader.read();
    QCOMPARE(first.format(), QImage::Format_RGBA64);
    QCOMPARE(second.format(), QImage::Format_RGBA64);
    QVERIFY(std::abs(qAlpha(first.pixel(3, 3)) - 128) <= 2);
    QCOMPARE(qAlpha(second.pixel(0, 5)), 0);
    QVERIFY(std::abs(qAlpha(second.pixel(19, 5)) - 183) <= 6); // 23 / 32 of the gradient
    QCOMPARE(reader.nextImageDelay(), 30);
}

void AvifTest::corruptFrameFailsRead()
{
    QByteArray bytes = corruptFrameTwo(fixture(QStringLiteral("anim.avifs")));
    QVERIFY(!bytes.isEmpty());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "avif");
    QVERIFY(isFrameColour(reader.read(), 0));
    QVERIFY(isFrameColour(reader.read(), 1));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ERROR: Failed to decode Next image in sequence: "));
    QImage image;
    QVERIFY(!reader.read(&image)); // not frame 1 again
    QVERIFY(image.isNull());
    QVERIFY(!reader.canRead());
    QCOMPARE(reader.imageCount(), 0);
    QVERIFY(!reader.jumpToImage(0)); // failed for good

    QBuffer again(&bytes);
    again.open(QIODevice::ReadOnly);
    QImageReader jumper(&again, "avif");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ERROR: Failed to decode 2 th Image in sequence: "));
    QVERIFY(!jumper.jumpToImage(2));
    QVERIFY(jumper.read().isNull());
}

void AvifTest::brokenFiles_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("sizeKnown");
    QTest::addColumn<QString>("warning");
    const QByteArray still = fixture(QStringLiteral("rgb8-444.avif"));
    QTest::newRow("garbage") << QByteArray(500, 'g') << false << QString();
    QTest::newRow("ftyp only") << still.left(32) << false << "^ERROR: Failed to parse input: ";
    QTest::newRow("cut in the header") << still.left(still.size() / 3) << false << "^ERROR: Failed to parse input: ";
    QTest::newRow("cut in the pixels") << still.left(still.size() - 40) << true
                                       << "^ERROR: Failed to decode Next image in sequence: ";
    QByteArray zeroedPixels = still;
    const qsizetype mdat = boxPayload(still, "mdat");
    zeroedPixels.replace(mdat, still.size() - mdat, QByteArray(still.size() - mdat, char(0xFF)));
    QTest::newRow("coded data destroyed") << zeroedPixels << true << "^ERROR: Failed to decode Next image in sequence: ";

    const qsizetype ispe = boxPayload(still, "ispe") + 4; // after version and flags
    for (const auto &[w, h] : {std::pair{70000u, 19u}, std::pair{20000u, 20000u}, std::pair{0u, 19u}}) {
        QByteArray huge = still;
        putU32(huge, ispe, w);
        putU32(huge, ispe + 4, h);
        QTest::addRow("ispe %ux%u", w, h) << huge << false << ".";
    }
}

void AvifTest::brokenFiles()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, sizeKnown);
    QFETCH(QString, warning);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "avif");
    QCOMPARE(reader.size().isValid(), sizeKnown);
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::green);
    QVERIFY(!reader.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0)); // untouched
    QVERIFY(!reader.canRead());
}

void AvifTest::allocationLimit()
{
    // 512 x 512 at 8 bits: 1 MiB of image, and libavif's planes beside it.
    const QByteArray bytes = writeImage(smoothImage(512, 512, false), "avif");
    QVERIFY(!bytes.isEmpty());
    const int before = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(2);
    const QImage fits = readImage(bytes, "avif");
    QImageReader::setAllocationLimit(1);
    QTest::ignoreMessage(QtWarningMsg, "Memory cannot be allocated");
    const QImage refused = readImage(bytes, "avif");
    QImageReader::setAllocationLimit(before);
    QCOMPARE(fits.size(), QSize(512, 512));
    QVERIFY(refused.isNull());
}

void AvifTest::writeEncodings_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("yuvFormat");
    QTest::addColumn<QList<int>>("cicp"); // primaries, transfer, matrix
    QTest::addColumn<bool>("icc");

    QImage grey1(1, 1, QImage::Format_Grayscale8);
    grey1.fill(128);
    QTest::newRow("1x1 grey") << grey1 << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV400) << QList<int>{2, 2, 2} << false;
    QImage grey16(5, 3, QImage::Format_Grayscale16);
    grey16.fill(Qt::white);
    grey16.setColorSpace(QColorSpace::SRgb);
    QTest::newRow("grey16 sRGB") << grey16 << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV400) << QList<int>{1, 13, 1} << false;
    QImage greyIndexed(4, 4, QImage::Format_Indexed8);
    greyIndexed.setColorTable({qRgb(0, 0, 0), qRgb(90, 90, 90), qRgb(255, 255, 255)});
    greyIndexed.fill(1);
    QTest::newRow("grey indexed") << greyIndexed << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV400) << QList<int>{2, 2, 2}
                                  << false;
    QImage greyIndexedAlpha = greyIndexed;
    greyIndexedAlpha.setColor(2, qRgba(255, 255, 255, 0));
    greyIndexedAlpha.setPixel(0, 0, 2);
    QTest::newRow("grey indexed with transparency")
        << greyIndexedAlpha << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{2, 2, 1} << false;
    QImage monoGrey(9, 3, QImage::Format_Mono);
    monoGrey.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    monoGrey.fill(1);
    QTest::newRow("1-bit black and white") << monoGrey << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV400)
                                           << QList<int>{2, 2, 2} << false;
    QImage monoColour = monoGrey;
    monoColour.setColorTable({qRgb(200, 0, 0), qRgb(0, 0, 180)});
    QTest::newRow("1-bit coloured is colour") << monoColour << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420)
                                              << QList<int>{2, 2, 1} << false;

    QImage srgb = smoothImage(17, 9, false);
    srgb.setColorSpace(QColorSpace::SRgb);
    QTest::newRow("quality 79: 4:2:0") << srgb << 79 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{1, 13, 1}
                                       << false;
    QTest::newRow("quality 80: 4:2:2") << srgb << 80 << 8 << int(AVIF_PIXEL_FORMAT_YUV422) << QList<int>{1, 13, 1}
                                       << false;
    QTest::newRow("quality 90: 4:4:4") << srgb << 90 << 8 << int(AVIF_PIXEL_FORMAT_YUV444) << QList<int>{1, 13, 1}
                                       << false;
    QTest::newRow("quality 100: lossless") << srgb << 100 << 8 << int(AVIF_PIXEL_FORMAT_YUV444)
                                           << QList<int>{1, 13, 0} << false;
    QImage p3 = srgb;
    p3.setColorSpace(QColorSpace::DisplayP3);
    QTest::newRow("Display P3") << p3 << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{12, 13, 12} << false;
    QImage linear = srgb;
    linear.setColorSpace(QColorSpace::SRgbLinear);
    QTest::newRow("linear sRGB") << linear << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{1, 8, 1} << false;
    QImage adobe = srgb;
    adobe.setColorSpace(QColorSpace::AdobeRgb);
    QTest::newRow("Adobe RGB lossy: 10-bit sRGB primaries")
        << adobe << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{1, 4, 1} << false;
    QTest::newRow("Adobe RGB lossless: ICC") << adobe << 100 << 8 << int(AVIF_PIXEL_FORMAT_YUV444)
                                             << QList<int>{2, 4, 0} << true;
    QImage p3Custom = srgb;
    p3Custom.setColorSpace(QColorSpace(QColorSpace::Primaries::DciP3D65, 1.8f));
    QTest::newRow("P3 with gamma 1.8: sRGB transfer")
        << p3Custom << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{12, 13, 12} << false;
    QImage none = srgb;
    none.setColorSpace(QColorSpace());
    QTest::newRow("no colour space") << none << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{2, 2, 1} << false;
    QTest::newRow("RGBA64: 10-bit with alpha")
        << smoothImage(6, 6, true).convertToFormat(QImage::Format_RGBA64) << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV420)
        << QList<int>{2, 2, 1} << false;
    QTest::newRow("floating point: 10-bit")
        << smoothImage(6, 6, false).convertToFormat(QImage::Format_RGBX32FPx4) << 68 << 10
        << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{2, 2, 1} << false;
}

void AvifTest::writeEncodings()
{
    QFETCH(QImage, image);
    QFETCH(int, quality);
    QFETCH(int, depth);
    QFETCH(int, yuvFormat);
    QFETCH(QList<int>, cicp);
    QFETCH(bool, icc);
    QTest::failOnWarning();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "avif");
    writer.setQuality(quality);
    QVERIFY(writer.write(image));
    const Encoded e = inspect(bytes);
    QVERIFY(e.ok);
    QCOMPARE(QSize(e.width, e.height), image.size());
    QCOMPARE(e.depth, depth);
    QCOMPARE(e.yuvFormat, yuvFormat);
    QCOMPARE((QList<int>{e.primaries, e.transfer, e.matrix}), cicp);
    QCOMPARE(e.icc, icc);
    QCOMPARE(e.alpha, image.hasAlphaChannel());
}

void AvifTest::writeRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<double>("tolerance"); // mean difference per channel; 0 means exact

    QTest::newRow("lossless random rgb") << randomImage(37, 23, false, 11) << 100 << 0.0;
    QTest::newRow("lossless random rgba, alpha 0 under colour") << randomImage(31, 7, true, 12) << 100 << 0.0;
    QImage grey = randomImage(23, 5, false, 13).convertToFormat(QImage::Format_Grayscale8);
    QTest::newRow("lossless random grey") << grey << 100 << 0.0;
    QTest::newRow("quality 60 smooth rgb") << smoothImage(65, 33, false) << 60 << 2.0;
    QTest::newRow("quality 85 smooth rgba") << smoothImage(33, 65, true) << 85 << 1.5;
    QTest::newRow("quality 60 smooth grey16")
        << smoothImage(41, 21, false).convertToFormat(QImage::Format_Grayscale16) << 60 << 2.0;
    QTest::newRow("quality 60 smooth rgba64")
        << smoothImage(41, 21, true).convertToFormat(QImage::Format_RGBA64) << 60 << 2.0;
}

void AvifTest::writeRoundTrip()
{
    QFETCH(QImage, image);
    QFETCH(int, quality);
    QFETCH(double, tolerance);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "avif");
    writer.setQuality(quality);
    QVERIFY(writer.write(image));

    const QImage theirs = avifdecDecode(bytes, image.depth() > 32 || image.format() == QImage::Format_Grayscale16 ? 16 : 8);
    const QImage ours = readImage(bytes, "avif");
    QVERIFY(!theirs.isNull());
    QVERIFY(!ours.isNull());
    if (tolerance == 0) {
        QCOMPARE(maxChannelDifference(theirs, image), 0);
        QCOMPARE(maxChannelDifference(ours, image), 0);
        QCOMPARE(ours.format(), image.format());
    } else {
        QVERIFY2(meanDifference(theirs, image) <= tolerance, qPrintable(QString::number(meanDifference(theirs, image))));
        QVERIFY2(meanDifference(ours, image) <= tolerance, qPrintable(QString::number(meanDifference(ours, image))));
    }
    // Grey 16-bit samples keep 10 bits: 65535 is 1023 and 32768 is 512.
    if (image.format() == QImage::Format_Grayscale16) {
        QImage levels(2, 1, QImage::Format_Grayscale16);
        reinterpret_cast<quint16 *>(levels.scanLine(0))[0] = 65535;
        reinterpret_cast<quint16 *>(levels.scanLine(0))[1] = 32768;
        QImageWriter exact(&buffer, "avif");
        bytes.clear();
        buffer.seek(0);
        exact.setQuality(100);
        QVERIFY(exact.write(levels));
        const QImage back = readImage(bytes, "avif");
        QCOMPARE(back.format(), QImage::Format_Grayscale16);
        QCOMPARE(lumaSamples(bytes), (QList<int>{1023, 512}));
    }
}

void AvifTest::writeColourConversion()
{
    // Lossy, Adobe RGB moves to sRGB primaries; lossless keeps its pixels and its profile.
    QImage adobe = smoothImage(24, 16, false);
    adobe.setColorSpace(QColorSpace::AdobeRgb);
    const QImage converted = adobe.convertedToColorSpace(QColorSpace(QColorSpace::Primaries::SRgb,
                                                                     QColorSpace::TransferFunction::Gamma,
                                                                     adobe.colorSpace().gamma()));
    QByteArray lossy;
    QBuffer lossyBuffer(&lossy);
    lossyBuffer.open(QIODevice::WriteOnly);
    QImageWriter lossyWriter(&lossyBuffer, "avif");
    lossyWriter.setQuality(95);
    QVERIFY(lossyWriter.write(adobe));
    const QImage readLossy = readImage(lossy, "avif");
    QVERIFY(meanDifference(readLossy, converted) < 1.0);
    QVERIFY(meanDifference(readLossy, adobe) > 3.0);

    QByteArray lossless;
    QBuffer losslessBuffer(&lossless);
    losslessBuffer.open(QIODevice::WriteOnly);
    QImageWriter losslessWriter(&losslessBuffer, "avif");
    losslessWriter.setQuality(100);
    QVERIFY(losslessWriter.write(adobe));
    const QImage readLossless = readImage(lossless, "avif");
    QCOMPARE(maxChannelDifference(readLossless, adobe), 0);
    QCOMPARE(readLossless.colorSpace().primaries(), QColorSpace::Primaries::AdobeRgb);
}

void AvifTest::writeRefusals()
{
    const struct
    {
        QImage image;
        const char *message;
    } cases[] = {
        {QImage(), "No image data to save!"},
        {QImage(65536, 1, QImage::Format_Grayscale8), "Image (65536x1) is too large to save!"},
        {QImage(1, 65536, QImage::Format_Grayscale8), "Image (1x65536) is too large to save!"},
        {QImage(16385, 16385, QImage::Format_Mono),
         "Image (16385x16385) will not be saved because it has more than 256 megapixels!"},
    };
    for (const auto &c : cases) {
        QTest::ignoreMessage(QtWarningMsg, c.message);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        auto *factory = loadPlugin(QStringLiteral("avif"));
        std::unique_ptr<QImageIOHandler> handler(factory->create(&buffer, "avif"));
        QVERIFY(!handler->write(c.image));
        QVERIFY(bytes.isEmpty());
    }
}

void AvifTest::writeWideImageWarns()
{
    QImage wide(32769, 2, QImage::Format_Grayscale8);
    wide.fill(100);
    QTest::ignoreMessage(QtWarningMsg,
                         "Image (32769x2) has a dimension above 32768 pixels, saved AVIF may not work in other software!");
    const QByteArray bytes = writeImage(wide, "avif");
    QVERIFY(!bytes.isEmpty());
    QCOMPARE(inspect(bytes).width, 32769);
}

void AvifTest::writeDeviceFailures()
{
    QImage image = smoothImage(16, 16, false);
    {
        QTest::failOnWarning();
        LimitedWriteDevice device(0, 0);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "avif");
        QVERIFY(!writer.write(image));
    }
    {
        // Part of the file taken, then nothing: the image is not saved.
        LimitedWriteDevice device(10, 0);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "avif");
        QVERIFY(!writer.write(image));
        QCOMPARE(device.taken, 10);
    }
    {
        LimitedWriteDevice device(10, -1);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "avif");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Write error: "));
        QVERIFY(!writer.write(image));
    }
    {
        // A device that takes the file in small pieces gets all of it.
        LimitedWriteDevice device(1 << 20, 0);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "avif");
        QVERIFY(writer.write(image));
        QCOMPARE(device.taken, writeImage(image, "avif").size());
    }
}

QTEST_GUILESS_MAIN(AvifTest)
#include "tst_avif.moc"
