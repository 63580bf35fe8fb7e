// libjxl's description of a colour space and Qt's, both ways.
#pragma once

#include <QColorSpace>

#include <jxl/color_encoding.h>

namespace pixo::jxl {

// The Qt colour space of a JPEG XL colour encoding; invalid where Qt has no
// curve for the transfer. Grey comes out as RGB, as the samples do.
QColorSpace colorSpaceFromEncoding(const JxlColorEncoding &e);

// The JPEG XL colour encoding of a Qt colour space, where one describes it
// (named primaries on D65, and the curves libjxl knows); false otherwise.
bool encodingFromColorSpace(const QColorSpace &space, JxlColorEncoding *e);

// Spaces whose colours or signal go past what 8-bit sRGB-like samples hold.
bool isWideOrHdr(const JxlColorEncoding &e);

// Grey samples travel as RGB (libjxl delivers them so, and the writer sends
// three channels): an RGB space of the same white and curve on sRGB primaries
// describes the replicated grey exactly. A space with a table curve, which
// Qt cannot rebuild from white point and curve alone, is returned as it is.
QColorSpace rgbColorSpace(const QColorSpace &space);

} // namespace pixo::jxl
