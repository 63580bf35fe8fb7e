/*
 * Checks a Photoshop document reader, and in part its writer, with documents assembled byte by
 * byte and with files from ImageMagick, GIMP and a generator. Byte helpers feed the Psd struct,
 * whose bytes() lays out a whole document; a test changes a field or damages the result, decodes
 * it and compares pixels, format, metadata or messages. Much of it turns on alpha: whether a
 * document has it, and whether its colour was stored over white and must have that matte taken
 * out. The plugin is loaded once before the tests, and global settings such as allocation limit
 * and message handler are restored after use.
 */
#include "testutil.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtEndian>
#include <QRegularExpression>
#include <QtTest>

#include <bit>
#include <cmath>
#include <functional>

using namespace pixotest;

namespace {

// The numbers go into the document's mode field as they stand. The header tests use two values
// outside this list, 5 and 10, as invalid modes.
enum Mode { Bitmap = 0, Grayscale = 1, Indexed = 2, RGB = 3, CMYK = 4, Multichannel = 7, Duotone = 8, Lab = 9 };

// Keeps the low 16 bits and drops the rest, which be32() relies on when it splits its value:
// 0x00480000 is written as 00 48 00 00.
void be16(QByteArray &b, quint32 v)
{
    b.append(char(v >> 8));
    b.append(char(v));
}

void be32(QByteArray &b, quint32 v)
{
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
}

// Used for the section and block lengths that are 8 bytes wide, as in version 2 documents.
void be64(QByteArray &b, quint64 v)
{
    be32(b, quint32(v >> 32));
    be32(b, quint32(v));
}

// Copies exactly four bytes without looking for a terminator, so the argument must have at least
// that many.
QByteArray fourcc(const char *s)
{
    return QByteArray(s, 4);
}

// A simple PackBits coder: runs of 3 or more equal bytes, literals between.
QByteArray packBits(const QByteArray &row)
{
    // A packet opens with a signed count: negative n repeats the next byte 1 - n times, and n from
    // 0 up is followed by n + 1 literal bytes. The row 41 41 41 42 becomes FE 41 00 42.
    QByteArray out;
    qsizetype i = 0;
    while (i < row.size()) {
        qsizetype run = 1;
        // A run stops at 128, whose count byte is -127 (0x81); the value -128 is not produced.
        while (i + run < row.size() && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.append(char(1 - run));
            out.append(row[i]);
            i += run;
            continue;
        }
        // The literal part ends where three equal bytes begin, as a run is shorter from there. It
        // holds at least one byte, because a run of three at i was ruled out above, so the outer
        // loop advances.
        qsizetype literal = 0;
        while (i + literal < row.size() && literal < 128) {
            if (i + literal + 2 < row.size() && row[i + literal] == row[i + literal + 1]
                && row[i + literal] == row[i + literal + 2])
                break;
            ++literal;
        }
        out.append(char(literal - 1));
        out.append(row.mid(i, literal));
        i += literal;
    }
    return out;
}

// One image resource block.
QByteArray resource(quint16 id, const QByteArray &data, const QByteArray &name = QByteArray(),
                    const char *signature = "8BIM")
{
    // Builds signature, 16-bit id, name with a length byte, 32-bit data length and data. The id is
    // not checked, nor is the name's length, which has to fit in one byte.
    QByteArray b = fourcc(signature);
    be16(b, id);
    b.append(char(name.size()));
    b.append(name);
    // The length byte and the name together take an even number of bytes: "x" needs no pad, "xy"
    // needs one, and an empty name is stored as two zero bytes.
    if ((name.size() + 1) % 2)
        b.append('\0');
    // The length counts the data without its pad: "abc" is announced as 3 bytes and takes 4. A
    // reader has to round up to find the next block.
    be32(b, quint32(data.size()));
    b.append(data);
    if (data.size() % 2)
        b.append('\0');
    return b;
}

// A layer and mask section (without its length) holding no layers and the given tagged blocks.
QByteArray layerSection(qint16 layerCount, const QByteArray &tagged = QByteArray(), bool psb = false)
{
    // Count 0 writes a layer info of length 0. Another count writes an info of two bytes holding
    // just that count, with no layer records behind it: -1 gives 00 00 00 02 FF FF and then the
    // mask length.
    QByteArray b;
    if (layerCount != 0) {
        QByteArray info;
        be16(info, quint16(layerCount));
        psb ? be64(b, quint64(info.size())) : be32(b, quint32(info.size()));
        b.append(info);
    } else {
        psb ? be64(b, 0) : be32(b, 0);
    }
    // This length stays 4 bytes wide in both versions, unlike the layer info length before it.
    be32(b, 0); // global layer mask
    b.append(tagged);
    return b;
}

// The body is zeros of the stated length, without padding. The caller picks the width of the
// length field, because it depends on signature and key as well as on the version: compare the psb
// rows of sections_data().
QByteArray taggedBlock(const char *signature, const char *key, qsizetype length, bool wide)
{
    QByteArray b = fourcc(signature) + fourcc(key);
    wide ? be64(b, quint64(length)) : be32(b, quint32(length));
    b.append(QByteArray(length, '\0'));
    return b;
}

// A whole document, field by field; the defaults make a valid 2 x 1 8-bit RGB
// document with an empty layer section.
struct Psd
{
    // 1 is the plain document and 2 the large one (psb), in which the layer section length takes 8
    // bytes and a PackBits row count 4.
    quint16 version = 1;
    quint16 channels = 3;
    quint32 width = 2;
    quint32 height = 1;
    quint16 depth = 8;
    quint16 mode = RGB;
    QByteArray colorModeData;
    QByteArray resources;
    QByteArray layers; // the layer and mask section without its length
    quint16 compression = 0;
    QList<QByteArray> planes; // per channel, the raw rows one after the other

    // Rounded up to whole bytes: 19 pixels at depth 1 take 3 bytes, 2 pixels at depth 32 take 8.
    // The width is widened first, so that a width such as 300000 times the depth stays in range.
    qsizetype rowBytes() const { return (qsizetype(width) * depth + 7) / 8; }

    // The fields are written as they are, without a check against each other or against the
    // planes. The fault tests depend on that: they ask for sizes, depths or channel counts that
    // the data does not back up.
    QByteArray bytes() const
    {
        QByteArray b = fourcc("8BPS");
        be16(b, version);
        b.append(QByteArray(6, '\0'));
        be16(b, channels);
        // Height comes before width in the file, the reverse of the struct's order.
        be32(b, height);
        be32(b, width);
        be16(b, depth);
        be16(b, mode);
        be32(b, quint32(colorModeData.size()));
        b.append(colorModeData);
        be32(b, quint32(resources.size()));
        b.append(resources);
        version == 2 ? be64(b, quint64(layers.size())) : be32(b, quint32(layers.size()));
        b.append(layers);
        be16(b, compression);
        // The row counts of all the channels stand in front of the packed rows, so the two are
        // gathered apart and joined at the end.
        if (compression == 1) {
            QByteArray counts;
            QByteArray data;
            for (const QByteArray &plane : planes) {
                for (qsizetype y = 0; y < qsizetype(height); ++y) {
                    // Rows are packed one by one, so a run does not cross a row's end. A plane
                    // that is too short gives empty rows with count 0.
                    const QByteArray row = packBits(plane.mid(y * rowBytes(), rowBytes()));
                    version == 2 ? be32(counts, quint32(row.size())) : be16(counts, quint16(row.size()));
                    data.append(row);
                }
            }
            b.append(counts);
            b.append(data);
        } else {
            // Any compression value but 1 writes the planes raw. With no planes, the document ends
            // in the two bytes of the compression field, which some tests cut off to put their own
            // data there.
            for (const QByteArray &plane : planes)
                b.append(plane);
        }
        return b;
    }
};

// Planes from sample values: one list per channel, at the document's depth.
QList<QByteArray> planesOf(int depth, const QList<QList<double>> &channels)
{
    QList<QByteArray> planes;
    for (const QList<double> &samples : channels) {
        QByteArray p;
        for (double v : samples) {
            // 8-bit and 16-bit samples are cut to integers; any other depth is stored as the bits
            // of a 32-bit float. Depth 1 has no branch of its own, so bit-packed planes have to be
            // given as bytes.
            if (depth == 8)
                p.append(char(int(v)));
            else if (depth == 16)
                be16(p, quint32(v));
            else
                be32(p, std::bit_cast<quint32>(float(v)));
        }
        planes.append(p);
    }
    return planes;
}

// The samples of a row of pixels as stored in the image, in order.
QList<double> samplesOf(const QImage &image, int pixels)
{
    QList<double> out;
    const uchar *row = image.constScanLine(0);
    // Formats of one byte per sample set this and share the loop at the end; wider samples are
    // copied in their own branch and return there.
    int perPixel = 0;
    switch (image.format()) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Indexed8:
        for (int x = 0; x < pixels; ++x)
            out.append(row[x]);
        return out;
    case QImage::Format_Grayscale16:
        for (int x = 0; x < pixels; ++x)
            out.append(reinterpret_cast<const quint16 *>(row)[x]);
        return out;
    case QImage::Format_RGB888:
        perPixel = 3;
        break;
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        perPixel = 4;
        break;
    // The X slot of RGBX64 is listed like a sample, so a test sees whether it holds 65535 as an
    // opaque pixel should.
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
        for (int i = 0; i < pixels * 4; ++i)
            out.append(reinterpret_cast<const quint16 *>(row)[i]);
        return out;
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        for (int i = 0; i < pixels * 4; ++i)
            out.append(reinterpret_cast<const float *>(row)[i]);
        return out;
    // An unlisted format gives an empty list, which then fails the caller's comparison of sizes.
    default:
        return out;
    }
    for (int i = 0; i < pixels * perPixel; ++i)
        out.append(row[i]);
    return out;
}

// The format is passed by name, so the tests built on this do not go through detection by content.
QImage readBytes(const QByteArray &bytes, QByteArray format = "psd")
{
    return readImage(bytes, format.constData());
}

QString dataPath(const QString &name)
{
    return QStringLiteral(PIXO_TEST_DATA "/psd/") + name;
}

// An unreadable file gives an empty array.
QByteArray fileBytes(const QString &name)
{
    QFile file(dataPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

class tst_PSD : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so the later tests can
    // count on the plugin being there.
    void initTestCase()
    {
        QVERIFY(loadPlugin(QStringLiteral("psd")));
    }

    void capabilities_data()
    {
        // The four lower-case names promise reading and writing. "PSD" in capitals and the longer
        // "psdx" promise nothing, so a name has to match in case and in full.
        addCapabilityColumns();
        for (const char *name : {"psd", "psb", "pdd", "psdt"})
            QTest::newRow(name) << QByteArray(name) << int(OwnData)
                                << int(QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite);
        QTest::newRow("PSD") << QByteArray("PSD") << int(OwnData) << 0;
        QTest::newRow("psdx") << QByteArray("psdx") << int(OwnData) << 0;
        addDeviceCapabilityRows(true);
    }
    void capabilities()
    {
        Psd psd;
        psd.planes = planesOf(8, {{1, 2}, {3, 4}, {5, 6}});
        // The second sample is text of another signature; the probe has to turn it down.
        checkCapabilities(QStringLiteral("psd"), psd.bytes(), QByteArray("GIF89a not a photoshop document"), "psd");
    }

    // Documents of independent writers against each writer's own decode of the
    // merged image, compared premultiplied (alpha's share of the colour is what
    // both keep) at the depth of the expected PNG.
    void fixtures_data()
    {
        // The columns name the document, the format the read must end in, and the largest
        // difference allowed per channel, counted in levels of the expected picture.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<int>("tolerance");
        QTest::addColumn<bool>("opaqueOnly");

        // The premultiplied formats stand for documents whose white matte is taken out, the
        // straight ones for composites read as stored.
        const QImage::Format rgb8 = QImage::Format_RGB888;
        const QImage::Format rgba8 = QImage::Format_RGBA8888_Premultiplied;
        const QImage::Format rgb16 = QImage::Format_RGBX64;
        const QImage::Format rgba16 = QImage::Format_RGBA64_Premultiplied;
        const QImage::Format grey8 = QImage::Format_Grayscale8;
        const QImage::Format grey16 = QImage::Format_Grayscale16;
        // ImageMagick; its transparent documents hold straight colour, not
        // composited over white, and read as stored.
        const QImage::Format straight8 = QImage::Format_RGBA8888;
        const QImage::Format straight16 = QImage::Format_RGBA64;
        QTest::newRow("magick rgb8 raw") << "magick-rgb8-raw.psd" << rgb8 << 0 << false;
        QTest::newRow("magick rgb8 rle") << "magick-rgb8-rle.psd" << rgb8 << 0 << false;
        QTest::newRow("magick rgb16 raw") << "magick-rgb16-raw.psd" << rgb16 << 0 << false;
        QTest::newRow("magick rgb16 rle") << "magick-rgb16-rle.psd" << rgb16 << 0 << false;
        QTest::newRow("magick rgba8 rle") << "magick-rgba8-rle.psd" << straight8 << 0 << false;
        QTest::newRow("magick rgba16 raw") << "magick-rgba16-raw.psd" << straight16 << 0 << false;
        QTest::newRow("magick grey8 rle") << "magick-grey8-rle.psd" << grey8 << 0 << false;
        QTest::newRow("magick resources padded with zeros") << "magick-resources-padded.psd" << rgb8 << 0 << false;
        QTest::newRow("magick grey16 raw") << "magick-grey16-raw.psd" << grey16 << 0 << false;
        QTest::newRow("magick grey+alpha8 rle") << "magick-greya8-rle.psd" << straight8 << 0 << false;
        QTest::newRow("magick grey+alpha16 raw") << "magick-greya16-raw.psd" << straight16 << 0 << false;
        // CMYK to RGB rounds differently in each reader.
        QTest::newRow("magick cmyk8 rle") << "magick-cmyk8-rle.psd" << rgb8 << 1 << false;
        QTest::newRow("magick cmyk16 raw") << "magick-cmyk16-raw.psd" << rgb16 << 1 << false;
        QTest::newRow("magick cmyk+alpha8 rle") << "magick-cmyka8-rle.psd" << straight8 << 1 << false;
        // An embedded CMYK profile: Qt's conversion through it against lcms's.
        QTest::newRow("magick cmyk8 icc") << "magick-cmyk8-icc.psd" << rgb8 << 2 << false;
        // Qt converts CMYK in 8 bits: a few 8-bit levels from lcms at 16.
        QTest::newRow("magick cmyk16 icc") << "magick-cmyk16-icc.psd" << rgb16 << 3 * 257 << false;
        QTest::newRow("magick cmyk+alpha8 icc") << "magick-cmyka8-icc.psd" << straight8 << 2 << false;
        QTest::newRow("magick indexed rle") << "magick-indexed-rle.psd" << QImage::Format_Indexed8 << 0 << false;
        QTest::newRow("magick indexed raw") << "magick-indexed-raw.psd" << QImage::Format_Indexed8 << 0 << false;
        QTest::newRow("magick layered8 rle") << "magick-layered8-rle.psd" << straight8 << 0 << false;
        QTest::newRow("magick layered16 rle") << "magick-layered16-rle.psd" << straight16 << 0 << false;
        QTest::newRow("magick psb rgb8 rle") << "magick-psb-rgb8-rle.psb" << rgb8 << 0 << false;
        QTest::newRow("magick psb rgba16 rle") << "magick-psb-rgba16-rle.psb" << straight16 << 0 << false;
        QTest::newRow("magick psb layered8 rle") << "magick-psb-layered8-rle.psb" << straight8 << 0 << false;
        // GIMP: layered documents; expected is GIMP's own decode of the merged image.
        QTest::newRow("gimp rgb8") << "gimp-rgb8.psd" << rgb8 << 0 << false;
        QTest::newRow("gimp rgba8") << "gimp-rgba8.psd" << rgba8 << 1 << false;
        QTest::newRow("gimp grey8") << "gimp-grey8.psd" << grey8 << 0 << false;
        QTest::newRow("gimp indexed8") << "gimp-indexed8.psd" << QImage::Format_Indexed8 << 0 << false;
        QTest::newRow("gimp rgb16") << "gimp-rgb16.psd" << rgb16 << 0 << false;
        QTest::newRow("gimp rgba16") << "gimp-rgba16.psd" << rgba16 << 1 << false;
        QTest::newRow("gimp grey16") << "gimp-grey16.psd" << grey16 << 0 << false;
        QTest::newRow("gimp grey+alpha8") << "gimp-greya8.psd" << rgba8 << 1 << false;
        // GIMP stores alpha 255 in the fully transparent first column, which its
        // own loader shows as 0: one 8-bit level.
        QTest::newRow("gimp grey+alpha16") << "gimp-greya16.psd" << rgba16 << 255 << false;
        // Our generator, for what no tool writes; expected from the conversion formulas.
        QTest::newRow("gen bitmap raw") << "gen-bitmap-raw.psd" << QImage::Format_Mono << 0 << false;
        QTest::newRow("gen bitmap rle") << "gen-bitmap-rle.psd" << QImage::Format_Mono << 0 << false;
        QTest::newRow("gen duotone8") << "gen-duotone8.psd" << grey8 << 0 << false;
        QTest::newRow("gen multichannel8") << "gen-multichannel8.psd" << rgb8 << 0 << false;
        QTest::newRow("gen multichannel16") << "gen-multichannel16.psd" << rgb16 << 0 << false;
        QTest::newRow("gen lab8") << "gen-lab8.psd" << rgb8 << 0 << false;
        QTest::newRow("gen lab16") << "gen-lab16.psd" << rgb16 << 0 << false;
        QTest::newRow("gen lab+alpha8") << "gen-laba8.psd" << QImage::Format_RGBA8888 << 1 << false;
        QTest::newRow("gen lab+alpha16") << "gen-laba16.psd" << QImage::Format_RGBA64 << 1 << false;
        QTest::newRow("gen grey32") << "gen-grey32.psd" << grey16 << 0 << false;
        // Float pixels are converted to 16 bits for the comparison, so a tolerance of 1 or 2 is in
        // 16-bit steps when the expected picture has that depth.
        QTest::newRow("gen rgb32") << "gen-rgb32.psd" << QImage::Format_RGBX32FPx4 << 1 << false;
        QTest::newRow("gen rgba32") << "gen-rgba32.psd" << QImage::Format_RGBA32FPx4_Premultiplied << 2 << false;
        // Composites over white as Photoshop stores them: the matte taken out.
        QTest::newRow("gen rgba8 matted") << "gen-rgba8-matted.psd" << rgba8 << 1 << false;
        QTest::newRow("gen grey+alpha16 matted") << "gen-greya16-matted.psd" << rgba16 << 1 << false;
        QTest::newRow("gen psb cmyk+alpha16") << "gen-psb-cmyka16.psb" << QImage::Format_RGBA64 << 1 << false;
        QTest::newRow("gen psb lab8") << "gen-psb-lab8.psb" << rgb8 << 0 << false;
    }
    // Compares a decoded document with the PNG of the same base name, both brought to 16 bits
    // premultiplied, and judges the largest difference found.
    void fixtures()
    {
        QFETCH(QString, file);
        QFETCH(QImage::Format, format);
        QFETCH(int, tolerance);
        QFETCH(bool, opaqueOnly);

        QImageReader reader(dataPath(file));
        // The header's answer is the format the read starts from: a composite
        // found not to be stored over white comes out in its straight twin.
        const QImage::Format header = reader.imageFormat();
        const QPixelFormat pixels = QImage::toPixelFormat(header);
        // True when the header promised a premultiplied format and the expected one is its
        // straight partner of equal depth: RGBA8888_Premultiplied announced and RGBA8888 delivered
        // passes, the reverse does not.
        const bool twin = pixels.premultiplied() == QPixelFormat::Premultiplied
            && QImage(1, 1, header).depth() == QImage(1, 1, format).depth() && QImage(1, 1, format).hasAlphaChannel()
            && QImage::toPixelFormat(format).premultiplied() == QPixelFormat::NotPremultiplied;
        QVERIFY2(header == format || twin, qPrintable(QString::number(int(header))));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.format(), format);
        const QString png = file.left(file.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".png");
        const QImage expected(dataPath(png));
        QVERIFY(!expected.isNull());
        QCOMPARE(image.size(), expected.size());

        // Without alpha in our output, the expected colour is taken as it is, its alpha dropped.
        const bool alpha = image.hasAlphaChannel();
        // Premultiplied, a fully transparent pixel is 0 in each channel, so colour hidden under
        // alpha 0 does not count as a difference.
        const QImage a = image.convertToFormat(QImage::Format_RGBA64_Premultiplied);
        const QImage b = expected.convertToFormat(alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                             .convertToFormat(QImage::Format_RGBA64_Premultiplied);
        // One 8-bit level is 257 steps of 16 bits (65535 / 255). An expected picture with more
        // than 32 bits a pixel is judged in single 16-bit steps, others in 8-bit levels.
        const int unit = expected.depth() > 32 ? 1 : 257;
        int worst = 0;
        for (int y = 0; y < a.height(); ++y) {
            const auto *p = reinterpret_cast<const quint16 *>(a.constScanLine(y));
            const auto *q = reinterpret_cast<const quint16 *>(b.constScanLine(y));
            for (int i = 0; i < a.width() * 4; ++i) {
                // i | 3 is the index of the alpha in the same pixel, for example 7 for i = 5. With
                // opaqueOnly set, colour is skipped where the expected alpha is not full, while
                // alpha itself is still compared.
                if (opaqueOnly && i % 4 != 3 && q[i | 3] != 65535)
                    continue;
                // Rounds to the nearest level: with unit 257, a difference of 128 counts as 0 and
                // one of 129 as 1.
                worst = std::max(worst, (std::abs(int(p[i]) - int(q[i])) + unit / 2) / unit);
            }
        }
        // The worst value is gathered over the whole picture first, so a failure tells how far off
        // the decode is, not just where it first differs.
        QVERIFY2(worst <= tolerance, qPrintable(QStringLiteral("largest difference %1").arg(worst)));
    }

    // Lab is relative to D50: a ramp with saturated a and b against lcms's
    // conversion to sRGB, evaluated per pixel: a level apart at most.
    void labAgainstLcms_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QImage::Format>("format");
        QTest::newRow("8-bit") << "gen-lab-ramp8.psd" << QImage::Format_RGB888;
        QTest::newRow("16-bit") << "gen-lab-ramp16.psd" << QImage::Format_RGBX64;
    }
    void labAgainstLcms()
    {
        QFETCH(QString, file);
        QFETCH(QImage::Format, format);

        const QImage image = QImageReader(dataPath(file)).read();
        QCOMPARE(image.format(), format);
        // Both depths are held against the same 8-bit reference, which is why the 16-bit picture
        // is brought down to RGB32 first.
        const QImage expected(dataPath(QStringLiteral("lcms-lab-ramp.png")));
        QCOMPARE(image.size(), expected.size());
        QVERIFY2(maxChannelDifference(image.convertToFormat(QImage::Format_RGB32), expected.convertToFormat(QImage::Format_RGB32)) <= 1,
                 qPrintable(QString::number(maxChannelDifference(image.convertToFormat(QImage::Format_RGB32),
                                                                 expected.convertToFormat(QImage::Format_RGB32)))));
    }

    // Seeded random pictures (odd sizes, alpha 0 under varied colour) written by
    // ImageMagick in several modes: our decode against ImageMagick's own.
    void differentialMagick_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<int>("tolerance");
        // The comparison is at 8 bits: deeper samples round on the way, and
        // ImageMagick's straight colour is premultiplied again for it.
        QTest::newRow("rgb8 rle") << QStringList{"-depth", "8", "-compress", "RLE"} << false << 0;
        QTest::newRow("rgb8 raw") << QStringList{"-depth", "8", "-compress", "None"} << false << 0;
        QTest::newRow("rgba8 rle") << QStringList{"-depth", "8", "-compress", "RLE"} << true << 2;
        QTest::newRow("rgba16 raw") << QStringList{"-depth", "16", "-compress", "None"} << true << 2;
        QTest::newRow("grey16 rle") << QStringList{"-colorspace", "Gray", "-depth", "16", "-compress", "RLE"} << false << 1;
        QTest::newRow("cmyk8 rle") << QStringList{"-colorspace", "CMYK", "-depth", "8", "-compress", "RLE"} << false << 1;
        QTest::newRow("cmyk16 raw") << QStringList{"-colorspace", "CMYK", "-depth", "16", "-compress", "None"} << false << 1;
        QTest::newRow("indexed") << QStringList{"-colors", "37", "-type", "Palette"} << false << 0;
    }
    void differentialMagick()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, alpha);
        QFETCH(int, tolerance);

        // A single pixel, a wide low picture and a larger one. The odd widths make rows that are
        // no multiple of a likely unit.
        for (const QSize size : {QSize(1, 1), QSize(131, 7), QSize(67, 45)}) {
            QImage picture(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            // The seed comes from the size alone, so a failing picture can be made again.
            quint32 seed = quint32(size.width() * 7919 + size.height());
            for (int y = 0; y < size.height(); ++y) {
                auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
                for (int x = 0; x < size.width(); ++x) {
                    // Multiplication and addition wrap at 32 bits. The top four bits then decide
                    // in 5 cases of 16 to repeat the pixel on the left.
                    seed = seed * 1664525u + 1013904223u;
                    // Runs of a colour now and then, so that PackBits has both kinds of packet.
                    row[x] = (seed >> 28) < 5 && x > 0 ? row[x - 1] : (seed ^ (seed << 7));
                    // Opaque pictures get full alpha forced in. With alpha, about 40 pixels of 256
                    // are made fully transparent while their colour stays, so hidden colour is
                    // passed through the writer too.
                    if (!alpha)
                        row[x] |= 0xFF000000;
                    else if ((seed >> 24) < 40)
                        row[x] &= 0x00FFFFFF;
                }
            }
            // The picture goes to ImageMagick as a PNG over standard input and comes back as a
            // document over standard output, with no temporary files.
            QByteArray png;
            QBuffer out(&png);
            out.open(QIODevice::WriteOnly);
            QVERIFY(picture.save(&out, "png"));
            const QByteArray psd = runMagick(QStringList{QStringLiteral("png:-")} + options + QStringList{QStringLiteral("psd:-")}, png);
            // Empty output is taken to mean that the tool is missing, and the test is skipped
            // instead of failed.
            if (psd.isEmpty())
                QSKIP("ImageMagick is not available");
            const QImage ours = readBytes(psd);
            QVERIFY(!ours.isNull());
            // ImageMagick's own reader takes its transparent composites, stored
            // with straight colour, for ones stored over white: with alpha the
            // picture it was given is the reference.
            const QImage theirs = alpha ? picture : magickDecode(psd, QStringLiteral("psd"));
            QVERIFY(!theirs.isNull());
            QCOMPARE(ours.size(), size);
            // Both sides are premultiplied before comparing, so colour under alpha 0 drops out.
            const QImage a = ours.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            const QImage b = (alpha ? theirs : theirs.convertToFormat(QImage::Format_RGB32))
                                 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QVERIFY2(maxChannelDifference(a, b) <= tolerance,
                     qPrintable(QStringLiteral("%1 x %2: %3").arg(size.width()).arg(size.height()).arg(maxChannelDifference(a, b))));
        }
    }

    // Stored samples and the pixel samples they give, through the conversions
    // of every colour mode.
    void conversions_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<QList<double>>("expected");

        // Makes a document of one row. The length of the first list is the width and the number of
        // lists the channel count, so the lists have to be equally long.
        auto doc = [](quint16 mode, quint16 depth, const QList<QList<double>> &channels, const QByteArray &layers) {
            Psd psd;
            psd.mode = mode;
            psd.depth = depth;
            psd.channels = quint16(channels.size());
            psd.width = quint32(channels.first().size());
            psd.planes = planesOf(depth, channels);
            psd.layers = layers;
            return psd.bytes();
        };
        const QByteArray none;                          // section length 0: transparency for RGB only
        const QByteArray opaque = layerSection(0);      // a section without transparency
        const QByteArray transparent = layerSection(-1); // a negative layer count: transparency

        // A sample stored over white cannot be darker than the white that shows through, 255 -
        // alpha. Taking that matte out leaves premultiplied colour: at alpha 128 the matte is 127,
        // so 200 becomes 73 and 255 becomes 128; at alpha 0 white becomes 0.
        QTest::newRow("rgb8 alpha: matte removed, premultiplied")
            << doc(RGB, 8, {{255, 200}, {255, 255}, {255, 255}, {0, 128}}, none)
            << QImage::Format_RGBA8888_Premultiplied << QList<double>{0, 0, 0, 0, 73, 128, 128, 128};
        // A colour sample below the matte shows a composite stored as it is.
        QTest::newRow("rgb8 alpha: colour below the matte, read as stored")
            << doc(RGB, 8, {{10, 255}, {20, 250}, {30, 0}, {128, 100}}, none)
            << QImage::Format_RGBA8888 << QList<double>{10, 20, 30, 128, 255, 250, 0, 100};
        // At alpha 128 the matte is 127, and the samples 100 and 50 lie below it, so the colour
        // cannot have been stored over white and is kept straight.
        QTest::newRow("rgb8 alpha: ImageMagick's half-transparent orange")
            << doc(RGB, 8, {{200}, {100}, {50}, {128}}, none) << QImage::Format_RGBA8888
            << QList<double>{200, 100, 50, 128};
        // 126 is one below the matte of 127. It still counts as stored over white and is clamped
        // to 0 instead of becoming -1.
        QTest::newRow("rgb8 alpha: a level below the matte is rounding")
            << doc(RGB, 8, {{126}, {127}, {255}, {128}}, none)
            << QImage::Format_RGBA8888_Premultiplied << QList<double>{0, 0, 128, 128};
        // The third pixel has 0 at alpha 100, below its matte of 155. That makes the first two
        // pixels straight too, although they would fit a white matte by themselves.
        QTest::newRow("rgb8 alpha: one pixel below the matte decides the image")
            << doc(RGB, 8, {{255, 255, 200}, {255, 255, 0}, {255, 255, 0}, {0, 128, 100}}, none)
            << QImage::Format_RGBA8888 << QList<double>{255, 255, 255, 0, 255, 255, 255, 128, 200, 0, 0, 100};
        // A layer section is present and tells of no transparency, so the fourth channel is an
        // extra one and is dropped.
        QTest::newRow("rgb8 four channels, no transparency")
            << doc(RGB, 8, {{200, 1}, {255, 2}, {255, 3}, {128, 4}}, opaque) << QImage::Format_RGB888
            << QList<double>{200, 255, 255, 1, 2, 3};
        // The same rule at 16 bits: the matte is 65535 - 30000 = 35535, so 40000 becomes 4465 and
        // 35535 becomes 0.
        QTest::newRow("rgb16 alpha") << doc(RGB, 16, {{65535}, {40000}, {35535}, {30000}}, none)
                                     << QImage::Format_RGBA64_Premultiplied << QList<double>{30000, 4465, 0, 30000};
        QTest::newRow("rgb16 alpha: read as stored") << doc(RGB, 16, {{65535}, {40000}, {0}, {30000}}, none)
                                                     << QImage::Format_RGBA64 << QList<double>{65535, 40000, 0, 30000};
        // The extra channel holds 0, while the unused slot has to read 65535. Copying the channel
        // there would show at once.
        QTest::newRow("rgb16 fourth channel never in the X slot")
            << doc(RGB, 16, {{1000}, {2000}, {3000}, {0}}, opaque) << QImage::Format_RGBX64
            << QList<double>{1000, 2000, 3000, 65535};
        // With float samples white is 1.0, so alpha 0.5 gives a matte of 0.5: the stored 0.5
        // becomes 0 and 1.0 becomes 0.5.
        QTest::newRow("rgb32 alpha") << doc(RGB, 32, {{0.5}, {1.0}, {1.0}, {0.5}}, none)
                                     << QImage::Format_RGBA32FPx4_Premultiplied << QList<double>{0, 0.5, 0.5, 0.5};
        QTest::newRow("rgb32 alpha: read as stored") << doc(RGB, 32, {{0.25}, {0.5}, {0}, {0.5}}, none)
                                                     << QImage::Format_RGBA32FPx4 << QList<double>{0.25, 0.5, 0, 0.5};
        // Grey with alpha is spread over R, G and B, since the result needs an alpha channel.
        // Unlike RGB, it needs a layer section that tells of transparency.
        QTest::newRow("grey8 alpha: over white")
            << doc(Grayscale, 8, {{200, 255}, {128, 0}}, transparent)
            << QImage::Format_RGBA8888_Premultiplied << QList<double>{73, 73, 73, 128, 0, 0, 0, 0};
        QTest::newRow("grey8 alpha: read as stored")
            << doc(Grayscale, 8, {{200, 10}, {128, 100}}, transparent)
            << QImage::Format_RGBA8888 << QList<double>{200, 200, 200, 128, 10, 10, 10, 100};
        // Opaque float colour is not clamped: 1.5 and -1 come out as they went in.
        QTest::newRow("rgb32") << doc(RGB, 32, {{0.25}, {1.5}, {-1}}, none) << QImage::Format_RGBX32FPx4
                               << QList<double>{0.25, 1.5, -1, 1};
        // CMYK is stored inverted, with 255 for no ink, so a colour channel is the product of its
        // ink and black: 128 * 128 / 255 is 64. No black ink and 255 elsewhere give white.
        QTest::newRow("cmyk8") << doc(CMYK, 8, {{255, 0, 128}, {255, 255, 128}, {255, 255, 128}, {255, 255, 128}}, none)
                               << QImage::Format_RGB888 << QList<double>{255, 255, 255, 0, 255, 255, 64, 64, 64};
        // With three channels black counts as absent, and the stored values are R, G and B
        // directly.
        QTest::newRow("cmy8: no black channel") << doc(CMYK, 8, {{100}, {150}, {200}}, none) << QImage::Format_RGB888
                                                << QList<double>{100, 150, 200};
        // The fifth channel is 0 and would make the pixel transparent if it were taken for alpha.
        // An empty section does not allow that in CMYK.
        QTest::newRow("cmyk8 five channels, section empty: no alpha")
            << doc(CMYK, 8, {{255}, {255}, {255}, {255}, {0}}, none) << QImage::Format_RGB888
            << QList<double>{255, 255, 255};
        // White matte undone.
        QTest::newRow("cmyk8 alpha over white")
            << doc(CMYK, 8, {{191}, {255}, {255}, {255}, {128}}, transparent)
            << QImage::Format_RGBA8888 << QList<double>{128, 255, 255, 128};
        // A sample below the matte (full cyan): the composite is read as stored.
        QTest::newRow("cmyk8 alpha")
            << doc(CMYK, 8, {{255, 0}, {255, 255}, {255, 255}, {255, 255}, {128, 128}}, transparent)
            << QImage::Format_RGBA8888 << QList<double>{255, 255, 255, 128, 0, 255, 255, 128};
        // The second pixel shows black at work in 16 bits: 65535 * 32768 / 65535 is 32768 for
        // green and blue, and red stays 0 under full cyan.
        QTest::newRow("cmyk16") << doc(CMYK, 16, {{65535, 0}, {65535, 65535}, {65535, 65535}, {65535, 32768}}, none)
                                << QImage::Format_RGBX64 << QList<double>{65535, 65535, 65535, 65535, 0, 32768, 32768, 65535};
        // The fifth channel is the alpha. The colours 100, 150 and 200 are far below the matte of
        // 248 that alpha 7 would imply, and they come out unchanged.
        QTest::newRow("multichannel: no matte removal")
            << doc(Multichannel, 8, {{100}, {150}, {200}, {255}, {7}}, transparent) << QImage::Format_RGBA8888
            << QList<double>{100, 150, 200, 7};
        // L runs from 0 to 255 for black to white, and 128 is the neutral value of a and b.
        QTest::newRow("lab8") << doc(Lab, 8, {{255, 0}, {128, 128}, {128, 128}}, none) << QImage::Format_RGB888
                              << QList<double>{255, 255, 255, 0, 0, 0};
        // Lab(58.4, 11, 61) relative to D50, as Photoshop, GIMP and lcms show it.
        QTest::newRow("lab8 orange") << doc(Lab, 8, {{149}, {139}, {189}}, none) << QImage::Format_RGB888
                                     << QList<double>{177, 132, 13};
        // L 50.2, a = b = 0: Y 0.1858, sRGB 0.4683.
        QTest::newRow("lab8 neutral grey") << doc(Lab, 8, {{128}, {128}, {128}}, none) << QImage::Format_RGB888
                                           << QList<double>{119, 119, 119};
        QTest::newRow("lab8 alpha") << doc(Lab, 8, {{255}, {128}, {128}, {255}}, transparent)
                                    << QImage::Format_RGBA8888 << QList<double>{255, 255, 255, 255};
        // L of 0 at alpha 64 is below the matte of 191, so black stays black and keeps its alpha.
        QTest::newRow("lab8 alpha: L below the matte, read as stored") << doc(Lab, 8, {{0}, {128}, {128}, {64}}, transparent)
                                                                       << QImage::Format_RGBA8888 << QList<double>{0, 0, 0, 64};
        // The neutral value at 16 bits is 32896, which is 128 * 257.
        QTest::newRow("lab16") << doc(Lab, 16, {{65535}, {32896}, {32896}}, none) << QImage::Format_RGBX64
                               << QList<double>{65535, 65535, 65535, 65535};
        // Float grey is brought to 16 bits: values above 1 become 65535, values below 0 and NaN
        // become 0, and 0.5 is 32767.5 rounded up.
        QTest::newRow("grey32 clamps") << doc(Grayscale, 32, {{1.5, -0.25, 0.5, std::nan("")}}, none)
                                       << QImage::Format_Grayscale16 << QList<double>{65535, 0, 32768, 0};
        QTest::newRow("duotone32 as grey") << doc(Duotone, 32, {{0.5}}, none) << QImage::Format_Grayscale16
                                           << QList<double>{32768};
        // The section is empty, which means alpha for RGB only; the second channel, all 0 here,
        // must not turn the picture transparent.
        QTest::newRow("grey16 with alpha: first channel")
            << doc(Grayscale, 16, {{1234, 4321}, {0, 0}}, none) << QImage::Format_Grayscale16 << QList<double>{1234, 4321};
        // Two channels are too few for a conversion. The picture is not refused but comes out
        // black, with a debug message.
        QTest::newRow("cmyk two channels: black") << doc(CMYK, 8, {{1, 2}, {3, 4}}, none) << QImage::Format_RGB888
                                                  << QList<double>{0, 0, 0, 0, 0, 0};
    }
    void conversions()
    {
        QFETCH(QByteArray, data);
        QFETCH(QImage::Format, format);
        QFETCH(QList<double>, expected);

        // The message is expected for this one row; ignoreMessage() fails the test if it stays
        // away, so it cannot be set for the others.
        if (QByteArray(QTest::currentDataTag()).startsWith("cmyk two"))
            QTest::ignoreMessage(QtDebugMsg, "cmykToRgb: image is not a valid CMY/CMYK!");
        const QImage image = readBytes(data);
        QVERIFY(!image.isNull());
        QCOMPARE(image.format(), format);
        // All the samples lie in the first row, as the documents made for this test are one pixel
        // high.
        const QList<double> got = samplesOf(image, image.width());
        QCOMPARE(got.size(), expected.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            // Integer samples have to match exactly; the small margin is for float samples.
            if (std::abs(got[i] - expected[i]) > 1e-6)
                QFAIL(qPrintable(QStringLiteral("sample %1: %2, expected %3").arg(i).arg(got[i]).arg(expected[i])));
        }
    }

    // The whole composite decides: a colour sample below the matte in the last
    // band of rows turns the rows read before it to straight colour as well.
    void lateSampleBelowMatte_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("compression");
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<QList<int>>("firstPixel");
        QTest::newRow("rgb raw") << int(RGB) << 0 << QImage::Format_RGBA8888 << QList<int>{200, 200, 200, 128};
        QTest::newRow("rgb packbits") << int(RGB) << 1 << QImage::Format_RGBA8888 << QList<int>{200, 200, 200, 128};
        // Stored ink 200 of 255 is 55 / 255 of cyan and so on, black at 200 too.
        QTest::newRow("cmyk raw") << int(CMYK) << 0 << QImage::Format_RGBA8888 << QList<int>{157, 157, 157, 128};
        QTest::newRow("grey packbits") << int(Grayscale) << 1 << QImage::Format_RGBA8888 << QList<int>{200, 200, 200, 128};
    }
    void lateSampleBelowMatte()
    {
        // Builds a column one pixel wide and 64 high, in which just the last row holds colour that
        // a white matte rules out, and then looks at the first pixel.
        QFETCH(int, mode);
        QFETCH(int, compression);
        QFETCH(QImage::Format, format);
        QFETCH(QList<int>, firstPixel);

        Psd psd;
        psd.mode = quint16(mode);
        psd.width = 1;
        psd.height = 64;
        psd.compression = quint16(compression);
        // Number of colour channels; one more is added for alpha.
        const int colours = mode == CMYK ? 4 : mode == RGB ? 3 : 1;
        psd.channels = quint16(colours + 1);
        // 200 at alpha 128 lies above the matte of 127, so the first 63 rows alone would be taken
        // as stored over white.
        QList<double> colour(64, 200);
        colour.last() = 0; // below the matte of alpha 128
        QList<QList<double>> channels(colours, colour);
        channels.append(QList<double>(64, 128));
        psd.planes = planesOf(8, channels);
        // Grey and CMYK need the negative layer count to have alpha at all.
        psd.layers = layerSection(-1);
        const QImage image = readBytes(psd.bytes());
        QCOMPARE(image.format(), format);
        // Had the top row kept its matte removal, 200 would have become 73 premultiplied, or about
        // 145 straight. Seeing 200 shows that it was carried back to the stored value.
        const QColor first = image.pixelColor(0, 0);
        QCOMPARE((QList<int>{first.red(), first.green(), first.blue(), first.alpha()}), firstPixel);
    }

    // The header tests, in the probe, option(Size) and read(), with their messages.
    void headerFacts_data()
    {
        // An empty string in a row means that the document has nothing to tell under that key.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("layers");
        QTest::addColumn<QString>("compression");
        QTest::addColumn<QString>("colorSpace");
        QTest::addColumn<QString>("resolution");
        QTest::newRow("flat, raw") << "gen-rgb32.psd" << "0" << "none" << QString() << QString();
        QTest::newRow("layered, packbits") << "magick-layered8-rle.psd" << "1" << "RLE" << QString() << QString();
        QTest::newRow("psb") << "magick-psb-layered8-rle.psb" << "1" << "RLE" << QString() << QString();
        QTest::newRow("gimp, profile") << "gimp-rgb8.psd" << "1" << "RLE" << "GIMP built-in sRGB" << "300 x 300";
        QTest::newRow("cmyk profile") << "magick-cmyk8-icc.psd" << "1" << "RLE" << "Artifex CMYK SWOP Profile" << QString();
    }
    // The sections before the image data, told before the read; the image
    // carries none of it as text.
    void headerFacts()
    {
        QFETCH(QString, file);
        QFETCH(QString, layers);
        QFETCH(QString, compression);
        QFETCH(QString, colorSpace);
        QFETCH(QString, resolution);
        QFile device(dataPath(file));
        QVERIFY(device.open(QIODevice::ReadOnly));
        QImageReader reader(&device, "psd");
        QCOMPARE(reader.text(QStringLiteral("Layers")), layers);
        QCOMPARE(reader.text(QStringLiteral("Compression")), compression);
        QCOMPARE(reader.text(QStringLiteral("ColorSpace")), colorSpace);
        QCOMPARE(reader.text(QStringLiteral("Resolution")), resolution);
        // Four texts were asked for and the device is back at its start, so the read that follows
        // finds the signature.
        QCOMPARE(device.pos(), 0);
        const QImage image = reader.read();
        QVERIFY(!image.isNull());
        // The facts describe the file and not the picture; kept as image text, they could be
        // written on into another file.
        for (const char *key : {"Layers", "Compression", "ColorSpace", "Resolution"})
            QVERIFY(!image.textKeys().contains(QLatin1String(key)));
    }
    void header_data()
    {
        // readable tells whether the read succeeds and size what is told beforehand. The two
        // differ where a header is valid but the document is unsupported or too large.
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QByteArray>("message");

        // Takes the default 2 x 1 document with planes and lets the row spoil one field, so that a
        // refusal comes from that field.
        auto doc = [](const std::function<void(Psd &)> &change) {
            Psd psd;
            psd.planes = planesOf(8, {{1, 2}, {3, 4}, {5, 6}});
            change(psd);
            return psd.bytes();
        };
        QTest::newRow("valid") << doc([](Psd &) {}) << true << QSize(2, 1) << QByteArray();
        QTest::newRow("version 3") << doc([](Psd &p) { p.version = 3; }) << false << QSize()
                                   << QByteArray("PSD header: invalid version 3");
        QTest::newRow("depth 7") << doc([](Psd &p) { p.depth = 7; }) << false << QSize()
                                 << QByteArray("PSD header: invalid depth 7");
        QTest::newRow("mode 5") << doc([](Psd &p) { p.mode = 5; }) << false << QSize()
                                << QByteArray("PSD header: invalid color mode 5");
        QTest::newRow("mode 10") << doc([](Psd &p) { p.mode = 10; }) << false << QSize()
                                 << QByteArray("PSD header: invalid color mode 10");
        QTest::newRow("no channels") << doc([](Psd &p) { p.channels = 0; }) << false << QSize()
                                     << QByteArray("PSD header: invalid number of channels 0");
        QTest::newRow("58 channels") << doc([](Psd &p) { p.channels = 58; }) << false << QSize()
                                     << QByteArray("PSD header: invalid number of channels 58");
        // 300001 is one beyond the largest side accepted; the row with 300000 marks the other side
        // of the bound.
        QTest::newRow("width 300001") << doc([](Psd &p) { p.width = 300001; }) << false << QSize()
                                      << QByteArray("PSD header: invalid image size 300001 x 1");
        // Valid, so the size is known, but too large to allocate here.
        QTest::newRow("width 300000") << doc([](Psd &p) { p.width = 300000; p.height = 300000; }) << false
                                      << QSize(300000, 300000) << QByteArray();
        // Valid but unsupported: no message, and the size is still told.
        QTest::newRow("multichannel with 2 channels") << doc([](Psd &p) { p.mode = Multichannel; p.channels = 2; })
                                                      << false << QSize(2, 1) << QByteArray();
        QTest::newRow("not a document") << QByteArray("8BPX and more bytes than a header holds") << false << QSize()
                                        << QByteArray();
        // The header is 26 bytes: 4 of signature, 2 of version, 6 reserved, 2 of channels, 4 and 4
        // of size, 2 of depth and 2 of mode. One byte less gives no message.
        QTest::newRow("short header") << doc([](Psd &) {}).left(25) << false << QSize() << QByteArray();
    }
    void header()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, readable);
        QFETCH(QSize, size);
        QFETCH(QByteArray, message);

        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "psd");
        QVERIFY(reader.supportsOption(QImageIOHandler::Size));
        QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
        QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));
        // An expected message is used up once it has appeared. The header is judged three times,
        // for the size, the probe and the read, so it is announced anew before each.
        if (!message.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, message.constData());
        QCOMPARE(reader.size(), size);
        QCOMPARE(buffer.pos(), 0);

        // An empty format name makes the plugin decide by the content of the device, which it has
        // to leave unmoved.
        QImageIOPlugin *plugin = loadPlugin(QStringLiteral("psd"));
        if (!message.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, message.constData());
        const bool probed = plugin->capabilities(&buffer, QByteArray()) == QImageIOPlugin::CanRead;
        QCOMPARE(buffer.pos(), 0);
        // The probe looks at the header and accepts this size; the failure comes later, when the
        // read asks for the memory.
        if (size == QSize(300000, 300000)) {
            QVERIFY(probed);
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to allocate image"));
        } else {
            QCOMPARE(probed, readable);
        }
        if (!message.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, message.constData());
        QCOMPARE(!reader.read().isNull(), readable);
    }

    // The sections before the image data: their faults and what they tell the image.
    void sections_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("messages"); // debug messages, in order; empty when read
        QTest::addColumn<QImage::Format>("format");

        // Four channels in RGB, so that the result format shows whether the fourth was taken as
        // alpha. Without a layer section it is.
        auto doc = [](const std::function<void(Psd &)> &change) {
            Psd psd;
            psd.channels = 4;
            psd.planes = planesOf(8, {{1, 2}, {3, 4}, {5, 6}, {7, 8}});
            change(psd);
            return psd.bytes();
        };
        // The samples lie below the white matte: straight colour.
        const QImage::Format alpha = QImage::Format_RGBA8888;
        const QImage::Format opaque = QImage::Format_RGB888;
        const QStringList ok;
        // One row covers the padding cases: a name that needs no pad with data that does, a name
        // that needs one, and an empty block. Getting one wrong would put the next signature at a
        // wrong offset.
        QTest::newRow("resources: MeSa, odd name and data pads")
            << doc([](Psd &p) {
                   p.resources = resource(1000, "abc", "x", "MeSa") + resource(1001, "ab", "xy") + resource(1002, "");
               })
            << ok << alpha;
        // After the last real block, zeros stand where a signature should be. They are accepted as
        // the end of the section.
        QTest::newRow("resources: zero padding ends the blocks")
            << doc([](Psd &p) { p.resources = resource(1000, "abcd") + QByteArray(14, '\0'); }) << ok << alpha;
        QTest::newRow("resources: two zero bytes of padding")
            << doc([](Psd &p) { p.resources = resource(1000, "abcd") + QByteArray(2, '\0'); }) << ok << alpha;
        // The blocks start at byte 34 and the real one takes 16, so cutting at 52 leaves 2 of the
        // 14 zeros. The section's length then reaches beyond the file.
        QTest::newRow("resources: padding beyond the file")
            << doc([](Psd &p) { p.resources = resource(1000, "abcd") + QByteArray(14, '\0'); }).left(52)
            << QStringList{"Error while reading Image Resources Section"} << alpha;
        QTest::newRow("resources: bad signature")
            << doc([](Psd &p) { p.resources = resource(1000, "abcd", QByteArray(), "8BIX"); })
            << QStringList{"Invalid Image Resource Block Signature!", "Error while reading Image Resources Section"}
            << alpha;
        // The block's data starts at byte 46; cutting at 48 leaves two of its four bytes.
        QTest::newRow("resources: data beyond the section")
            << doc([](Psd &p) { p.resources = resource(1000, "abcd"); }).left(48)
            << QStringList{"Image Resource Block Read Error!", "Error while reading Image Resources Section"}
            << alpha;
        QTest::newRow("resources: huge data size") << [] {
            Psd p;
            QByteArray r = resource(1060, "ab");
            // Bytes 8 to 11 are the data length, behind signature, id and the empty name. It
            // becomes 0x7F7F7F7F, over two billion, and has to fail against the section's size
            // without such an amount being reserved.
            r[8] = r[9] = r[10] = r[11] = char(0x7F);
            p.resources = r;
            return p.bytes();
        }() << QStringList{"Image Resource Block Read Error!", "Error while reading Image Resources Section"} << alpha;
        // The fifth byte of this resource tells whether a merged image was stored. With 0 there is
        // no picture to read, and the document is refused although image data follows.
        QTest::newRow("version info: no merged data")
            << doc([](Psd &p) { p.resources = resource(1057, QByteArray::fromHex("0000000100")); })
            << QStringList{"No merged data found"} << alpha;
        QTest::newRow("version info: merged data")
            << doc([](Psd &p) { p.resources = resource(1057, QByteArray::fromHex("0000000101")); }) << ok << alpha;
        // 30 bytes are the header and the length field, which promises 3 bytes that are no longer
        // there.
        QTest::newRow("colour-mode data short") << doc([](Psd &p) { p.colorModeData = "abc"; }).left(30)
                                                << QStringList{"Error while skipping Color Mode Data section"} << alpha;
        QTest::newRow("layer section beyond the file") << [] {
            QByteArray b = Psd().bytes();
            // The header takes 26 bytes and the two empty sections 4 each, so the layer section's
            // length starts at byte 34.
            b[34] = char(0x10); // layer section length 0x10000000
            return b;
        }() << QStringList{"Error while skipping Layer and Mask section"} << alpha;
        // Transparency: an empty section means alpha for RGB only; a negative
        // layer count or a merged-transparency block means alpha.
        QTest::newRow("layers: none, opaque") << doc([](Psd &p) { p.layers = layerSection(0); }) << ok << opaque;
        QTest::newRow("layers: negative count") << doc([](Psd &p) { p.layers = layerSection(-2); }) << ok << alpha;
        // The sign of the count decides, not the count: 2 layers mean no transparency in the
        // merged image, -2 mean there is.
        QTest::newRow("layers: positive count") << doc([](Psd &p) { p.layers = layerSection(2); }) << ok << opaque;
        // The block of interest stands second, so the first has to be stepped over by its length
        // before it is found.
        QTest::newRow("layers: Mtrn block")
            << doc([](Psd &p) { p.layers = layerSection(0, taggedBlock("8BIM", "Lr16", 6, false) + taggedBlock("8BIM", "Mtrn", 0, false)); })
            << ok << alpha;
        // The 8B64 signature has an 8-byte length even in a version 1 document. Its odd body of 3
        // bytes has no pad, so the next block follows at once.
        QTest::newRow("layers: Mt32 after 8B64 block")
            << doc([](Psd &p) { p.layers = layerSection(0, taggedBlock("8B64", "Lr32", 3, true) + taggedBlock("8BIM", "Mt32", 2, false)); })
            << ok << alpha;
        QTest::newRow("layers: other block") << doc([](Psd &p) { p.layers = layerSection(0, taggedBlock("8BIM", "Patt", 4, false)); })
                                             << ok << opaque;
        // The key would tell of transparency, but its signature is unknown. The search ends there
        // and the document counts as opaque, without an error.
        QTest::newRow("layers: unknown signature ends the look")
            << doc([](Psd &p) { p.layers = layerSection(0, taggedBlock("8BXX", "Mt16", 0, false)); }) << ok << opaque;
        QTest::newRow("psb: Mt16 under 8BIM with a wide length, after Lr16") << doc([](Psd &p) {
            p.version = 2;
            p.layers = layerSection(0, taggedBlock("8BIM", "Lr16", 4, true) + taggedBlock("8BIM", "Mt16", 0, true), true);
        }) << ok << alpha;
        // In a large document the width depends on the key: Patt keeps a 4-byte length while Mtrn
        // has 8. Reading Patt as wide would lose the block after it.
        QTest::newRow("psb: narrow keys stay narrow") << doc([](Psd &p) {
            p.version = 2;
            p.layers = layerSection(0, taggedBlock("8BIM", "Patt", 4, false) + taggedBlock("8BIM", "Mtrn", 0, true), true);
        }) << ok << alpha;
        QTest::newRow("psb: negative layer count") << doc([](Psd &p) {
            p.version = 2;
            p.layers = layerSection(-1, QByteArray(), true);
        }) << ok << alpha;
    }
    // A row with messages must give no image, and a row without must give one in the expected
    // format.
    void sections()
    {
        QFETCH(QByteArray, data);
        QFETCH(QStringList, messages);
        QFETCH(QImage::Format, format);

        for (const QString &message : messages)
            QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
        // Faults in these sections are reported as debug messages; a warning of any kind fails the
        // test.
        QTest::failOnWarning();
        const QImage image = readBytes(data);
        QCOMPARE(image.isNull(), !messages.isEmpty());
        if (!image.isNull())
            QCOMPARE(image.format(), format);
    }

    void cmykNeverTransparentWithEmptyLayerSection()
    {
        Psd psd;
        psd.mode = CMYK;
        // The fifth channel is 0, fully transparent if it were alpha. The layer section has length
        // 0, which means alpha in RGB documents and must not do so here.
        psd.channels = 5;
        psd.width = 1;
        psd.planes = planesOf(8, {{255}, {255}, {255}, {255}, {0}});
        QCOMPARE(readBytes(psd.bytes()).format(), QImage::Format_RGB888);
    }

    void palette_data()
    {
        QTest::addColumn<QByteArray>("colorModeData");
        QTest::addColumn<QByteArray>("resources");
        QTest::addColumn<QList<QRgb>>("expected"); // entries 0 to 2 of the colour table; empty for none
        QTest::addColumn<QString>("duotoneOptions");

        // A palette is 768 bytes by plane: 256 reds, then 256 greens, then 256 blues. Entry 2 is
        // therefore made of bytes 2, 258 and 514, which gives 2, 253, 1.
        QByteArray planes(768, '\0');
        for (int i = 0; i < 256; ++i) {
            planes[i] = char(i);
            planes[256 + i] = char(255 - i);
            planes[512 + i] = char(i / 2);
        }
        const QList<QRgb> table{qRgb(0, 255, 0), qRgb(1, 254, 0), qRgb(2, 253, 1)};
        QTest::newRow("palette") << planes << QByteArray() << table << QString();
        // The resource holds a 16-bit index. The entry keeps its colour and gets alpha 0.
        QTest::newRow("transparent index 1") << planes << resource(1047, QByteArray::fromHex("0001"))
                                             << QList<QRgb>{table[0], qRgba(1, 254, 0, 0), table[2]} << QString();
        // 0x012C is 300, beyond the last entry 255: the table stays as it is.
        QTest::newRow("transparent index 300") << planes << resource(1047, QByteArray::fromHex("012C")) << table << QString();
        // One byte less or more than 768 is no palette. The bytes are kept as hexadecimal text
        // instead, and no colour table is set.
        QTest::newRow("767 bytes") << planes.left(767) << QByteArray() << QList<QRgb>()
                                   << QString::fromLatin1(planes.left(767).toHex());
        QTest::newRow("769 bytes") << planes + "\x0A" << QByteArray() << QList<QRgb>()
                                   << QString::fromLatin1((planes + "\x0A").toHex());
    }
    void palette()
    {
        QFETCH(QByteArray, colorModeData);
        QFETCH(QByteArray, resources);
        QFETCH(QList<QRgb>, expected);
        QFETCH(QString, duotoneOptions);

        Psd psd;
        psd.mode = Indexed;
        psd.channels = 1;
        psd.width = 3;
        psd.colorModeData = colorModeData;
        psd.resources = resources;
        psd.planes = planesOf(8, {{0, 1, 2}});
        const QImage image = readBytes(psd.bytes());
        QCOMPARE(image.format(), QImage::Format_Indexed8);
        QCOMPARE(image.text(QStringLiteral("PSDDuotoneOptions")), duotoneOptions);
        // The picture is still Indexed8 with its indices, just without colours to look them up in,
        // so pixel() cannot be asked.
        if (expected.isEmpty()) {
            QCOMPARE(image.colorCount(), 0);
            return;
        }
        QCOMPARE(image.colorCount(), 256);
        // The row's indices are 0, 1 and 2, so pixel i shows entry i of the table.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(image.pixel(i, 0), expected[i]);
    }

    // A palette beside a non-indexed image never becomes its colour table: a
    // transparent entry would make Qt report alpha for RGB888.
    void paletteOnlyOnIndexedImages()
    {
        // Mode stays RGB while the colour data has the size of a palette and entry 0 is named
        // transparent.
        Psd psd;
        psd.colorModeData = QByteArray(768, '\x40');
        psd.resources = resource(1047, QByteArray::fromHex("0000"));
        psd.planes = planesOf(8, {{10, 20}, {30, 40}, {50, 60}});
        const QImage image = readBytes(psd.bytes());
        QCOMPARE(image.format(), QImage::Format_RGB888);
        QVERIFY(!image.hasAlphaChannel());
        QCOMPARE(image.pixel(1, 0), qRgb(20, 40, 60));
    }

    void metadata_data()
    {
        QTest::addColumn<quint16>("mode");
        QTest::addColumn<QByteArray>("resources");
        QTest::addColumn<QSize>("dotsPerMeter");
        QTest::addColumn<QColorSpace>("colorSpace"); // invalid for none
        QTest::addColumn<QString>("xmp");

        // Each axis is a 16.16 fixed-point number followed by two 16-bit fields set to 1. 72 << 16
        // stands for 72.0 pixels per inch.
        auto resolution = [](quint32 h, quint32 v) {
            QByteArray b;
            be32(b, h);
            be16(b, 1);
            be16(b, 1);
            be32(b, v);
            be16(b, 1);
            be16(b, 1);
            return resource(1005, b);
        };
        // A new QImage already has a resolution of its own. It is taken from such an image instead
        // of being written down as a number, since it is Qt's to choose.
        const QImage plain(1, 1, QImage::Format_RGB888);
        const QSize defaultDpm(plain.dotsPerMeterX(), plain.dotsPerMeterY());
        const QByteArray srgb = QColorSpace(QColorSpace::SRgb).iccProfile();
        const QByteArray adobe = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
        const QByteArray grey = QColorSpace(QPointF(0.3127, 0.3290), QColorSpace::TransferFunction::SRgb).iccProfile();
        const QByteArray cmyk = fileBytes(QStringLiteral("cmyk.icc"));
        // Makes sure that the fixture is really a CMYK profile, as the row using it would prove
        // nothing otherwise.
        QCOMPARE(QColorSpace::fromIccProfile(cmyk).colorModel(), QColorSpace::ColorModel::Cmyk);

        // 72 pixels per inch: 2834.6 dots per metre, truncated.
        QTest::newRow("resolution 72") << quint16(RGB) << resolution(72 << 16, 72 << 16) << QSize(2834, 2834)
                                       << QColorSpace() << QString();
        // 0x8000 in the lower half is one half, so this is 300.5 pixels per inch: 11830.7 dots per
        // metre, truncated.
        QTest::newRow("resolution 300.5 x 72") << quint16(RGB) << resolution(300 << 16 | 0x8000, 72 << 16)
                                               << QSize(11830, 2834) << QColorSpace() << QString();
        // One axis of 0 makes the whole resource useless: the horizontal value is dropped as well.
        QTest::newRow("resolution vertical 0") << quint16(RGB) << resolution(72 << 16, 0) << defaultDpm << QColorSpace()
                                               << QString();
        QTest::newRow("icc rgb") << quint16(RGB) << resource(1039, adobe) << defaultDpm
                                 << QColorSpace(QColorSpace::AdobeRgb) << QString();
        QTest::newRow("icc grey on grey") << quint16(Grayscale) << resource(1039, grey) << defaultDpm
                                          << QColorSpace::fromIccProfile(grey) << QString();
        // A profile of another model than the pixels: sRGB instead.
        QTest::newRow("icc rgb on grey") << quint16(Grayscale) << resource(1039, adobe) << defaultDpm
                                         << QColorSpace(QColorSpace::SRgb) << QString();
        // The pixels are RGB by the time they are returned, so tagging them with the CMYK profile
        // would be wrong even though it is the document's own.
        QTest::newRow("icc cmyk on converted cmyk") << quint16(CMYK) << resource(1039, cmyk) << defaultDpm
                                                    << QColorSpace(QColorSpace::SRgb) << QString();
        // Data that is no profile leaves the image untagged; Qt's warning about it is expected in
        // metadata().
        QTest::newRow("icc garbage") << quint16(RGB) << resource(1039, "not a profile") << defaultDpm << QColorSpace()
                                     << QString();
        // Lab has been converted to sRGB, so the embedded profile no longer describes the pixels.
        QTest::newRow("lab is srgb") << quint16(Lab) << resource(1039, adobe) << defaultDpm
                                     << QColorSpace(QColorSpace::SRgb) << QString();
        // The packet is UTF-8: the bytes C3 A9 have to come out as a single letter.
        QTest::newRow("xmp") << quint16(RGB) << resource(1060, "<x:xmpmeta>caf\xC3\xA9</x:xmpmeta>") << defaultDpm
                             << QColorSpace() << QStringLiteral("<x:xmpmeta>caf\u00E9</x:xmpmeta>");
        // Three resources in one section, in no order of their ids: each has to be found and none
        // may hide the next.
        QTest::newRow("all") << quint16(RGB) << resource(1060, "<x/>") + resolution(96 << 16, 96 << 16) + resource(1039, srgb)
                             << QSize(3779, 3779) << QColorSpace(QColorSpace::SRgb) << QStringLiteral("<x/>");
    }
    void metadata()
    {
        QFETCH(quint16, mode);
        QFETCH(QByteArray, resources);
        QFETCH(QSize, dotsPerMeter);
        QFETCH(QColorSpace, colorSpace);
        QFETCH(QString, xmp);

        Psd psd;
        psd.mode = mode;
        // Lab and RGB share the count of 3. The channel count follows the mode, so that no fourth
        // or second channel raises the question of alpha.
        psd.channels = mode == Grayscale ? 1 : mode == CMYK ? 4 : 3;
        psd.resources = resources;
        if (QByteArray(QTest::currentDataTag()) == "icc garbage")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("fromIccProfile: failed size sanity"));
        QList<QList<double>> channels;
        for (int c = 0; c < psd.channels; ++c)
            channels.append({100, 200});
        psd.planes = planesOf(8, channels);
        const QImage image = readBytes(psd.bytes());
        QVERIFY(!image.isNull());
        QCOMPARE(QSize(image.dotsPerMeterX(), image.dotsPerMeterY()), dotsPerMeter);
        QCOMPARE(image.colorSpace(), colorSpace);
        QCOMPARE(image.text(QStringLiteral("XML:com.adobe.xmp")), xmp);
    }

    // Grey with alpha keeps the document's grey profile as opaque grey does:
    // decoded into an RGB format, it is tagged with the profile's curve and
    // white (Qt tags RGB formats only with RGB spaces), under its name.
    void greyAlphaKeepsGreyProfile_data()
    {
        QTest::addColumn<QByteArray>("withAlpha");
        QTest::addColumn<QByteArray>("opaque");

        // The white point is D50, given by its x and y, and the gamma is a plain power of 2.2.
        QColorSpace gamma22(QPointF(0.3457, 0.3585), QColorSpace::TransferFunction::Gamma, 2.2f);
        gamma22.setDescription(QStringLiteral("Gray Gamma 2.2"));
        // A table curve, as Photoshop's Dot Gain profiles have.
        QList<quint16> dotGain;
        // 256 samples of the curve x^1.7 scaled to 16 bits. The table goes through a different
        // path than a gamma number when the profile is rebuilt for RGB.
        for (int i = 0; i < 256; ++i)
            dotGain.append(quint16(std::lround(65535.0 * std::pow(i / 255.0, 1.7))));
        QColorSpace table(QPointF(0.3457, 0.3585), dotGain);
        table.setDescription(QStringLiteral("Dot Gain 20%"));
        for (const QColorSpace &space : {gamma22, table}) {
            Psd grey;
            grey.mode = Grayscale;
            grey.depth = 16;
            grey.resources = resource(1039, space.iccProfile());
            grey.layers = layerSection(-1);
            grey.channels = 2;
            grey.planes = planesOf(16, {{1000, 40000}, {65535, 30000}});
            const QByteArray withAlpha = grey.bytes();
            // The same document without its alpha plane. The layer section still has its negative
            // count, but with one channel there is nothing to take as alpha, so it reads as opaque
            // grey.
            grey.channels = 1;
            grey.planes.removeLast();
            QTest::newRow(qPrintable(space.description())) << withAlpha << grey.bytes();
        }
        // GIMP embeds its grey profile.
        QTest::newRow("gimp 8-bit") << fileBytes(QStringLiteral("gimp-greya8.psd")) << fileBytes(QStringLiteral("gimp-grey8.psd"));
        QTest::newRow("gimp 16-bit") << fileBytes(QStringLiteral("gimp-greya16.psd")) << fileBytes(QStringLiteral("gimp-grey16.psd"));
    }
    // The opaque document serves as the reference: its colour space is the grey profile itself,
    // and the one with alpha must act alike.
    void greyAlphaKeepsGreyProfile()
    {
        QFETCH(QByteArray, withAlpha);
        QFETCH(QByteArray, opaque);

        const QImage a = readBytes(withAlpha);
        const QImage b = readBytes(opaque);
        QVERIFY(a.hasAlphaChannel());
        QCOMPARE(b.colorSpace().colorModel(), QColorSpace::ColorModel::Gray);
        QVERIFY(a.colorSpace().isValid());
        QCOMPARE(a.colorSpace().description(), b.colorSpace().description());
        // The same grey levels give the same sRGB pixels through either space
        // (Qt's grey and RGB conversions round a level apart at most).
        QImage ramp(256, 1, QImage::Format_Grayscale8);
        // Both ramps hold the levels 0 to 255, one as grey and one as equal R, G and B, so that
        // the two colour spaces can be compared by what they do to the pixels.
        QImage rgbaRamp(256, 1, QImage::Format_RGBA8888);
        for (int x = 0; x < 256; ++x) {
            ramp.scanLine(0)[x] = uchar(x);
            rgbaRamp.setPixel(x, 0, qRgba(x, x, x, 255));
        }
        // The spaces are attached after filling and change no pixel; the conversion to sRGB below
        // is what applies them.
        ramp.setColorSpace(b.colorSpace());
        rgbaRamp.setColorSpace(a.colorSpace());
        QVERIFY(maxChannelDifference(rgbaRamp.convertedToColorSpace(QColorSpace::SRgb, QImage::Format_RGB32),
                                     ramp.convertedToColorSpace(QColorSpace::SRgb, QImage::Format_RGB32))
                 <= 1);
    }

    void duotoneOptions()
    {
        QImage image(dataPath(QStringLiteral("gen-duotone8.psd")));
        QCOMPARE(image.format(), QImage::Format_Grayscale8);
        // The colour data of a duotone document is kept as hexadecimal text, here the 40 bytes 01
        // to 28, because the picture itself is read as plain grey.
        QCOMPARE(image.text(QStringLiteral("PSDDuotoneOptions")),
                 QStringLiteral("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627"
                                "28"));
    }

    // Image data faults, with their messages.
    void imageData_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QtMsgType>("level");
        QTest::addColumn<QString>("message");

        // No planes are set, so the document ends in its compression field. The last two bytes are
        // replaced by the wanted value and the image data is put behind them.
        auto withData = [](quint16 compression, const QByteArray &data, quint16 mode = RGB, quint16 depth = 8,
                           quint16 channels = 3) {
            Psd psd;
            psd.mode = mode;
            psd.depth = depth;
            psd.channels = channels;
            psd.compression = 0; // the data is appended as given
            QByteArray b = psd.bytes();
            b.chop(2);
            be16(b, compression);
            return b + data;
        };
        QTest::newRow("compression 2") << withData(2, QByteArray(6, '\0')) << QtDebugMsg
                                       << QStringLiteral("Unknown compression type");
        // 2 x 1 in three channels takes 6 bytes. The first two channels use 4 of the 5, and the
        // third is left with one.
        QTest::newRow("raw data short") << withData(0, QByteArray(5, '\0')) << QtDebugMsg
                                        << QStringLiteral("Error while reading the stream of channel 2 line 0");
        QTest::newRow("cmyk raw data short") << withData(0, QByteArray(7, '\0'), CMYK, 8, 4) << QtDebugMsg
                                             << QStringLiteral("Error while reading the stream of channel 3 line 0");
        // Row 0 of channel 0 has 2 bytes: a literal of 3 that they do not hold.
        QTest::newRow("literal beyond the row's bytes")
            << withData(1, QByteArray::fromHex("000200020002" "0107" "0100" "0100" "ffff")) << QtDebugMsg
            << QStringLiteral("Error while reading the stream of channel 0 line 0");
        // Three rows need three counts of 2 bytes, and one is there.
        QTest::newRow("row counts missing") << withData(1, QByteArray::fromHex("0002")) << QtDebugMsg
                                            << QStringLiteral("Error while reading the stream of channel 0 line 0");
        // Depth 1 goes with Bitmap mode alone and Bitmap with depth 1 alone. The rows from here on
        // pair a mode with a depth it does not support, which is a warning and not a debug
        // message.
        QTest::newRow("depth 1 grey") << withData(0, QByteArray(6, '\0'), Grayscale, 1, 1) << QtWarningMsg
                                      << QStringLiteral("Unsupported image format. color_mode: 1 depth: 1 channel_count: 1");
        QTest::newRow("depth 1 rgb") << withData(0, QByteArray(6, '\0'), RGB, 1, 3) << QtWarningMsg
                                     << QStringLiteral("Unsupported image format. color_mode: 3 depth: 1 channel_count: 3");
        QTest::newRow("bitmap depth 8") << withData(0, QByteArray(6, '\0'), Bitmap, 8, 1) << QtWarningMsg
                                        << QStringLiteral("Unsupported image format. color_mode: 0 depth: 8 channel_count: 1");
        QTest::newRow("indexed depth 16") << withData(0, QByteArray(6, '\0'), Indexed, 16, 1) << QtWarningMsg
                                          << QStringLiteral("Unsupported image format. color_mode: 2 depth: 16 channel_count: 1");
        QTest::newRow("cmyk depth 32") << withData(0, QByteArray(64, '\0'), CMYK, 32, 4) << QtWarningMsg
                                       << QStringLiteral("Unsupported image format. color_mode: 4 depth: 32 channel_count: 4");
        QTest::newRow("lab depth 32") << withData(0, QByteArray(64, '\0'), Lab, 32, 3) << QtWarningMsg
                                      << QStringLiteral("Unsupported image format. color_mode: 9 depth: 32 channel_count: 3");
    }
    void imageData()
    {
        QFETCH(QByteArray, data);
        QFETCH(QtMsgType, level);
        QFETCH(QString, message);

        // The level is part of the match: the same text sent at another level would not satisfy
        // it.
        QTest::ignoreMessage(level, qPrintable(message));
        QVERIFY(readBytes(data).isNull());
    }

    // A PackBits row that ends early (a run longer than the space left, or no
    // bytes at all) leaves zeros, never the previous row's bytes.
    void packBitsShortRows()
    {
        Psd psd;
        psd.mode = Grayscale;
        psd.channels = 1;
        psd.width = 4;
        psd.height = 3;
        psd.planes = planesOf(8, {{0}});
        QByteArray b = psd.bytes();
        // Takes off the two bytes of compression and the single plane byte, to write PackBits data
        // by hand in their place.
        b.chop(3);
        // Row 0: literal 9 8 7 6; row 1: a run of 5 (does not fit) after one literal byte; row 2: no bytes.
        be16(b, 1);
        // Counts for the three rows: 5, 4 and 0 bytes.
        be16(b, 5);
        be16(b, 4);
        be16(b, 0);
        // In the second row 00 05 sets one byte; FC is -4, a run of 5 for the 3 bytes left. The
        // run is dropped as a whole, so the row ends as 05 00 00 00.
        b += QByteArray::fromHex("0309080706" "0005" "fc07");
        const QImage image = readBytes(b);
        QCOMPARE(image.format(), QImage::Format_Grayscale8);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.constScanLine(0)), 4), QByteArray::fromHex("09080706"));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.constScanLine(1)), 4), QByteArray::fromHex("05000000"));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(image.constScanLine(2)), 4), QByteArray::fromHex("00000000"));
    }

    // Data handed over in pieces, without seeking: the modes that are read plane
    // by plane, a layer section that must be crossed forward.
    void sequentialDevice_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("piece");
        for (const char *file : {"magick-rgb8-rle.psd", "magick-psb-rgb8-rle.psb", "magick-grey16-raw.psd",
                                 "gimp-indexed8.psd", "gimp-rgb16.psd", "gen-bitmap-rle.psd", "gen-grey32.psd",
                                 "gen-rgb32.psd", "gen-duotone8.psd", "gimp-greya8.psd", "gimp-greya16.psd",
                                 "magick-greya8-rle.psd", "magick-greya16-raw.psd", "gen-greya16-matted.psd"}) {
            // One byte at a time makes each multi-byte field arrive in parts, 7 cuts at uneven
            // places, and 100 can hold the header and more at once.
            for (int piece : {1, 7, 100})
                QTest::addRow("%s, %d", file, piece) << QString::fromLatin1(file) << piece;
        }
    }
    void sequentialDevice()
    {
        QFETCH(QString, file);
        QFETCH(int, piece);

        const QByteArray bytes = fileBytes(file);
        SequentialDevice device(bytes, piece);
        device.open(QIODevice::ReadOnly);
        // No format is named, so the plugin also has to recognise the data on a device that cannot
        // be rewound.
        QImageReader reader(&device);
        QCOMPARE(reader.format(), QByteArray("psd"));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        // The reference is the same document read from memory. Texts are compared separately, as
        // equality of QImage does not cover them.
        QCOMPARE(image, readBytes(bytes));
        QCOMPARE(image.text(), readBytes(bytes).text());
    }

    // The modes that interleave their channels need seeking: the probe refuses
    // them on a sequential device and accepts the same data on a buffer.
    void sequentialProbe_data()
    {
        // Grey with alpha is on the accepted side, RGB with alpha is not: what counts is how the
        // mode is read, not whether it has alpha.
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("sequential");
        QTest::newRow("rgb") << "magick-rgb8-rle.psd" << true;
        QTest::newRow("rgb+alpha") << "magick-rgba8-rle.psd" << false;
        QTest::newRow("grey+alpha") << "gimp-greya8.psd" << true;
        QTest::newRow("cmyk") << "magick-cmyk8-rle.psd" << false;
        QTest::newRow("multichannel") << "gen-multichannel8.psd" << false;
        QTest::newRow("lab") << "gen-lab8.psd" << false;
    }
    void sequentialProbe()
    {
        QFETCH(QString, file);
        QFETCH(bool, sequential);

        QByteArray bytes = fileBytes(file);
        // The bytes are shared by both devices, so the difference in the answer can come only from
        // the ability to seek.
        SequentialDevice device(bytes, 7);
        device.open(QIODevice::ReadOnly);
        QImageIOPlugin *plugin = loadPlugin(QStringLiteral("psd"));
        QCOMPARE(plugin->capabilities(&device, QByteArray()) == QImageIOPlugin::CanRead, sequential);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QCOMPARE(plugin->capabilities(&buffer, QByteArray()), QImageIOPlugin::CanRead);
    }

    // Interleaved modes read bands of rows, one channel after the other: on a
    // sequential device the second band needs a seek back, which fails cleanly.
    // Grey with alpha is read forward, plane after plane.
    void interleavedOnSequentialDevice()
    {
        Psd psd;
        psd.mode = CMYK;
        psd.channels = 4;
        psd.width = 2;
        psd.height = 16;
        // 2 x 16 pixels make 32 samples a channel, enough rows for more than one band.
        psd.planes = planesOf(8, {QList<double>(32, 1), QList<double>(32, 2), QList<double>(32, 3), QList<double>(32, 4)});
        SequentialDevice device(psd.bytes(), 7);
        device.open(QIODevice::ReadOnly);
        QImageReader reader(&device, "psd");
        QTest::ignoreMessage(QtDebugMsg, "Error while seeking the stream of channel 0 line 2");
        QVERIFY(reader.read().isNull());

        // The size is kept and the mode changed to one that is read in file order, which has to
        // succeed on the same kind of device.
        psd.mode = Grayscale;
        psd.channels = 2;
        psd.planes = planesOf(8, {QList<double>(32, 200), QList<double>(32, 128)});
        psd.layers = layerSection(-1);
        SequentialDevice grey(psd.bytes(), 7);
        grey.open(QIODevice::ReadOnly);
        const QImage image = QImageReader(&grey, "psd").read();
        QCOMPARE(image.format(), QImage::Format_RGBA8888_Premultiplied);
        // 200 over white at alpha 128: 200 - 127 premultiplied.
        const uchar *last = image.constScanLine(15) + 4;
        QCOMPARE(QList<int>({last[0], last[1], last[2], last[3]}), QList<int>({73, 73, 73, 128}));
    }

    // A layer section of many megabytes on a sequential device is crossed, not held.
    void largeLayerSectionOnSequentialDevice()
    {
        Psd psd;
        psd.planes = planesOf(8, {{1, 2}, {3, 4}, {5, 6}});
        // 48 << 20 is 48 MB of zeros in one block. The layer count of 2 means no transparency, so
        // the result is RGB888.
        psd.layers = layerSection(2, taggedBlock("8BIM", "Patt", 48 << 20, false));
        SequentialDevice device(psd.bytes(), 1 << 16);
        device.open(QIODevice::ReadOnly);
        QImageReader reader(&device, "psd");
        const QImage image = reader.read();
        QCOMPARE(image.format(), QImage::Format_RGB888);
        // The pixel proves that the image data was found exactly behind the section; a position
        // off by one would mix up the channels.
        QCOMPARE(image.pixel(1, 0), qRgb(2, 4, 6));
    }

    // Every prefix of a document fails cleanly, and so do damaged copies.
    void truncatedAndDamaged_data()
    {
        QTest::addColumn<QString>("file");
        for (const char *file : {"magick-rgba8-rle.psd", "magick-psb-rgba16-rle.psb", "magick-cmyk16-raw.psd",
                                 "gimp-indexed8.psd", "gen-laba8.psd", "gen-psb-cmyka16.psb", "gen-bitmap-rle.psd"})
            QTest::newRow(file) << QString::fromLatin1(file);
    }
    void truncatedAndDamaged()
    {
        QFETCH(QString, file);
        const QByteArray bytes = fileBytes(file);
        QVERIFY(!bytes.isEmpty());
        // Thousands of reads fail on purpose, so their messages are swallowed. The handler belongs
        // to the whole process and is put back on both ways out, before QFAIL as that returns from
        // the function.
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        // Lengths up to 200 are tried one by one, which covers the header and the start of the
        // sections; after that the step is 37 to keep the run short.
        for (qsizetype n = 0; n < bytes.size(); n += n < 200 ? 1 : 37) {
            if (!readBytes(bytes.left(n)).isNull()) {
                qInstallMessageHandler(previous);
                QFAIL(qPrintable(QStringLiteral("a prefix of %1 bytes was read").arg(n)));
            }
        }
        // A fixed seed makes the damage the same in every run. In a copy, up to four bytes are
        // replaced: the remainder picks the place and the top eight bits the value.
        quint32 seed = 1;
        for (int i = 0; i < 300; ++i) {
            QByteArray damaged = bytes;
            for (int k = 0; k < 4; ++k) {
                seed = seed * 1664525u + 1013904223u;
                damaged[qsizetype(seed % quint32(damaged.size()))] = char(seed >> 24);
            }
            readBytes(damaged); // must not crash, hang or read out of bounds
        }
        qInstallMessageHandler(previous);
    }

    // The input the fuzzer found the first read of an empty window with (a
    // bitmap document, sound in itself).
    void fuzzFinding()
    {
        const QImage image = readBytes(fileBytes(QStringLiteral("fuzz-first-read.psd")));
        // A width of 19 is no multiple of 8, so a row takes 3 bytes of which the last is partly
        // used.
        QCOMPARE(image.size(), QSize(19, 7));
        QCOMPARE(image.format(), QImage::Format_Mono);
    }

    // Bit-packed rows are Bitmap's alone, even where the layer section tells of
    // transparency: grey at depth 1 with alpha is refused, not read as bytes
    // (a fuzzer's finding).
    void greyBitsWithAlpha()
    {
        Psd psd;
        psd.mode = Grayscale;
        psd.depth = 1;
        psd.width = 16;
        psd.channels = 2;
        psd.compression = 1;
        // Planes are given as bytes, as planesOf() has no bit packing. 16 pixels at depth 1 take
        // the two bytes of each plane.
        psd.planes = {QByteArray(2, '\xf0'), QByteArray(2, '\x0f')};
        psd.layers = layerSection(-1);
        QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        const QImage image = readBytes(psd.bytes());
        // Restored before the check, because a failing QVERIFY leaves the function.
        qInstallMessageHandler(previous);
        QVERIFY(image.isNull());
    }

    // The limit is the image's alone, whatever the decoder's buffers take.
    void allocationLimit()
    {
        // 8192 x 8192 RGBA in PackBits is 256 MB of image: Qt's default limit.
        QCOMPARE(QImageReader::allocationLimit(), 256);
        {
            // 0x81 is -127, a run of 128, and 64 of them make a row of 8192 pixels in 128 bytes.
            // The whole document stays at a little over 4 MB.
            QByteArray packedRow;
            for (int run = 0; run < 64; ++run)
                packedRow += QByteArray("\x81\x40", 2); // 128 bytes of 0x40
            Psd psd;
            psd.channels = 4;
            psd.width = psd.height = 8192;
            QByteArray doc = psd.bytes();
            doc.chop(2); // the header's compression field, with no planes
            be16(doc, 1);
            // One count for each row of the four channels, all placed before the first packed row.
            for (int i = 0; i < 4 * 8192; ++i)
                be16(doc, quint16(packedRow.size()));
            doc += packedRow.repeated(4 * 8192);
            const QImage large = readBytes(doc);
            QCOMPARE(large.size(), QSize(8192, 8192));
            // Colour below the white matte: straight, as stored, in the image alone.
            QCOMPARE(large.format(), QImage::Format_RGBA8888);
            // The far corner is checked, which needs the whole picture to be filled. 0x40 at alpha
            // 0x40 lies below the matte of 191, hence the stored values.
            QCOMPARE(large.pixel(8191, 8191), qRgba(0x40, 0x40, 0x40, 0x40));
        }

        const int before = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(1);
        // 512 x 512 RGBA is 1 MB exactly: it reads beside the row counts and
        // the band of rows; one more row does not.
        Psd psd;
        psd.channels = 4;
        psd.width = 512;
        psd.height = 512;
        psd.compression = 1;
        // Alpha 255 makes the matte 0, so no colour can lie below it and the premultiplied format
        // stays.
        psd.planes = planesOf(8, {QList<double>(512 * 512, 10), QList<double>(512 * 512, 20),
                                  QList<double>(512 * 512, 30), QList<double>(512 * 512, 255)});
        const QImage fits = readBytes(psd.bytes());
        psd.height = 513;
        // Adds one more row of 512 bytes to the planes, in step with the new height.
        for (QByteArray &plane : psd.planes)
            plane += plane.left(512);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to allocate image"));
        const QImage tooLarge = readBytes(psd.bytes());
        // The old limit is back before the results are checked, so a failure below does not pass
        // the small limit on to later tests.
        QImageReader::setAllocationLimit(before);
        QCOMPARE(fits.size(), QSize(512, 512));
        QCOMPARE(fits.format(), QImage::Format_RGBA8888_Premultiplied);
        QVERIFY(tooLarge.isNull());
    }

    // What our writer stores besides the pixels comes back through our reader:
    // the colour space (resource 1039) and the resolution (resource 1005).
    void writtenMetadata_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QColorSpace>("space");

        QImage p3 = randomPicture(9, 4, 1, true);
        p3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
        // The two axes differ on purpose, so that swapping them on the way would be seen.
        p3.setDotsPerMeterX(11811); // 300 dpi
        p3.setDotsPerMeterY(5906);
        QTest::newRow("Display P3, 300 x 150 dpi") << p3 << QColorSpace(QColorSpace::DisplayP3);
        QImage grey = randomPicture(7, 3, 2, false).convertToFormat(QImage::Format_Grayscale16);
        grey.setColorSpace(QColorSpace(QPointF(0.3127, 0.3290), QColorSpace::TransferFunction::Gamma, 2.2f));
        QTest::newRow("grey, gamma 2.2") << grey << grey.colorSpace();
        // 32-bit documents hold linear light, and say so.
        QImage floats = randomPicture(5, 2, 3, false).convertToFormat(QImage::Format_RGBX32FPx4);
        // The pixels go in tagged as sRGB and are expected back as linear, so the space in this
        // row is not the one of the picture.
        floats.setColorSpace(QColorSpace(QColorSpace::SRgb));
        QTest::newRow("float") << floats << QColorSpace(QColorSpace::SRgbLinear);
        // A picture without a colour space must not gain one on the way through the file.
        QTest::newRow("no colour space") << randomPicture(3, 3, 4, false) << QColorSpace();
    }
    void writtenMetadata()
    {
        QFETCH(QImage, image);
        QFETCH(QColorSpace, space);

        // Writes and reads in memory through the plugin, so the two halves are tested against each
        // other and not against another program.
        const QImage back = readImage(writeImage(image, "psd"), "psd");
        QVERIFY(!back.isNull());
        QCOMPARE(back.colorSpace(), space);
        // 16.16 pixels per inch: a dot per metre at most apart.
        QVERIFY(std::abs(back.dotsPerMeterX() - image.dotsPerMeterX()) <= 1);
        QVERIFY(std::abs(back.dotsPerMeterY() - image.dotsPerMeterY()) <= 1);
    }
};

QTEST_MAIN(tst_PSD)
#include "tst_psd.moc"
