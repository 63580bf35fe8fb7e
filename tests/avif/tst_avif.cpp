/*
 * Checks an AVIF image plug-in from outside: pictures go through Qt's reader and writer classes,
 * and the results are held against reference PNGs, the avifdec and avifenc tools, and libavif
 * called directly. Reading tests take files from the fixture folder, make them with avifenc, or
 * damage a good file byte by byte. Writing tests encode generated pictures, then look at the
 * container with inspect() and compare the pixels with the source. Pictures come from fixed seeds
 * or formulas, so a failure repeats. Slots ending in _data fill the table for the slot of the same
 * name, and initTestCase() must pass before the others run.
 */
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
    // PIXO_TEST_DATA has to be a string literal macro, since the compiler joins it to "/avif/"
    // before QStringLiteral sees it.
    return QStringLiteral(PIXO_TEST_DATA "/avif/") + name;
}

QByteArray fixture(const QString &name)
{
    // A fixture that can't be opened comes back as an empty array with no message here, so a
    // missing file shows up later as a null image or a failed probe in the test that asked for it.
    QFile file(dataPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool toolAvailable(const QString &tool)
{
    // Only starting and ending count; the exit code is not looked at. A tool that runs but
    // dislikes --version is still taken as present, while one missing from the path fails in
    // waitForStarted.
    QProcess p;
    p.start(tool, {QStringLiteral("--version")});
    return p.waitForStarted(10000) && p.waitForFinished(30000);
}

bool runTool(const QString &tool, const QStringList &args)
{
    // The limits are 10 seconds to start and two minutes to finish, the second long enough for a
    // large picture. When a wait runs out, the QProcess destructor kills the child on the way out.
    QProcess p;
    p.start(tool, args);
    if (!p.waitForStarted(10000) || !p.waitForFinished(120000))
        return false;
    // Both tests are needed: after a crash the exit code means nothing, so a normal exit is asked
    // for first.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// avifdec's decode of AVIF bytes, at 8 or 16 bits per channel.
QImage avifdecDecode(const QByteArray &bytes, int depth)
{
    // The folder and both files in it vanish when this function returns, so anything wanted from
    // them must be in memory by then.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.avif"));
    const QString out = dir.filePath(QStringLiteral("out.png"));
    QFile file(in);
    // A short write counts as a failure too. Otherwise avifdec would be handed a cut file and the
    // blame would fall on the decoder.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QImage();
    // Closing flushes Qt's write buffer; without it the tool could read a file whose tail is still
    // in this process.
    file.close();
    if (!runTool(QStringLiteral("avifdec"), {QStringLiteral("-d"), QString::number(depth), in, out}))
        return QImage();
    // The constructor loads the whole PNG, so the image outlives the temporary folder. A PNG that
    // can't be loaded gives a null image, the same answer as a failed tool run, and callers check
    // isNull() once for both.
    return QImage(out);
}

// avifenc's file for a PNG of the image, with extra options.
QByteArray avifencEncode(const QImage &image, const QStringList &options)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.png"));
    const QString out = dir.filePath(QStringLiteral("out.avif"));
    // PNG is the carrier because it is lossless and holds 16-bit channels, so whatever loss the
    // tests measure comes from the AVIF step alone.
    if (!image.save(in, "png"))
        return QByteArray();
    // Speed 9 keeps the many encodes short. The caller's options stand before the two file names,
    // and any failure gives an empty array.
    if (!runTool(QStringLiteral("avifenc"), QStringList{QStringLiteral("-s"), QStringLiteral("9")} + options + QStringList{in, out}))
        return QByteArray();
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What libavif reads from the container of an encoded file.
struct Encoded
{
    // Stays false unless the container was parsed. The other fields are then all 0 or false, so a
    // test that skips this flag still fails when it compares width or depth with a real value.
    bool ok = false;
    int width = 0;
    int height = 0;
    int depth = 0;
    int yuvFormat = 0;
    int primaries = 0;
    int transfer = 0;
    int matrix = 0;
    // True when the file carries a profile of at least one byte. Several tests want it false, to
    // show that the colour space came through the CICP numbers and not through an embedded
    // profile.
    bool icc = false;
    bool alpha = false;
};

// Stops after parsing, so no pixel is decoded: the answer describes what the container declares.
// The plug-in is not involved, which makes this an independent witness for files that it wrote.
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
        // The picture belongs to the decoder and dies with it, so the values are copied out before
        // avifDecoderDestroy().
        const avifImage *image = decoder->image;
        // The values are matched to the fields of Encoded by position. Moving a field there
        // without moving it here would swap numbers silently, since most of them are plain int.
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
    // Reached whether or not parsing worked, so the decoder is freed on both paths.
    avifDecoderDestroy(decoder);
    return e;
}

// The luma samples of the first row, as coded.
QList<int> lumaSamples(const QByteArray &bytes)
{
    // The list stays empty if any libavif step fails, so a comparison with expected samples fails
    // as well.
    QList<int> samples;
    avifDecoder *decoder = avifDecoderCreate();
    if (avifDecoderSetIOMemory(decoder, reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()))
            == AVIF_RESULT_OK
        && avifDecoderParse(decoder) == AVIF_RESULT_OK && avifDecoderNextImage(decoder) == AVIF_RESULT_OK) {
        // Unlike in inspect(), a frame has been decoded here, because the planes hold nothing
        // after parsing alone.
        const avifImage *image = decoder->image;
        // Planes are declared as bytes, but above 8 bits each sample takes two, so the pointer is
        // cast before indexing; otherwise x would step through half samples. Only row 0 is read,
        // so the row stride doesn't matter.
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
    // A plain search for the four letters, not a walk of the box tree, so a box nested deep in
    // "meta" is found without naming its parents. The size field stands before the type, which
    // puts the payload right after the letters. For a full box the payload starts with four bytes
    // of version and flags, which the caller must step over.
    const qsizetype at = bytes.indexOf(type);
    return at < 0 ? -1 : at + 4;
}

// Overwrites four bytes in place, so box sizes and file offsets stay valid around the changed
// value. The caller must make sure that `at` and the three bytes after it lie inside the array.
void putU32(QByteArray &bytes, qsizetype at, quint32 v)
{
    // Big-endian, as the container stores numbers: the shifts run 24, 16, 8, 0. For 40 the bytes
    // become 00 00 00 28 in hex.
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(v >> (24 - 8 * i));
}

// Seeded noise with odd sizes; with alpha, a band of alpha 0 under varied colour.
QImage randomImage(int width, int height, bool alpha, quint32 seed)
{
    // The generator is local and seeded by the caller, so the same arguments give the same picture
    // in each run.
    QRandomGenerator rng(seed);
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // One draw serves a whole pixel: the low three bytes are the colour and the top byte
            // the alpha. The draw happens without alpha too, so a seed gives the same colours in
            // both formats.
            const quint32 v = rng.generate();
            // The first three columns are fully transparent but keep their random colour, which
            // shows whether a codec path wipes colour under alpha 0. A picture at most three
            // pixels wide is transparent throughout, as in the 1x9 case.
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
    // Red follows x, green follows y and blue follows the diagonal from 60 up to at most 186.
    // Integer division stays below the full scale: at width 8 the last column's red is 7 * 255 / 8
    // = 223. Alpha runs from 80 to at most 254, so the version with alpha has no fully opaque
    // pixel.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 255 / width, y * 255 / height, (x + y) * 127 / (width + height) + 60,
                                       alpha ? 80 + x * 175 / width : 255));
    return image;
}

// Our file for an image at a quality.
QByteArray writeAvif(const QImage &image, int quality)
{
    // Declared before the buffer that writes into it, and filled while write() runs.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "avif");
    writer.setQuality(quality);
    // A refused or failed write gives an empty array, even if some bytes had already gone out.
    // Tests check isEmpty() before they go on.
    return writer.write(image) ? bytes : QByteArray();
}

// 16-bit gradients over the whole range with seeded noise; with alpha, a band
// of alpha 0 under varied colour.
QImage deepImage(int width, int height, bool alpha, quint32 seed)
{
    // Fixed seed for the same reason as in randomImage(), here for 16-bit channels.
    QRandomGenerator rng(seed);
    QImage image(width, height, alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<quint16 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // From -256 to 255, about one 8-bit step either way. The low bits are therefore busy,
            // and a path that drops to 8 bits on the way shows up in the 16-bit comparison.
            const int noise = int(rng.bounded(512)) - 256;
            // Clamping comes before the narrowing to 16 bits. At x = 0 with noise -256 the sum is
            // -256, which would wrap to 65280 and turn black into almost full red. Green takes the
            // noise with the opposite sign, so the channels don't move together.
            row[4 * x] = quint16(std::clamp(x * 65535 / width + noise, 0, 65535));
            row[4 * x + 1] = quint16(std::clamp(y * 65535 / height - noise, 0, 65535));
            row[4 * x + 2] = quint16(std::clamp((x + y) * 65535 / (width + height) + noise, 0, 65535));
            // RGBX64 needs 65535 in its fourth channel to count as opaque. With alpha, the first
            // three columns are 0 and the rest climb from just above 20000 towards 65535, without
            // reaching it.
            row[4 * x + 3] = !alpha ? 65535 : x < 3 ? 0 : quint16(20000 + x * 45535 / width);
        }
    }
    return image;
}

// The index is the frame number in the four-frame sequences: red, green, blue, yellow. Four
// colours far apart let a test tell which frame it was given, not just that it was given one.
const QRgb FrameColours[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)};

// Says whether a decoded image is that frame of the 20x14 sequences. `frame` indexes FrameColours
// directly and must be 0 to 3.
bool isFrameColour(const QImage &image, int frame)
{
    // A null image has size 0x0 and stops here, so callers can pass the result of a failed read
    // and simply get false.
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
    // libavif is asked where the frames lie, so the damage follows the fixture if it is encoded
    // again. A failing step gives an empty array, which the caller checks.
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
    // The replacement is as long as what it replaces, so the offsets in the sample tables still
    // hold and only the decoder notices. If frame 1 needs bytes 500 to 599 and frame 2 needs 500
    // to 649, `from` is 600 and the 50 bytes after it become 0xFF, leaving frames 0 and 1
    // decodable.
    bytes.replace(from, qsizetype(two.offset + two.size) - from, QByteArray(qsizetype(two.offset + two.size) - from, char(0xFF)));
    return bytes;
}

} // namespace

// Qt Test calls the private slots in the order they are declared and runs a slot once for each row
// of its _data partner. The class has no fields: each test opens its own devices and readers, and
// the process-wide setting that one of them changes, Qt's allocation limit, is put back by that
// test.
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
    void readsAvifencMonochrome_data();
    void readsAvifencMonochrome();
    void readsAvifencLossless_data();
    void readsAvifencLossless();
    void sequentialDevice_data();
    void sequentialDevice();
    void colourSpaces_data();
    void colourSpaces();
    void readsAvifencColour_data();
    void readsAvifencColour();
    void invalidIccProfile();
    void transforms_data();
    void transforms();
    void invalidCleanAperture_data();
    void invalidCleanAperture();
    void sequence();
    void readUntilFailure_data();
    void readUntilFailure();
    void sequenceRandomJumps();
    void deepSequenceWithAlpha();
    void corruptFrameFailsRead();
    void brokenFiles_data();
    void brokenFiles();
    void allocationLimit_data();
    void allocationLimit();
    void endlessPipe();
    void writeEncodings_data();
    void writeEncodings();
    void writeRoundTrip_data();
    void writeRoundTrip();
    void writeColourConversion();
    void writeKeepsColourSpace_data();
    void writeKeepsColourSpace();
    void writeRefusals();
    void writeWideImageWarns();
    void writeDeviceFailures();
};

void AvifTest::initTestCase()
{
    // A failure here stops the run before the first real test, so a plug-in that isn't found gives
    // one clear message instead of a failure in each slot.
    QVERIFY2(loadPlugin(QStringLiteral("avif")), "the avif plug-in is not in the plug-in path");
    // avifCodecName() returns null when no codec with the wanted ability is built in. Decoding may
    // use whichever codec libavif picks, while encoding is asked of AOM by name.
    QVERIFY2(avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE), "libavif has no decoder");
    QVERIFY2(avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE), "libavif has no AOM encoder");
    // Missing tools skip the run instead of failing it, and a skip in initTestCase() covers all
    // the slots.
    if (!toolAvailable(QStringLiteral("avifdec")) || !toolAvailable(QStringLiteral("avifenc")))
        QSKIP("avifenc and avifdec (libavif-bin) are needed");
}

void AvifTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    QTest::newRow("name avif") << QByteArray("avif") << int(NoDevice) << rw;
    // The sequence name is for reading alone. The names must match whole and in lower case, so
    // "AVIF" and "avif1" in the next rows get no ability at all.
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
    // Recognising the format must need no more than the leading file type box, though nothing
    // could be decoded from these 32 bytes.
    QTest::newRow("ftyp box only") << still.left(32) << true;
    // A box header takes 8 bytes and the major brand 4, so 11 bytes end one short of a complete
    // brand.
    QTest::newRow("11 bytes") << still.left(11) << false;
    QTest::newRow("empty") << QByteArray() << false;
    QByteArray heic = still;
    // The major brand sits at bytes 8 to 11 and the compatible brands start at byte 16. Both are
    // overwritten, since an "avif" left in the list could still mark the file as readable. The box
    // keeps its length, so it is refused for its brand and not for its shape.
    heic.replace(8, 4, "heic");
    heic.replace(16, 16, QByteArray(16, 'x'));
    QTest::newRow("other brand") << heic.left(32) << false;
}

void AvifTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    // The data arrives once in a single piece and once in pieces of 5 bytes, less than the brand
    // needs, so the probe has to cope with short reads.
    for (qint64 piece : {qint64(1) << 30, qint64(5)}) {
        SequentialDevice device(data, piece);
        device.open(QIODevice::ReadOnly);
        QImageReader reader(&device, "avif");
        QCOMPARE(reader.canRead(), valid);
        // canRead() may only look: the bytes must still be there for the decoder, or for another
        // format's plug-in, when it comes to reading.
        QCOMPARE(device.pos(), 0);
    }
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Without a format name Qt has to choose the plug-in by content. A sequence is reported as
    // "avif" too, not as "avifs".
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
    QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
    QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));
    // Asked before read(), so these answers have to come from the container's header.
    QCOMPARE(reader.size(), QSize(33, 19));
    QCOMPARE(reader.imageFormat(), QImage::Format_RGB32);
    QCOMPARE(reader.text(QStringLiteral("ColorSpace")), QStringLiteral("sRGB"));
    QVERIFY(!reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), 1);
    QCOMPARE(reader.loopCount(), 0);
    QCOMPARE(reader.nextImageDelay(), 0);
    QVERIFY(reader.canRead());
    QCOMPARE(reader.read().size(), QSize(33, 19));
    QVERIFY(!reader.canRead()); // the still image has been handed out

    // Quality above 100 is 100; below 0 is the default.
    QImageIOPlugin *factory = loadPlugin(QStringLiteral("avif"));
    // The handler is made by the plug-in directly, so the option's stored value can be read
    // without QImageReader or QImageWriter between. create() hands ownership to the caller, hence
    // the unique_ptr.
    std::unique_ptr<QImageIOHandler> fresh(factory->create(&buffer, "avif"));
    QCOMPARE(fresh->option(QImageIOHandler::Quality).toInt(), 68);
    // Three cases: 150 is cut to 100, -5 falls back to 68, and 0 stays 0, as the lowest quality is
    // a real choice and must not be mistaken for "not set".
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
    QTest::addColumn<int>("tolerance"); // in 8-bit levels, or 16-bit levels for deeper images
    // The same libavif conversion as avifdec's, but the byte order of Qt's
    // formats may take another libyuv path: one level of rounding either way.
    QTest::newRow("8-bit 4:4:4") << "rgb8-444" << QImage::Format_RGB32 << 1;
    QTest::newRow("8-bit 4:2:2") << "rgb8-422" << QImage::Format_RGB32 << 1;
    QTest::newRow("8-bit 4:2:0") << "rgb8-420" << QImage::Format_RGB32 << 1;
    // 257 is one 8-bit level on the 16-bit scale, as 65535 / 255 = 257. The tolerance is thus the
    // same as for the 8-bit rows, written in the finer unit.
    QTest::newRow("10-bit 4:2:0") << "rgb10-420" << QImage::Format_RGBX64 << 257;
    QTest::newRow("10-bit 4:2:2") << "rgb10-422" << QImage::Format_RGBX64 << 257;
    QTest::newRow("12-bit 4:4:4") << "rgb12-444" << QImage::Format_RGBX64 << 257;
    QTest::newRow("8-bit alpha") << "rgba8-420" << QImage::Format_ARGB32 << 1;
    QTest::newRow("10-bit alpha") << "rgba10-444" << QImage::Format_RGBA64 << 257;
    QTest::newRow("8-bit 4:0:0") << "grey8-400" << QImage::Format_Grayscale8 << 1;
    // Grey from the luma plane as libavif maps it: exact.
    QTest::newRow("10-bit 4:0:0") << "grey10-400" << QImage::Format_Grayscale16 << 0;
    QTest::newRow("12-bit 4:0:0") << "grey12-400" << QImage::Format_Grayscale16 << 0;
    // Qt has no format for grey with alpha, so this file is expected as four-channel colour
    // although it stores a luma plane and no chroma.
    QTest::newRow("10-bit 4:0:0 alpha") << "greya10-400" << QImage::Format_RGBA64 << 257;
    QTest::newRow("lossless") << "lossless8" << QImage::Format_RGB32 << 1;
}

void AvifTest::readsAvifdecPixels()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QFETCH(int, tolerance);
    // Opened by file name with no format given, so finding the plug-in is part of the test.
    QImageReader reader(dataPath(name + QStringLiteral(".avif")));
    QCOMPARE(reader.format(), QByteArray("avif"));
    QCOMPARE(reader.size(), QSize(33, 19));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), format);
    // Asked a second time after decoding: the size must not change once the picture has been
    // handed out.
    QCOMPARE(reader.size(), QSize(33, 19));
    const QImage expected(dataPath(name + QStringLiteral(".png")));
    QVERIFY(!expected.isNull());
    // The 64-bit formats are caught by their depth. Grayscale16 has a depth of just 16 and must be
    // named, or its samples would be compared in 8 bits and small errors would be lost.
    const int difference = image.depth() > 32 || format == QImage::Format_Grayscale16 ? maxDifference16(image, expected)
                                                                                       : maxChannelDifference(image, expected);
    QVERIFY2(difference <= tolerance, qPrintable(QString::number(difference)));
}

void AvifTest::readsAvifencMonochrome_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QImage::Format>("format");
    // The strings are avifenc's own switches: -d depth, -l lossless, -y chroma layout, -r range,
    // -q quality. Layout 400 means luma only.
    QTest::newRow("10-bit lossless") << QStringList{"-d", "10", "-l", "-y", "400"} << QImage::Format_Grayscale16;
    QTest::newRow("12-bit lossless") << QStringList{"-d", "12", "-l", "-y", "400"} << QImage::Format_Grayscale16;
    // In limited range black and white don't sit at the ends of the sample scale, so the reader
    // must stretch the values. The lossless rows don't exercise that step.
    QTest::newRow("10-bit limited range") << QStringList{"-d", "10", "-y", "400", "-r", "limited", "-q", "70"}
                                          << QImage::Format_Grayscale16;
    QTest::newRow("12-bit limited range") << QStringList{"-d", "12", "-y", "400", "-r", "limited", "-q", "70"}
                                          << QImage::Format_Grayscale16;
    QTest::newRow("8-bit lossless") << QStringList{"-d", "8", "-l", "-y", "400"} << QImage::Format_Grayscale8;
}

// Random grey through avifenc, read by us against avifdec's decode.
void AvifTest::readsAvifencMonochrome()
{
    QFETCH(QStringList, options);
    QFETCH(QImage::Format, format);
    QImage grey = deepImage(37, 21, false, 5).convertToFormat(QImage::Format_Grayscale16);
    const QByteArray bytes = avifencEncode(grey, options);
    QVERIFY(!bytes.isEmpty());
    // Makes sure that avifenc really stored luma alone. If it had chosen another layout, the
    // comparison below could pass without touching the grey path.
    QCOMPARE(inspect(bytes).yuvFormat, int(AVIF_PIXEL_FORMAT_YUV400));
    const QImage ours = readImage(bytes, "avif");
    QCOMPARE(ours.format(), format);
    const QImage theirs = avifdecDecode(bytes, format == QImage::Format_Grayscale16 ? 16 : 8);
    QVERIFY(!theirs.isNull());
    // Zero is fair even for the lossy rows, because both sides decode the same bytes. The source
    // picture is not part of this comparison.
    QCOMPARE(maxDifference16(ours, theirs), 0);
}

void AvifTest::readsAvifencLossless_data()
{
    QTest::addColumn<QImage>("image");
    // Odd sizes, a one-pixel-wide picture and one wider than it is high reach the edges of the
    // coded blocks.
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
    // Here the decoded picture is held against the source itself, so the whole path through
    // avifenc and our reader must be exact.
    QCOMPARE(maxChannelDifference(read, image), 0);
}

void AvifTest::sequentialDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("piece");
    // One byte at a time is the hardest case: each field of the header arrives split.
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
    // The same file read from disk is the reference. Both readers step forward together in the
    // loop below, one frame each time round, so the order of frames is compared along with the
    // pixels.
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
    // BT.709's curve is the one BT.2020 repeats, which Qt names after BT.2020.
    QTest::newRow("BT.709 transfer") << "cicp-1-1-1" << QColorSpace::Primaries::SRgb
                                     << QColorSpace::TransferFunction::Bt2020 << QString();
    // The three numbers in these fixture names are the CICP primaries, transfer and matrix. Here
    // 12-13-12 is P3 primaries with the sRGB curve.
    QTest::newRow("Display P3") << "cicp-12-13-12" << QColorSpace::Primaries::DciP3D65
                                << QColorSpace::TransferFunction::SRgb << QString();
    QTest::newRow("linear") << "cicp-1-8-1" << QColorSpace::Primaries::SRgb << QColorSpace::TransferFunction::Linear
                            << QString();
    QTest::newRow("BT.2020 primaries") << "cicp-9-13-9" << QColorSpace::Primaries::Bt2020
                                       << QColorSpace::TransferFunction::SRgb << QString();
    QTest::newRow("ICC profile") << "icc-srgb" << QColorSpace::Primaries::SRgb << QColorSpace::TransferFunction::SRgb
                                 << QString();
}

void AvifTest::colourSpaces()
{
    QFETCH(QString, name);
    QFETCH(QColorSpace::Primaries, primaries);
    QFETCH(QColorSpace::TransferFunction, transfer);
    QFETCH(QString, warning);
    // An expected warning must arrive, since Qt Test fails when an ignored message never comes.
    // With none expected, any warning fails the test.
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

void AvifTest::readsAvifencColour_data()
{
    // Primaries, transfer and matrix with slashes between, in the form that avifenc takes.
    QTest::addColumn<QString>("cicp");
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("grey");
    QTest::addColumn<QColorSpace::Primaries>("primaries");
    QTest::addColumn<QColorSpace::TransferFunction>("transfer");
    QTest::addColumn<QString>("warning");
    using P = QColorSpace::Primaries;
    using T = QColorSpace::TransferFunction;
    // Transfer 16 is PQ and 18 is HLG, over primaries 9, BT.2020. Codes 14 and 15 are the 10-bit
    // and 12-bit names of one BT.2020 curve, so both are expected as the same Qt transfer
    // function.
    QTest::newRow("BT.2100 PQ") << "9/16/9" << 10 << false << P::Bt2020 << T::St2084 << QString();
    QTest::newRow("BT.2100 PQ, 12-bit") << "9/16/9" << 12 << false << P::Bt2020 << T::St2084 << QString();
    QTest::newRow("BT.2100 HLG") << "9/18/9" << 10 << false << P::Bt2020 << T::Hlg << QString();
    QTest::newRow("BT.2020") << "9/14/9" << 10 << false << P::Bt2020 << T::Bt2020 << QString();
    QTest::newRow("BT.2020, 12-bit") << "9/15/9" << 12 << false << P::Bt2020 << T::Bt2020 << QString();
    QTest::newRow("Display P3") << "12/13/12" << 10 << false << P::DciP3D65 << T::SRgb << QString();
    QTest::newRow("P3 with PQ") << "12/16/12" << 10 << false << P::DciP3D65 << T::St2084 << QString();
    QTest::newRow("BT.709") << "1/1/1" << 10 << false << P::SRgb << T::Bt2020 << QString();
    // Qt has no name for the primaries with code 6, so they are expected as Custom. Transfer 6
    // shares its curve with BT.709 and therefore comes back as Bt2020, like transfer 1.
    QTest::newRow("BT.601 transfer, SMPTE 170M primaries")
        << "6/6/6" << 8 << false << P::Custom << T::Bt2020 << QString();
    QTest::newRow("PQ grey") << "9/16/9" << 10 << true << P::Bt2020 << T::St2084 << QString();
    QTest::newRow("HLG grey, 12-bit") << "9/18/9" << 12 << true << P::Bt2020 << T::Hlg << QString();
    // For transfer 17 the reader has to warn and fall back to the sRGB curve, while the picture
    // itself still arrives.
    QTest::newRow("SMPTE 428 transfer is unsupported, sRGB")
        << "1/17/1" << 10 << false << P::SRgb << T::SRgb
        << "CICP colorPrimaries: 1, transferCharacteristics: 17\nThe colorspace is unsupported by this plug-in yet.";
}

// Seeded deep pictures through avifenc with each colour description: our
// pixels are avifdec's (the signal as coded, no conversion), and the image
// carries the space the file names.
void AvifTest::readsAvifencColour()
{
    QFETCH(QString, cicp);
    QFETCH(int, depth);
    QFETCH(bool, grey);
    QFETCH(QColorSpace::Primaries, primaries);
    QFETCH(QColorSpace::TransferFunction, transfer);
    QFETCH(QString, warning);
    QImage source = deepImage(41, 23, false, 7);
    if (grey)
        source = source.convertToFormat(QImage::Format_Grayscale16);
    QStringList options{QStringLiteral("-d"), QString::number(depth), QStringLiteral("--cicp"), cicp};
    // Colour is stored as 4:4:4, which leaves chroma upsampling out of the comparison with
    // avifdec. Grey has no chroma to begin with.
    options += grey ? QStringList{QStringLiteral("-y"), QStringLiteral("400")}
                    : QStringList{QStringLiteral("-y"), QStringLiteral("444"), QStringLiteral("-q"), QStringLiteral("90")};
    const QByteArray bytes = avifencEncode(source, options);
    QVERIFY(!bytes.isEmpty());
    // With no profile in the file, the colour space found below can only come from the CICP
    // numbers.
    QVERIFY(!inspect(bytes).icc);

    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    else
        QTest::failOnWarning();
    const QImage ours = readImage(bytes, "avif");
    QVERIFY(!ours.isNull());
    // Grey is expected as Grayscale16 without asking the depth, which holds because both grey rows
    // are deeper than 8 bits. An 8-bit grey row would need its own case here.
    const QImage::Format format = grey ? QImage::Format_Grayscale16 : depth > 8 ? QImage::Format_RGBX64 : QImage::Format_RGB32;
    QCOMPARE(ours.format(), format);
    QVERIFY(ours.colorSpace().isValid());
    QCOMPARE(ours.colorSpace().primaries(), primaries);
    QCOMPARE(ours.colorSpace().transferFunction(), transfer);
    const QImage theirs = avifdecDecode(bytes, depth > 8 ? 16 : 8);
    QVERIFY(!theirs.isNull());
    // Deep pictures must match avifdec to the last bit; the 8-bit ones may differ by one level.
    if (depth > 8)
        QVERIFY2(maxDifference16(ours, theirs) == 0, qPrintable(QString::number(maxDifference16(ours, theirs))));
    else
        QVERIFY2(maxChannelDifference(ours, theirs) <= 1, qPrintable(QString::number(maxChannelDifference(ours, theirs))));
}

void AvifTest::invalidIccProfile()
{
    QTemporaryDir dir;
    QFile icc(dir.filePath(QStringLiteral("junk.icc")));
    QVERIFY(icc.open(QIODevice::WriteOnly));
    // 200 bytes is more than the 128-byte header of a profile, but the signature that belongs
    // inside it is missing, so the profile is turned down for its content and not for its length.
    icc.write(QByteArray(200, 'j'));
    icc.close();
    const QByteArray bytes = avifencEncode(smoothImage(8, 8, false), {QStringLiteral("--icc"), icc.fileName()});
    QVERIFY(!bytes.isEmpty());
    // Both messages are registered before the read that causes them, because an ignored message
    // has to be announced in advance.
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
    // A rotation value counts quarter turns, so 1 and 3 swap 33x19 into 19x33 and 2 keeps it.
    // Mirroring never changes the size.
    QTest::newRow("irot 1") << "irot1" << QSize(19, 33);
    QTest::newRow("irot 2") << "irot2" << QSize(33, 19);
    QTest::newRow("irot 3") << "irot3" << QSize(19, 33);
    QTest::newRow("imir 0") << "imir0" << QSize(33, 19);
    QTest::newRow("imir 1") << "imir1" << QSize(33, 19);
    QTest::newRow("irot 1 then imir 0") << "irot1-imir0" << QSize(19, 33);
    QTest::newRow("clap") << "clap" << QSize(21, 13);
    // The crop comes before the rotation: 33x19 is cut to 21x13 and then turned to 13x21.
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
    // Asked again after decoding, to show that the transform isn't applied to the size a second
    // time, which would turn 19x33 back into 33x19.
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
    // The width is a fraction. The rows give 40/1, wider than the 33 pixels there are, then 0/1,
    // an empty crop, and 21/0, which can't be divided at all.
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
    // "clap" is a plain box with no version or flags, so its payload opens with the numerator of
    // the width, then the denominator. The height and the offsets after them keep their good
    // values, which leaves the width as the one thing wrong.
    putU32(bytes, clap, widthN);
    putU32(bytes, clap + 4, widthD);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "avif");
    // Each registration swallows one message, and the warning is expected both when the size is
    // asked for and when the image is read. That is why the same line stands before each of the
    // two calls.
    QTest::ignoreMessage(QtWarningMsg, "ERROR: Wrong values in avifCleanApertureBox");
    // A bad crop is dropped, not fatal: the answer is the full 33x19, and the pixels below are
    // compared uncropped.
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
    QCOMPARE(reader.currentImageNumber(), 0); // the frame the next read gives
    QCOMPARE(reader.size(), QSize(20, 14));
    // In milliseconds, one for each frame. All four differ, so an answer taken from the wrong
    // frame can't pass.
    const int delays[4] = {100, 250, 40, 1000};
    for (int i = 0; i < 4; ++i) {
        QVERIFY(reader.canRead());
        const QImage image = reader.read();
        QVERIFY2(isFrameColour(image, i), qPrintable(QString::number(i)));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        // After frame i is read, the position is already the next one; after frame 3 it wraps to
        // 0, although reading stays closed until a jump.
        QCOMPARE(reader.currentImageNumber(), (i + 1) % 4);
        // The delay belongs to the frame just read, that is, how long to show it, even though the
        // current number has moved on.
        QCOMPARE(reader.nextImageDelay(), delays[i]);
    }
    // After the last frame reading fails until a jump.
    QVERIFY(!reader.canRead());
    QImage past;
    QVERIFY(!reader.read(&past));
    QVERIFY(past.isNull());
    QVERIFY(reader.jumpToImage(0));
    QVERIFY(isFrameColour(reader.read(), 0));
    // Reading frame 0 left the position at 1, so one step forward lands on 2 and green is passed
    // over.
    QVERIFY(reader.jumpToNextImage()); // steps over frame 1
    QCOMPARE(reader.currentImageNumber(), 2);
    QVERIFY(isFrameColour(reader.read(), 2));
    // The same step from position 3 would reach 4, which wraps to 0. A jump that wraps reopens
    // reading, unlike a read that reaches the end.
    QVERIFY(reader.jumpToNextImage());
    QCOMPARE(reader.currentImageNumber(), 0); // past the last: round to the first
    QVERIFY(isFrameColour(reader.read(), 0));

    QByteArray bytes = fixture(QStringLiteral("anim.avifs"));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The second name must lead to the same decoder and show the same frames.
    QImageReader byName(&buffer, "avifs");
    QCOMPARE(byName.imageCount(), 4);
    QVERIFY(isFrameColour(byName.read(), 0));

    QImageReader endless(dataPath(QStringLiteral("anim-forever.avifs")));
    // -1 is Qt's value for an animation that repeats without end.
    QCOMPARE(endless.loopCount(), -1);

    // A still image's delay and loop count are 0; a sequence's delay is never 0.
    QImageReader still(dataPath(QStringLiteral("rgb8-420.avif")));
    QCOMPARE(still.loopCount(), 0);
    // A still behaves as a sequence of one: frame 0 can be jumped to, frame 1 can't.
    QVERIFY(still.jumpToImage(0));
    QVERIFY(!still.jumpToImage(1));
}

void AvifTest::readUntilFailure_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("frames");
    QTest::newRow("sequence") << "anim.avifs" << 4;
    QTest::newRow("sequence repeating forever") << "anim-forever.avifs" << 4;
    QTest::newRow("10-bit sequence with alpha") << "anim10-alpha.avifs" << 2;
}

// What applications do: read until a read fails. It ends after the last frame,
// from a file and from a pipe.
void AvifTest::readUntilFailure()
{
    QFETCH(QString, name);
    QFETCH(int, frames);
    const QByteArray data = fixture(name);
    // Pieces of 4096 bytes on a device that can't seek, so the reader can't go back to the start
    // of the file to find later frames.
    SequentialDevice pipe(data, 4096);
    pipe.open(QIODevice::ReadOnly);
    QImageReader fromFile(dataPath(name));
    QImageReader fromPipe(&pipe, "avif");
    for (QImageReader *reader : {&fromFile, &fromPipe}) {
        QCOMPARE(reader->imageCount(), frames);
        QList<QImage> images;
        QImage image;
        // Allows one image more than expected. A reader that never fails would then stop at frames
        // + 1 and be caught by the count, instead of looping for ever.
        while (images.size() <= frames && reader->read(&image))
            images.append(image);
        QCOMPARE(images.size(), frames);
        // Only the four-frame files hold the flat colours that isFrameColour() knows; the
        // two-frame file with alpha is checked for its count alone.
        if (frames == 4) {
            for (int i = 0; i < 4; ++i)
                QVERIFY(isFrameColour(images[i], i));
        }
        // Running off the end must not look like an error: the frame count is still there
        // afterwards, whereas a damaged frame sets it to 0.
        QCOMPARE(reader->imageCount(), frames);
    }
}

void AvifTest::sequenceRandomJumps()
{
    // A small model of the reader, two variables long, is moved beside the real one for 80 random
    // steps. The fixed seed makes a failing step come back at the same place.
    QRandomGenerator rng(2024);
    QImageReader reader(dataPath(QStringLiteral("anim.avifs")));
    int expected = 0; // the frame the next read() hands out
    bool finished = false; // the last frame was read: reading fails until a jump
    for (int step = 0; step < 80; ++step) {
        // Values 2 and 3 both mean a read, so about half of the steps are reads and the end of the
        // sequence is reached often enough.
        const int op = int(rng.bounded(4));
        if (op == 0) {
            const int n = int(rng.bounded(6)) - 1; // -1 and 4 are outside the sequence
            const bool ok = reader.jumpToImage(n);
            QCOMPARE(ok, n >= 0 && n < 4);
            // A refused jump must change nothing: neither the position nor the finished state is
            // touched in the model.
            if (ok) {
                expected = n;
                finished = false;
            }
        } else if (op == 1) {
            // Works after the end too. The position has then wrapped to 0, so the step leads to
            // frame 1 and opens reading again.
            QVERIFY(reader.jumpToNextImage());
            expected = (expected + 1) % 4;
            finished = false;
        } else {
            QImage image;
            const QString where = QStringLiteral("step %1 frame %2").arg(step).arg(expected);
            // The read must succeed or fail exactly as the model says. In the finished state the
            // step ends there, as there is no picture to check.
            QCOMPARE(reader.read(&image), !finished);
            if (finished)
                continue;
            QVERIFY2(isFrameColour(image, expected), qPrintable(where));
            expected = (expected + 1) % 4;
            // Only a read can finish the sequence: after frame 3, (3 + 1) % 4 gives 0. A jump that
            // lands on 0 leaves `finished` false.
            finished = expected == 0;
        }
        QCOMPARE(reader.currentImageNumber(), expected);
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
    // pixel() gives 8-bit channels even for this 64-bit format, so the alpha values are checked on
    // a scale of 0 to 255.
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
    // The frames before the damage must still arrive, so the failure belongs to frame 2 and not to
    // opening the file.
    QVERIFY(isFrameColour(reader.read(), 0));
    QVERIFY(isFrameColour(reader.read(), 1));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ERROR: Failed to decode Next image in sequence: "));
    QImage image;
    QVERIFY(!reader.read(&image)); // not frame 1 again
    QVERIFY(image.isNull());
    QVERIFY(!reader.canRead());
    // After a decode error the reader gives up the whole sequence: no frames are counted and no
    // jump is accepted, not even to a frame that was read before.
    QCOMPARE(reader.imageCount(), 0);
    QVERIFY(!reader.jumpToImage(0)); // failed for good

    // A jump only moves, as in Qt's own sequence readers: the read that
    // reaches the frame fails.
    QBuffer again(&bytes);
    // A new buffer and reader over the same bytes, because the first reader has failed and won't
    // recover.
    again.open(QIODevice::ReadOnly);
    QImageReader jumper(&again, "avif");
    QVERIFY(jumper.jumpToImage(2));
    // The wording differs from the one above, since this frame is reached by its number and not as
    // the next in line.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ERROR: Failed to decode 2 th Image in sequence: "));
    QVERIFY(jumper.read().isNull());
    QVERIFY(!jumper.canRead());
}

void AvifTest::brokenFiles_data()
{
    QTest::addColumn<QByteArray>("data");
    // Tells damage to the header from damage to the pixels: where the header survives, the size
    // must still be reported although the read fails.
    QTest::addColumn<bool>("sizeKnown");
    QTest::addColumn<QString>("warning");
    const QByteArray still = fixture(QStringLiteral("rgb8-444.avif"));
    // No warning is expected for data that isn't AVIF at all, as refusing another format is an
    // ordinary answer and not an error.
    QTest::newRow("garbage") << QByteArray(500, 'g') << false << QString();
    QTest::newRow("ftyp only") << still.left(32) << false << "^ERROR: Failed to parse input: ";
    QTest::newRow("cut in the header") << still.left(still.size() / 3) << false << "^ERROR: Failed to parse input: ";
    QTest::newRow("cut in the pixels") << still.left(still.size() - 40) << true
                                       << "^ERROR: Failed to decode Next image in sequence: ";
    QByteArray zeroedPixels = still;
    const qsizetype mdat = boxPayload(still, "mdat");
    // Everything from the start of the media data to the end of the file becomes 0xFF. The length
    // is kept, so this differs from the cut files: the data is there but can't be decoded.
    zeroedPixels.replace(mdat, still.size() - mdat, QByteArray(still.size() - mdat, char(0xFF)));
    QTest::newRow("coded data destroyed") << zeroedPixels << true << "^ERROR: Failed to decode Next image in sequence: ";

    const qsizetype ispe = boxPayload(still, "ispe") + 4; // after version and flags
    // One side beyond 65535, then two sides that are each allowed but make 400 million pixels
    // together, and then a side of 0. The size must be withheld in each case, so that no caller
    // allocates memory from it.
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
    // A green pixel serves as a marker. A failed read must leave the caller's image as it was,
    // which the pixel check below can tell from one cleared or half written.
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::green);
    QVERIFY(!reader.read(&image));
    QCOMPARE(image.pixel(0, 0), qRgb(0, 255, 0)); // untouched
    QVERIFY(!reader.canRead());
}

void AvifTest::allocationLimit_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("limitMb");
    QTest::addColumn<QSize>("size"); // an invalid size: refused
    QTest::addColumn<QRgb>("colour"); // of every pixel, for the flat file
    // The image alone counts: 512 x 512 at 8 bits is 1 MiB, libavif's planes aside.
    QTest::newRow("1 MiB image, 1 MB limit") << writeAvif(smoothImage(512, 512, false), 68) << 1 << QSize(512, 512)
                                             << QRgb(0);
    // 513 x 512 x 4 bytes is 1050624, just 2048 more than 1 MiB, so this row pins the limit from
    // above while the first row pins it from below.
    QTest::newRow("just over 1 MiB, refused") << writeAvif(smoothImage(513, 512, false), 68) << 1 << QSize() << QRgb(0);
    QTest::newRow("10-bit: 2 MiB image, 2 MB limit") << writeAvif(deepImage(512, 256, false, 3), 68) << 2
                                                     << QSize(512, 256) << QRgb(0);
    // Qt counts every image at 32 bits a pixel or more.
    QTest::newRow("grey 10-bit, 1 MiB as Qt counts it") << writeAvif(deepImage(512, 512, false, 3)
                                                                         .convertToFormat(QImage::Format_Grayscale16), 68)
                                                        << 1 << QSize(512, 512) << QRgb(0);
    // Under Qt's default limit of 256 MB: 256 MiB exactly, and a photo's 171 MiB.
    QTest::newRow("8192 x 8192, default limit") << fixture(QStringLiteral("flat-8192x8192.avif")) << 256
                                                << QSize(8192, 8192) << qRgb(0x40, 0x80, 0xc0);
    QTest::newRow("8192 x 5464, a photo's size, default limit") << fixture(QStringLiteral("gradient-8192x5464.avif")) << 256
                                                      << QSize(8192, 5464) << QRgb(0);
}

void AvifTest::allocationLimit()
{
    QFETCH(QByteArray, data);
    QFETCH(int, limitMb);
    QFETCH(QSize, size);
    QFETCH(QRgb, colour);
    QVERIFY(!data.isEmpty());
    const int before = QImageReader::allocationLimit();
    // The limit is global to the process, and the QVERIFY macros return from the middle of the
    // function. The guard puts the old value back on those paths too, so later tests don't run
    // under a limit of 1 MB.
    const auto restore = qScopeGuard([before] { QImageReader::setAllocationLimit(before); });
    QCOMPARE(before, 256); // Qt's default
    QImageReader::setAllocationLimit(limitMb);
    if (!size.isValid())
        QTest::ignoreMessage(QtWarningMsg, "Memory cannot be allocated");
    else
        QTest::failOnWarning();
    QImage image = readImage(data, "avif");
    QCOMPARE(image.isNull(), !size.isValid());
    if (size.isValid())
        QCOMPARE(image.size(), size);
    // A colour with alpha 0 is the table's way of saying that there is no flat colour to check,
    // since qRgb() always sets alpha to 255.
    if (qAlpha(colour) != 0) {
        // Every 97th row is enough for a flat picture: 85 rows of 8192 in place of all of them.
        for (int y = 0; y < image.height(); y += 97) {
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                QVERIFY(qAbs(qRed(row[x]) - qRed(colour)) <= 2 && qAbs(qGreen(row[x]) - qGreen(colour)) <= 2
                        && qAbs(qBlue(row[x]) - qBlue(colour)) <= 2);
        }
    }
    if (size == QSize(8192, 5464)) {
        // avifdec's decode, beside ours: the same pixels (compared row by row,
        // without copies of images this large).
        const QImage expected = avifdecDecode(data, 8);
        QCOMPARE(expected.size(), size);
        // The loop below compares raw bytes, which makes sense only if both images lay their
        // channels out alike.
        QCOMPARE(expected.format(), image.format());
        int worst = 0;
        for (int y = 0; y < image.height(); ++y) {
            const uchar *a = image.constScanLine(y);
            const uchar *b = expected.constScanLine(y);
            for (qsizetype i = 0; i < image.bytesPerLine(); ++i)
                worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
        }
        QVERIFY2(worst <= 1, qPrintable(QString::number(worst)));
    }
}

void AvifTest::endlessPipe()
{
    // A valid file followed by gigabytes of zeros on a pipe: the whole-file
    // read stops at its bound (Qt's default limit), far below what the pipe holds.
    const QByteArray file = fixture(QStringLiteral("rgb8-420.avif"));
    // The last argument makes up the difference to 3 GiB, far beyond what the reader may take in.
    SequentialDevice pipe(file, 1 << 20, -1, (3ll << 30) - file.size());
    pipe.open(QIODevice::ReadOnly);
    // The peak is reset before the starting value is taken; otherwise the large pictures of
    // earlier tests could hide what this read uses.
    resetPeakMemory();
    const qint64 before = peakMemoryKb();
    QImageReader reader(&pipe, "avif");
    QTest::ignoreMessage(QtWarningMsg, "AVIF file is larger than the image allocation limit");
    QVERIFY(reader.read().isNull());
    // Default limit 256 MiB, with some room for the last pieces. The memory check below counts in
    // KiB, so 512 * 1024 stands for 512 MiB.
    QCOMPARE_LT(pipe.handedOver(), 300ll << 20);
    QCOMPARE_LT(peakMemoryKb() - before, 512 * 1024);
}

void AvifTest::writeEncodings_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("yuvFormat");
    QTest::addColumn<QList<int>>("cicp"); // primaries, transfer, matrix
    QTest::addColumn<bool>("icc");

    // In the CICP lists, 2 means unspecified. It is what an image without a colour space should be
    // written with.
    QImage grey1(1, 1, QImage::Format_Grayscale8);
    grey1.fill(128);
    QTest::newRow("1x1 grey") << grey1 << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV400) << QList<int>{2, 2, 2} << false;
    QImage grey16(5, 3, QImage::Format_Grayscale16);
    grey16.fill(Qt::white);
    grey16.setColorSpace(QColorSpace::SRgb);
    QTest::newRow("grey16 sRGB") << grey16 << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV400) << QList<int>{1, 13, 1} << false;
    QImage greyIndexed(4, 4, QImage::Format_Indexed8);
    // The indexed image counts as grey because all three entries of its table are grey, and is
    // then stored as luma alone.
    greyIndexed.setColorTable({qRgb(0, 0, 0), qRgb(90, 90, 90), qRgb(255, 255, 255)});
    greyIndexed.fill(1);
    QTest::newRow("grey indexed") << greyIndexed << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV400) << QList<int>{2, 2, 2}
                                  << false;
    QImage greyIndexedAlpha = greyIndexed;
    // Entry 2 becomes transparent and one pixel is set to it. Though all the colours are still
    // grey, the alpha makes the writer choose the colour layout.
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
    // Same bits, other table: two entries that aren't grey are enough to need chroma.
    monoColour.setColorTable({qRgb(200, 0, 0), qRgb(0, 0, 180)});
    QTest::newRow("1-bit coloured is colour") << monoColour << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420)
                                              << QList<int>{2, 2, 1} << false;

    QImage srgb = smoothImage(17, 9, false);
    srgb.setColorSpace(QColorSpace::SRgb);
    QTest::newRow("quality 79: 4:2:0") << srgb << 79 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{1, 13, 1}
                                       << false;
    // The rows around here mark where the chroma layout changes: 79 still gives 4:2:0, 80 gives
    // 4:2:2, 90 gives 4:4:4. All three use the same picture, so quality alone decides.
    QTest::newRow("quality 80: 4:2:2") << srgb << 80 << 8 << int(AVIF_PIXEL_FORMAT_YUV422) << QList<int>{1, 13, 1}
                                       << false;
    QTest::newRow("quality 90: 4:4:4") << srgb << 90 << 8 << int(AVIF_PIXEL_FORMAT_YUV444) << QList<int>{1, 13, 1}
                                       << false;
    // Matrix 0 is the identity: the RGB values are stored as they are, because a conversion to YUV
    // would already round them.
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
    // Adobe RGB primaries have no CICP code, so at lossy quality the pixels move to sRGB primaries
    // and are written at 10 bits. Transfer 4 is a gamma of 2.2. In the lossless row below they may
    // not be changed, so the profile goes into the file and the primaries stay at 2.
    QTest::newRow("Adobe RGB lossy: 10-bit sRGB primaries")
        << adobe << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{1, 4, 1} << false;
    QTest::newRow("Adobe RGB lossless: ICC") << adobe << 100 << 8 << int(AVIF_PIXEL_FORMAT_YUV444)
                                             << QList<int>{2, 4, 0} << true;
    QImage p3Custom = srgb;
    p3Custom.setColorSpace(QColorSpace(QColorSpace::Primaries::DciP3D65, 1.8f));
    // The primaries can be named but the 1.8 curve can't, so just the curve gives way: 12 stays
    // and the transfer becomes 13.
    QTest::newRow("P3 with gamma 1.8: sRGB transfer")
        << p3Custom << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{12, 13, 12} << false;
    // Spaces CICP says as they are, at lossy qualities too.
    QImage deep = deepImage(17, 9, false, 4);
    deep.setColorSpace(QColorSpace::Bt2100Pq);
    QTest::newRow("BT.2100 PQ") << deep << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{9, 16, 9} << false;
    QTest::newRow("BT.2100 PQ lossless") << deep << 100 << 10 << int(AVIF_PIXEL_FORMAT_YUV444) << QList<int>{9, 16, 0}
                                         << false;
    // Setting a colour space relabels the image without touching a sample. Rows already added keep
    // the earlier label, because each holds its own copy of the image.
    deep.setColorSpace(QColorSpace::Bt2100Hlg);
    QTest::newRow("BT.2100 HLG") << deep << 85 << 10 << int(AVIF_PIXEL_FORMAT_YUV422) << QList<int>{9, 18, 9} << false;
    deep.setColorSpace(QColorSpace::Bt2020);
    QTest::newRow("BT.2020") << deep << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{9, 14, 9} << false;
    QImage bt709 = srgb;
    bt709.setColorSpace(QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Bt2020));
    QTest::newRow("BT.709") << bt709 << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{1, 1, 1} << false;
    QImage p3pq = srgb;
    p3pq.setColorSpace(QColorSpace(QColorSpace::Primaries::DciP3D65, QColorSpace::TransferFunction::St2084));
    QTest::newRow("P3 with PQ, 8-bit") << p3pq << 68 << 8 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{12, 16, 12}
                                       << false;
    QImage greyPq = deepImage(9, 5, false, 4).convertToFormat(QImage::Format_Grayscale16);
    greyPq.setColorSpace(QColorSpace::Bt2100Pq);
    // The grey picture keeps primaries 9 and transfer 16 but is expected with matrix 1, not the 9
    // of the colour rows.
    QTest::newRow("grey16 PQ") << greyPq << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV400) << QList<int>{9, 16, 1} << false;
    QImage proPhotoPq = deep;
    proPhotoPq.setColorSpace(QColorSpace(QColorSpace::Primaries::ProPhotoRgb, QColorSpace::TransferFunction::St2084));
    // The reverse of the gamma 1.8 row: here the curve has a code and the primaries don't, so PQ
    // stays and the primaries become 1.
    QTest::newRow("ProPhoto primaries with PQ: sRGB primaries, PQ kept")
        << proPhotoPq << 68 << 10 << int(AVIF_PIXEL_FORMAT_YUV420) << QList<int>{1, 16, 1} << false;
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
    // Read back by libavif and not by our own reader, so a mistake shared by the writer and the
    // reader can't cancel out.
    const Encoded e = inspect(bytes);
    QVERIFY(e.ok);
    QCOMPARE(QSize(e.width, e.height), image.size());
    QCOMPARE(e.depth, depth);
    QCOMPARE(e.yuvFormat, yuvFormat);
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    QCOMPARE((QList<int>{e.primaries, e.transfer, e.matrix}), cicp);
    QCOMPARE(e.icc, icc);
    // For indexed images this depends on the colour table, so the row with the transparent entry
    // expects alpha and the plain grey one doesn't.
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

    // Asking avifdec for 16 bits keeps the extra precision of deep pictures; 8 bits for the rest
    // matches the source.
    const QImage theirs = avifdecDecode(bytes, image.depth() > 32 || image.format() == QImage::Format_Grayscale16 ? 16 : 8);
    const QImage ours = readImage(bytes, "avif");
    QVERIFY(!theirs.isNull());
    QVERIFY(!ours.isNull());
    if (tolerance == 0) {
        // Both decoders must return the source exactly. If only ours fails, the reader is to
        // blame; if both do, look at the writer.
        QCOMPARE(maxChannelDifference(theirs, image), 0);
        QCOMPARE(maxChannelDifference(ours, image), 0);
        QCOMPARE(ours.format(), image.format());
    } else {
        // A mean is used for lossy files because single pixels may stray further than the average,
        // and the visible quality is what the quality number promises.
        QVERIFY2(meanDifference(theirs, image) <= tolerance, qPrintable(QString::number(meanDifference(theirs, image))));
        QVERIFY2(meanDifference(ours, image) <= tolerance, qPrintable(QString::number(meanDifference(ours, image))));
    }
    // Grey 16-bit samples keep 10 bits: 65535 is 1023 and 32768 is 512.
    if (image.format() == QImage::Format_Grayscale16) {
        QImage levels(2, 1, QImage::Format_Grayscale16);
        reinterpret_cast<quint16 *>(levels.scanLine(0))[0] = 65535;
        reinterpret_cast<quint16 *>(levels.scanLine(0))[1] = 32768;
        QImageWriter exact(&buffer, "avif");
        // The same buffer serves a second file. It is emptied and wound back to 0 first, or the
        // new file would start at the end of the old one.
        bytes.clear();
        buffer.seek(0);
        exact.setQuality(100);
        QVERIFY(exact.write(levels));
        const QImage back = readImage(bytes, "avif");
        QCOMPARE(back.format(), QImage::Format_Grayscale16);
        // Looks at the coded luma, before anything is scaled back to 16 bits: 65535 must become
        // the top of the 10-bit scale and 32768 its middle.
        QCOMPARE(lumaSamples(bytes), (QList<int>{1023, 512}));
    }
}

void AvifTest::writeColourConversion()
{
    // Lossy, Adobe RGB moves to sRGB primaries; lossless keeps its pixels and its profile.
    QImage adobe = smoothImage(24, 16, false);
    adobe.setColorSpace(QColorSpace::AdobeRgb);
    // The reference changes the primaries and keeps Adobe's own gamma, so the comparison isolates
    // that one step.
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
    // The two checks work together. Being close to the converted picture could mean little if both
    // versions looked alike; being more than 3 levels from the original shows that a conversion
    // really took place.
    QVERIFY(meanDifference(readLossy, adobe) > 3.0);

    QByteArray lossless;
    QBuffer losslessBuffer(&lossless);
    losslessBuffer.open(QIODevice::WriteOnly);
    QImageWriter losslessWriter(&losslessBuffer, "avif");
    losslessWriter.setQuality(100);
    QVERIFY(losslessWriter.write(adobe));
    const QImage readLossless = readImage(lossless, "avif");
    // No pixel may change here, so the file has to say Adobe RGB itself, and the reader has to
    // pick that up.
    QCOMPARE(maxChannelDifference(readLossless, adobe), 0);
    QCOMPARE(readLossless.colorSpace().primaries(), QColorSpace::Primaries::AdobeRgb);
}

void AvifTest::writeKeepsColourSpace_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("maxError"); // 16-bit levels: the 10-bit quantisation, and the codec's at lossy qualities
    const struct
    {
        const char *name;
        QColorSpace space;
    } spaces[] = {
        {"BT.2100 PQ", QColorSpace::Bt2100Pq},
        {"BT.2100 HLG", QColorSpace::Bt2100Hlg},
        {"BT.2020", QColorSpace::Bt2020},
        {"Display P3", QColorSpace::DisplayP3},
    };
    // Four spaces, each with and without alpha, each at two qualities: 16 rows. Half a 10-bit step
    // is 65535 / 1023 / 2 = 32.03, rounded up to the 33 allowed for lossless.
    for (const auto &[name, space] : spaces) {
        for (bool alpha : {false, true}) {
            QImage image = deepImage(39, 21, alpha, 9);
            // Only a label on the same numbers, so a writer that converted the picture to another
            // space would change the samples and break the bound.
            image.setColorSpace(space);
            // 65535 / 1023 / 2: half a 10-bit step.
            QTest::addRow("%s%s lossless", name, alpha ? " alpha" : "") << image << 100 << 33;
            // The codec's loss on the picture's noise of +-256.
            QTest::addRow("%s%s quality 90", name, alpha ? " alpha" : "") << image << 90 << 1500;
        }
    }
    QImage grey = deepImage(39, 21, false, 9).convertToFormat(QImage::Format_Grayscale16);
    grey.setColorSpace(QColorSpace::Bt2100Pq);
    QTest::newRow("BT.2100 PQ grey lossless") << grey << 100 << 33;
}

// Through our writer and reader, and avifdec: the signal as it was (no
// conversion to sRGB) and the colour space named on the image read back.
void AvifTest::writeKeepsColourSpace()
{
    QFETCH(QImage, image);
    QFETCH(int, quality);
    QFETCH(int, maxError);
    QTest::failOnWarning();
    const QByteArray bytes = writeAvif(image, quality);
    QVERIFY(!bytes.isEmpty());
    QVERIFY(!inspect(bytes).icc);
    const QImage ours = readImage(bytes, "avif");
    QVERIFY(!ours.isNull());
    QCOMPARE(ours.format(), image.format());
    // Primaries and curve are compared one by one and not as whole colour spaces, so that a
    // difference in the description alone doesn't count.
    QCOMPARE(ours.colorSpace().primaries(), image.colorSpace().primaries());
    QCOMPARE(ours.colorSpace().transferFunction(), image.colorSpace().transferFunction());
    const int error = maxDifference16(ours, image);
    QVERIFY2(error <= maxError, qPrintable(QString::number(error)));
    const QImage theirs = avifdecDecode(bytes, 16);
    // Our reader and avifdec must agree completely even at quality 90, which leaves the error
    // measured above to the encoding.
    QCOMPARE(maxDifference16(ours, theirs), 0);
}

void AvifTest::writeRefusals()
{
    // One pixel past each limit: 65536 on either side, and 16385 x 16385 = 268468225 pixels
    // against 268435456. One bit a pixel keeps that last picture at about 32 MiB in memory.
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
        // The handler is called directly, so even the null image reaches the plug-in's own check.
        std::unique_ptr<QImageIOHandler> handler(factory->create(&buffer, "avif"));
        QVERIFY(!handler->write(c.image));
        // The refusal must come before the first byte is written, or a caller would be left with a
        // broken file.
        QVERIFY(bytes.isEmpty());
    }
}

void AvifTest::writeWideImageWarns()
{
    // One pixel over the size that other software can be expected to read, but within what the
    // format can hold: the writer warns and still saves.
    QImage wide(32769, 2, QImage::Format_Grayscale8);
    wide.fill(100);
    QTest::ignoreMessage(QtWarningMsg,
                         "Image (32769x2) has a dimension above 32768 pixels, saved AVIF may not work in other software!");
    const QByteArray bytes = writeImage(wide, "avif");
    QVERIFY(!bytes.isEmpty());
    // Works because inspect() raises libavif's dimension limit; with the default one this file
    // wouldn't parse.
    QCOMPARE(inspect(bytes).width, 32769);
}

void AvifTest::writeDeviceFailures()
{
    QImage image = smoothImage(16, 16, false);
    {
        // Stays in force to the end of this function, so the later blocks must be free of warnings
        // as well.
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
        // Ten bytes went out, yet the result must be false: a file that isn't complete doesn't
        // count as saved.
        QVERIFY(!writer.write(image));
        QCOMPARE(device.taken, 10);
    }
    {
        QTest::failOnWarning();
        LimitedWriteDevice device(10, -1);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "avif");
        QVERIFY(!writer.write(image));
    }
    {
        // A device that takes the file in small pieces gets all of it.
        LimitedWriteDevice device(1 << 20, 0);
        // The limit of 1 MiB is far above what a 16x16 picture needs, so this device never fills
        // up.
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "avif");
        QVERIFY(writer.write(image));
        // The reference is a second encode of the same picture, so the check relies on the encoder
        // giving the same length each time. Fewer bytes here would mean that the tail of the file
        // was dropped.
        QCOMPARE(device.taken, writeImage(image, "avif").size());
    }
}

// Runs with a QCoreApplication, so no display is needed. The include after it brings in the
// generated meta-object code, which a Q_OBJECT class declared in a .cpp file needs.
QTEST_GUILESS_MAIN(AvifTest)
#include "tst_avif.moc"
