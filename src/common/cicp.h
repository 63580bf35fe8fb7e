// Colour spaces named by code points (ITU-T H.273), as AVIF's colour boxes and
// JPEG XL's colour encodings give them, in Qt's terms.
#pragma once

#include <QColorSpace>
#include <QPointF>

namespace pixo::cicp {

// Colour primaries.
constexpr int PrimariesBt709 = 1;
constexpr int PrimariesUnspecified = 2;
constexpr int PrimariesBt2020 = 9;
constexpr int PrimariesDciP3 = 11; // P3 on the DCI white
constexpr int PrimariesP3D65 = 12;

// Transfer characteristics.
constexpr int TransferBt709 = 1;
constexpr int TransferUnspecified = 2;
constexpr int TransferGamma22 = 4;
constexpr int TransferGamma28 = 5;
constexpr int TransferBt601 = 6;
constexpr int TransferLinear = 8;
constexpr int TransferSRgb = 13;
constexpr int TransferBt2020TenBit = 14;
constexpr int TransferBt2020TwelveBit = 15;
constexpr int TransferPq = 16;
constexpr int TransferDci = 17; // gamma 2.6
constexpr int TransferHlg = 18;

// Qt's curve for a transfer code; false where Qt has none.
bool transferFunction(int code, QColorSpace::TransferFunction *transfer, float *gamma);

// The primaries Qt names for a code on the D65 white; Custom where it names none.
QColorSpace::Primaries namedPrimaries(int code);

// A colour space from chromaticities, each brought into the range a valid
// space needs (y above 0, x + y at most 1); invalid when Qt still refuses it.
QColorSpace fromChromaticities(QPointF white, QPointF red, QPointF green, QPointF blue,
                               QColorSpace::TransferFunction transfer, float gamma);

} // namespace pixo::cicp
