/*
 * Translates numeric colour codes and raw chromaticities into the parts a QColorSpace is built
 * from. The two lookups are independent switches, one giving a curve with its exponent and the
 * other a set of primaries. Codes outside their tables come back as false or Custom.
 * fromChromaticities takes a curve and gamma in the form transferFunction gives them, and serves
 * primaries that have no Qt name.
 */
#include "cicp.h"

#include <algorithm>
#include <cfloat>

namespace pixo::cicp {

// On false, *gamma is already 0 but *transfer is untouched, so read the curve only after true.
bool transferFunction(int code, QColorSpace::TransferFunction *transfer, float *gamma)
{
    *gamma = 0.0f;
    switch (code) {
    case TransferSRgb:
        *transfer = QColorSpace::TransferFunction::SRgb;
        return true;
    case TransferBt709:
    case TransferBt601:
    case TransferBt2020TenBit:
    case TransferBt2020TwelveBit:
        // One curve under four names: BT.2020 repeats BT.709's, as BT.601 does.
        *transfer = QColorSpace::TransferFunction::Bt2020;
        return true;
    case TransferGamma22:
        *transfer = QColorSpace::TransferFunction::Gamma;
        *gamma = 2.2f;
        return true;
    case TransferGamma28:
        *transfer = QColorSpace::TransferFunction::Gamma;
        *gamma = 2.8f;
        return true;
    case TransferDci:
        *transfer = QColorSpace::TransferFunction::Gamma;
        *gamma = 2.6f;
        return true;
    case TransferLinear:
        *transfer = QColorSpace::TransferFunction::Linear;
        return true;
    case TransferPq:
        *transfer = QColorSpace::TransferFunction::St2084;
        return true;
    case TransferHlg:
        *transfer = QColorSpace::TransferFunction::Hlg;
        return true;
    default:
        return false;
    }
}

QColorSpace::Primaries namedPrimaries(int code)
{
    switch (code) {
    case PrimariesBt709:
        return QColorSpace::Primaries::SRgb;
    case PrimariesBt2020:
        return QColorSpace::Primaries::Bt2020;
    case PrimariesDciP3:
    case PrimariesP3D65:
        return QColorSpace::Primaries::DciP3D65;
    default:
        return QColorSpace::Primaries::Custom;
    }
}

QColorSpace fromChromaticities(QPointF white, QPointF red, QPointF green, QPointF blue,
                               QColorSpace::TransferFunction transfer, float gamma)
{
    QPointF points[4] = {white, red, green, blue};
    for (QPointF &p : points) {
        // y is settled first because x is then fitted to it: x 0.7 with y 0.5 becomes x 0.5.
        // DBL_MIN keeps y above zero, as turning a chromaticity into XYZ divides by it.
        const double y = std::clamp(p.y(), DBL_MIN, 1.0);
        double x = std::clamp(p.x(), 0.0, 1.0);
        if (x + y > 1.0)
            x = 1.0 - y;
        p = QPointF(x, y);
    }
    const QColorSpace space(points[0], points[1], points[2], points[3], transfer, gamma);
    return space.isValid() ? space : QColorSpace();
}

} // namespace pixo::cicp
