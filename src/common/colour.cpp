/*
 * Converts single values between encoded and linear sRGB, CIELAB and XYZ, and dots per inch and
 * dots per metre, with no state kept between calls.
 */
#include "colour.h"

#include <cmath>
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
    // L alone fixes fy, and a and b are offsets from it: L 100 with a and b at 0 makes all three
    // 1, which is the white itself.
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

int dotsPerMeter(double dotsPerInch, Rounding rounding)
{
    // 72 dpi is 2834.65 per metre: 2835 to the nearest, 2834 rounded down.
    const double dpm = dotsPerInch * 1000.0 / 25.4;
    const double whole = rounding == Rounding::Down ? std::floor(dpm) : std::floor(dpm + 0.5);
    // The negated test also catches NaN. The upper bound must be checked before the cast, which is
    // undefined for a double beyond int's range.
    if (!(whole >= 1.0) || whole > double(std::numeric_limits<int>::max()))
        return 0;
    return int(whole);
}

int dotsPerInch(int dotsPerMeter)
{
    return int(std::lround(double(dotsPerMeter) * 25.4 / 1000.0));
}

} // namespace pixo::colour
