#include "testutil.h"

#include <QColorSpace>
#include <QFile>
#include <QImageReader>

namespace {

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PIXO_TEST_DATA "/xcf/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Largest difference in 1/255 of colour weighted by alpha, and of alpha, so
// that a pixel GIMP leaves almost transparent counts as little as it shows.
int difference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 256;
    const QImage x = a.convertToFormat(QImage::Format_RGBA8888);
    const QImage y = b.convertToFormat(QImage::Format_RGBA8888);
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar *p = x.constScanLine(row), *q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 4; i += 4) {
            worst = std::max(worst, std::abs(int(p[i + 3]) - int(q[i + 3])));
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, (std::abs(int(p[i + c]) * p[i + 3] - int(q[i + c]) * q[i + 3]) + 127) / 255);
        }
    }
    return worst;
}

QStringList warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && qstrcmp(context.category, "nv.imageformats.plugins.xcf") == 0)
        warnings.append(message);
}

} // namespace

class tst_xcfeffects : public QObject
{
    Q_OBJECT

private slots:
    void gimpRendering_data();
    void gimpRendering();
    void skippedEffects_data();
    void skippedEffects();
    void hostileDocuments_data();
    void hostileDocuments();
};

// Documents with layer effects from make-effects.py against GIMP's own
// rendering of each: within 3/255 for GIMP's float rounding in the blurs and
// the colour tools.
void tst_xcfeffects::gimpRendering_data()
{
    QTest::addColumn<QString>("name");

    static const char *const names[] = {
        "invert-gamma", "invert-linear", "gegl-levels", "gegl-brightness-contrast", "levels",
        "levels-linear-clamped", "curves", "curves-linear", "brightness-contrast", "brightness-contrast-down",
        "color-balance", "color-balance-no-preserve", "desaturate", "desaturate-lightness", "desaturate-luma",
        "desaturate-average", "desaturate-value", "threshold", "threshold-luminance", "posterize", "posterize-6",
        "hue-saturation", "hue-saturation-overlap", "hue-chroma", "color-to-alpha", "color-to-alpha-thresholds",
        "mono-mixer", "mono-mixer-preserve",
        "colorize", "colorize-dark", "colorize-light", "colorize-colour-wins", "colorize-no-colour", "exposure",
        "exposure-up", "exposure-black", "exposure-old-version", "saturation", "saturation-more", "saturation-less",
        "saturation-lab", "saturation-yuv", "saturation-yuv-less", "sepia", "sepia-half-linear", "value-invert", "color-temperature", "color-temperature-cold",
        "color-temperature-extremes", "channel-mixer", "channel-mixer-gains", "channel-mixer-preserve",
        "channel-mixer-out-of-range", "threshold-alpha", "threshold-alpha-low", "extract-component", "extract-component-hue",
        "extract-component-hsv", "extract-component-hsl", "extract-component-cmyk", "extract-component-key",
        "color-exchange", "stretch-contrast", "stretch-contrast-channels", "stretch-contrast-perceptual", "color-enhance", "color-enhance-smooth", "rotate-colors", "rotate-colors-clockwise", "rotate-colors-grey",
        "rotate-colors-grey-change", "alien-map", "alien-map-rgb", "alien-map-hsl", "extract-component-cr", "extract-component-lab", "extract-component-chroma", "extract-component-alpha",
        "high-pass", "high-pass-fine", "high-pass-soft", "high-pass-point",
        "median", "median-point", "median-square", "median-diamond", "median-circle-wide", "median-none",
        "median-inverted", "median-stepped", "median-precise", "api-grey-colours", "api-u16-colours", "api-float-linear-colours",
        "api-shadow-colours",
        "box-blur", "box-blur-wide", "box-blur-clipped", "box-blur-noise",
        "median-blur", "median-blur-noise", "median-blur-square", "median-blur-diamond", "median-blur-none",
        "median-blur-none-clipped", "median-blur-negative", "median-blur-precise", "median-blur-after-blur",
        "median-blur-max", "vignette", "vignette-coloured", "vignette-square", "vignette-diamond", "vignette-bands",
        "vignette-after-shadow", "emboss", "emboss-noise", "emboss-bumpmap", "emboss-bumpmap-noise",
        "emboss-clipped", "edge-sobel", "edge-sobel-noise", "edge-sobel-across", "edge-sobel-down-unsigned",
        "edge-sobel-clipped", "difference-of-gaussians", "difference-of-gaussians-wide",
        "difference-of-gaussians-inverted", "edge", "edge-prewitt", "edge-gradient", "edge-roberts",
        "edge-differential", "edge-laplace", "edge-sobel-loop", "convolution-matrix", "convolution-matrix-sharpen",
        "convolution-matrix-divisor", "convolution-matrix-unweighted", "convolution-matrix-no-alpha",
        "tile-seamless", "tile-seamless-smooth", "tile-seamless-after-shadow", "image-gradient",
        "image-gradient-noise", "image-gradient-direction", "image-gradient-both",
        "blur", "blur-iir", "blur-fir", "blur-forced-fir", "blur-grow",
        "blur-grow-clipped", "blur-none", "blur-white", "dropshadow", "dropshadow-coloured",
        "dropshadow-grow-circle", "dropshadow-grow-square", "dropshadow-clipped", "dropshadow-over-background", "dropshadow-masked",
        "pixelize", "pixelize-offset", "pixelize-round", "pixelize-diamond", "pixelize-square-ratio",
        "unsharp-mask", "unsharp-mask-strong", "two-effects", "three-effects", "half-opacity", "multiply", "screen", "hsv-hue", "overlay-legacy",
        "hidden", "other-op-version", "selection", "selection-pixelize", "selection-pixelize-drawable", "lock-alpha",
        "lock-position", "unknown", "curves-default-trc", "levels-perceptual", "dropshadow-grow-diamond",
        "dropshadow-erode", "dropshadow-fractional", "blur-wide", "api-dropshadow", "api-dropshadow-rgb", "api-blur-half", "api-hidden", "api-group", "api-grey", "api-u16-blur", "api-double-levels",
        "api-float-linear-shadow", "curves-points", "curves-points-corner", "curves-points-mixed",
        "curves-sample-counts", "unsharp-mask-threshold", "unsharp-mask-threshold-strong",
        "unsharp-mask-threshold-wide", "unsharp-mask-threshold-noise", "api-grey-unsharp-threshold",
        "api-pass-through", "api-pass-through-levels", "api-pass-through-blur-small-backdrop",
        "api-pass-through-blur-grow", "api-pass-through-shadow-small-backdrop", "api-pass-through-opacity",
        "api-pass-through-shadow-opacity", "api-pass-through-half-effect", "api-pass-through-bottom",
        "api-pass-through-in-normal", "api-pass-through-normal-inside", "api-pass-through-nested",
        "api-pass-through-mask", "api-pass-through-selection", "api-pass-through-pixelize",
        "api-pass-through-two-children", "api-pass-through-clip-to-layer", "api-pass-through-intersection-shadow",
        "api-pass-through-off-canvas", "api-pass-through-off-canvas-blur",
        "api-pass-through-off-canvas-shadow", "api-pass-through-off-canvas-blurred-below",
        "api-pass-through-two-groups", "api-pass-through-nested-shadow", "api-pass-through-growing-child",
        "api-pass-through-growing-child-blur", "api-pass-through-growing-children-opacity",
        "api-pass-through-growing-inside", "api-pass-through-growing-grandchild",
        "api-pass-through-growing-in-effects", "api-pass-through-bands"};
    for (const char *name : names)
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_xcfeffects::gimpRendering()
{
    QFETCH(QString, name);
    const QString base = QStringLiteral("effect-") + name;
    const QByteArray data = fixture(base + QStringLiteral(".xcf"));
    QVERIFY(!data.isEmpty());
    QImage image = pixotest::readImage(data, "xcf");
    QVERIFY(!image.isNull());
    // GIMP exports deep linear documents in sRGB; all compare at 8 bits.
    if (image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image = image.convertToFormat(QImage::Format_RGBA32FPx4).convertedToColorSpace(QColorSpace::SRgb);
    const QImage gimp(QStringLiteral(PIXO_TEST_DATA "/xcf/") + base + QStringLiteral(".png"));
    QVERIFY(!gimp.isNull());
    QCOMPARE(image.size(), gimp.size());
    const int worst = difference(image, gimp);
    if (worst > 3) {
        int shown = 0;
        for (int y = 0; y < image.height() && shown < 4; ++y)
            for (int x = 0; x < image.width() && shown < 4; ++x)
                if (difference(image.copy(x, y, 1, 1), gimp.copy(x, y, 1, 1)) > 3 && ++shown)
                    qInfo() << "at" << x << y << "ours" << image.pixelColor(x, y) << "GIMP" << gimp.pixelColor(x, y);
    }
    qInfo() << name << "largest difference to GIMP" << worst;
    QVERIFY2(worst <= 3, qPrintable(QString::number(worst)));
}

// An effect the reader does not draw: the layer shows without it, one warning
// names it, and the image's text lists it; the read succeeds. A record that
// cannot be read costs only that effect, with a warning of its own.
void tst_xcfeffects::skippedEffects_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("skipped");
    QTest::addColumn<QString>("warning"); // the one warning, empty for none
    QTest::addColumn<QString>("expected"); // GIMP's rendering where it matches, or none

    QTest::newRow("unknown operation under a drawn one")
        << "unknown" << "pixo:no-such-operation" << "pixo:no-such-operation" << "effect-unknown";
    QTest::newRow("noise reduction")
        << "noise-reduction" << "gegl:noise-reduction" << "gegl:noise-reduction" << QString();
    QTest::newRow("long shadow") << "long-shadow" << "gegl:long-shadow" << "gegl:long-shadow" << QString();
    QTest::newRow("Laplace edges") << "edge-laplace-crossings" << "gegl:edge-laplace" << "gegl:edge-laplace"
                                   << QString();
    QTest::newRow("LCh hue extracted") << "extract-component-lch-hue" << "gegl:component-extract"
                                       << "gegl:component-extract" << QString();
    // A pass-through group's input past the canvas is a merge of the document
    // moved, which a dissolve pattern does not follow.
    QTest::newRow("shadow on a pass-through group past the canvas, over a dissolve layer")
        << "api-pass-through-off-canvas-dissolve" << "gegl:dropshadow" << "gegl:dropshadow" << QString();
    // Each pass-through group's effects take a merge of the canvas: 32 at most.
    QTest::newRow("pass-through groups with effects past the bound")
        << "api-pass-through-many" << "gegl:invert-gamma" << "gegl:invert-gamma" << QString();
    // Growth to some 9800 x 9800 pixels for a 64 x 48 canvas: past the working bound.
    QTest::newRow("blur growing far past the canvas")
        << "blur-too-large" << "gegl:gaussian-blur" << "gegl:gaussian-blur" << QString();
    // GEGL's largest radius over two million pixels: past the bound for a median's work.
    QTest::newRow("median of the largest radius over a large layer")
        << "median-too-much" << "gegl:median-blur" << "gegl:median-blur" << QString();
    QTest::newRow("median over a layer past a canvas of a million pixels")
        << "median-large-layer" << QString() << QString() << QString();
    QTest::newRow("spatial settings far past their ranges")
        << "spatial-extremes" << QString() << QString() << QString();
    QTest::newRow("levels whose config does not parse") << "broken-config" << "gimp:levels" << "gimp:levels"
                                                     << QString();
    // The same layer and effect as the hidden case.
    QTest::newRow("file ending inside an effect")
        << "cut-effect" << QString() << "could not be read" << "effect-hidden";
    QTest::newRow("every effect drawn") << "two-effects" << QString() << QString() << "effect-two-effects";
    QTest::newRow("hidden effect") << "hidden" << QString() << QString() << "effect-hidden";
    // GIMP keeps such a curve as the identity rather than computing samples from the points.
    QTest::newRow("curves with points but no samples")
        << "curves-points" << QString() << QString() << "effect-curves-points";
    QTest::newRow("effects GIMP leaves out too")
        << "other-op-version" << QString() << QString() << "effect-other-op-version";
}

void tst_xcfeffects::skippedEffects()
{
    QFETCH(QString, name);
    QFETCH(QString, skipped);
    QFETCH(QString, warning);
    QFETCH(QString, expected);
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    const QImage image = pixotest::readImage(fixture(QStringLiteral("effect-") + name + QStringLiteral(".xcf")), "xcf");
    qInstallMessageHandler(previous);
    QVERIFY(!image.isNull());
    QCOMPARE(image.text(QStringLiteral("XCF:SkippedEffects")), skipped);
    if (warning.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
    }
    if (!expected.isEmpty()) {
        const QImage gimp(QStringLiteral(PIXO_TEST_DATA "/xcf/") + expected + QStringLiteral(".png"));
        QVERIFY(difference(image, gimp) <= 3);
    }
}

// Documents of make-hostile-effects.py: settings past every range (huge,
// infinite, not numbers, the ends of int), float pixels that are not numbers,
// and effects whose work a few bytes multiply. Each reads; the effects left
// out are named.
void tst_xcfeffects::hostileDocuments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("skipped");

    // A component or colour space past the operation's choices is not drawn;
    // infinite settings and those that are not numbers keep their defaults.
    QTest::newRow("settings saved as huge floats") << "settings-huge-floats" << "gegl:component-extract,gegl:saturation";
    QTest::newRow("settings saved as huge negative floats") << "settings-negative-huge-floats" << "gegl:component-extract,gegl:saturation";
    QTest::newRow("settings saved as infinite floats") << "settings-infinite-floats" << QString();
    QTest::newRow("settings saved as floats that are not numbers") << "settings-nan-floats" << QString();
    QTest::newRow("settings at the least int") << "settings-int-min" << "gegl:component-extract,gegl:saturation";
    QTest::newRow("settings at the largest int") << "settings-int-max" << "gegl:component-extract,gegl:saturation";
    QTest::newRow("float pixels that are not numbers, infinite or huge") << "float-pixels" << QString();
    // Each fits the working bound; the document's bound on effect work stops them.
    QTest::newRow("256 medians of radius 400 on one layer") << "many-medians" << "gegl:median-blur";
    // Outputs of a canvas each, all held until the merge: the bound on them leaves the most out.
    QTest::newRow("24 one-pixel layers blurred over the canvas") << "many-grown-layers" << "gegl:gaussian-blur";
}

void tst_xcfeffects::hostileDocuments()
{
    QFETCH(QString, name);
    QFETCH(QString, skipped);
    const QImage image =
        pixotest::readImage(fixture(QStringLiteral("effect-hostile-") + name + QStringLiteral(".xcf")), "xcf");
    QVERIFY(!image.isNull());
    QCOMPARE(image.text(QStringLiteral("XCF:SkippedEffects")), skipped);
}

QTEST_MAIN(tst_xcfeffects)
#include "tst_xcfeffects.moc"
