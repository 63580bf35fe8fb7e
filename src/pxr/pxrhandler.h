/*
 * Pairs a plain record of header fields with static functions that parse, judge and answer from
 * it, and a read() that decodes the pixels.
 */
#pragma once

#include "imagehandler.h"

namespace pixo::pxr {

// The fields of the 512-byte header block that a reader uses, little-endian.
struct PxrHeader
{
    quint16 height = 0;
    quint16 width = 0;
    quint16 layout = 0;
    quint16 storage = 0;
    quint16 dataOffset = 0;
};

class PXRHandler : public HeaderHandler<PXRHandler, PxrHeader>
{
public:
    // parseHeader() demands and consumes headerLimit bytes, so it must not drop below 430, where
    // the fields end.
    static constexpr HandlerInfo Info = {.name = "pxr", .className = "PXRHandler", .headerLimit = 512,
                                         .order = DeviceReader::LittleEndian, .options = optionSet({Size, ImageFormat}), .log = &lcPxr};

    bool read(QImage *image) override;

    static bool parseHeader(DeviceReader &in, PxrHeader *header);
    static bool accepts(const PxrHeader &header);
    static QVariant answer(const PxrHeader &header, ImageOption option);
};

} // namespace pixo::pxr
