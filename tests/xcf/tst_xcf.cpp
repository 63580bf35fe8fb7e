/*
 * Runs the XCF image reader on two kinds of input and compares what comes out. Stored documents
 * come through fixture() and are held against reference pictures of the same name; the others are
 * put together as Document and Layer values, turned into bytes by build() and often damaged byte
 * by byte afterwards. Both go through readXcf() to a QImage, whose format, pixels, colour space or
 * text is then compared, while a few tests use QImageReader directly to see the answers given
 * before a read. QtTest calls a slot ending in _data to fill a table, then the slot of the same
 * name once per row. The tests share no members, but the allocation limit and the processor
 * affinity reach beyond one test, so the tests that change them put them back before checking
 * results.
 */
#include "testutil.h"
#include "xcfbuilder.h"

#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <QRegularExpression>
#include <QThread>

#include <random>

#include <sched.h>

using namespace xcfbuilder;

namespace {

// A file that cannot be opened gives an empty array and no message. The caller notices through its
// own check, mostly as a null image from readXcf(), so a test that expects a failed read must
// first make sure that its data is not empty.
QByteArray fixture(const QString &name)
{
    // PIXO_TEST_DATA has to be a string literal from the build, as the compiler joins it to
    // "/xcf/" before QStringLiteral sees it.
    QFile file(QStringLiteral(PIXO_TEST_DATA "/xcf/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The format is named here, so these reads do not depend on the content being recognised.
// compressed() covers recognition by making a reader without a name.
QImage readXcf(const QByteArray &bytes)
{
    return pixotest::readImage(bytes, "xcf");
}

// One opaque RGB pixel layer over the whole canvas: the smallest readable document.
Document plainDocument(int version = 11)
{
    // Other tests depend on these exact values. header() looks for the colour 10 20 30, and
    // malformed_data() finds the red plane by the bytes 05 10, which stand for 3 x 2 = 6 pixels of
    // 0x10. Another size or colour would move or remove that pattern.
    Document doc;
    doc.version = version;
    doc.width = 3;
    doc.height = 2;
    doc.layers = {flatLayer(RGB, 3, 2, QByteArray("\x10\x20\x30", 3))};
    return doc;
}

// pixelColor() accepts 8-bit, 16-bit and float images alike and gives colour that is not
// premultiplied, so one helper serves whatever format the reader chose.
QRgb argbAt(const QImage &image, int x, int y)
{
    return image.pixelColor(x, y).rgba();
}

// Largest channel difference, with fully transparent pixels alike whatever their colour.
int difference(const QImage &a, const QImage &b)
{
    // Both sides drop to 8 bits per channel here, so a smaller error in a deep image cannot be
    // seen. gimpTable() has its own loop at 16 bits for that case.
    return pixotest::maxChannelDifference(a.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                                          b.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

// The mode documents hold one band of 4 rows per mode, in the order of
// make-fixtures.py: how far each mode is from GIMP's rendering.
void reportModeBands(const QImage &ours, const QImage &gimp, bool legacy)
{
    // The index is the band number, so the order must match the rows of the picture. The legacy
    // document stops after the first 20 names, at "grain merge"; vivid light, linear light and
    // exclusion follow in the other one.
    static const char *const modes[] = {"normal", "multiply", "screen", "overlay", "difference", "addition",
                                        "subtract", "darken only", "lighten only", "HSV hue", "HSV saturation",
                                        "HSL colour", "HSV value", "divide", "dodge", "burn", "hard light",
                                        "soft light", "grain extract", "grain merge", "vivid light",
                                        "linear light", "exclusion"};
    const int bands = legacy ? 20 : 23;
    for (int k = 0; k < bands; ++k) {
        // Band k covers rows 4k to 4k + 3, so "vivid light" at k = 20 is rows 80 to 83. This
        // prints and checks nothing; the caller has compared the whole image already.
        const QRect band(0, 4 * k, ours.width(), 4);
        qInfo() << (legacy ? "legacy" : "GIMP 3") << modes[k] << "largest difference to GIMP"
                << difference(ours.copy(band), gimp.copy(band));
    }
}

// A tall document of many bands: noisy layers in every mode id, one per
// band, and a pass-through group at 50 % holding a dissolve layer across them.
QByteArray everyModeInBands()
{
    // A fixed seed gives the same document on each run, since the standard defines the sequence of
    // mt19937. The layers draw from this one generator in turn, so a changed size or order of the
    // noise() calls changes the layers after it as well.
    std::mt19937 random(7);
    const auto noise = [&random](quint32 w, quint32 h) {
        // Four bytes a pixel, which is right only while these layers keep a type of four 8-bit
        // channels. The cast comes first so that the product is not worked out in 32 bits.
        QByteArray pixels(qsizetype(w) * h * 4, '\0');
        for (char &c : pixels)
            c = char(random() % 256);
        return pixels;
    };
    // The height is 64 x 12 = 768 rows. A width of 70 is 64 + 6, so there is a narrow second
    // column of tiles at the right edge.
    constexpr quint32 Width = 70, Modes = 64, Height = Modes * 12;
    Document doc;
    doc.width = Width;
    doc.height = Height;
    Layer group;
    group.width = Width;
    group.height = Height;
    group.mode = 61;
    group.opacity = 128;
    group.emptyLevel = true;
    // Property 29 makes the layer a group and property 30 holds its item path, here item 0 of the
    // top level. The group has no pixels of its own, hence the empty level.
    group.extra = {prop(29, QByteArray()), prop(30, be32(0))};
    Layer dissolve;
    // With the offset of 5 this leaves a border of 5 pixels on each side, where the group
    // contributes nothing.
    dissolve.width = Width - 10;
    dissolve.height = Height - 10;
    dissolve.x = 5;
    dissolve.y = 5;
    dissolve.mode = 1;
    dissolve.opacity = 200;
    dissolve.pixels = noise(dissolve.width, dissolve.height);
    // The path 0 0 means the first child of item 0, which places this layer inside the group.
    // Without it the layer would be the group's neighbour and the group would be empty.
    dissolve.extra = {prop(30, be32(0) + be32(0))};
    doc.layers = {group, dissolve};
    for (quint32 mode = 0; mode < Modes; ++mode) {
        Layer layer;
        layer.width = Width - 3;
        // The layers are 16 rows high but start 12 rows apart, so neighbours overlap by 4 rows and
        // a mode also gets the result of another as its backdrop. The last one starts at row 756
        // and ends at 772, 4 rows below the canvas.
        layer.height = 16;
        layer.x = 2;
        layer.y = qint32(mode * 12);
        // The ids run downwards from 63 at the top band to 0 at the bottom one, so each id from 0
        // to 63 occurs once, the pass-through id 61 on an ordinary layer included.
        layer.mode = Modes - 1 - mode;
        // 204 of 255 is exactly 80 %, so the opacity takes part in the merge of each band.
        layer.opacity = 204;
        layer.pixels = noise(layer.width, layer.height);
        // Path 0 belongs to the group, so the band layers take the top-level places 1 to 64 and
        // the background takes 65. The paths have to agree with the order in doc.layers.
        layer.extra = {prop(30, be32(mode + 1))};
        doc.layers.append(layer);
    }
    Layer background;
    background.width = Width;
    background.height = Height;
    background.pixels = noise(Width, Height);
    background.extra = {prop(30, be32(Modes + 1))};
    doc.layers.append(background);
    return build(doc);
}

} // namespace

// The slots run in the order of their declaration, and one that is not declared here does not run
// at all. Each slot makes its own documents and buffers, so a single one can be run by name. The
// class needs the moc output included at the end of the file, because it is declared in a source
// file and not in a header.
class tst_xcf : public QObject
{
    Q_OBJECT

private slots:
    void capabilities_data();
    void capabilities();
    void gimpDocuments_data();
    void gimpDocuments();
    void gimpMetadata();
    void gimpDissolve();
    void gimp3Documents_data();
    void gimp3Documents();
    void gimpTable_data();
    void gimpTable();
    void header_data();
    void header();
    void sizeOption();
    void headerFacts_data();
    void headerFacts();
    void headerFactsCut_data();
    void headerFactsCut();
    void sequentialDevices_data();
    void sequentialDevices();
    void malformed_data();
    void malformed();
    void truncated();
    void allocationLimit();
    void modeArithmetic_data();
    void modeArithmetic();
    void greyModeArithmetic_data();
    void greyModeArithmetic();
    void assembly_data();
    void assembly();
    void precisions_data();
    void precisions();
    void colorSpaceAndText();
    void oneCoreAndMany_data();
    void oneCoreAndMany();
    void tileStorage_data();
    void tileStorage();
    void compressed_data();
    void compressed();
};

void tst_xcf::capabilities_data()
{
    pixotest::addCapabilityColumns();
    pixotest::addDeviceCapabilityRows(false);
    QTest::newRow("xcf") << QByteArray("xcf") << int(pixotest::OwnData) << int(QImageIOPlugin::CanRead);
    // Format names are compared with their case, so the upper-case spelling must get no capability
    // at all.
    QTest::newRow("XCF is another name") << QByteArray("XCF") << int(pixotest::OwnData) << 0;
}

void tst_xcf::capabilities()
{
    // The last sample is a tiny PPM picture, 11 bytes of header and 3 zero bytes of pixel. Its
    // length of 14 is given because a plain C string would end at the first zero.
    pixotest::checkCapabilities(QStringLiteral("xcf"), build(plainDocument()), QByteArray("P6\n1 1\n255\n\0\0\0", 14),
                                "xcf");
}

// Documents made by GIMP 3 with tests/data/xcf/make-fixtures.py, against GIMP's
// own flattened export. GIMP composites its default (non-legacy) modes in linear
// light, the arithmetic here works on the stored 8-bit values: the tolerances say
// how far the two drift apart, per document.
void tst_xcf::gimpDocuments_data()
{
    // Column names and types must match the QFETCH lines in gimpDocuments(). A plain string
    // literal in a row counts as a QString, which is why the names need no conversion.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<int>("tolerance");

    // The tolerance is in steps of an 8-bit premultiplied channel. RGBX8888 is expected where the
    // finished picture is opaque throughout, RGBA8888 where transparency is left.
    QTest::newRow("rgb layers, offsets, opacity, masks") << "rgb-layers" << QImage::Format_RGBX8888 << 2;
    QTest::newRow("legacy modes") << "modes-legacy" << QImage::Format_RGBX8888 << 2;
    QTest::newRow("rgb layers, GIMP 3 normal mode") << "rgb-layers-default" << QImage::Format_RGBX8888 << 2;
    // Grey and indexed documents are composited in RGB, as GIMP does.
    QTest::newRow("grey over opaque grey") << "grey" << QImage::Format_RGBX8888 << 2;
    QTest::newRow("grey with alpha") << "greya" << QImage::Format_RGBA8888 << 2;
    QTest::newRow("indexed, alpha layer above") << "indexed" << QImage::Format_RGBX8888 << 2;
    QTest::newRow("indexed alpha, opaque layer above") << "indexeda" << QImage::Format_RGBA8888 << 2;
}

void tst_xcf::gimpDocuments()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QFETCH(int, tolerance);

    // The checks go from coarse to fine: image present, format, reference present, same size, and
    // only then pixels. A missing fixture stops at the first check, a missing reference at the
    // null check on the PNG.
    const QImage image = readXcf(fixture(name + QStringLiteral(".xcf")));
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), format);
    const QImage expected(QStringLiteral(PIXO_TEST_DATA "/xcf/") + name + QStringLiteral(".png"));
    QVERIFY(!expected.isNull());
    QCOMPARE(image.size(), expected.size());
    const int worst = difference(image, expected);
    qInfo() << name << "largest difference to GIMP" << worst;
    QVERIFY2(worst <= tolerance, qPrintable(QString::number(worst)));
    // This point is reached only within the tolerance, as QVERIFY2 leaves the function when it
    // fails. The bands then tell how the remaining difference spreads over the modes.
    if (name == QLatin1String("modes-legacy"))
        reportModeBands(image, expected, true);
}

void tst_xcf::gimpMetadata()
{
    const QImage image = readXcf(fixture(QStringLiteral("metadata.xcf")));
    QVERIFY(!image.isNull());
    QCOMPARE(image.text(QStringLiteral("Comment")), QStringLiteral("Made by GIMP"));
    // The file holds 150 and 300 pixels per inch, and the product is cut to a whole number: 150 x
    // 39.37008 = 5905.5 gives 5905 and 300 gives 11811. As the two differ, swapped axes would be
    // noticed.
    QCOMPARE(image.dotsPerMeterX(), int(150 * 39.37008f));
    QCOMPARE(image.dotsPerMeterY(), int(300 * 39.37008f));
    QVERIFY(image.colorSpace().isValid());
    QCOMPARE(pixotest::maxChannelDifference(image, QImage(QStringLiteral(PIXO_TEST_DATA "/xcf/metadata.png"))), 0);
}

// GIMP's dissolve pattern is its own, and GIMP makes the pixels it keeps opaque
// where ours keep their alpha: only the share of pixels taken compares.
void tst_xcf::gimpDissolve()
{
    // The three pictures go to the same format first, because pixel() values are compared directly
    // and must have the same layout.
    const QImage ours = readXcf(fixture(QStringLiteral("dissolve.xcf"))).convertToFormat(QImage::Format_ARGB32);
    const QImage gimp = QImage(QStringLiteral(PIXO_TEST_DATA "/xcf/dissolve.png")).convertToFormat(QImage::Format_ARGB32);
    const QImage background =
        QImage(QStringLiteral(PIXO_TEST_DATA "/xcf/dissolve-background.png")).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!ours.isNull());
    QCOMPARE(ours.size(), gimp.size());
    int oursTaken = 0, gimpTaken = 0;
    for (int y = 0; y < ours.height(); ++y) {
        for (int x = 0; x < ours.width(); ++x) {
            // A pixel counts as taken when it differs from the background picture, which needs no
            // knowledge of the dissolved layer's colour or alpha. The two patterns are counted
            // separately and need not agree at a given place.
            const bool a = ours.pixel(x, y) != background.pixel(x, y);
            const bool b = gimp.pixel(x, y) != background.pixel(x, y);
            oursTaken += a;
            gimpTaken += b;
        }
    }
    qInfo() << "dissolved pixels taken: ours" << oursTaken << "GIMP" << gimpTaken << "of 6000";
    // A lower bound on our own count, since two counts near zero would also be close to each
    // other. The allowed gap below, 180 of 6000, is 3 % of the pixels.
    QVERIFY(oursTaken > 2000);
    QVERIFY(std::abs(oursTaken - gimpTaken) < 180);
    // The pattern is fixed: a second read takes the same pixels.
    QCOMPARE(readXcf(fixture(QStringLiteral("dissolve.xcf"))).convertToFormat(QImage::Format_ARGB32), ours);
}

// Documents GIMP 3 saves above version 12, or with zlib tiles; one with a
// blur kept on a layer, drawn as GIMP shows it.
void tst_xcf::gimp3Documents_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // The version that the file's own tag must carry, not a number handed to the reader.
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("tolerance");

    QTest::newRow("several layers selected") << "gimp3-selection" << "gimp3-selection" << 14 << 1;
    QTest::newRow("text layer") << "gimp3-text" << "gimp3-text" << 19 << 2;
    QTest::newRow("filter") << "gimp3-filter" << "gimp3-filter" << 22 << 1;
    QTest::newRow("zlib tiles") << "gimp3-zlib" << "gimp3-zlib" << 11 << 1;
    QTest::newRow("modes") << "modes" << "modes" << 23 << 2;
}

void tst_xcf::gimp3Documents()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QFETCH(int, version);
    QFETCH(int, tolerance);

    const QByteArray data = fixture(name + QStringLiteral(".xcf"));
    // The tag reads "gimp xcf v" followed by three digits, so they begin at byte 10; "022" becomes
    // 22. A fixture saved again with another version would fail here, where it would otherwise
    // quietly stop testing the version the row is meant for.
    QCOMPARE(data.mid(10, 3).toInt(), version);
    const QImage image = readXcf(data);
    QVERIFY(!image.isNull());
    const QImage gimp(QStringLiteral(PIXO_TEST_DATA "/xcf/") + expected + QStringLiteral(".png"));
    QCOMPARE(image.size(), gimp.size());
    const int worst = difference(image, gimp);
    qInfo() << name << "largest difference to GIMP" << worst;
    QVERIFY2(worst <= tolerance, qPrintable(QString::number(worst)));
    if (name == QLatin1String("modes"))
        reportModeBands(image, gimp, false);
}

// The table of GIMP documents from make-table.py, against GIMP's own
// "merge visible layers". Deep documents compare at 16 bits after the
// conversion to sRGB that GIMP's export makes; all in units of 1/255, with
// premultiplied colour so that fully transparent pixels are alike.
void tst_xcf::gimpTable_data()
{
    QTest::addColumn<QString>("name");
    // Half floats and 16-bit integers both count as 16 here, so this column does not tell them
    // apart. precisions() compares the exact formats.
    QTest::addColumn<int>("depth"); // bits per channel of our output

    QTest::newRow("groups: nested, masked, hidden, pass-through, below 100%") << "groups" << 8;
    QTest::newRow("groups over a partly transparent backdrop") << "groups-alpha" << 8;
    QTest::newRow("masked pass-through group") << "pass-through-masked" << 8;
    QTest::newRow("clip to layer and intersection, in and out of a pass-through group") << "excluding" << 8;
    QTest::newRow("every layer mode over an opaque backdrop") << "modes-opaque" << 8;
    QTest::newRow("every layer mode over a partly transparent backdrop") << "modes-alpha" << 8;
    QTest::newRow("every layer mode, float linear") << "modes-float-linear" << 32;
    QTest::newRow("bottom layer smaller than the canvas") << "small-bottom" << 8;
    QTest::newRow("bottom layer smaller than the canvas, grey") << "small-bottom-grey" << 8;
    QTest::newRow("bottom layer smaller than the canvas, indexed") << "small-bottom-indexed" << 8;
    QTest::newRow("dissolve at 50%, with and without alpha") << "dissolve" << 8;
    QTest::newRow("floating selection") << "floating" << 8;
    QTest::newRow("text layer in screen mode") << "text" << 8;
    QTest::newRow("layer mask shown") << "show-mask" << 8;
    QTest::newRow("u8 linear") << "u8-linear" << 8;
    QTest::newRow("u16") << "u16" << 16;
    QTest::newRow("u16 linear") << "u16-linear" << 16;
    QTest::newRow("half") << "half" << 16;
    QTest::newRow("half linear") << "half-linear" << 16;
    QTest::newRow("float") << "float" << 32;
    QTest::newRow("float linear") << "float-linear" << 32;
    // QImage has no format with 64-bit floats, so double documents are expected as 32-bit floats.
    QTest::newRow("double") << "double" << 32;
    QTest::newRow("double linear") << "double-linear" << 32;
    QTest::newRow("LCh hue and chroma over white, grey and black") << "lch-achromatic" << 8;
    QTest::newRow("visible channels, show masked on and off") << "channels" << 8;
    QTest::newRow("visible channels over a partly transparent backdrop") << "channels-alpha" << 8;
    QTest::newRow("quick mask") << "quick-mask" << 8;
}

void tst_xcf::gimpTable()
{
    QFETCH(QString, name);
    QFETCH(int, depth);
    const QString base = QStringLiteral("table-") + name;
    const QImage image = readXcf(fixture(base + QStringLiteral(".xcf")));
    QVERIFY(!image.isNull());
    // Checked on the image as it was read, before the conversions below change its depth.
    QCOMPARE(image.pixelFormat().redSize(), uint(depth));
    const QImage gimp(QStringLiteral(PIXO_TEST_DATA "/xcf/") + base + QStringLiteral(".png"));
    QVERIFY(!gimp.isNull());
    QCOMPARE(image.size(), gimp.size());
    int worst = 0;
    // GIMP's export clamps what float documents hold outside 0..1.
    QImage ours = image;
    // Half and float images are both brought to four 32-bit floats per pixel, so one loop can
    // clamp them. The test of the type keeps integer images out, which cannot hold values outside
    // the range.
    if (image.pixelFormat().typeInterpretation() == QPixelFormat::FloatingPoint) {
        ours = image.convertToFormat(QImage::Format_RGBA32FPx4);
        for (int y = 0; y < ours.height(); ++y) {
            auto *p = reinterpret_cast<float *>(ours.scanLine(y));
            // The line is taken as width x 4 floats, alpha among them, so the format set by the
            // conversion above must stay one with four channels.
            for (int i = 0; i < ours.width() * 4; ++i)
                p[i] = std::clamp(p[i], 0.0f, 1.0f);
        }
    }
    // The image goes to floats before the colour space changes, so that the sRGB curve is applied
    // to unrounded values. From 8-bit linear values straight to 8-bit sRGB, dark tones would lose
    // steps.
    if (ours.colorSpace() != QColorSpace(QColorSpace::SRgb))
        ours = ours.convertToFormat(QImage::Format_RGBA32FPx4).convertedToColorSpace(QColorSpace::SRgb);
    // A depth of 64 means that the reference has 16 bits per channel. The premultiplied formats
    // make fully transparent pixels equal, whatever colour either side has stored in them.
    if (gimp.depth() == 64) {
        const QImage a = ours.convertToFormat(QImage::Format_RGBA64_Premultiplied);
        const QImage b = gimp.convertToFormat(QImage::Format_RGBA64_Premultiplied);
        for (int y = 0; y < a.height(); ++y) {
            const auto *p = reinterpret_cast<const quint16 *>(a.constScanLine(y));
            const auto *q = reinterpret_cast<const quint16 *>(b.constScanLine(y));
            for (int i = 0; i < a.width() * 4; ++i)
                worst = std::max(worst, std::abs(int(p[i]) - int(q[i])));
        }
        // 65535 is 255 x 257, so dividing by 257 gives units of 1/255, here rounded up. A
        // difference of 514 still counts as 2 and 515 as 3, so the limit below is not softened by
        // the division.
        worst = (worst + 256) / 257;
    } else {
        worst = difference(image, gimp);
    }
    // A failing document names its first few bad pixels before the check at the end stops the
    // test.
    if (worst > 2) {
        const QImage a = ours.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage b = gimp.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // The counter belongs to the outer loop, so three pixels are shown for the whole image and
        // not per row. It is raised inside the condition, after the comparison, so pixels that
        // match do not use it up. Copying single pixels is slow, which matters little because it
        // happens only for a failing document.
        for (int y = 0, shown = 0; y < a.height() && shown < 3; ++y)
            for (int x = 0; x < a.width() && shown < 3; ++x)
                if (pixotest::maxChannelDifference(a.copy(x, y, 1, 1), b.copy(x, y, 1, 1)) > 2 && ++shown)
                    qInfo() << "at" << x << y << "ours" << Qt::hex << a.pixel(x, y) << "GIMP" << b.pixel(x, y);
    }
    qInfo() << name << "largest difference to GIMP" << worst;
    // This comes before the final check, so a failing run still tells which modes are off. Ids 2,
    // 22 and 29 are not in the list, so the position is not the id: k = 2 stands for mode 3 in
    // rows 4 and 5.
    if (name.startsWith(QLatin1String("modes-")) && gimp.depth() == 32) {
        // One band of 2 rows per mode, in the order of make-table.py.
        static const int modes[] = {0,  1,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                    21, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
                                    43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60};
        const QImage &a = ours;
        for (int k = 0; k < int(std::size(modes)); ++k) {
            const int band = difference(a.copy(0, 2 * k, a.width(), 2), gimp.copy(0, 2 * k, a.width(), 2));
            if (band > 2)
                qInfo() << "mode" << modes[k] << "largest difference to GIMP" << band;
        }
    }
    QVERIFY2(worst <= 2, qPrintable(QString::number(worst)));
}

void tst_xcf::header_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("readable");

    // The builder's tag is replaced as a whole, so each caller has to give the full 14 bytes if it
    // wants the fields after the tag to stay in place.
    const auto withTag = [](const QByteArray &tag) {
        Document doc = plainDocument(11);
        doc.tag = tag;
        return build(doc);
    };
    QTest::newRow("version file") << build(plainDocument(0)) << true;
    QTest::newRow("version 1, 32-bit offsets") << build(plainDocument(1)) << true;
    QTest::newRow("version 12") << build(plainDocument(12)) << true;
    QTest::newRow("version 13") << build(plainDocument(13)) << true;
    QTest::newRow("version 23") << build(plainDocument(23)) << true;
    // Versions 23 and 24 mark the edge: the last one that is read and the first one that is
    // refused.
    QTest::newRow("version 24") << build(plainDocument(24)) << false;
    // The three digits are fine here, but the 14th byte is an "x" where the tag must end in a
    // zero.
    QTest::newRow("tag without its zero byte") << withTag(QByteArray("gimp xcf v011x", 14)) << false;
    // An ordinary number parser takes "-11" as a number, so the digits have to be checked as
    // digits.
    QTest::newRow("version digits with a sign") << withTag(QByteArray("gimp xcf v-11", 13) + '\0') << false;
    QTest::newRow("foreign data") << QByteArray("GIF89a..............................") << false;
    // These 11 bytes are fewer than the 14 of a tag, so the reader must give up without looking
    // past them.
    QTest::newRow("short tag") << QByteArray("gimp xcf v0") << false;

    // The version is a parameter because version 4 numbers its precisions differently: a code of 0
    // is accepted there, and so is 150 from the later numbering.
    const auto withPrecision = [](int version, quint32 precision) {
        Document doc = plainDocument(version);
        doc.precision = precision;
        return build(doc);
    };
    QTest::newRow("version 4 precision code 0 (8-bit)") << withPrecision(4, 0) << true;
    QTest::newRow("version 4 precision code 99") << withPrecision(4, 99) << false;
    QTest::newRow("version 4 precision 150 kept") << withPrecision(4, 150) << true;
    QTest::newRow("float perceptual") << withPrecision(12, 675) << true;
    QTest::newRow("double linear") << withPrecision(12, 700) << true;
    QTest::newRow("double non-linear") << withPrecision(12, 750) << true;
    QTest::newRow("precision 400") << withPrecision(12, 400) << false;

    const auto withSize = [](quint32 w, quint32 h) {
        Document doc = plainDocument(11);
        doc.width = w;
        doc.height = h;
        return build(doc);
    };
    {
        // The largest colour map is read (and unused by an RGB document).
        Document doc = plainDocument();
        // The property holds a count of 4 bytes and 3 bytes per entry, 4 + 21843 x 3 = 65533
        // bytes. One more entry would make it 65536, which malformed_data() expects to be refused.
        doc.properties = {prop(1, be32(21843) + QByteArray(21843 * 3, '\1'))};
        QTest::newRow("colour map of 21843 entries") << build(doc) << true;
    }
    // One column more than a square of 16384, with both sides far below the limit of 300000. The
    // next row is the opposite, one pixel too wide with a tiny area, so the two limits are tested
    // apart.
    QTest::newRow("16385 x 16384") << withSize(16385, 16384) << false;
    QTest::newRow("300001 x 1") << withSize(300001, 1) << false;
    // Read as a signed 32-bit number this width would be -1 and would pass a check that looks only
    // for values that are too large.
    QTest::newRow("width 2^32-1") << withSize(0xFFFFFFFFu, 1) << false;
}

void tst_xcf::header()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, readable);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // The probe uses a reader of its own, which is gone before the read below. It must leave the
    // device at 0, since whoever reads next starts from there.
    const bool probe = QImageReader(&buffer, "xcf").canRead();
    QCOMPARE(buffer.pos(), 0);
    const QImage image = readXcf(data);
    // The probe and the read are both held to the same column. For these rows canRead() has to
    // predict what the read will do, so a header that the read refuses must be refused by the
    // probe too.
    QCOMPARE(probe, readable);
    QCOMPARE(!image.isNull(), readable);
    // The stored bytes are those of an 8-bit document. Deeper precisions take them as other
    // values, so the colour is compared only in 8-bit opaque results.
    if (readable && image.format() == QImage::Format_RGBX8888 && QTest::currentDataTag() != QLatin1String("float perceptual"))
        QCOMPARE(argbAt(image, 1, 1), qRgb(0x10, 0x20, 0x30));
}

void tst_xcf::headerFacts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    // A QByteArray column, so the rows wrap these values explicitly; a bare literal would be taken
    // as a QString and would not fit the column.
    QTest::addColumn<QByteArray>("baseType");
    QTest::addColumn<QString>("layers");
    QTest::addColumn<QString>("compression");
    QTest::addColumn<QString>("colorSpace");
    QTest::addColumn<QString>("resolution");
    QTest::addColumn<QString>("comment");
    // The rows expect a format with alpha even where the picture is opaque: gimpDocuments() gets
    // RGBX8888 from this same file. Whether a pixel is left transparent is known only once the
    // layers are merged.
    QTest::newRow("rgb") << "rgb-layers.xcf" << QImage::Format_RGBA8888 << QByteArray("RGB") << "7" << "RLE" << "sRGB"
                         << "300 x 300" << QString();
    QTest::newRow("grey") << "grey.xcf" << QImage::Format_RGBA8888 << QByteArray("Grayscale") << "3" << "RLE" << "sRGB"
                          << "300 x 300" << QString();
    QTest::newRow("indexed") << "indexed.xcf" << QImage::Format_RGBA8888 << QByteArray("Indexed") << "2" << "RLE"
                             << "sRGB" << "300 x 300" << QString();
    QTest::newRow("zlib tiles") << "gimp3-zlib.xcf" << QImage::Format_RGBA8888 << QByteArray("RGB") << "2" << "zlib"
                                << "sRGB" << "300 x 300" << QString();
    QTest::newRow("half") << "precision-half.xcf" << QImage::Format_RGBA16FPx4 << QByteArray("RGB") << "2" << "RLE"
                          << "sRGB" << "300 x 300" << QString();
    QTest::newRow("float, linear") << "precision-float-linear.xcf" << QImage::Format_RGBA32FPx4 << QByteArray("RGB")
                                   << "2" << "RLE" << "linear sRGB" << "300 x 300" << QString();
    // Groups count as layers, as in GIMP's layer list.
    QTest::newRow("groups, gzip") << "table-groups.xcf.gz" << QImage::Format_RGBA8888 << QByteArray("RGB") << "14"
                                  << "RLE" << "sRGB" << "300 x 300" << QString();
    QTest::newRow("comment") << "metadata.xcf" << QImage::Format_RGBA8888 << QByteArray("RGB") << "1" << "RLE" << "sRGB"
                             << "150 x 300" << "Made by GIMP";
}

// What the document's start tells before any layer is read; none of it lands
// on the image.
void tst_xcf::headerFacts()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QFETCH(QByteArray, baseType);
    QFETCH(QString, layers);
    QFETCH(QString, compression);
    QFETCH(QString, colorSpace);
    QFETCH(QString, resolution);
    QFETCH(QString, comment);
    QByteArray data = fixture(name);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // The same reader answers the questions and then reads. The answers are asked first, so they
    // come from the start of the document, and the position check afterwards shows that asking
    // left the device as it was.
    QImageReader reader(&buffer, "xcf");
    QCOMPARE(reader.imageFormat(), format);
    QCOMPARE(reader.subType(), baseType);
    QCOMPARE(reader.text(QStringLiteral("Layers")), layers);
    QCOMPARE(reader.text(QStringLiteral("Compression")), compression);
    QCOMPARE(reader.text(QStringLiteral("ColorSpace")), colorSpace);
    QCOMPARE(reader.text(QStringLiteral("Resolution")), resolution);
    QCOMPARE(reader.text(QStringLiteral("Comment")), comment);
    QCOMPARE(buffer.pos(), 0);
    const QImage image = reader.read();
    QVERIFY(!image.isNull());
    // The read gives the same format, or its opaque twin when every pixel is.
    QVERIFY(image.format() == format || image.hasAlphaChannel() == false);
    // A format and its opaque twin use the same number of bits per pixel, so the depth still pins
    // the precision when the exact format may differ.
    QCOMPARE(image.depth(), QImage(1, 1, format).depth());
    // "Comment" is not in this list, because that text does belong on the image; gimpMetadata()
    // reads it there.
    for (const char *key : {"Layers", "Compression", "ColorSpace", "Resolution"})
        QVERIFY(!image.textKeys().contains(QLatin1String(key)));
}

// A document cut before or inside its properties has its header's
// answers and no facts beyond them; the device stays where it was.
void tst_xcf::headerFactsCut_data()
{
    QTest::addColumn<int>("cut"); // bytes kept past the header
    QTest::newRow("no properties") << 0;
    // A property begins with 4 bytes of id and 4 of length, so 6 bytes end inside the length of
    // the first one.
    QTest::newRow("inside the properties") << 6;
}

void tst_xcf::headerFactsCut()
{
    QFETCH(int, cut);
    // 14 bytes of tag, 4 each for width, height and base type, and 4 for the precision make 30.
    // This holds for versions that store a precision, such as the 11 used here.
    constexpr int HeaderBytes = 30; // tag, size, base type, precision
    QByteArray data = build(plainDocument()).left(HeaderBytes + cut);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "xcf");
    QVERIFY(reader.size().isValid());
    QCOMPARE(reader.text(QStringLiteral("Layers")), QString());
    QCOMPARE(reader.text(QStringLiteral("Compression")), QString());
    QCOMPARE(buffer.pos(), 0);
}

void tst_xcf::sizeOption()
{
    Document doc = plainDocument();
    // The widest canvas that is accepted; header() refuses one of 300001. Nothing is decoded in
    // this block, so it does not matter that the layer is much smaller.
    doc.width = 300000;
    doc.height = 1;
    QByteArray data = build(doc);
    {
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "xcf");
        QVERIFY(reader.supportsOption(QImageIOHandler::Size));
        QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
        QCOMPARE(reader.size(), QSize(300000, 1));
        QCOMPARE(buffer.pos(), 0);
    }

    // The block above has ended, so no buffer or reader still points at the array while its
    // contents are replaced.
    data = build(plainDocument());
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "xcf");
    QCOMPARE(reader.size(), QSize(3, 2));
    QCOMPARE(buffer.pos(), 0);
    QVERIFY(!reader.read().isNull());
    buffer.close(); // the answer after read() no longer needs the device
    QCOMPARE(reader.size(), QSize(3, 2));

    QByteArray foreign("not an xcf document at all");
    QBuffer other(&foreign);
    other.open(QIODevice::ReadOnly);
    // Data that is not XCF has to give the invalid default size, not 0 x 0 and not numbers picked
    // out of the foreign bytes.
    QCOMPARE(QImageReader(&other, "xcf").size(), QSize());
}

// Layers and tiles are found by absolute offsets: a pipe cannot be read.
void tst_xcf::sequentialDevices_data()
{
    QTest::addColumn<int>("piece");
    QTest::newRow("1 byte") << 1;
    QTest::newRow("7 bytes") << 7;
    QTest::newRow("100 bytes") << 100;
}

void tst_xcf::sequentialDevices()
{
    QFETCH(int, piece);
    pixotest::SequentialDevice device(build(plainDocument()), piece);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "xcf");
    // The refusal has to come from canRead() already, so that a caller learns of it before trying.
    // Reading anyway must give a null image as well.
    QVERIFY(!reader.canRead());
    QVERIFY(reader.read().isNull());
}

void tst_xcf::malformed_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("warning"); // a warning the read must give, or empty

    {
        Document doc = plainDocument();
        // One entry more than header() accepts: 4 + 21844 x 3 = 65536 bytes.
        doc.properties = {prop(1, be32(21844) + QByteArray(21844 * 3, '\0'))};
        doc.baseType = INDEXED;
        QTest::newRow("colour map of 21844 entries") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        // One byte over the limit, in a property that the reader takes in. The limit is not for
        // unknown ids: colorSpaceAndText() passes over one of 5000000 bytes.
        doc.properties = {prop(21, QByteArray(1024001, '\0'))};
        QTest::newRow("property over 1024000 bytes") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        doc.properties = {prop32(6, 255)};
        QByteArray data = build(doc);
        // The declared size claims far more than the file holds.
        const qsizetype at = data.indexOf(QByteArray::fromHex("0000000600000004"));
        // The search finds the id 6 followed by the length 4, and 4 bytes further on is the length
        // itself, stored big-endian like the other numbers. 1000000 stays under the limit of
        // 1024000, so it is the end of the file that has to stop the read.
        qToBigEndian<quint32>(1000000, data.data() + at + 4);
        QTest::newRow("property longer than the file") << data << QString();
    }
    {
        Document doc = plainDocument();
        QByteArray data = build(doc);
        // The first layer offset (8 bytes in version 11) made negative.
        const qsizetype at = 30 + 9 + 8;
        // Byte 47 follows the 30 bytes of header, 9 of the compression property (id, length and
        // one value byte) and 8 of the end property. Offsets are big-endian, so the first byte
        // holds the sign bit.
        data[at] = char(0x80);
        QTest::newRow("negative layer offset") << data << QString();
    }
    {
        // Two list entries for one layer: its pixels would be decoded twice.
        Document doc = plainDocument();
        doc.layers.append(doc.layers[0]);
        QByteArray data = build(doc);
        // The list of layers starts at byte 47 with 8 bytes per entry. Copying the first entry
        // over the second one at byte 55 makes both point at the same layer header.
        std::memcpy(data.data() + 47 + 8, data.constData() + 47, 8);
        QTest::newRow("layer listed twice") << data << QString();
    }
    {
        Document doc = plainDocument();
        doc.layers[0].hierarchyOffset = -5;
        QTest::newRow("negative hierarchy offset") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        // 1 TiB fits the 64-bit offsets of version 11 as a positive number, so a check of the sign
        // alone does not catch it.
        doc.layers[0].hierarchyOffset = 1ll << 40;
        QTest::newRow("hierarchy offset past the end") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        doc.width = doc.height = 130;
        // A layer of 130 x 70 takes 3 x 2 tiles, 64 + 64 + 2 wide and 64 + 6 high, so some can be
        // missing while others are there. The usual 3 x 2 pixels fit into one tile.
        doc.layers = {flatLayer(RGB, 130, 70, QByteArray("\1\2\3", 3))};
        doc.layers[0].dropTiles = 2;
        QTest::newRow("missing tiles") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        // RGB at 8 bits takes 3 bytes a pixel. The declared number has to agree with type and
        // precision, as tile sizes follow from it.
        doc.layers[0].bpp = 4;
        QTest::newRow("RGB layer with bpp 4") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        QByteArray data = build(doc);
        // Byte 38 comes after the 30 bytes of header and the property's id and length: it is the
        // value itself.
        data[30 + 8] = 2; // the compression property: zlib over RLE data
        QTest::newRow("zlib flag over RLE data") << data << QString();
    }
    {
        Document doc = plainDocument();
        doc.compression = 2;
        // A full tile of this layer is 3 x 2 x 3 = 18 bytes. Too many bytes and too few are both
        // refused, so the inflated length has to match exactly.
        doc.layers[0].zlibExtra = 1;
        QTest::newRow("zlib tile longer than the tile") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        doc.compression = 2;
        doc.layers[0].zlibExtra = -1;
        QTest::newRow("zlib tile shorter than the tile") << build(doc) << QString();
    }
    {
        // A tiny stream that inflates far past any tile.
        Document doc = plainDocument();
        doc.compression = 2;
        // 10 << 20 is 10 MiB on top of an 18-byte tile. The output has to be bounded by the size
        // of the tile, not by what the stream goes on to deliver.
        doc.layers[0].zlibExtra = 10 << 20;
        QTest::newRow("zlib bomb") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        // The format has a number for this kind of compression, so the value 3 is not out of
        // range, yet the document must be refused.
        doc.compression = 3;
        QTest::newRow("fractal tiles") << build(doc) << QString();
    }
    {
        Document doc = plainDocument(12);
        // It is the combination that is refused: assembly_data() reads uncompressed tiles in
        // version 2.
        doc.compression = 0;
        QTest::newRow("uncompressed tiles in version 12") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        QByteArray data = build(doc);
        // The red plane's literal of 6 bytes becomes a run of 100 pixels.
        const qsizetype at = data.indexOf(QByteArray::fromHex("0510"));
        // indexOf() gives -1 when the pattern is missing, and the write below would then land in
        // front of the array.
        QVERIFY(at > 0);
        // A short run is stored as its length less one, so 5 meant 6 pixels and 99 means 100,
        // while the tile has room for 6.
        data[at] = char(99);
        QTest::newRow("RLE run past the tile") << data << QString();
    }
    {
        Document doc = plainDocument();
        QByteArray data = build(doc);
        const qsizetype at = data.indexOf(QByteArray::fromHex("0510"));
        // As an unsigned byte -100 is 156, which announces 256 - 156 = 100 bytes to be copied as
        // they are. That is more than the tile can take.
        data[at] = char(-100);
        QTest::newRow("RLE literal past the data") << data << QString();
    }
    {
        Document doc = plainDocument();
        doc.layers.clear();
        QTest::newRow("no layers") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        // A document with nothing to draw is a failed read, not a blank canvas. This differs from
        // a visible layer without tiles, which reads as transparent.
        doc.layers[0].visible = false;
        QTest::newRow("no visible layer") << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        // Types run from 0 to 5, so 6 is the first unknown one. The 6 in the expected warning is
        // this type.
        doc.layers[0].type = 6;
        doc.layers[0].bpp = 1;
        QTest::newRow("unknown layer type") << build(doc) << QStringLiteral("Unhandled layer mode 6");
    }
    // The layer header claims a size its data never had.
    const auto withLayerSize = [](quint32 w, quint32 h) {
        // Only the layer header is changed; the canvas stays 3 x 2, so the limits of the canvas
        // cannot be what refuses the document. In front of the name lie width, height, type and
        // name length of 4 bytes each, which puts the width 16 and the height 12 bytes before it.
        // The search includes the zero after "layer".
        QByteArray data = build(plainDocument());
        const qsizetype name = data.indexOf(QByteArray("layer", 6));
        qToBigEndian(w, data.data() + name - 16);
        qToBigEndian(h, data.data() + name - 12);
        return data;
    };
    QTest::newRow("layer wider than 300000")
        << withLayerSize(300001, 1) << QStringLiteral("The maximum layer size is limited to 300000 x 300000 px");
    // Each side is well below 300000, so the first limit passes, but 400 million pixels exceed
    // 16384 x 16384, about 268 million.
    QTest::newRow("layer over 16384 x 16384")
        << withLayerSize(20000, 20000)
        << QStringLiteral("On 32-bits programs the maximum layer size is limited to 16384 x 16384 px");
    {
        Document doc = plainDocument();
        // The colour map would be property 1, which this document does not have, so the index 0
        // refers to nothing.
        doc.baseType = INDEXED;
        doc.layers = {flatLayer(INDEXED, 3, 2, QByteArray(1, '\0'))};
        QTest::newRow("indexed without a colour map")
            << build(doc) << QString();
    }
    {
        Document doc = plainDocument();
        // The property is announced with a length of 0, so its fields are missing although the
        // file goes on behind it.
        doc.layers[0].extra = {prop(24, QByteArray())};
        QByteArray data = build(doc);
        QTest::newRow("user unit cut short") << data << QString();
    }
}

void tst_xcf::malformed()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, warning);
    // This has to be set before the read. It also makes the test fail if the warning does not
    // come, so it is a check and not just a way to keep the log quiet.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, warning.toLatin1().constData());
    QVERIFY(readXcf(data).isNull());
}

// Every prefix of a real document fails cleanly, never reads past its end.
void tst_xcf::truncated()
{
    const QByteArray data = fixture(QStringLiteral("rgb-layers.xcf"));
    QVERIFY(!data.isEmpty());
    // The whole document must read first; otherwise the failures in the loop would prove nothing
    // about cutting it.
    QVERIFY(!readXcf(data).isNull());
    // The first 200 bytes, with the header and the start of what follows, are cut at each length.
    // After that the step is 211, so the cuts go on at 200, 411, 622 and so on and fall at varying
    // places in the data.
    for (qsizetype cut = 0; cut < data.size(); cut += cut < 200 ? 1 : 211)
        QVERIFY2(readXcf(data.left(cut)).isNull(), qPrintable(QString::number(cut)));
}

void tst_xcf::allocationLimit()
{
    // 2048 x 1024 RGBA: an 8 MB image, whose layer's tiles are merged a band at
    // a time; the limit is the image's alone.
    Document doc;
    doc.width = 2048;
    doc.height = 1024;
    // 2048 x 1024 x 4 bytes are exactly 8 MiB, so the limits of 9 and 7 lie on either side of it.
    doc.layers = {flatLayer(RGBA, 2048, 1024, rgba(1, 2, 3, 200))};
    const QByteArray data = build(doc);
    // The limit is shared by the readers of the process. It is put back before the checks, since a
    // failing check leaves the function and the following tests would run with 7 MB.
    const int saved = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(9);
    const QImage fits = readXcf(data);
    QImageReader::setAllocationLimit(7);
    const QImage tooLarge = readXcf(data);
    QImageReader::setAllocationLimit(saved);
    QVERIFY(!fits.isNull());
    QVERIFY(tooLarge.isNull());

    // A 6000 x 4000 photo as one full-size layer: a 96 MB image, which Qt's
    // default limit of 256 MB takes whatever the tiles cost on the way.
    Document photo;
    photo.width = 6000;
    photo.height = 4000;
    photo.layers = {flatLayer(RGB, 6000, 4000, QByteArray("\x40\x50\x60", 3))};
    QImageReader::setAllocationLimit(256);
    const QImage photoImage = readXcf(build(photo));
    QImageReader::setAllocationLimit(saved);
    QCOMPARE(photoImage.size(), QSize(6000, 4000));
    // The last pixel lies in the corner tile, which is cut on both sides: 6000 = 93 x 64 + 48 and
    // 4000 = 62 x 64 + 32.
    QCOMPARE(photoImage.pixel(5999, 3999), qRgb(0x40, 0x50, 0x60));

    // A layer far larger than a small canvas: only the tiles in the canvas are
    // decoded, so it reads under a limit its whole grid would pass many times.
    Document small;
    small.width = small.height = 64;
    // The layer has 64 x 64 = 4096 tiles. Moved by -1000, its columns and rows 1000 to 1063 lie on
    // the canvas, which touches tiles 15 and 16 in either direction, so 4 tiles are enough.
    Layer large = flatLayer(RGB, 4096, 4096, QByteArray("\x10\x20\x30", 3));
    large.x = large.y = -1000;
    small.layers = {large};
    // The document is built before memory is measured, as the builder holds the whole layer and
    // would otherwise count as growth.
    const QByteArray largeData = build(small);
    QImageReader::setAllocationLimit(1);
    // The peak does not fall by itself, so after the large photo above, growth would hardly show
    // without a reset. Where the reset does not work the growth is not checked, while the picture
    // itself still is.
    const bool resettable = pixotest::resetPeakMemory();
    const qint64 before = pixotest::peakMemoryKb();
    const QImage canvas = readXcf(largeData);
    const qint64 growth = pixotest::peakMemoryKb() - before;
    QImageReader::setAllocationLimit(saved);
    QVERIFY(!canvas.isNull());
    QCOMPARE(canvas.pixel(63, 63), qRgb(0x10, 0x20, 0x30));
    if (resettable)
        QVERIFY2(growth < 8 * 1024, qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(growth)));
}

// The merge arithmetic on single pixels: an image pixel d under a layer pixel
// s, with a mask of 255. Expected values by hand from GIMP's formulas: the
// default modes blend in linear light or in sRGB-encoded values ("perceptual")
// and composite in linear light, so most results go through the sRGB curve.
void tst_xcf::modeArithmetic_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QRgb>("s");
    QTest::addColumn<QRgb>("d");
    QTest::addColumn<int>("opacity");
    QTest::addColumn<QRgb>("expected");

    // Most rows use equal channels, so that one number describes a pixel; alpha is opaque unless
    // it is given.
    const auto grey = [](int v, int a = 255) { return qRgba(v, v, v, a); };
    QTest::newRow("normal, opaque onto transparent") << 28 << qRgba(10, 20, 30, 255) << qRgba(0, 0, 0, 0) << 255
                                                     << qRgba(10, 20, 30, 255);
    QTest::newRow("multiply 255 x 128") << 30 << grey(255) << grey(128) << 255 << grey(128);
    QTest::newRow("multiply legacy 255 x 128") << 3 << grey(255) << grey(128) << 255 << grey(128);
    QTest::newRow("screen 0 over 100") << 31 << grey(0) << grey(100) << 255 << grey(100);
    // 128 is just above half, so the upper branch applies: 1 - 2 x (127/255)^2 = 0.50391, times
    // 255 is 128.498, which rounds down to 128.
    QTest::newRow("overlay 128 128") << 23 << grey(128) << grey(128) << 255 << grey(128);
    // Taken between the stored values and not in linear light: 60 - 10 = 50, 200 - 20 = 180, 50 -
    // 50 = 0.
    QTest::newRow("difference") << 32 << qRgb(10, 200, 50) << qRgb(60, 20, 50) << 255 << qRgb(50, 180, 0);
    // Linear: 0.578 + 0.127 = 0.705, encoded 219; 2 x 0.00304 encoded 18.
    QTest::newRow("addition in linear light") << 33 << qRgb(200, 10, 0) << qRgb(100, 10, 0) << 255 << qRgb(219, 18, 0);
    // Linear: 0.0319 - 0.0030 = 0.0289, encoded 47.
    QTest::newRow("subtract in linear light") << 34 << qRgb(10, 100, 0) << qRgb(50, 50, 0) << 255 << qRgb(47, 0, 0);
    QTest::newRow("darken") << 35 << qRgb(10, 100, 0) << qRgb(50, 50, 0) << 255 << qRgb(10, 50, 0);
    QTest::newRow("lighten") << 36 << qRgb(10, 100, 0) << qRgb(50, 50, 0) << 255 << qRgb(50, 100, 0);
    // The layer's 0 is the divisor, so the quotient has to end at the top of the range instead of
    // failing.
    QTest::newRow("divide 0 into 1") << 41 << grey(0) << grey(1) << 255 << grey(255);
    QTest::newRow("dodge 255") << 42 << grey(255) << grey(1) << 255 << grey(255);
    // Both ends of burn: red is full in both pixels and stays full, while green and blue divide by
    // 0 and must give 0.
    QTest::newRow("burn 255 255, 0 0") << 43 << qRgb(255, 0, 0) << qRgb(255, 0, 0) << 255 << qRgb(255, 0, 0);
    // Above half the layer counts as 2s - 255. For red 128 becomes 1, which lifts 200 to 255 - 55
    // x 254/255 = 200.2, so 200. For green 129 becomes 3, and over 0 that is the result.
    QTest::newRow("hard light 128/200, 129/0") << 44 << qRgb(128, 129, 0) << qRgb(200, 0, 0) << 255
                                               << qRgb(200, 3, 0);
    // intMult(155, intMult(100, 100)) + intMult(100, 255 - intMult(155, 155)) = 24 + 63
    QTest::newRow("soft light 100/100") << 45 << grey(100) << grey(100) << 255 << grey(87);
    // Equal values leave a difference of 0 around the middle: 0.5 x 255 = 127.5, rounded up.
    QTest::newRow("grain extract s = d") << 46 << grey(77) << grey(77) << 255 << grey(128);
    // 77/255 + 128/255 - 0.5 = 0.30392, 77.5 rounds up.
    QTest::newRow("grain merge 128") << 47 << grey(128) << grey(77) << 255 << grey(78);
    // 100/255 + 2 x 200/255 - 1 = 0.9608.
    QTest::newRow("linear light 200 over 100") << 50 << grey(200) << grey(100) << 255 << grey(245);
    // Division by 1 - 1 = 0 saturates.
    QTest::newRow("vivid light 255 gives 255") << 48 << grey(255) << grey(90) << 255 << grey(255);
    QTest::newRow("vivid light 128 over 255") << 48 << grey(128) << grey(255) << 255 << grey(255);
    // (255, 0, 1) has hue 254; given to grey (100, 100, 100) of saturation 0 it stays grey.
    QTest::newRow("hue onto grey") << 37 << qRgb(255, 0, 1) << grey(100) << 255 << grey(100);
    // Value of (0, 0, 200) is 200; (100, 50, 50) becomes hue 0, saturation 127, value 200.
    QTest::newRow("value") << 40 << qRgb(0, 0, 200) << qRgb(100, 50, 50) << 255 << qRgb(200, 100, 100);
    // A grey layer has no saturation, and the lightness comes from the image: (200 + 100) / 2 =
    // 150 in all three channels.
    QTest::newRow("HSL colour of grey") << 39 << grey(30) << qRgb(200, 100, 100) << 255 << grey(150);
    // Half opacity in linear light: 128/255 x 0.578 = 0.290, encoded 147.
    QTest::newRow("normal at half opacity") << 28 << grey(200) << grey(0) << 128 << grey(147);
    // The same input as the row above, but blended in the stored values: 200 x 128/255 = 100.4.
    // The pair shows whether legacy and default modes are kept apart.
    QTest::newRow("legacy normal at half opacity") << 0 << grey(200) << grey(0) << 128 << grey(100);
    // Ids GIMP does not know take the first entry of its table, legacy normal.
    QTest::newRow("unknown mode id") << 99 << grey(200) << grey(0) << 128 << grey(100);
    // Multiply over alpha 100: min(255, 100) = 100 is the layer's alpha, the image keeps 100.
    QTest::newRow("multiply keeps image alpha") << 30 << grey(255) << grey(128, 100) << 255 << grey(128, 100);
    QTest::newRow("transparent layer pixel changes nothing") << 30 << grey(0, 0) << grey(50) << 255 << grey(50);
    // A paint tool's mode on a layer loads as normal.
    QTest::newRow("behind loads as normal") << 2 << grey(0) << grey(50) << 255 << grey(0);
    // With s = 0 the formula s + d - 2sd leaves d as it is.
    QTest::newRow("exclusion with 0") << 52 << grey(0) << grey(50) << 255 << grey(50);
    // Below half the result is the smaller of d and 2s, which is 0 here.
    QTest::newRow("pin light") << 49 << grey(0) << grey(50) << 255 << grey(0);
    // This mode gives only 0 or 255, by whether the sum reaches full: 200 + 100 = 300 does.
    QTest::newRow("hard mix") << 51 << grey(200) << grey(100) << 255 << grey(255);
    // The sum less the full value: 200 + 100 - 255 = 45.
    QTest::newRow("linear burn") << 53 << grey(200) << grey(100) << 255 << grey(45);
}

void tst_xcf::modeArithmetic()
{
    QFETCH(int, mode);
    QFETCH(QRgb, s);
    QFETCH(QRgb, d);
    QFETCH(int, opacity);
    QFETCH(QRgb, expected);

    Document doc;
    // An RGBA layer even when s is opaque, so these rows go through the merge with alpha.
    Layer top = flatLayer(RGBA, 1, 1, rgba(qRed(s), qGreen(s), qBlue(s), qAlpha(s)));
    top.mode = quint32(mode);
    top.opacity = quint32(opacity);
    // A full mask must not change the result, but it brings the mask into the arithmetic.
    top.mask = QByteArray(1, char(255));
    // Layers are listed from top to bottom, so s comes first and d below it.
    doc.layers = {top, flatLayer(RGBA, 1, 1, rgba(qRed(d), qGreen(d), qBlue(d), qAlpha(d)))};
    const QImage image = readXcf(build(doc));
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), qAlpha(expected) == 255 ? QImage::Format_RGBX8888 : QImage::Format_RGBA8888);
    // Compared as hexadecimal text, so a failure shows the channels side by side instead of two
    // large decimal numbers.
    QCOMPARE(QString::number(argbAt(image, 0, 0), 16), QString::number(expected, 16));
}

// The grey-alpha merges: onto an opaque grey (indexed) image, and onto a grey
// image with alpha (32-bit). dA -1 stands for the opaque GRAY bottom layer.
void tst_xcf::greyModeArithmetic_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("s");
    QTest::addColumn<int>("sA");
    QTest::addColumn<int>("d");
    QTest::addColumn<int>("dA");
    QTest::addColumn<int>("opacity");
    QTest::addColumn<QRgb>("expected");

    QTest::newRow("grey: multiply 255 x 128") << 30 << 255 << 255 << 128 << -1 << 255 << qRgb(128, 128, 128);
    // The layer's own alpha acts like opacity: 128/255 of 0.578 in linear light is 0.290, encoded
    // 147. The next row uses opacity with legacy normal, which blends the stored values and gets
    // 100.
    QTest::newRow("grey: normal at alpha 128") << 28 << 200 << 128 << 0 << -1 << 255 << qRgb(147, 147, 147);
    QTest::newRow("grey: normal at opacity 128") << 0 << 200 << 255 << 0 << -1 << 128 << qRgb(100, 100, 100);
    QTest::newRow("grey: grain extract s = d") << 46 << 77 << 255 << 77 << -1 << 255 << qRgb(128, 128, 128);
    QTest::newRow("grey: transparent pixel") << 30 << 0 << 0 << 60 << -1 << 255 << qRgb(60, 60, 60);
    QTest::newRow("grey: hue of grey") << 37 << 0 << 255 << 60 << -1 << 255 << qRgb(60, 60, 60);
    // min(255, 100) = 100; newA = 100 + intMult(100, 155) = 161; the image keeps alpha 100.
    QTest::newRow("grey alpha: multiply keeps alpha") << 30 << 255 << 255 << 128 << 100 << 255
                                                      << qRgba(128, 128, 128, 100);
    QTest::newRow("grey alpha: normal onto transparent") << 28 << 200 << 255 << 50 << 0 << 255
                                                         << qRgba(200, 200, 200, 255);
    // newA = 100 + intMult(255, 155) = 255, ratio 1: the layer's value, opaque.
    QTest::newRow("grey alpha: normal onto alpha 100") << 28 << 10 << 255 << 200 << 100 << 255
                                                       << qRgba(10, 10, 10, 255);
}

void tst_xcf::greyModeArithmetic()
{
    QFETCH(int, mode);
    QFETCH(int, s);
    QFETCH(int, sA);
    QFETCH(int, d);
    QFETCH(int, dA);
    QFETCH(int, opacity);
    QFETCH(QRgb, expected);

    Document doc;
    doc.baseType = GRAY;
    // rgba() puts the four numbers into bytes in order, so its first two bytes are value and
    // alpha, just what one GRAYA pixel takes.
    Layer top = flatLayer(GRAYA, 1, 1, QByteArray{rgba(s, sA, 0, 0).left(2)});
    top.mode = quint32(mode);
    top.opacity = quint32(opacity);
    // A negative alpha picks a bottom layer of type GRAY, which stores no alpha at all. That is a
    // different case from GRAYA with alpha 255.
    const Layer bottom = dA < 0 ? flatLayer(GRAY, 1, 1, QByteArray(1, char(d)))
                                : flatLayer(GRAYA, 1, 1, rgba(d, dA, 0, 0).left(2));
    doc.layers = {top, bottom};
    const QImage image = readXcf(build(doc));
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), qAlpha(expected) == 255 ? QImage::Format_RGBX8888 : QImage::Format_RGBA8888);
    QCOMPARE(QString::number(argbAt(image, 0, 0), 16), QString::number(expected, 16));
}

// How the layers are put together: formats, palettes, offsets, masks, opacity.
void tst_xcf::assembly_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QList<QRgb>>("pixels"); // row by row over the whole image

    const QList<QRgb> palette = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)};
    // The contents of property 1: a big-endian count, then red, green and blue of each entry.
    // rgba() makes four bytes, so the last one is dropped; three entries come to 4 + 9 = 13 bytes.
    QByteArray colormap = be32(3);
    for (QRgb c : palette)
        colormap += rgba(qRed(c), qGreen(c), qBlue(c), 0).left(3);

    {
        // An opaque INDEXED background with an INDEXEDA layer above: the
        // upper pixels keep their own colours.
        Document doc;
        doc.width = 2;
        doc.baseType = INDEXED;
        doc.properties = {prop(1, colormap)};
        Layer top = flatLayer(INDEXEDA, 2, 1, QByteArray());
        // Index and alpha take turns: entry 2 opaque, then entry 1 with alpha 0. At the second
        // pixel the layer below shows through, which is entry 0.
        top.pixels = QByteArray("\x02\xff\x01\x00", 4);
        doc.layers = {top, flatLayer(INDEXED, 2, 1, QByteArray(1, '\0'))};
        QTest::newRow("indexed, indexed-alpha above") << build(doc) << QImage::Format_RGBX8888
                                                      << QList<QRgb>{palette[2], palette[0]};
    }
    {
        Document doc;
        doc.width = 2;
        doc.baseType = INDEXED;
        doc.properties = {prop(1, colormap)};
        Layer bottom = flatLayer(INDEXEDA, 2, 1, QByteArray());
        bottom.pixels = QByteArray("\x01\x80\x01\x7f", 4); // GIMP composites indexed alpha as it is
        // The upper layer is one pixel wide, so the second pixel shows the lower layer alone. Its
        // alpha of 0x7f must come out as 127 and not be forced to 0 or 255 because it lies below
        // half.
        doc.layers = {flatLayer(INDEXED, 1, 1, QByteArray(1, '\2')), bottom};
        QTest::newRow("indexed-alpha, indexed above") << build(doc) << QImage::Format_RGBA8888
                                                      << QList<QRgb>{palette[2], qRgba(0, 255, 0, 127)};
    }
    {
        QByteArray two = be32(2) + QByteArray("\0\0\0\xff\xff\xff", 6);
        Document doc;
        doc.width = 2;
        doc.baseType = INDEXED;
        doc.properties = {prop(1, two)};
        doc.layers = {flatLayer(INDEXED, 2, 1, QByteArray(1, '\1'))};
        QTest::newRow("two colours") << build(doc) << QImage::Format_RGBX8888
                                                       << QList<QRgb>{qRgb(255, 255, 255), qRgb(255, 255, 255)};
    }
    {
        Document doc;
        doc.width = 2;
        doc.baseType = GRAY;
        Layer top = flatLayer(GRAYA, 1, 1, QByteArray("\x80\xff", 2));
        top.x = 1;
        doc.layers = {top, flatLayer(GRAY, 2, 1, QByteArray(1, char(10)))};
        QTest::newRow("grey under grey alpha") << build(doc) << QImage::Format_RGBX8888
                                               << QList<QRgb>{qRgb(10, 10, 10), qRgb(128, 128, 128)};
    }
    {
        Document doc;
        doc.width = 1;
        doc.baseType = GRAY;
        Layer bottom = flatLayer(GRAY, 1, 1, QByteArray(1, char(200)));
        // One step below full opacity is enough: the picture is no longer opaque, needs the format
        // with alpha and carries 254 in it.
        bottom.opacity = 254;
        doc.layers = {bottom};
        QTest::newRow("grey below full opacity") << build(doc) << QImage::Format_RGBA8888
                                                 << QList<QRgb>{qRgba(200, 200, 200, 254)};
    }
    {
        // Layer offset (-10, 1) on a 3 x 3 image: only the layer's pixel column 10 lands, at (0, 1).
        Document doc;
        doc.width = 3;
        doc.height = 3;
        Layer top = flatLayer(RGB, 11, 1, QByteArray("\0\0\0", 3));
        // Three bytes a pixel put column 10 at byte 30. The offset of -10 moves this column to x =
        // 0 and leaves the ten before it outside the canvas.
        top.pixels.replace(30, 3, QByteArray("\x50\x60\x70", 3));
        top.x = -10;
        top.y = 1;
        Layer outside = flatLayer(RGB, 2, 2, QByteArray("\1\1\1", 3));
        // This layer lies wholly to the right of the canvas. It is on top, so drawing it at a
        // wrapped or clamped place would cover the white pixels.
        outside.x = 1000;
        doc.layers = {outside, top, flatLayer(RGB, 3, 3, QByteArray("\xff\xff\xff", 3))};
        const QRgb w = qRgb(255, 255, 255);
        QTest::newRow("negative offset, layer outside")
            << build(doc) << QImage::Format_RGBX8888 << QList<QRgb>{w, w, w, qRgb(0x50, 0x60, 0x70), w, w, w, w, w};
    }
    {
        Document doc;
        doc.width = 1;
        Layer zero = flatLayer(RGB, 1, 1, QByteArray("\0\0\0", 3));
        zero.opacity = 0;
        doc.layers = {zero, flatLayer(RGB, 1, 1, QByteArray("\x11\x22\x33", 3))};
        QTest::newRow("opacity 0 layer skipped") << build(doc) << QImage::Format_RGBX8888
                                                 << QList<QRgb>{qRgb(0x11, 0x22, 0x33)};
    }
    {
        // Below full opacity an RGB layer has an alpha format, opaque throughout.
        Document doc;
        doc.width = 70;
        Layer bottom = flatLayer(RGB, 70, 1, QByteArray("\x40\x40\x40", 3));
        bottom.opacity = 255;
        Layer top = flatLayer(RGB, 70, 1, QByteArray("\xc0\xc0\xc0", 3));
        top.opacity = 128;
        doc.layers = {top, bottom};
        // 0xc0 is 192 and 0x40 is 64: 192 x 128/255 + 64 x 127/255 = 128.25, so 0x80. The blend is
        // in stored values; in linear light the result would be brighter. The 70 pixels run over a
        // tile edge at column 64.
        QList<QRgb> expected(70, qRgb(0x80, 0x80, 0x80));
        QTest::newRow("RGB layer at half opacity") << build(doc) << QImage::Format_RGBX8888 << expected;
    }
    {
        // A masked layer after an unmasked one still applies its mask.
        Document doc;
        doc.width = 2;
        Layer masked = flatLayer(RGBA, 2, 1, rgba(0, 0, 0, 255));
        // Masked away on the left and kept on the right, so the left pixel shows the unmasked
        // layer below and the right one the black of this layer.
        masked.mask = QByteArray("\x00\xff", 2);
        Layer plain = flatLayer(RGBA, 2, 1, rgba(200, 200, 200, 255));
        doc.layers = {masked, plain, flatLayer(RGBA, 2, 1, rgba(9, 9, 9, 255))};
        QTest::newRow("mask after an unmasked layer") << build(doc) << QImage::Format_RGBX8888
                                                      << QList<QRgb>{qRgb(200, 200, 200), qRgb(0, 0, 0)};
    }
    {
        Document doc;
        doc.width = 2;
        Layer masked = flatLayer(RGBA, 2, 1, rgba(0, 0, 0, 255));
        masked.mask = QByteArray("\x00\xff", 2);
        // The mask is still stored in the document but switched off, so both pixels come out black
        // as if there were none.
        masked.applyMask = 0;
        doc.layers = {masked, flatLayer(RGBA, 2, 1, rgba(9, 9, 9, 255))};
        QTest::newRow("mask not applied") << build(doc) << QImage::Format_RGBX8888
                                          << QList<QRgb>{qRgb(0, 0, 0), qRgb(0, 0, 0)};
    }
    {
        // Saved while its mask was shown: GIMP shows the mask, linear grey 128/255
        // encoded 188, opaque over what lies below.
        Document doc;
        doc.width = 2;
        Layer shown = flatLayer(RGBA, 2, 1, rgba(255, 0, 0, 255));
        shown.mask = QByteArray("\x80\x00", 2);
        shown.extra = {prop32(13, 1)};
        doc.layers = {shown, flatLayer(RGB, 2, 1, QByteArray("\x00\x00\xff", 3))};
        QTest::newRow("mask shown") << build(doc) << QImage::Format_RGBX8888
                                    << QList<QRgb>{qRgb(188, 188, 188), qRgb(0, 0, 0)};
    }
    {
        // No tiles stored: a transparent layer, also when it is RGB without alpha.
        Document doc;
        doc.width = 1;
        Layer empty = flatLayer(RGB, 1, 1, QByteArray("\0\0\0", 3));
        empty.emptyLevel = true;
        Layer emptyGrey = flatLayer(GRAYA, 1, 1, QByteArray("\0\0", 2));
        emptyGrey.emptyLevel = true;
        doc.layers = {empty, emptyGrey, flatLayer(RGB, 1, 1, QByteArray("\x12\x34\x56", 3))};
        QTest::newRow("empty levels") << build(doc) << QImage::Format_RGBX8888 << QList<QRgb>{qRgb(0x12, 0x34, 0x56)};
    }
    {
        Document doc;
        doc.width = 1;
        Layer masked = flatLayer(RGBA, 1, 1, rgba(0, 0, 0, 255));
        masked.mask = QByteArray(1, char(255));
        Layer &m = masked;
        m.extra = {};
        doc.layers = {masked, flatLayer(RGBA, 1, 1, rgba(9, 9, 9, 255))};
        QByteArray data = build(doc);
        // The mask's level stores no tiles: the whole layer is masked away.
        const qsizetype maskName = data.indexOf("mask");
        // After "mask" and its zero (5 bytes) come the end property (8), the hierarchy offset (8),
        // the hierarchy's width, height and bytes per pixel (12), the level offset (8), the zero
        // that ends that list (8), and the level's width and height (8). A 0 in the first tile
        // offset ends the tile list at once. The sum holds for 8-byte offsets and a mask with no
        // other properties.
        const qsizetype level = maskName + 5 + 8 + 8 + 12 + 8 + 8 + 8;
        qToBigEndian<qint64>(0, data.data() + level);
        QTest::newRow("empty mask level") << data << QImage::Format_RGBX8888 << QList<QRgb>{qRgb(9, 9, 9)};
    }
    {
        // Uncompressed tiles of an old version, 130 x 1: two tiles, stored pixel by pixel.
        Document doc = plainDocument(2);
        doc.compression = 0;
        doc.width = 66;
        doc.height = 1;
        Layer layer = flatLayer(RGB, 66, 1, QByteArray("\x01\x02\x03", 3));
        // Pixel 65 is the last one of the second tile, which is only 66 - 64 = 2 pixels wide. Its
        // own colour shows whether the narrow tile is taken from the right bytes and put in the
        // right place.
        layer.pixels.replace(65 * 3, 3, QByteArray("\x07\x08\x09", 3));
        doc.layers = {layer};
        QList<QRgb> expected(66, qRgb(1, 2, 3));
        expected[65] = qRgb(7, 8, 9);
        QTest::newRow("uncompressed tiles") << build(doc) << QImage::Format_RGBX8888 << expected;
        // The same layer again with its tiles as zlib in version 11, so both storage forms are
        // held to one expected picture.
        doc.version = 11;
        doc.compression = 2;
        QTest::newRow("zlib tiles") << build(doc) << QImage::Format_RGBX8888 << expected;
    }
    {
        // 32-bit offsets above 2 GiB are unsigned: one past the end fails, so
        // here a normal version-10 document reads.
        QTest::newRow("version 10") << build(plainDocument(10)) << QImage::Format_RGBX8888
                                    << QList<QRgb>{0xFF102030, 0xFF102030, 0xFF102030, 0xFF102030, 0xFF102030,
                                                   0xFF102030};
    }
    {
        // A 130-pixel RGBA layer in dissolve mode, alpha 255: the pattern changes nothing.
        Document doc;
        doc.width = 130;
        Layer top = flatLayer(RGBA, 130, 1, rgba(1, 2, 3, 255));
        top.mode = 1;
        doc.layers = {top, flatLayer(RGB, 130, 1, QByteArray("\xff\xff\xff", 3))};
        QTest::newRow("dissolve of opaque pixels") << build(doc) << QImage::Format_RGBX8888
                                                   << QList<QRgb>(130, qRgb(1, 2, 3));
    }
}

void tst_xcf::assembly()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage::Format, format);
    QFETCH(QList<QRgb>, pixels);

    const QImage image = readXcf(data);
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), format);
    // The list must cover the whole image, as the loop below indexes it by y x width + x.
    QCOMPARE(qsizetype(image.width()) * image.height(), pixels.size());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            QCOMPARE(QString::number(argbAt(image, x, y), 16),
                     QString::number(pixels[y * image.width() + x], 16));
}

// Every precision: GIMP's documents against its export, and single values of our own.
void tst_xcf::precisions_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColorSpace>("space");
    QTest::addColumn<QImage::Format>("format");
    const QColorSpace linear(QColorSpace::SRgbLinear), srgb(QColorSpace::SRgb);
    QTest::newRow("u8 linear") << "u8-linear" << linear << QImage::Format_RGBX8888;
    QTest::newRow("u16") << "u16" << srgb << QImage::Format_RGBX64;
    QTest::newRow("u16 linear") << "u16-linear" << linear << QImage::Format_RGBX64;
    // QImage has no format with 32-bit integer channels, so these documents come out at 16 bits.
    QTest::newRow("u32") << "u32" << srgb << QImage::Format_RGBX64;
    QTest::newRow("half") << "half" << srgb << QImage::Format_RGBX16FPx4;
    QTest::newRow("half linear") << "half-linear" << linear << QImage::Format_RGBX16FPx4;
    QTest::newRow("float") << "float" << srgb << QImage::Format_RGBX32FPx4;
    QTest::newRow("float linear") << "float-linear" << linear << QImage::Format_RGBX32FPx4;
    QTest::newRow("float perceptual") << "float-perceptual" << srgb << QImage::Format_RGBX32FPx4;
}

void tst_xcf::precisions()
{
    QFETCH(QString, name);
    QFETCH(QColorSpace, space);
    QFETCH(QImage::Format, format);
    const QString base = QStringLiteral("precision-") + name;
    const QImage image = readXcf(fixture(base + QStringLiteral(".xcf")));
    QVERIFY(!image.isNull());
    QCOMPARE(image.format(), format);
    QCOMPARE(image.colorSpace(), space);
    // GIMP exports 16-bit sRGB; ours compares after the conversion to it, at 16 bits.
    QImage expected(QStringLiteral(PIXO_TEST_DATA "/xcf/") + base + QStringLiteral(".png"));
    QVERIFY(!expected.isNull());
    // The depth is raised or lowered first and the colour space changed second, so the conversion
    // from linear to sRGB works on 16-bit values even for the 8-bit document.
    const QImage ours = image.convertToFormat(QImage::Format_RGBA64).convertedToColorSpace(QColorSpace::SRgb);
    const int worst = pixotest::maxDifference16(ours, expected.convertToFormat(QImage::Format_RGBA64));
    qInfo() << name << "largest difference to GIMP" << worst << "in 65535";
    // 2 x 257 = 514 in 65535 is the same bound as 2 in 255, the one used by gimpTable().
    QVERIFY2(worst <= 2 * 257, qPrintable(QString::number(worst)));
}

void tst_xcf::colorSpaceAndText()
{
    {
        // GIMP before 2.10 stored gamma-encoded sRGB.
        const QImage image = readXcf(build(plainDocument(3)));
        QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
    }
    {
        Document doc = plainDocument(11);
        doc.precision = 100;
        QCOMPARE(readXcf(build(doc)).colorSpace(), QColorSpace(QColorSpace::SRgbLinear));
    }
    {
        // One entry of property 21: length of the name with its zero, the name, the zero, a flags
        // word, the length of the data and the data. Entries follow each other without padding, so
        // a wrong length would spoil the ones behind it.
        const auto parasite = [](const QByteArray &name, const QByteArray &data) {
            return be32(quint32(name.size() + 1)) + name + QByteArray(1, '\0') + be32(1) + be32(quint32(data.size()))
                + data;
        };
        Document doc = plainDocument();
        const QByteArray icc = QColorSpace(QColorSpace::DisplayP3).iccProfile();
        doc.properties = {
            prop(21, parasite("gimp-comment", QByteArray("a\0b\0", 4)) + parasite("icc-profile", icc)
                         + parasite("gimp-image-metadata", "<metadata/>")),
            prop(19, be32(std::bit_cast<quint32>(72.0f)) + be32(std::bit_cast<quint32>(72.0f))),
            prop(99, QByteArray(5000000, 'x')), // unknown ids are skipped by their size, however large
        };
        const QImage image = readXcf(build(doc));
        QVERIFY(!image.isNull());
        // The stored text is a, zero, b, zero. Both zeros are dropped, and the b after the first
        // one is kept.
        QCOMPARE(image.text(QStringLiteral("Comment")), QStringLiteral("ab"));
        QCOMPARE(image.text(QStringLiteral("XML:org.gimp.xml")), QStringLiteral("<metadata/>"));
        QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
        // 72 pixels per inch are 2834.6 per metre, cut to a whole number. The floats are stored by
        // their bit pattern in big-endian order, which is what the bit_cast in the property does.
        QCOMPARE(image.dotsPerMeterX(), 2834);
        QCOMPARE(image.dotsPerMeterY(), 2834);
    }
    {
        // Deep grey keeps its depth: 16-bit 0x8000 stays 0x8000; 32-bit 0xFFFFFFFF is 65535.
        Document doc = plainDocument(12);
        doc.baseType = GRAY;
        doc.precision = 250;
        doc.layers = {flatLayer(GRAY, 3, 2, QByteArray("\x80\x00", 2))};
        QImage image = readXcf(build(doc));
        QCOMPARE(image.format(), QImage::Format_RGBX64);
        QCOMPARE(image.pixelColor(0, 0).rgba64().red(), quint16(0x8000));
        doc.precision = 350;
        doc.layers = {flatLayer(GRAY, 3, 2, QByteArray("\xff\xff\xff\xff", 4))};
        QCOMPARE(readXcf(build(doc)).pixelColor(2, 1).rgba64().green(), quint16(65535));
        // Float documents keep values out of range, as GIMP does.
        doc.precision = 650;
        // flatLayer() repeats one colour, and here the three pixels differ, so it provides only
        // type and size and the pixels are put in below. The canvas height is set to 1 to match.
        doc.layers = {flatLayer(GRAY, 3, 1, QByteArray())};
        doc.layers[0].pixels = be32(std::bit_cast<quint32>(2.0f)) + be32(std::bit_cast<quint32>(-1.0f))
            + be32(std::bit_cast<quint32>(0.25f));
        doc.height = 1;
        image = readXcf(build(doc));
        QCOMPARE(image.format(), QImage::Format_RGBX32FPx4);
        const auto *line = reinterpret_cast<const float *>(image.constScanLine(0));
        // Four floats a pixel: 0 and 4 are red of the first and second pixel, 9 is green of the
        // third. Grey has to be copied to the colour channels without being clamped.
        QCOMPARE(line[0], 2.0f);
        QCOMPARE(line[4], -1.0f);
        QCOMPARE(line[9], 0.25f);
    }
    {
        // A linear document with a profile holds linear values: the profile's
        // primaries with a linear curve.
        const QByteArray icc = QColorSpace(QColorSpace::DisplayP3).iccProfile();
        Document doc = plainDocument(12);
        doc.precision = 100;
        // The name has 11 letters and the length of 12 counts the zero, which the QByteArray takes
        // from the end of the literal.
        doc.properties = {prop(21, be32(12) + QByteArray("icc-profile", 12) + be32(1) + be32(quint32(icc.size())) + icc)};
        const QImage image = readXcf(build(doc));
        QVERIFY(!image.isNull());
        QCOMPARE(image.colorSpace().primaries(), QColorSpace::Primaries::DciP3D65);
        QCOMPARE(image.colorSpace().transferFunction(), QColorSpace::TransferFunction::Linear);
    }
    {
        // A hundred layers with no tiles cost nothing: only the canvas is made.
        Document doc;
        doc.width = doc.height = 1024;
        Layer empty = flatLayer(RGBA, 1024, 1024, QByteArray(4, '\0'));
        // flatLayer() makes the full 4 MB of pixels, so they are cleared before the layer is
        // copied a hundred times into the document.
        empty.pixels.clear();
        empty.emptyLevel = true;
        for (int i = 0; i < 100; ++i)
            doc.layers.append(empty);
        doc.layers.append(flatLayer(RGB, 2, 2, QByteArray("\x11\x22\x33", 3)));
        const QImage image = readXcf(build(doc));
        QVERIFY(!image.isNull());
        QCOMPARE(image.pixelColor(1, 1).rgba(), qRgb(0x11, 0x22, 0x33));
        QCOMPARE(qAlpha(image.pixel(2, 2)), 0); // no layer covers it
    }
    {
        // Pass-through groups nest within bounds: 4 levels at 50 % read, 40 fail
        // cleanly rather than recurse and copy without end.
        const auto nested = [](int levels) {
            // The first child of the first child...: item paths 0, 0 0, 0 0 0, ...
            // (the top item stores none).
            Document doc;
            doc.width = 2;
            // Groups are listed before their contents, and each one is the only child of the one
            // before it.
            for (int i = 0; i < levels; ++i) {
                Layer group = flatLayer(RGBA, 2, 1, rgba(0, 0, 0, 0));
                group.mode = 61;
                group.opacity = 128;
                group.extra = {prop(29, QByteArray())};
                if (i > 0)
                    group.extra.append(prop(30, be32(0).repeated(i + 1)));
                doc.layers.append(group);
            }
            Layer inner = flatLayer(RGBA, 2, 1, rgba(200, 0, 0, 255));
            // One zero for each group above and one for the layer's own place: with 4 levels the
            // path has 5 zeros. One fewer would put the layer beside the innermost group instead
            // of inside it.
            inner.extra = {prop(30, be32(0).repeated(levels + 1))};
            doc.layers.append(inner);
            doc.layers.append(flatLayer(RGB, 2, 1, QByteArray("\0\0\xff", 3)));
            return build(doc);
        };
        const QImage four = readXcf(nested(4));
        QVERIFY(!four.isNull());
        // (128/255)^4 of the red's 0.578 in linear light: 0.0366, encoded 53.
        QVERIFY2(std::abs(qRed(four.pixel(0, 0)) - 53) <= 1, qPrintable(QString::number(qRed(four.pixel(0, 0)))));
        QVERIFY(readXcf(nested(40)).isNull());
    }
    {
        // Impossible resolutions are left out; GIMP opens such documents.
        for (float bad : {1e30f, std::numeric_limits<float>::infinity(), -72.0f}) {
            Document doc = plainDocument();
            // Only the horizontal value is bad, and the vertical 72 is a good one. The check below
            // asks for the resolution of a new image in the vertical direction, so one bad value
            // makes the reader leave out both.
            doc.properties = {prop(19, be32(std::bit_cast<quint32>(bad)) + be32(std::bit_cast<quint32>(72.0f)))};
            const QImage image = readXcf(build(doc));
            QVERIFY(!image.isNull());
            QCOMPARE(image.dotsPerMeterY(), QImage(1, 1, QImage::Format_RGB32).dotsPerMeterY());
        }
    }
}

// This makes the main() that runs the slots declared in the class, so the remaining definitions
// may follow after it.
QTEST_MAIN(tst_xcf)
// A gzip member around data, without its check words: a reader that looks
// at the first bytes has no need of them.
QByteArray gzipWithoutTrailer(const QByteArray &data)
{
    const QByteArray zlib = qCompress(data).mid(4); // Qt puts the length in front of a zlib stream
    // The 10 bytes are a plain gzip header: its two marks, method 8 for deflate, no flags, no time
    // and the system byte. A zlib stream has 2 bytes in front of the deflate data and 4 check
    // bytes behind it, so mid() starts at 2 and takes 6 bytes less than the whole.
    return QByteArray("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + zlib.mid(2, zlib.size() - 6);
}

// GIMP's compressed saves (by the file name's suffix) hold the document as it
// is; content detection claims only the streams that hold one.
void tst_xcf::compressed_data()
{
    QTest::addColumn<QByteArray>("data");
    // Detection and reading are separate columns because a damaged stream may still be recognised.
    // The other way round, a document that reads but is not detected, has no row.
    QTest::addColumn<bool>("detected");
    QTest::addColumn<bool>("readable");
    QTest::newRow("gzip") << fixture(QStringLiteral("table-groups.xcf.gz")) << true << true;
#ifdef PIXO_XCF_BZIP2
    QTest::newRow("bzip2") << fixture(QStringLiteral("table-groups.xcf.bz2")) << true << true;
#endif
#ifdef PIXO_XCF_XZ
    QTest::newRow("xz") << fixture(QStringLiteral("table-groups.xcf.xz")) << true << true;
#endif
    // The header is there, the layers are not.
    const QByteArray gz = fixture(QStringLiteral("table-groups.xcf.gz"));
    QTest::newRow("gzip cut short") << gz.first(gz.size() / 2) << true << false;
    // The gzip layer is in order and the contents are not XCF, so being able to unpack the start
    // is not enough to claim the stream.
    QTest::newRow("gzip of another format") << gzipWithoutTrailer("GIF89a" + QByteArray(4000, '\0')) << false
                                            << false;
}

void tst_xcf::compressed()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, detected);
    QFETCH(bool, readable);
    QVERIFY(!data.isEmpty());
    const QImage plain = readXcf(fixture(QStringLiteral("table-groups.xcf")));
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    // No format is named, so the reader has to find it from the bytes. The position is checked
    // afterwards because recognising a packed stream means inflating part of it, and the device
    // must still end up at 0.
    QImageReader reader(&buffer);
    QCOMPARE(reader.format(), detected ? QByteArray("xcf") : QByteArray());
    QCOMPARE(buffer.pos(), 0);
    if (detected)
        QCOMPARE(reader.size(), plain.size());
    // Read again with the format named, so the result does not depend on the recognition above.
    const QImage image = readXcf(data);
    QCOMPARE(!image.isNull(), readable);
    // The same document: the same pixels, exactly.
    if (readable)
        QVERIFY(image == plain);
}

// Bands merge on every core at once; the result must not depend on how many.
void tst_xcf::oneCoreAndMany_data()
{
    QTest::addColumn<QByteArray>("data");
    for (const char *name : {"modes-opaque", "modes-alpha", "modes-float-linear", "groups-alpha", "dissolve", "channels"})
        QTest::newRow(name) << fixture(QStringLiteral("table-%1.xcf").arg(QLatin1String(name)));
    QTest::newRow("every mode id in bands, pass-through and dissolve") << everyModeInBands();
    // Its effects take the merge of the bands below it.
    QTest::newRow("effects on a pass-through group") << fixture(QStringLiteral("effect-api-pass-through-bands.xcf"));
    // The bounds on effect work and held output leave the same effects out.
    QTest::newRow("effects past their bounds") << fixture(QStringLiteral("effect-hostile-many-grown-layers.xcf"));
}

void tst_xcf::oneCoreAndMany()
{
    QFETCH(QByteArray, data);
    QVERIFY(!data.isEmpty());
    // Read with the processors the process was given, before the affinity is changed.
    const QImage many = readXcf(data);
    QVERIFY(!many.isNull());
    cpu_set_t all;
    QCOMPARE(sched_getaffinity(0, sizeof(all), &all), 0);
    // With a single processor both reads would take the same path, so the test is skipped instead
    // of passing without having compared anything.
    if (CPU_COUNT(&all) < 2)
        QSKIP("one core only here");
    cpu_set_t one;
    CPU_ZERO(&one);
    // The first processor that is already allowed is taken. Processor 0 may be outside the set
    // given to this process, and asking for it alone would then fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    // This acts on the calling thread, and threads started from it later inherit the setting.
    QCOMPARE(sched_setaffinity(0, sizeof(one), &one), 0);
    // Noted while the restriction is in force but checked after it is lifted. A failing check
    // leaves the function, and the rest of the run would stay on one core.
    const int threads = QThread::idealThreadCount();
    const QImage single = readXcf(data);
    QCOMPARE(sched_setaffinity(0, sizeof(all), &all), 0);
    // Shows that the second read really had one thread to work with; otherwise the two equal
    // images would say nothing.
    QCOMPARE(threads, 1);
    QCOMPARE(single.format(), many.format());
    QVERIFY(single == many);
}

// The same pixels stored plain, as RLE and as zlib read alike: runs and
// literals of many lengths, long forms among them, in every byte of a pixel,
// across edge tiles, for pixels of 1 to 16 bytes.
void tst_xcf::tileStorage_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<quint32>("precision");
    // The casts are needed because the column is a quint32 and QtTest wants the exact type. The
    // precisions 150, 250 and 350 take 1, 2 and 4 bytes a channel.
    QTest::newRow("grey, 1 byte") << quint32(GRAY) << 150u;
    QTest::newRow("grey and alpha, 2 bytes") << quint32(GRAYA) << 150u;
    QTest::newRow("RGB, 3 bytes") << quint32(RGB) << 150u;
    QTest::newRow("RGBA, 4 bytes") << quint32(RGBA) << 150u;
    QTest::newRow("16-bit RGB, 6 bytes") << quint32(RGB) << 250u;
    QTest::newRow("16-bit RGBA, 8 bytes") << quint32(RGBA) << 250u;
    QTest::newRow("32-bit RGBA, 16 bytes") << quint32(RGBA) << 350u;
}

void tst_xcf::tileStorage()
{
    QFETCH(quint32, type);
    QFETCH(quint32, precision);
    // The layer is cut into 2 x 3 tiles, 64 + 6 wide and 64 + 64 + 3 high, so there are full
    // tiles, narrow ones, low ones and a small corner.
    constexpr quint32 Width = 70, Height = 131;
    const int bpp = channelsOf(type) * bytesOf(precision);
    std::mt19937 random(11);
    // Each byte of a pixel on its own: stretches of one value and of noise.
    QByteArray pixels(qsizetype(Width) * Height * bpp, '\0');
    // RLE stores the bytes of a pixel as separate planes, so each of the bpp bytes gets its own
    // stretches: the index starts at c and moves on by bpp.
    for (int c = 0; c < bpp; ++c) {
        for (qsizetype i = c; i < pixels.size();) {
            const bool run = random() % 2;
            // Lengths go from 1 to 300, and above 127 RLE has to use its form with a 16-bit count.
            // A stretch runs along the layer's rows of 70 and tiles cut it to 64 a row, so 300
            // pixels still leave more than 127 in one tile.
            const quint32 length = 1 + random() % 300;
            const char value = char(random());
            for (quint32 k = 0; k < length && i < pixels.size(); ++k, i += bpp)
                pixels[i] = run ? value : char(random());
        }
    }
    Document doc;
    doc.width = Width;
    doc.height = Height;
    doc.precision = precision;
    Layer layer = flatLayer(type, Width, Height, QByteArray(bpp, '\0'));
    // flatLayer() has set type and size for a single colour; its pixels are replaced by the
    // pattern, which has the same number of bytes.
    layer.pixels = pixels;
    doc.layers = {layer};
    // The uncompressed form is read first and serves as the reference, as it needs no decoder. The
    // other two have to match it exactly, format included.
    doc.compression = 0;
    const QImage plain = readXcf(build(doc));
    QVERIFY(!plain.isNull());
    doc.compression = 1;
    QVERIFY(readXcf(build(doc)) == plain);
    doc.compression = 2;
    QVERIFY(readXcf(build(doc)) == plain);
}

#include "tst_xcf.moc"
