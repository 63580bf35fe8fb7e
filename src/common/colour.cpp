#include "colour.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace pixo::colour {

double srgbToLinear(double encoded, double knee)
{
    return encoded <= knee ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

double linearToSrgb(double linear, double knee)
{
    return linear <= knee ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

namespace {

// CIELAB's f splits at (6/29)^3: a cube root above, a straight line below.
constexpr double LabDelta = 6.0 / 29.0;

double labF(double t)
{
    return t > LabDelta * LabDelta * LabDelta ? std::cbrt(t) : t / (3.0 * LabDelta * LabDelta) + 4.0 / 29.0;
}

double labFInverse(double f)
{
    return f > LabDelta ? f * f * f : 3.0 * LabDelta * LabDelta * (f - 4.0 / 29.0);
}

} // namespace

Vector3 labToXyz(const Vector3 &lab, const Vector3 &white)
{
    const double fy = (lab[0] + 16.0) / 116.0;
    const double fx = fy + lab[1] / 500.0;
    const double fz = fy - lab[2] / 200.0;
    return {labFInverse(fx) * white[0], labFInverse(fy) * white[1], labFInverse(fz) * white[2]};
}

Vector3 xyzToLab(const Vector3 &xyz, const Vector3 &white)
{
    const double fx = labF(xyz[0] / white[0]);
    const double fy = labF(xyz[1] / white[1]);
    const double fz = labF(xyz[2] / white[2]);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

void bgrToXrgb(const uchar *src, QRgb *dst, qsizetype width)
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

int dotsPerMeter(double dotsPerInch, Rounding rounding)
{
    const double dpm = dotsPerInch * 1000.0 / 25.4;
    const double whole = rounding == Rounding::Down ? std::floor(dpm) : std::floor(dpm + 0.5);
    if (!(whole >= 1.0) || whole > double(std::numeric_limits<int>::max()))
        return 0;
    return int(whole);
}

int dotsPerInch(int dotsPerMeter)
{
    return int(std::lround(double(dotsPerMeter) * 25.4 / 1000.0));
}

} // namespace pixo::colour
