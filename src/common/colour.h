// Colour arithmetic the plug-ins share: the sRGB curve, white points and
// primaries, CIELAB and XYZ, and the pixel rows and resolutions formats store.
#pragma once

#include <QRgb>
#include <QtGlobal>

#include <array>
#include <cstring>

namespace pixo::colour {

// ---- The sRGB curve (IEC 61966-2-1)

// Where the straight start of the curve meets its power segment. The standard
// gives them rounded; a format that must match its owner's output (an editor
// whose colour engine derives the knee exactly) passes that owner's constant.
constexpr double SrgbEncodedKnee = 0.04045; // on encoded values
constexpr double SrgbLinearKnee = 0.0031308; // on linear values

// Encoded 0..1 to linear light; values outside 0..1 follow the same formula.
double srgbToLinear(double encoded, double knee = SrgbEncodedKnee);
// Linear light to encoded 0..1.
double linearToSrgb(double linear, double knee = SrgbLinearKnee);

// ---- Vectors and matrices of three

using Vector3 = std::array<double, 3>;
using Matrix3 = std::array<Vector3, 3>;

constexpr Vector3 operator*(const Matrix3 &m, const Vector3 &v)
{
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

constexpr Matrix3 operator*(const Matrix3 &a, const Matrix3 &b)
{
    Matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}

// The inverse by cofactors; the matrices here are colour transforms, never singular.
constexpr Matrix3 inverse(const Matrix3 &m)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
        + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    return r;
}

// ---- White points and primaries

struct Chromaticity
{
    double x = 0;
    double y = 0;
};

// XYZ of a chromaticity at Y = 1.
constexpr Vector3 toXyz(Chromaticity c)
{
    return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y};
}

// White points as XYZ with Y = 1 (CIE 1931 2-degree observer): D50 as ICC's
// profile connection space has it, D65 as sRGB's matrices are built on.
constexpr Vector3 D50 = {0.9642, 1.0, 0.8249};
constexpr Vector3 D65 = {0.95047, 1.0, 1.08883};

// An RGB space's primaries and the white that equal RGB values give.
struct Primaries
{
    Chromaticity red, green, blue;
    Vector3 white;
};

constexpr Primaries SrgbPrimaries = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, D65}; // also BT.709
constexpr Primaries AdobeRgbPrimaries = {{0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, D65};
constexpr Primaries DisplayP3Primaries = {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, D65};
constexpr Primaries Bt2020Primaries = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, D65};

// Linear RGB to XYZ: the columns are the primaries, scaled so that RGB 1, 1, 1
// is the white point.
constexpr Matrix3 rgbToXyz(const Primaries &p)
{
    const Vector3 r = toXyz(p.red), g = toXyz(p.green), b = toXyz(p.blue);
    const Matrix3 m = {{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
    const Vector3 s = inverse(m) * p.white;
    return {{{r[0] * s[0], g[0] * s[1], b[0] * s[2]}, {r[1] * s[0], g[1] * s[1], b[1] * s[2]},
             {r[2] * s[0], g[2] * s[1], b[2] * s[2]}}};
}

constexpr Matrix3 xyzToRgb(const Primaries &p)
{
    return inverse(rgbToXyz(p));
}

// Bradford chromatic adaptation: XYZ seen under one white to the XYZ that
// looks the same under another, scaled in Bradford's cone responses.
constexpr Matrix3 bradford(const Vector3 &from, const Vector3 &to)
{
    constexpr Matrix3 Cone = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    const Vector3 s = Cone * from, d = Cone * to;
    const Matrix3 scale = {{{d[0] / s[0], 0, 0}, {0, d[1] / s[1], 0}, {0, 0, d[2] / s[2]}}};
    return inverse(Cone) * scale * Cone;
}

constexpr Matrix3 BradfordD50ToD65 = bradford(D50, D65);
constexpr Matrix3 XyzD65ToLinearSrgb = xyzToRgb(SrgbPrimaries);

// ---- CIELAB

// L in 0..100, a and b around 0, relative to the white point; Y of the white is 1.
Vector3 labToXyz(const Vector3 &lab, const Vector3 &white);
Vector3 xyzToLab(const Vector3 &xyz, const Vector3 &white);

// XYZ relative to D65 to linear sRGB (unclamped).
inline Vector3 xyzToLinearSrgb(const Vector3 &xyzD65)
{
    return XyzD65ToLinearSrgb * xyzD65;
}

// ---- Rows and resolution

// Blue, green, red bytes to opaque 0xAARRGGBB words. Inline: run-length
// decoders call it for every packet, a few pixels at a time.
inline void bgrToXrgb(const uchar *src, QRgb *dst, qsizetype width)
{
    qsizetype x = 0;
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // Four pixels at a time, B0 G0 R0 B1 G1 R1 B2 G2 | R2 B3 G3 R3, become two
    // pairs of words stored 8 bytes at a time: stores bound this loop.
    constexpr quint64 Opaque = 0xFF000000FF000000ull;
    for (; x + 4 <= width; x += 4, src += 12) {
        quint64 a;
        quint32 b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + 8, 4);
        const quint64 first = (a & 0xFFFFFF) | ((a << 8) & 0xFFFFFF00000000ull) | Opaque;
        const quint64 second = (a >> 48) | quint64(b & 0xFF) << 16 | quint64(b >> 8) << 32 | Opaque;
        std::memcpy(dst + x, &first, 8);
        std::memcpy(dst + x + 2, &second, 8);
    }
#endif
    for (; x < width; ++x, src += 3)
        dst[x] = 0xFF000000u | quint32(src[2]) << 16 | quint32(src[1]) << 8 | src[0];
}

// Resolution in dots per inch (a fraction where the format stores one) to dots
// per metre. Formats whose readers are known to truncate keep doing so; the
// rest round to the nearest. 0 for values no image can carry (not above 0, or
// past an int).
enum class Rounding { Nearest, Down };
int dotsPerMeter(double dotsPerInch, Rounding rounding = Rounding::Nearest);
// Dots per metre to whole dots per inch, rounded to the nearest.
int dotsPerInch(int dotsPerMeter);

} // namespace pixo::colour
