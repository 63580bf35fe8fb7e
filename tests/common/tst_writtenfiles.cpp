// Seeded pictures through our writers, read back by independent readers:
// ImageMagick, netpbm, Pillow (with Python's zipfile for OpenRaster) and stb_image. Lossless formats must agree to the
// bit (alpha 0 under varied colour included); Radiance HDR to within one step
// of the shared exponent's mantissa.
#include "testutil.h"

#include <QColorSpace>
#include <QtEndian>
#include <QtTest>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_HDR
#include <stb/stb_image.h>

#include <cmath>

using namespace pixotest;

namespace {

enum Reader { Magick, Netpbm, Pillow, Stb, Ours };

const char *readerName(Reader reader)
{
    static const char *const names[] = {"magick", "netpbm", "pillow", "stb_image", "ours"};
    return names[reader];
}

// Linear floats with the range a render has: black, tiny and large values,
// grey pixels, and runs.
QImage randomFloatPicture(int width, int height, quint32 seed)
{
    const QImage bytes = randomPicture(width, height, seed, false);
    QImage image(width, height, QImage::Format_RGBX32FPx4);
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(bytes.constScanLine(y));
        auto *out = reinterpret_cast<float *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb c = in[x];
            const int kind = (x + y * 3) % 7;
            const float scale = std::ldexp(1.0f, int(qAlpha(c) % 24) - 14);
            float r = qRed(c) / 255.0f * scale;
            float g = qGreen(c) / 255.0f * scale;
            float b = qBlue(c) / 255.0f * scale;
            if (kind == 0)
                r = g = b = 0.0f;
            else if (kind == 1)
                g = b = r;
            out[4 * x] = r;
            out[4 * x + 1] = g;
            out[4 * x + 2] = b;
            out[4 * x + 3] = 1.0f;
        }
    }
    image.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    return image;
}

QImage greyPicture(int width, int height, quint32 seed)
{
    return randomPicture(width, height, seed, false).convertToFormat(QImage::Format_Grayscale8);
}

QImage indexedPicture(int width, int height, quint32 seed)
{
    QImage image = randomPicture(width, height, seed, false).convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    return image;
}

QImage monoPicture(int width, int height, quint32 seed)
{
    return randomPicture(width, height, seed, false).convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
}

// Grey pixels with alpha, transparent ones of varied grey among them.
QImage greyAlphaPicture(int width, int height, quint32 seed)
{
    QImage image = randomPicture(width, height, seed, true);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = qRgba(qGreen(row[x]), qGreen(row[x]), qGreen(row[x]), qAlpha(row[x]));
    }
    return image;
}

// 16-bit samples whose low bytes differ from their high ones.
QImage sixteenBitPicture(int width, int height, quint32 seed, QImage::Format format)
{
    const QImage bytes = randomPicture(width, height, seed, true);
    QImage image(width, height, QImage::Format_RGBA64);
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(bytes.constScanLine(y));
        auto *out = reinterpret_cast<QRgba64 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb c = in[x];
            const quint16 low = quint16((x * 37 + y * 11) & 0xFF);
            out[x] = QRgba64::fromRgba64(quint16(qRed(c) << 8 | low), quint16(qGreen(c) << 8 | (low ^ 0x5A)),
                                         quint16(qBlue(c) << 8 | (low ^ 0xA5)),
                                         qAlpha(c) == 0 ? 0 : quint16(qAlpha(c) << 8 | low));
        }
    }
    return image.convertToFormat(format);
}

// 16-bit grey pixels with alpha, their low bytes varied as above.
QImage greyAlphaSixteenBitPicture(int width, int height, quint32 seed)
{
    QImage image = sixteenBitPicture(width, height, seed, QImage::Format_RGBA64);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgba64 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = QRgba64::fromRgba64(row[x].green(), row[x].green(), row[x].green(), row[x].alpha());
    }
    return image;
}

QString writeTemporary(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

QByteArray run(const QString &program, const QStringList &args)
{
    QProcess process;
    const CommandResult result = runCommand(process, program, args, QByteArray(), 60000);
    return result.exitCode == 0 ? result.out : QByteArray();
}

// Pillow's decode: its mode, then the pixels as RGBA bytes, or as the float
// values of a one-channel float image.
QByteArray pillowDecode(const QString &path)
{
    // An OpenRaster file through Python's zipfile: its layer, which must equal
    // its merged image.
    static const char script[] = "import io, sys, zipfile\n"
                                 "from PIL import Image\n"
                                 "def png(z, name):\n"
                                 "    im = Image.open(io.BytesIO(z.read(name)))\n"
                                 "    im.load()\n"
                                 "    return im\n"
                                 "if sys.argv[1].endswith('.ora'):\n"
                                 "    z = zipfile.ZipFile(sys.argv[1])\n"
                                 "    first = z.infolist()[0]\n"
                                 "    assert first.filename == 'mimetype' and first.compress_type == zipfile.ZIP_STORED\n"
                                 "    assert z.read('mimetype') == b'image/openraster'\n"
                                 "    im = png(z, 'data/layer0.png')\n"
                                 "    assert im.tobytes() == png(z, 'mergedimage.png').tobytes()\n"
                                 "    assert max(png(z, 'Thumbnails/thumbnail.png').size) <= 256\n"
                                 "else:\n"
                                 "    im = Image.open(sys.argv[1])\n"
                                 "    im.load()\n"
                                 "out = im.tobytes() if im.mode == 'F' else im.convert('RGBA').tobytes()\n"
                                 "sys.stdout.buffer.write(im.mode.encode() + b'\\n' + out)\n";
    return run(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path});
}

// ImageMagick's decode of one image of a file (a PSD file's layers follow
// its merged image), at 8 or 16 bits.
QImage magickFrame(const QString &path, const QByteArray &format, int frame, bool sixteen)
{
    const QString type = QString::fromLatin1(format == "ras" ? "sun" : format == "psb" ? "psd" : format);
    const QByteArray png = runMagick({type + QLatin1Char(':') + path + QStringLiteral("[%1]").arg(frame),
                                      QStringLiteral("-depth"), sixteen ? QStringLiteral("16") : QStringLiteral("8"),
                                      sixteen ? QStringLiteral("PNG64:-") : QStringLiteral("PNG32:-")});
    return QImage::fromData(png, "png");
}

// The pixels an independent reader gives for a file, in the reader's depth.
QImage decodeBytes(Reader reader, const QString &path, const QByteArray &bytes, const QByteArray &format, QSize size,
                   int frame, bool sixteen)
{
    switch (reader) {
    case Magick:
        return magickFrame(path, format, frame, sixteen);
    case Netpbm:
        return QImage::fromData(run(QStringLiteral("rasttopnm"), {path}));
    case Pillow: {
        const QByteArray out = pillowDecode(path);
        const qsizetype start = out.indexOf('\n') + 1;
        if (start <= 0 || out.size() - start != qsizetype(size.width()) * size.height() * 4)
            return QImage();
        const QImage image(reinterpret_cast<const uchar *>(out.constData() + start), size.width(), size.height(),
                           size.width() * 4, QImage::Format_RGBA8888);
        return image.copy();
    }
    case Ours:
        return readImage(bytes, format.constData());
    case Stb:
        break;
    }
    return QImage();
}

// The float pixels (red, green, blue) an independent reader gives, top row
// first; empty when it cannot read the file.
QList<float> decodeFloats(Reader reader, const QString &path, const QByteArray &bytes, QSize size, bool grey)
{
    const qsizetype channels = grey ? 1 : 3;
    const qsizetype count = qsizetype(size.width()) * size.height() * channels;
    QByteArray raw;
    if (reader == Magick) {
        raw = runMagick({path, QStringLiteral("-define"), QStringLiteral("quantum:format=floating-point"),
                         QStringLiteral("-depth"), QStringLiteral("32"), QStringLiteral("-endian"),
                         QStringLiteral("LSB"), grey ? QStringLiteral("GRAY:-") : QStringLiteral("RGB:-")});
    } else if (reader == Pillow) {
        const QByteArray out = pillowDecode(path);
        if (out.startsWith("F\n"))
            raw = out.mid(2);
    } else if (reader == Netpbm) {
        // A PAM of 16-bit samples: values 0 to 1 scaled to 65535 and rounded.
        const QByteArray pam = run(QStringLiteral("pfmtopam"), {QStringLiteral("-maxval=65535"), path});
        const qsizetype end = pam.indexOf("ENDHDR\n");
        if (end < 0 || pam.size() - end - 7 != count * 2)
            return {};
        QList<float> values(count);
        for (qsizetype i = 0; i < count; ++i)
            values[i] = qFromBigEndian<quint16>(pam.constData() + end + 7 + 2 * i) / 65535.0f;
        return values;
    } else if (reader == Ours) {
        const QImage image = readImage(bytes, "psd").convertToFormat(QImage::Format_RGBX32FPx4);
        if (image.size() != size)
            return {};
        QList<float> values;
        for (int y = 0; y < size.height(); ++y) {
            const auto *p = reinterpret_cast<const float *>(image.constScanLine(y));
            for (int x = 0; x < size.width(); ++x)
                values << p[4 * x] << p[4 * x + 1] << p[4 * x + 2];
        }
        return values;
    } else if (reader == Stb) {
        int w = 0, h = 0, n = 0;
        float *pixels = stbi_loadf_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()), int(bytes.size()),
                                               &w, &h, &n, 3);
        if (!pixels)
            return {};
        QList<float> values(pixels, pixels + (w == size.width() && h == size.height() ? count : 0));
        stbi_image_free(pixels);
        return values;
    }
    if (raw.size() != count * 4)
        return {};
    QList<float> values(count);
    for (qsizetype i = 0; i < count; ++i)
        values[i] = qFromLittleEndian<float>(raw.constData() + 4 * i);
    return values;
}

// The linear values the float formats hold for an image: 8-bit sRGB through
// the sRGB curve, the others through Qt's colour transform.
QImage linearFloats(const QImage &image)
{
    QImage floats = image.convertToFormat(QImage::Format_RGBX32FPx4);
    if (image.depth() == 32 && !image.colorSpace().isValid()) {
        const QImage bytes = image.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            const auto *in = reinterpret_cast<const QRgb *>(bytes.constScanLine(y));
            auto *out = reinterpret_cast<float *>(floats.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const int channel[3] = {qRed(in[x]), qGreen(in[x]), qBlue(in[x])};
                for (int c = 0; c < 3; ++c) {
                    const double v = channel[c] / 255.0;
                    out[4 * x + c] = float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
                }
            }
        }
    } else if (image.format() != QImage::Format_RGBX32FPx4) {
        floats.setColorSpace(image.colorSpace().isValid() ? image.colorSpace() : QColorSpace(QColorSpace::SRgb));
        floats.convertToColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    }
    return floats;
}

// One step of the mantissa RGBE gives the pixel's largest channel.
float mantissaStep(const float *rgb)
{
    const float largest = std::max({rgb[0], rgb[1], rgb[2]});
    if (largest < 1e-32f)
        return 1e-32f;
    int e = 0;
    std::frexp(largest, &e);
    return std::ldexp(1.0f, e - 8);
}

} // namespace

class WrittenFilesTest : public QObject
{
    Q_OBJECT

private slots:
    void bytes_data();
    void bytes();
    void floats_data();
    void floats();
    void gimp_data();
    void gimp();
};

void WrittenFilesTest::bytes_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("compression"); // -1: the writer's default
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QList<int>>("readers");
    QTest::addColumn<bool>("alphaRead"); // false: the readers' colour alone is compared
    QTest::addColumn<int>("frame"); // which image of the file ImageMagick gives

    const QList<int> sunReaders{Magick, Netpbm, Pillow, Ours};
    // Pillow takes the pad byte of 32-bit pixels for the last, where the
    // format, ImageMagick and netpbm have it first; our reader drops alpha.
    const QList<int> sunAlphaReaders{Magick};
    const QList<int> sunColourOfAlpha{Netpbm, Ours};
    // Byte-encoded files: ImageMagick and Pillow both misplace the row padding
    // of odd-sized rows, and ImageMagick swaps red and blue.
    const QList<int> sunRunLengthReaders{Netpbm, Ours};
    // A transparent document: ImageMagick shows its layer (image 1); ours the
    // merged image, premultiplied, as it stands in the file over white. Pillow
    // judges opaque documents: it shows the merged image with the white left
    // in, and places its layers' data wrongly.
    const QList<int> psdReaders{Magick, Pillow, Ours};
    const QList<int> psdAlphaReaders{Magick, Ours};
    // Sides over 30000 pixels take the large-document form.
    QTest::newRow("psd wide") << QByteArray("psd") << -1 << randomPicture(30001, 2, 11, true)
                              << QList<int>{Magick, Ours} << true << 1;
    for (const int width : {1, 2, 7, 33, 64, 255}) {
        const int height = 2 + width % 11;
        const quint32 seed = quint32(width * 131);
        const QByteArray w = " " + QByteArray::number(width);
        for (const int compression : {0, 1}) {
            const QByteArray kind = compression ? "ras rle " : "ras ";
            const QList<int> readers = compression ? sunRunLengthReaders : sunReaders;
            QTest::newRow(kind + "rgb" + w) << QByteArray("ras") << compression
                                            << randomPicture(width, height, seed, false) << readers << true << 0;
            QTest::newRow(kind + "grey" + w) << QByteArray("ras") << compression << greyPicture(width, height, seed)
                                             << readers << true << 0;
            QTest::newRow(kind + "indexed" + w) << QByteArray("ras") << compression
                                                << indexedPicture(width, height, seed) << readers << true << 0;
            QTest::newRow(kind + "mono" + w) << QByteArray("ras") << compression << monoPicture(width, height, seed)
                                             << readers << true << 0;
            const QImage alpha = randomPicture(width, height, seed + 1, true);
            if (!compression)
                QTest::newRow(kind + "alpha" + w) << QByteArray("ras") << compression << alpha << sunAlphaReaders
                                                  << true << 0;
            QTest::newRow(kind + "alpha colour" + w) << QByteArray("ras") << compression << alpha
                                                     << sunColourOfAlpha << false << 0;
        }

        const QByteArray psd("psd");
        QTest::newRow("psd rgb" + w) << psd << -1 << randomPicture(width, height, seed, false) << psdReaders << true << 0;
        QTest::newRow("psd grey" + w) << psd << -1 << greyPicture(width, height, seed) << psdReaders << true << 0;
        QTest::newRow("psd indexed" + w) << psd << -1 << indexedPicture(width, height, seed) << psdReaders << true << 0;
        QTest::newRow("psd alpha" + w) << psd << -1 << randomPicture(width, height, seed + 1, true)
                                       << psdAlphaReaders << true << 1;
        // Grey with alpha: ImageMagick's layer and our merged image give the grey and its alpha back.
        QTest::newRow("psd grey alpha" + w) << psd << -1 << greyAlphaPicture(width, height, seed)
                                            << QList<int>{Magick, Ours} << true << 1;
        // Pillow reads 8-bit documents alone.
        QTest::newRow("psd rgb16" + w) << psd << -1 << sixteenBitPicture(width, height, seed, QImage::Format_RGBX64)
                                       << QList<int>{Magick, Ours} << true << 0;
        QTest::newRow("psd grey16" + w) << psd << -1
                                        << sixteenBitPicture(width, height, seed, QImage::Format_Grayscale16)
                                        << QList<int>{Magick, Ours} << true << 0;
        QTest::newRow("psd grey alpha16" + w) << psd << -1 << greyAlphaSixteenBitPicture(width, height, seed)
                                              << QList<int>{Magick, Ours} << true << 1;
        QTest::newRow("psd alpha16" + w) << psd << -1 << sixteenBitPicture(width, height, seed, QImage::Format_RGBA64)
                                         << QList<int>{Magick, Ours} << true << 1;
        // Python's zipfile opens the archive, Pillow its PNG files.
        QTest::newRow("ora rgb" + w) << QByteArray("ora") << -1 << randomPicture(width, height, seed, false)
                                     << QList<int>{Pillow, Ours} << true << 0;
        QTest::newRow("ora alpha" + w) << QByteArray("ora") << -1 << randomPicture(width, height, seed + 1, true)
                                       << QList<int>{Pillow, Ours} << true << 0;
        QTest::newRow("ora grey" + w) << QByteArray("ora") << -1 << greyPicture(width, height, seed)
                                      << QList<int>{Pillow, Ours} << true << 0;
        QTest::newRow("ora indexed" + w) << QByteArray("ora") << -1 << indexedPicture(width, height, seed)
                                         << QList<int>{Pillow, Ours} << true << 0;
        // CompressionRatio 0: raw channels throughout.
        QTest::newRow("psd raw alpha" + w) << psd << 0 << randomPicture(width, height, seed + 2, true)
                                           << psdAlphaReaders << true << 1;
        QTest::newRow("psd raw grey alpha" + w) << psd << 0 << greyAlphaPicture(width, height, seed + 2)
                                                << psdAlphaReaders << true << 1;
        // Pillow does not read PSB.
        QTest::newRow("psb rgb" + w) << QByteArray("psb") << -1 << randomPicture(width, height, seed, false)
                                     << QList<int>{Magick, Ours} << true << 0;
        QTest::newRow("psb alpha" + w) << QByteArray("psb") << -1 << randomPicture(width, height, seed + 1, true)
                                       << QList<int>{Magick, Ours} << true << 1;
    }
}

// The difference of two images where the reader's result stands: at 16 bits
// for deep images, premultiplied where the reader gives premultiplied pixels.
int difference(const QImage &decoded, const QImage &expected, bool alphaRead)
{
    QImage a = decoded;
    QImage b = expected;
    if (!alphaRead) {
        a = a.convertToFormat(QImage::Format_RGB32);
        b = b.convertToFormat(QImage::Format_RGB32);
    }
    const bool deep = expected.depth() >= 64 || expected.format() == QImage::Format_Grayscale16;
    if (a.pixelFormat().premultiplied() == QPixelFormat::Premultiplied) {
        a = a.convertToFormat(deep ? QImage::Format_RGBA64_Premultiplied : QImage::Format_ARGB32_Premultiplied);
        b = b.convertToFormat(deep ? QImage::Format_RGBA64_Premultiplied : QImage::Format_ARGB32_Premultiplied);
        // Compared as they are: unpremultiplying would add rounding of its own.
        a.reinterpretAsFormat(deep ? QImage::Format_RGBA64 : QImage::Format_ARGB32);
        b.reinterpretAsFormat(deep ? QImage::Format_RGBA64 : QImage::Format_ARGB32);
    }
    return deep ? maxDifference16(a, b) : maxChannelDifference(a, b);
}

void WrittenFilesTest::bytes()
{
    QFETCH(QByteArray, format);
    QFETCH(int, compression);
    QFETCH(QImage, image);
    QFETCH(QList<int>, readers);
    QFETCH(bool, alphaRead);
    QFETCH(int, frame);

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (compression >= 0)
        writer.setCompression(compression);
    QVERIFY2(writer.write(image), qPrintable(writer.errorString()));

    QTemporaryDir dir;
    const QString path = writeTemporary(dir, QStringLiteral("written.") + QString::fromLatin1(format), bytes);
    QVERIFY(!path.isEmpty());
    const bool deep = image.depth() >= 64 || image.format() == QImage::Format_Grayscale16;
    for (const int reader : readers) {
        const QImage decoded =
            decodeBytes(Reader(reader), path, bytes, format, image.size(), frame, deep);
        QVERIFY2(!decoded.isNull(), readerName(Reader(reader)));
        QVERIFY2(difference(decoded, image, alphaRead) == 0, readerName(Reader(reader)));
    }
}

void WrittenFilesTest::floats_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QImage>("image");
    QTest::addColumn<QList<int>>("readers");

    for (const int width : {1, 5, 8, 31, 64, 300}) {
        const int height = 2 + width % 7;
        const quint32 seed = quint32(width * 17 + 3);
        const QByteArray w = " " + QByteArray::number(width);
        const QImage floats = randomFloatPicture(width, height, seed);
        const QImage bytes = randomPicture(width, height, seed, true);
        const QImage grey = greyPicture(width, height, seed);
        // Widths below 8 are written as flat scan lines, the others run-length encoded.
        QTest::newRow("hdr float" + w) << QByteArray("hdr") << floats << QList<int>{Stb, Magick};
        QTest::newRow("hdr 8-bit linearised" + w) << QByteArray("hdr") << bytes << QList<int>{Stb, Magick};
        QTest::newRow("pfm float" + w) << QByteArray("pfm") << floats << QList<int>{Magick, Netpbm};
        QTest::newRow("pfm 8-bit linearised" + w) << QByteArray("pfm") << bytes << QList<int>{Magick, Netpbm};
        // 32-bit documents hold linear light, as Photoshop's do.
        QTest::newRow("psd float" + w) << QByteArray("psd") << floats << QList<int>{Magick, Ours};
        // Pillow reads the grey form alone.
        QTest::newRow("pfm grey" + w) << QByteArray("pfm") << grey << QList<int>{Magick, Netpbm, Pillow};
    }
}

void WrittenFilesTest::floats()
{
    QFETCH(QByteArray, format);
    QFETCH(QImage, image);
    QFETCH(QList<int>, readers);

    const QByteArray bytes = writeImage(image, format.constData());
    QVERIFY(!bytes.isEmpty());
    QTemporaryDir dir;
    const QString path = writeTemporary(dir, QStringLiteral("written.") + QString::fromLatin1(format), bytes);
    QVERIFY(!path.isEmpty());

    const bool grey = format == "pfm" && image.format() == QImage::Format_Grayscale8;
    const QImage expected = linearFloats(image);
    const int channels = grey ? 1 : 3;
    for (const int reader : readers) {
        const QList<float> values = decodeFloats(Reader(reader), path, bytes, image.size(), grey);
        QVERIFY2(!values.isEmpty(), readerName(Reader(reader)));
        for (int y = 0; y < image.height(); ++y) {
            const auto *want = reinterpret_cast<const float *>(expected.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                for (int c = 0; c < channels; ++c) {
                    const float got = values[(qsizetype(y) * image.width() + x) * channels + c];
                    // netpbm gives 16-bit samples, the value rounded to 1/65535;
                    // so does ImageMagick's Q16 build (no HDRI), ending at 1.
                    // pfmtopam wraps samples past 1 round: it judges the values up to 1.
                    if (reader == Netpbm && want[4 * x + c] > 1.0f)
                        continue;
                    const bool sixteenBits = reader == Netpbm || reader == Magick;
                    const float value = sixteenBits ? std::min(want[4 * x + c], 1.0f) : want[4 * x + c];
                    float tolerance = image.format() == QImage::Format_RGBX32FPx4 ? 0.0f
                                                                                 : 1e-6f; // Qt's linearisation, by row or whole
                    if (format == "hdr")
                        tolerance = mantissaStep(want + 4 * x);
                    if (sixteenBits)
                        tolerance = std::max(tolerance, 0.5f / 65535.0f + 1e-7f);
                    if (!(std::abs(got - value) <= tolerance))
                        QFAIL(qPrintable(QStringLiteral("%1: pixel %2,%3 channel %4: %5 instead of %6")
                                             .arg(QLatin1String(readerName(Reader(reader))))
                                             .arg(x).arg(y).arg(c).arg(got).arg(value)));
                }
            }
        }
    }
}

// GIMP is not in the build root: tests/data/writers/make-gimp-checks.sh keeps
// GIMP's view of documents our writers made. Our writers must still make those
// very bytes, and GIMP must have shown one layer with the picture's pixels.
void WrittenFilesTest::gimp_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("format");

    for (const char *name : {"rgb", "alpha", "grey-alpha", "rgb16"})
        QTest::addRow("%s.psd", name) << QString::fromLatin1(name) << QByteArray("psd");
    for (const char *name : {"rgb", "alpha"})
        QTest::addRow("%s.ora", name) << QString::fromLatin1(name) << QByteArray("ora");
}

void WrittenFilesTest::gimp()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, format);

    const QString base = QStringLiteral(PIXO_TEST_DATA "/writers/");
    const QString document = source + QLatin1Char('.') + QString::fromLatin1(format);
    const QImage image(base + source + QStringLiteral(".png"));
    QVERIFY(!image.isNull());
    QFile file(base + document);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(writeImage(image, format.constData()), file.readAll());

    QFile layers(base + document + QStringLiteral(".gimp-layers"));
    QVERIFY(layers.open(QIODevice::ReadOnly));
    QCOMPARE(layers.readAll().trimmed(), QByteArray("1"));
    const QImage shown(base + document + QStringLiteral(".gimp.png"));
    QCOMPARE(shown.hasAlphaChannel(), image.hasAlphaChannel());
    // GIMP's PNG export drops the colour of fully transparent pixels.
    QCOMPARE(maxDifference16(shown.convertToFormat(QImage::Format_RGBA64_Premultiplied),
                             image.convertToFormat(QImage::Format_RGBA64_Premultiplied)),
             0);
}

QTEST_MAIN(WrittenFilesTest)
#include "tst_writtenfiles.moc"
