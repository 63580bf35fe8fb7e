/*
 * Translates colour spaces between libjxl's enumerated encoding and QColorSpace. Reading resolves
 * curve, white point and primaries separately, and one unknown part makes the whole result
 * invalid, so the decoder can fall back to an ICC profile or to sRGB. Writing goes the other way
 * for a fixed set of curves and primaries, reporting the rest as false. Two further helpers tell
 * the decoder when 8 bits are too few and turn a grey space into an RGB one. Nothing here keeps
 * state between calls.
 */
#include "jxlcolour.h"

#include "cicp.h"

#include <QPointF>

namespace pixo::jxl {

namespace {

constexpr QPointF D65(0.3127, 0.3290);
// libjxl has no enumerator for Adobe RGB primaries, so the writer spells them out as custom
// chromaticities.
constexpr QPointF AdobeRed(0.64, 0.33);
constexpr QPointF AdobeGreen(0.21, 0.71);
constexpr QPointF AdobeBlue(0.15, 0.06);

QPointF point(const double xy[2])
{
    return QPointF(xy[0], xy[1]);
}

void setPoint(double xy[2], QPointF p)
{
    xy[0] = p.x();
    xy[1] = p.y();
}

// Qt's curve for a JPEG XL transfer function; false where Qt has none. The
// named curves carry their code points.
bool transferFromEncoding(const JxlColorEncoding &e, QColorSpace::TransferFunction *transfer, float *gamma)
{
    // Gamma is the one curve without a code point: its exponent travels in a field of its own.
    if (e.transfer_function != JXL_TRANSFER_FUNCTION_GAMMA)
        return cicp::transferFunction(int(e.transfer_function), transfer, gamma);
    // libjxl keeps the encoding exponent, Qt the decoding one.
    if (!(e.gamma > 0.0 && e.gamma <= 1.0))
        return false;
    *transfer = QColorSpace::TransferFunction::Gamma;
    *gamma = float(1.0 / e.gamma);
    return true;
}

// Custom coordinates are passed on unchecked; whether they make a usable space is left to the
// QColorSpace built from them.
bool whitePointFromEncoding(const JxlColorEncoding &e, QPointF *white)
{
    switch (e.white_point) {
    case JXL_WHITE_POINT_D65:
        *white = D65;
        return true;
    case JXL_WHITE_POINT_E:
        *white = QPointF(1.0 / 3, 1.0 / 3);
        return true;
    case JXL_WHITE_POINT_DCI:
        *white = QPointF(0.314, 0.351);
        return true;
    case JXL_WHITE_POINT_CUSTOM:
        *white = point(e.white_point_xy);
        return true;
    default:
        return false;
    }
}

// The primaries' points, for a white point other than D65; false for a
// value libjxl does not define.
bool primaryPoints(const JxlColorEncoding &e, QPointF *red, QPointF *green, QPointF *blue)
{
    // Grey is tested first because its primaries field means nothing; sRGB's points stand in,
    // matching the code chosen in colorSpaceFromEncoding.
    if (e.color_space == JXL_COLOR_SPACE_GRAY || e.primaries == JXL_PRIMARIES_SRGB) {
        *red = QPointF(0.64, 0.33), *green = QPointF(0.30, 0.60), *blue = QPointF(0.15, 0.06);
    } else if (e.primaries == JXL_PRIMARIES_P3) {
        *red = QPointF(0.680, 0.320), *green = QPointF(0.265, 0.690), *blue = QPointF(0.150, 0.060);
    } else if (e.primaries == JXL_PRIMARIES_2100) {
        *red = QPointF(0.708, 0.292), *green = QPointF(0.170, 0.797), *blue = QPointF(0.131, 0.046);
    } else if (e.primaries == JXL_PRIMARIES_CUSTOM) {
        *red = point(e.primaries_red_xy), *green = point(e.primaries_green_xy), *blue = point(e.primaries_blue_xy);
    } else {
        return false;
    }
    return true;
}

} // namespace

QColorSpace colorSpaceFromEncoding(const JxlColorEncoding &e)
{
    // XYB and unknown spaces have no Qt counterpart. The invalid result sends readColorSpace on to
    // the ICC profile.
    if (e.color_space != JXL_COLOR_SPACE_RGB && e.color_space != JXL_COLOR_SPACE_GRAY)
        return QColorSpace();
    QColorSpace::TransferFunction transfer;
    float gamma;
    QPointF white, red, green, blue;
    if (!transferFromEncoding(e, &transfer, &gamma) || !whitePointFromEncoding(e, &white)
        || !primaryPoints(e, &red, &green, &blue))
        return QColorSpace();

    // libjxl's primaries carry their code points; grey has sRGB's.
    const int code = e.color_space == JXL_COLOR_SPACE_GRAY ? cicp::PrimariesBt709 : int(e.primaries);
    const QColorSpace::Primaries named = cicp::namedPrimaries(code);
    // Qt's named primaries imply their white point, so they fit only D65. P3 primaries on the DCI
    // white (0.314, 0.351) must be built from chromaticities, or the white would shift.
    if (named != QColorSpace::Primaries::Custom && e.white_point == JXL_WHITE_POINT_D65)
        return QColorSpace(named, transfer, gamma);
    return cicp::fromChromaticities(white, red, green, blue, transfer, gamma);
}

// A false return can leave the encoding partly filled, so it is usable only after true.
bool encodingFromColorSpace(const QColorSpace &space, JxlColorEncoding *e)
{
    if (!space.isValid() || space.colorModel() != QColorSpace::ColorModel::Rgb)
        return false;
    *e = JxlColorEncoding{};
    e->color_space = JXL_COLOR_SPACE_RGB;
    // Fixed, because each of the primaries accepted below has a D65 white; a D50 space such as
    // ProPhoto RGB ends in the default branch.
    e->white_point = JXL_WHITE_POINT_D65;
    e->rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
    switch (space.transferFunction()) {
    case QColorSpace::TransferFunction::SRgb:
        e->transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
        break;
    case QColorSpace::TransferFunction::Linear:
        e->transfer_function = JXL_TRANSFER_FUNCTION_LINEAR;
        break;
    case QColorSpace::TransferFunction::Gamma:
        if (!(space.gamma() >= 1.0f))
            return false;
        e->transfer_function = JXL_TRANSFER_FUNCTION_GAMMA;
        // The inverse of transferFromEncoding: gamma 2.2 is stored as about 0.4545. The check
        // above keeps the result within (0, 1].
        e->gamma = 1.0 / space.gamma();
        break;
    case QColorSpace::TransferFunction::Bt2020:
        // BT.709 and BT.2020 share one curve, and libjxl names it after the former.
        e->transfer_function = JXL_TRANSFER_FUNCTION_709;
        break;
    case QColorSpace::TransferFunction::St2084:
        e->transfer_function = JXL_TRANSFER_FUNCTION_PQ;
        break;
    case QColorSpace::TransferFunction::Hlg:
        e->transfer_function = JXL_TRANSFER_FUNCTION_HLG;
        break;
    default:
        return false;
    }
    switch (space.primaries()) {
    case QColorSpace::Primaries::SRgb:
        e->primaries = JXL_PRIMARIES_SRGB;
        break;
    case QColorSpace::Primaries::DciP3D65:
        e->primaries = JXL_PRIMARIES_P3;
        break;
    case QColorSpace::Primaries::Bt2020:
        e->primaries = JXL_PRIMARIES_2100;
        break;
    case QColorSpace::Primaries::AdobeRgb:
        e->primaries = JXL_PRIMARIES_CUSTOM;
        setPoint(e->primaries_red_xy, AdobeRed);
        setPoint(e->primaries_green_xy, AdobeGreen);
        setPoint(e->primaries_blue_xy, AdobeBlue);
        break;
    default:
        return false;
    }
    return true;
}

// For lossy files, choosePixelFormat takes a true result as the reason for 16-bit samples. Linear
// counts because 8 bits would band in the shadows, and custom primaries count whatever their
// coordinates are.
bool isWideOrHdr(const JxlColorEncoding &e)
{
    const bool srgbPrimaries = e.color_space == JXL_COLOR_SPACE_GRAY || e.primaries == JXL_PRIMARIES_SRGB;
    return !srgbPrimaries || e.transfer_function == JXL_TRANSFER_FUNCTION_PQ
        || e.transfer_function == JXL_TRANSFER_FUNCTION_HLG || e.transfer_function == JXL_TRANSFER_FUNCTION_LINEAR;
}

QColorSpace rgbColorSpace(const QColorSpace &space)
{
    if (!space.isValid() || space.colorModel() != QColorSpace::ColorModel::Gray)
        return space;
    // The decoder recognises the unchanged grey space by its colour model and then delivers
    // one-channel samples.
    if (space.transferFunction() == QColorSpace::TransferFunction::Custom)
        return space;
    const QColorSpace rgb(space.whitePoint(), QPointF(0.64, 0.33), QPointF(0.30, 0.60), QPointF(0.15, 0.06),
                          space.transferFunction(), space.gamma());
    return rgb.isValid() ? rgb : QColorSpace();
}

} // namespace pixo::jxl
