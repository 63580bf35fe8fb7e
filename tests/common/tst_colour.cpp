/*
 * Checks the colour arithmetic of pixo::colour: the sRGB transfer curve, CIELAB, the RGB and
 * white-adaptation matrices, the BGR row converter and the resolution conversions. The data-driven
 * tests compare the functions with fixed figures or values worked out in place, while the others
 * check properties such as continuity, a round trip or white landing on white. Tolerances follow
 * the source of the expected value: tight where both sides are computed in double, looser against
 * published figures with seven decimals. The tests share no state, so they can run alone or in a
 * different order.
 */
#include "colour.h"

#include <QtTest>

#include <vector>

using namespace pixo::colour;

// Qt Test pairs slots by name: it runs X_data() once to fill the table, then X() once per row.
// Renaming one without the other leaves QFETCH without its columns.
class ColourTest : public QObject
{
    Q_OBJECT

private slots:
    void srgbCurve_data();
    void srgbCurve();
    void srgbKneeIsContinuous();
    void labWhite_data();
    void labWhite();
    void labRoundTrip();
    void knownMatrices_data();
    void knownMatrices();
    void adaptationMapsWhite();
    void bgrRows_data();
    void bgrRows();
    void resolution_data();
    void resolution();
};

void ColourTest::srgbCurve_data()
{
    QTest::addColumn<double>("encoded");
    QTest::addColumn<double>("linear");
    QTest::newRow("black") << 0.0 << 0.0;
    QTest::newRow("straight start") << 0.02 << 0.02 / 12.92;
    QTest::newRow("middle grey") << 0.5 << 0.21404114048223255;
    QTest::newRow("white") << 1.0 << 1.0;
}

void ColourTest::srgbCurve()
{
    QFETCH(double, encoded);
    QFETCH(double, linear);
    QVERIFY(qAbs(srgbToLinear(encoded) - linear) < 1e-12);
    QVERIFY(qAbs(linearToSrgb(linear) - encoded) < 1e-12);
}

// Either side of each knee the two segments meet to within the standard's rounding.
void ColourTest::srgbKneeIsContinuous()
{
    const double below = SrgbEncodedKnee / 12.92;
    // The power segment is written out here just past the knee, so the constant is checked against
    // the formulas and not only against srgbToLinear().
    const double above = std::pow((SrgbEncodedKnee + 1e-12 + 0.055) / 1.055, 2.4);
    QVERIFY(qAbs(below - above) < 1e-7);
    QVERIFY(qAbs(linearToSrgb(SrgbLinearKnee) - linearToSrgb(SrgbLinearKnee + 1e-12)) < 1e-7);
    // A passed knee moves the split: just above the standard one, a smaller knee takes the power segment.
    const double v = 0.0404;
    QCOMPARE(srgbToLinear(v), v / 12.92);
    QVERIFY(srgbToLinear(v, 0.04) != v / 12.92);
}

void ColourTest::labWhite_data()
{
    QTest::addColumn<double>("X");
    QTest::addColumn<double>("Z");
    QTest::newRow("D50") << D50[0] << D50[2];
    QTest::newRow("D65") << D65[0] << D65[2];
}

// L 100 with no chroma is the white point itself, whichever it is.
void ColourTest::labWhite()
{
    QFETCH(double, X);
    QFETCH(double, Z);
    // Y is 1 for both whites, so the rows carry only X and Z.
    const Vector3 white = {X, 1.0, Z};
    const Vector3 xyz = labToXyz({100.0, 0.0, 0.0}, white);
    for (int i = 0; i < 3; ++i)
        QVERIFY(qAbs(xyz[i] - white[i]) < 1e-12);
    const Vector3 lab = xyzToLab(white, white);
    QVERIFY(qAbs(lab[0] - 100.0) < 1e-12 && qAbs(lab[1]) < 1e-12 && qAbs(lab[2]) < 1e-12);
}

// Through both segments of CIELAB's f.
void ColourTest::labRoundTrip()
{
    // L 50 and 95 take the cube segment for all three components, L 5 and 0.5 the straight one.
    const Vector3 samples[] = {{50.0, 20.0, -30.0}, {5.0, -10.0, 8.0}, {0.5, 1.0, -1.0}, {95.0, -60.0, 70.0}};
    for (const Vector3 &lab : samples) {
        const Vector3 back = xyzToLab(labToXyz(lab, D50), D50);
        for (int i = 0; i < 3; ++i)
            QVERIFY2(qAbs(back[i] - lab[i]) < 1e-9, qPrintable(QString::number(lab[0])));
    }
    // The dark end is straight: L 8 is Y = 8 / kappa.
    QVERIFY(qAbs(labToXyz({8.0, 0.0, 0.0}, D65)[1] - 8.0 * 27.0 / 24389.0) < 1e-12);
}

void ColourTest::knownMatrices_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<QList<double>>("expected");
    // Published figures (Lindbloom): the sRGB matrices on this D65, Bradford
    // from his D50 (0.96422, 1, 0.82521).
    QTest::newRow("sRGB to XYZ") << 0 << 1e-6
                                 << QList<double>{0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522, 0.0721750,
                                                  0.0193339, 0.1191920, 0.9503041};
    QTest::newRow("XYZ to sRGB") << 1 << 1e-6
                                 << QList<double>{3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560,
                                                  0.0556434, -0.2040259, 1.0572252};
    QTest::newRow("Bradford D50 to D65") << 2 << 1e-6
                                         << QList<double>{0.9555766, -0.0230393, 0.0631636, -0.0282895, 1.0099416,
                                                          0.0210077, 0.0122982, -0.0204830, 1.3299098};
}

void ColourTest::knownMatrices()
{
    QFETCH(int, which);
    QFETCH(double, tolerance);
    QFETCH(QList<double>, expected);
    // Case 2 passes its own D50 rather than the D50 constant, because the expected figures were
    // derived from that white.
    const Matrix3 m = which == 0 ? rgbToXyz(SrgbPrimaries)
        : which == 1             ? XyzD65ToLinearSrgb
                                 : bradford({0.96422, 1.0, 0.82521}, D65);
    // The expected list is row by row: i = 5 is row 1, column 2.
    for (int i = 0; i < 9; ++i)
        QVERIFY2(qAbs(m[i / 3][i % 3] - expected[i]) < tolerance, qPrintable(QString::number(i)));
}

void ColourTest::adaptationMapsWhite()
{
    const Vector3 d65 = BradfordD50ToD65 * D50;
    const Vector3 rgb = xyzToLinearSrgb(d65);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(qAbs(d65[i] - D65[i]) < 1e-12);
        QVERIFY(qAbs(rgb[i] - 1.0) < 1e-12);
    }
    // Lab white under D50, adapted, is sRGB white.
    const Vector3 white = xyzToLinearSrgb(BradfordD50ToD65 * labToXyz({100.0, 0.0, 0.0}, D50));
    for (double c : white)
        QVERIFY(qAbs(linearToSrgb(c) - 1.0) < 1e-12);
}

void ColourTest::bgrRows_data()
{
    QTest::addColumn<int>("width");
    // Widths 1 and 3 use the tail alone, 4 and 8 whole groups alone, and 13 three groups and a
    // tail of one; 0 must write nothing.
    for (int width : {0, 1, 3, 4, 5, 7, 8, 13})
        QTest::addRow("width %d", width) << width;
}

// The four-at-a-time path and the tail agree with one pixel at a time.
void ColourTest::bgrRows()
{
    QFETCH(int, width);
    std::vector<uchar> src(size_t(width) * 3 + 1);
    // The step 37 is odd, so no byte value repeats within 256 bytes and a swapped channel or
    // shifted pixel shows. The first pixel, bytes 11, 48, 85, must become qRgb(85, 48, 11).
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uchar(i * 37 + 11);
    // One extra element holds a marker that reveals a write past the row's end.
    std::vector<QRgb> dst(size_t(width) + 1, 0x12345678u);
    bgrToXrgb(src.data(), dst.data(), width);
    for (int x = 0; x < width; ++x)
        QCOMPARE(dst[size_t(x)], qRgb(src[size_t(3 * x + 2)], src[size_t(3 * x + 1)], src[size_t(3 * x)]));
    QCOMPARE(dst[size_t(width)], 0x12345678u);
}

void ColourTest::resolution_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("nearest");
    QTest::addColumn<int>("down");
    // 72 / 0.0254 is 2834.65, so the two roundings differ; 300 dpi gives 11811.02, where they
    // agree.
    QTest::newRow("72") << 72.0 << 2835 << 2834;
    QTest::newRow("300") << 300.0 << 11811 << 11811;
    QTest::newRow("fraction") << 72.5 << 2854 << 2854;
    QTest::newRow("zero") << 0.0 << 0 << 0;
    QTest::newRow("negative") << -72.0 << 0 << 0;
    // 1e9 dpi would be about 3.9e10 dots per metre, beyond an int, and gives 0.
    QTest::newRow("past an int") << 1e9 << 0 << 0;
}

void ColourTest::resolution()
{
    QFETCH(double, dpi);
    QFETCH(int, nearest);
    QFETCH(int, down);
    QCOMPARE(dotsPerMeter(dpi), nearest);
    QCOMPARE(dotsPerMeter(dpi, Rounding::Down), down);
    // Only whole, positive values can return exactly: 2835 dots per metre is 72.009 dpi and must
    // give 72, while 72.5 has no int to match.
    if (nearest > 0 && dpi == std::floor(dpi))
        QCOMPARE(dotsPerInch(nearest), int(dpi));
}

QTEST_APPLESS_MAIN(ColourTest)
#include "tst_colour.moc"
