#pragma once

#include "imagehandler.h"
#include "xcfformat.h"

namespace pixo::xcf {

class XCFHandler : public HeaderHandler<XCFHandler, xcf::Header>
{
public:
    // Layers, tiles and masks are found by absolute offsets. The header is the
    // tag, size, base type and precision; in a compressed document, as much of
    // the stream as gives them (a bzip2 block is decompressed whole).
    static constexpr HandlerInfo Info = {.name = "xcf", .className = "XCFHandler", .headerLimit = 1024 * 1024,
                                         .order = DeviceReader::BigEndian, .options = optionSet({Size, ImageFormat, SubType, Description}),
                                         .probeSeeks = true};

    bool read(QImage *image) override;
    QVariant option(ImageOption option) const override;

    static bool parseHeader(DeviceReader &in, xcf::Header *header);
    static bool accepts(const xcf::Header &header);
    static QVariant answer(const xcf::Header &header, ImageOption option);
    static void warnNoDevice();
};

} // namespace pixo::xcf
