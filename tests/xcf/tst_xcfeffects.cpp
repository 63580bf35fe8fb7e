#include "testutil.h"

#include <QFile>
#include <QImageReader>

namespace {

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PIXO_TEST_DATA "/xcf/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Largest channel difference in premultiplied colour, so that fully
// transparent pixels are alike whatever colour they keep.
int difference(const QImage &a, const QImage &b)
{
    return pixotest::maxChannelDifference(a.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                                          b.convertToFormat(QImage::Format_ARGB32_Premultiplied));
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
};

// Documents with layer effects from make-effects.py against GIMP's own
// rendering of each: within 3/255, GIMP's float rounding in the blurs and
// the colour tools, and its 8-bit export of our 8-bit result.
void tst_xcfeffects::gimpRendering_data()
{
    QTest::addColumn<QString>("name");

    static const char *const names[] = {
        "invert-gamma", "invert-linear", "gegl-levels", "gegl-brightness-contrast", "levels",
        "levels-linear-clamped", "curves", "curves-linear", "brightness-contrast", "brightness-contrast-down",
        "color-balance", "color-balance-no-preserve", "desaturate", "desaturate-lightness", "desaturate-luma",
        "desaturate-average", "desaturate-value", "threshold", "threshold-luminance", "posterize", "posterize-6",
        "hue-saturation", "hue-saturation-overlap", "hue-chroma", "color-to-alpha-thresholds",
        "mono-mixer", "mono-mixer-preserve", "blur", "blur-iir", "blur-fir", "blur-forced-fir", 
        "blur-grow-clipped", "blur-none", "blur-white", "dropshadow", "dropshadow-coloured",
        "dropshadow-grow-circle", "dropshadow-grow-square", "dropshadow-clipped", "dropshadow-over-background",
        "pixelize", "pixelize-offset", "pixelize-square-ratio",
        "unsharp-mask", "unsharp-mask-strong", "two-effects", "three-effects", "half-opacity", "multiply",
        "hidden", "selection-pixelize", "selection-pixelize-drawable", "lock-alpha", "unknown",
        "api-dropshadow", "api-blur-half", "api-hidden", "api-group"};
    for (const char *name : names)
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_xcfeffects::gimpRendering()
{
    QFETCH(QString, name);
    const QString base = QStringLiteral("effect-") + name;
    const QByteArray data = fixture(base + QStringLiteral(".xcf"));
    QVERIFY(!data.isEmpty());
    const QImage image = pixotest::readImage(data, "xcf");
    QVERIFY(!image.isNull());
    const QImage gimp(QStringLiteral(PIXO_TEST_DATA "/xcf/") + base + QStringLiteral(".png"));
    QVERIFY(!gimp.isNull());
    QCOMPARE(image.size(), gimp.size());
    const int worst = difference(image, gimp);
    if (worst > 3) {
        const QImage a = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage b = gimp.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        int shown = 0;
        for (int y = 0; y < a.height() && shown < 4; ++y)
            for (int x = 0; x < a.width() && shown < 4; ++x)
                if (difference(a.copy(x, y, 1, 1), b.copy(x, y, 1, 1)) > 3 && ++shown)
                    qInfo() << "at" << x << y << "ours" << Qt::hex << a.pixel(x, y) << "GIMP" << b.pixel(x, y);
    }
    qInfo() << name << "largest difference to GIMP" << worst;
    QVERIFY2(worst <= 3, qPrintable(QString::number(worst)));
}

// An effect the reader does not draw: the layer shows without it, one warning
// names it, and the image's text lists it; the read succeeds.
void tst_xcfeffects::skippedEffects_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("skipped");

    QTest::newRow("unknown operation under a drawn one") << "unknown" << "pixo:no-such-operation";
    QTest::newRow("every effect drawn") << "two-effects" << QString();
    QTest::newRow("hidden effect") << "hidden" << QString();
}

void tst_xcfeffects::skippedEffects()
{
    QFETCH(QString, name);
    QFETCH(QString, skipped);
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    const QImage image = pixotest::readImage(fixture(QStringLiteral("effect-") + name + QStringLiteral(".xcf")), "xcf");
    qInstallMessageHandler(previous);
    QVERIFY(!image.isNull());
    QCOMPARE(image.text(QStringLiteral("XCF:SkippedEffects")), skipped);
    if (skipped.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().contains(skipped));
    }
}

QTEST_MAIN(tst_xcfeffects)
#include "tst_xcfeffects.moc"
