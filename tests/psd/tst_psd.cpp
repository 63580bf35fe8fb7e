#include "testutil.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtEndian>
#include <QtTest>

#include <bit>
#include <cmath>
#include <functional>

using namespace pixotest;

namespace {

enum Mode { Bitmap = 0, Grayscale = 1, Indexed = 2, RGB = 3, CMYK = 4, Multichannel = 7, Duotone = 8, Lab = 9 };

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

void be64(QByteArray &b, quint64 v)
{
    be32(b, quint32(v >> 32));
    be32(b, quint32(v));
}

QByteArray fourcc(const char *s)
{
    return QByteArray(s, 4);
}

// A simple PackBits coder: runs of 3 or more equal bytes, literals between.
QByteArray packBits(const QByteArray &row)
{
    QByteArray out;
    qsizetype i = 0;
    while (i < row.size()) {
        qsizetype run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.append(char(1 - run));
            out.append(row[i]);
            i += run;
            continue;
        }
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
    QByteArray b = fourcc(signature);
    be16(b, id);
    b.append(char(name.size()));
    b.append(name);
    if ((name.size() + 1) % 2)
        b.append('\0');
    be32(b, quint32(data.size()));
    b.append(data);
    if (data.size() % 2)
        b.append('\0');
    return b;
}

// A layer and mask section (without its length) holding no layers and the given tagged blocks.
QByteArray layerSection(qint16 layerCount, const QByteArray &tagged = QByteArray(), bool psb = false)
{
    QByteArray b;
    if (layerCount != 0) {
        QByteArray info;
        be16(info, quint16(layerCount));
        psb ? be64(b, quint64(info.size())) : be32(b, quint32(info.size()));
        b.append(info);
    } else {
        psb ? be64(b, 0) : be32(b, 0);
    }
    be32(b, 0); // global layer mask
    b.append(tagged);
    return b;
}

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

    qsizetype rowBytes() const { return (qsizetype(width) * depth + 7) / 8; }

    QByteArray bytes() const
    {
        QByteArray b = fourcc("8BPS");
        be16(b, version);
        b.append(QByteArray(6, '\0'));
        be16(b, channels);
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
        if (compression == 1) {
            QByteArray counts;
            QByteArray data;
            for (const QByteArray &plane : planes) {
                for (qsizetype y = 0; y < qsizetype(height); ++y) {
                    const QByteArray row = packBits(plane.mid(y * rowBytes(), rowBytes()));
                    version == 2 ? be32(counts, quint32(row.size())) : be16(counts, quint16(row.size()));
                    data.append(row);
                }
            }
            b.append(counts);
            b.append(data);
        } else {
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
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
        for (int i = 0; i < pixels * 4; ++i)
            out.append(reinterpret_cast<const quint16 *>(row)[i]);
        return out;
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        for (int i = 0; i < pixels * 4; ++i)
            out.append(reinterpret_cast<const float *>(row)[i]);
        return out;
    default:
        return out;
    }
    for (int i = 0; i < pixels * perPixel; ++i)
        out.append(row[i]);
    return out;
}

QImage readBytes(const QByteArray &bytes, QByteArray format = "psd")
{
    return readImage(bytes, format.constData());
}

QString dataPath(const QString &name)
{
    return QStringLiteral(PIXO_TEST_DATA "/psd/") + name;
}

QByteArray fileBytes(const QString &name)
{
    QFile file(dataPath(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// A Lab document of two pixels, with alpha when there are 4 channels.
Psd labDocument(const QList<QList<double>> &channels)
{
    Psd psd;
    psd.mode = Lab;
    psd.channels = quint16(channels.size());
    psd.planes = planesOf(8, channels);
    return psd;
}

} // namespace

class tst_PSD : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(loadPlugin(QStringLiteral("psd")));
    }

    void capabilities_data()
    {
        addCapabilityColumns();
        for (const char *name : {"psd", "psb", "pdd", "psdt"})
            QTest::newRow(name) << QByteArray(name) << int(OwnData) << int(QImageIOPlugin::CanRead);
        QTest::newRow("PSD") << QByteArray("PSD") << int(OwnData) << 0;
        QTest::newRow("psdx") << QByteArray("psdx") << int(OwnData) << 0;
        addDeviceCapabilityRows(false);
    }
    void capabilities()
    {
        Psd psd;
        psd.planes = planesOf(8, {{1, 2}, {3, 4}, {5, 6}});
        checkCapabilities(QStringLiteral("psd"), psd.bytes(), QByteArray("GIF89a not a photoshop document"), "psd");
    }

    // Documents of independent writers against each writer's own decode of the
    // merged image, compared premultiplied (alpha's share of the colour is what
    // both keep) at the depth of the expected PNG.
    void fixtures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<int>("tolerance");
        QTest::addColumn<bool>("opaqueOnly");

        const QImage::Format rgb8 = QImage::Format_RGB888;
        const QImage::Format rgba8 = QImage::Format_RGBA8888_Premultiplied;
        const QImage::Format rgb16 = QImage::Format_RGBX64;
        const QImage::Format rgba16 = QImage::Format_RGBA64_Premultiplied;
        const QImage::Format grey8 = QImage::Format_Grayscale8;
        const QImage::Format grey16 = QImage::Format_Grayscale16;
        // ImageMagick: its decode clamps the white matte as ours does.
        QTest::newRow("magick rgb8 raw") << "magick-rgb8-raw.psd" << rgb8 << 0 << false;
        QTest::newRow("magick rgb8 rle") << "magick-rgb8-rle.psd" << rgb8 << 0 << false;
        QTest::newRow("magick rgb16 raw") << "magick-rgb16-raw.psd" << rgb16 << 0 << false;
        QTest::newRow("magick rgb16 rle") << "magick-rgb16-rle.psd" << rgb16 << 0 << false;
        QTest::newRow("magick rgba8 rle") << "magick-rgba8-rle.psd" << rgba8 << 1 << false;
        QTest::newRow("magick rgba16 raw") << "magick-rgba16-raw.psd" << rgba16 << 1 << false;
        QTest::newRow("magick grey8 rle") << "magick-grey8-rle.psd" << grey8 << 0 << false;
        QTest::newRow("magick grey16 raw") << "magick-grey16-raw.psd" << grey16 << 0 << false;
        // Grey has no transparent output: the grey channel, its alpha dropped.
        QTest::newRow("magick grey+alpha8 rle") << "magick-greya8-rle.psd" << grey8 << 0 << false;
        // CMYK to RGB rounds differently in each reader.
        QTest::newRow("magick cmyk8 rle") << "magick-cmyk8-rle.psd" << rgb8 << 1 << false;
        QTest::newRow("magick cmyk16 raw") << "magick-cmyk16-raw.psd" << rgb16 << 1 << false;
        // ImageMagick stores CMYK with alpha not composited over white, and its
        // decode takes it so: only the opaque pixels compare.
        QTest::newRow("magick cmyk+alpha8 rle") << "magick-cmyka8-rle.psd" << QImage::Format_RGBA8888 << 1 << true;
        QTest::newRow("magick indexed rle") << "magick-indexed-rle.psd" << QImage::Format_Indexed8 << 0 << false;
        QTest::newRow("magick indexed raw") << "magick-indexed-raw.psd" << QImage::Format_Indexed8 << 0 << false;
        QTest::newRow("magick layered8 rle") << "magick-layered8-rle.psd" << rgba8 << 1 << false;
        QTest::newRow("magick layered16 rle") << "magick-layered16-rle.psd" << rgba16 << 1 << false;
        QTest::newRow("magick psb rgb8 rle") << "magick-psb-rgb8-rle.psb" << rgb8 << 0 << false;
        QTest::newRow("magick psb rgba16 rle") << "magick-psb-rgba16-rle.psb" << rgba16 << 1 << false;
        QTest::newRow("magick psb layered8 rle") << "magick-psb-layered8-rle.psb" << rgba8 << 1 << false;
        // GIMP: layered documents; expected is GIMP's own decode of the merged image.
        QTest::newRow("gimp rgb8") << "gimp-rgb8.psd" << rgb8 << 0 << false;
        QTest::newRow("gimp rgba8") << "gimp-rgba8.psd" << rgba8 << 1 << false;
        QTest::newRow("gimp grey8") << "gimp-grey8.psd" << grey8 << 0 << false;
        QTest::newRow("gimp indexed8") << "gimp-indexed8.psd" << QImage::Format_Indexed8 << 0 << false;
        QTest::newRow("gimp rgb16") << "gimp-rgb16.psd" << rgb16 << 0 << false;
        QTest::newRow("gimp rgba16") << "gimp-rgba16.psd" << rgba16 << 1 << false;
        QTest::newRow("gimp grey16") << "gimp-grey16.psd" << grey16 << 0 << false;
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
        QTest::newRow("gen rgb32") << "gen-rgb32.psd" << QImage::Format_RGBX32FPx4 << 1 << false;
        QTest::newRow("gen rgba32") << "gen-rgba32.psd" << QImage::Format_RGBA32FPx4_Premultiplied << 2 << false;
        QTest::newRow("gen psb cmyk+alpha16") << "gen-psb-cmyka16.psb" << QImage::Format_RGBA64 << 1 << false;
        QTest::newRow("gen psb lab8") << "gen-psb-lab8.psb" << rgb8 << 0 << false;
    }
    void fixtures()
    {
        QFETCH(QString, file);
        QFETCH(QImage::Format, format);
        QFETCH(int, tolerance);
        QFETCH(bool, opaqueOnly);

        QImageReader reader(dataPath(file));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.format(), format);
        const QString png = file.left(file.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".png");
        const QImage expected(dataPath(png));
        QVERIFY(!expected.isNull());
        QCOMPARE(image.size(), expected.size());

        // Without alpha in our output, the expected colour is taken as it is, its alpha dropped.
        const bool alpha = image.hasAlphaChannel();
        const QImage a = image.convertToFormat(QImage::Format_RGBA64_Premultiplied);
        const QImage b = expected.convertToFormat(alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                             .convertToFormat(QImage::Format_RGBA64_Premultiplied);
        const int unit = expected.depth() > 32 ? 1 : 257;
        int worst = 0;
        for (int y = 0; y < a.height(); ++y) {
            const auto *p = reinterpret_cast<const quint16 *>(a.constScanLine(y));
            const auto *q = reinterpret_cast<const quint16 *>(b.constScanLine(y));
            for (int i = 0; i < a.width() * 4; ++i) {
                if (opaqueOnly && i % 4 != 3 && q[i | 3] != 65535)
                    continue;
                worst = std::max(worst, (std::abs(int(p[i]) - int(q[i])) + unit / 2) / unit);
            }
        }
        QVERIFY2(worst <= tolerance, qPrintable(QStringLiteral("largest difference %1").arg(worst)));
    }

    // Stored samples and the pixel samples they give, through the conversions
    // of every colour mode.
    void conversions_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<QList<double>>("expected");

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

        QTest::newRow("rgb8 alpha: matte removed, premultiplied")
            << doc(RGB, 8, {{255, 200}, {255, 255}, {255, 255}, {0, 128}}, none)
            << QImage::Format_RGBA8888_Premultiplied << QList<double>{0, 0, 0, 0, 73, 128, 128, 128};
        QTest::newRow("rgb8 alpha: colour above alpha clamps")
            << doc(RGB, 8, {{10, 255}, {20, 250}, {30, 0}, {128, 100}}, none)
            << QImage::Format_RGBA8888_Premultiplied << QList<double>{0, 0, 0, 128, 100, 95, 0, 100};
        QTest::newRow("rgb8 four channels, no transparency")
            << doc(RGB, 8, {{200, 1}, {255, 2}, {255, 3}, {128, 4}}, opaque) << QImage::Format_RGB888
            << QList<double>{200, 255, 255, 1, 2, 3};
        QTest::newRow("rgb16 alpha") << doc(RGB, 16, {{65535}, {40000}, {0}, {30000}}, none)
                                     << QImage::Format_RGBA64_Premultiplied << QList<double>{30000, 4465, 0, 30000};
        QTest::newRow("rgb16 fourth channel never in the X slot")
            << doc(RGB, 16, {{1000}, {2000}, {3000}, {0}}, opaque) << QImage::Format_RGBX64
            << QList<double>{1000, 2000, 3000, 65535};
        QTest::newRow("rgb32 alpha") << doc(RGB, 32, {{0.5}, {1.0}, {1.0}, {0.5}}, none)
                                     << QImage::Format_RGBA32FPx4_Premultiplied << QList<double>{0, 0.5, 0.5, 0.5};
        QTest::newRow("rgb32") << doc(RGB, 32, {{0.25}, {1.5}, {-1}}, none) << QImage::Format_RGBX32FPx4
                               << QList<double>{0.25, 1.5, -1, 1};
        QTest::newRow("cmyk8") << doc(CMYK, 8, {{255, 0, 128}, {255, 255, 128}, {255, 255, 128}, {255, 255, 128}}, none)
                               << QImage::Format_RGB888 << QList<double>{255, 255, 255, 0, 255, 255, 64, 64, 64};
        QTest::newRow("cmy8: no black channel") << doc(CMYK, 8, {{100}, {150}, {200}}, none) << QImage::Format_RGB888
                                                << QList<double>{100, 150, 200};
        QTest::newRow("cmyk8 five channels, section empty: no alpha")
            << doc(CMYK, 8, {{255}, {255}, {255}, {255}, {0}}, none) << QImage::Format_RGB888
            << QList<double>{255, 255, 255};
        // White matte undone; a sample below the matte (full cyan) clamps rather than wraps.
        QTest::newRow("cmyk8 alpha")
            << doc(CMYK, 8, {{255, 0}, {255, 255}, {255, 255}, {255, 255}, {128, 128}}, transparent)
            << QImage::Format_RGBA8888 << QList<double>{255, 255, 255, 128, 0, 255, 255, 128};
        QTest::newRow("cmyk16") << doc(CMYK, 16, {{65535, 0}, {65535, 65535}, {65535, 65535}, {65535, 32768}}, none)
                                << QImage::Format_RGBX64 << QList<double>{65535, 65535, 65535, 65535, 0, 32768, 32768, 65535};
        QTest::newRow("multichannel: no matte removal")
            << doc(Multichannel, 8, {{100}, {150}, {200}, {255}, {7}}, transparent) << QImage::Format_RGBA8888
            << QList<double>{100, 150, 200, 7};
        QTest::newRow("lab8") << doc(Lab, 8, {{255, 0}, {128, 128}, {128, 128}}, none) << QImage::Format_RGB888
                              << QList<double>{250, 250, 250, 0, 0, 0};
        QTest::newRow("lab8 alpha") << doc(Lab, 8, {{255}, {128}, {128}, {255}}, transparent)
                                    << QImage::Format_RGBA8888 << QList<double>{250, 250, 250, 255};
        QTest::newRow("lab8 alpha: matte clamps") << doc(Lab, 8, {{0}, {128}, {128}, {64}}, transparent)
                                                  << QImage::Format_RGBA8888 << QList<double>{12, 0, 0, 64};
        QTest::newRow("lab16") << doc(Lab, 16, {{65535}, {32896}, {32896}}, none) << QImage::Format_RGBX64
                               << QList<double>{64362, 64366, 64360, 65535};
        QTest::newRow("grey32 clamps") << doc(Grayscale, 32, {{1.5, -0.25, 0.5, std::nan("")}}, none)
                                       << QImage::Format_Grayscale16 << QList<double>{65535, 0, 32768, 0};
        QTest::newRow("duotone32 as grey") << doc(Duotone, 32, {{0.5}}, none) << QImage::Format_Grayscale16
                                           << QList<double>{32768};
        QTest::newRow("grey16 with alpha: first channel")
            << doc(Grayscale, 16, {{1234, 4321}, {0, 0}}, none) << QImage::Format_Grayscale16 << QList<double>{1234, 4321};
        QTest::newRow("cmyk two channels: black") << doc(CMYK, 8, {{1, 2}, {3, 4}}, none) << QImage::Format_RGB888
                                                  << QList<double>{0, 0, 0, 0, 0, 0};
    }
    void conversions()
    {
        QFETCH(QByteArray, data);
        QFETCH(QImage::Format, format);
        QFETCH(QList<double>, expected);

        if (QByteArray(QTest::currentDataTag()).startsWith("cmyk two"))
            QTest::ignoreMessage(QtDebugMsg, "cmykToRgb: image is not a valid CMY/CMYK!");
        const QImage image = readBytes(data);
        QVERIFY(!image.isNull());
        QCOMPARE(image.format(), format);
        const QList<double> got = samplesOf(image, image.width());
        QCOMPARE(got.size(), expected.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            if (std::abs(got[i] - expected[i]) > 1e-6)
                QFAIL(qPrintable(QStringLiteral("sample %1: %2, expected %3").arg(i).arg(got[i]).arg(expected[i])));
        }
    }
};

QTEST_MAIN(tst_PSD)
#include "tst_psd.moc"
