#pragma once

#include "imagehandler.h"
#include "xcfformat.h"

namespace pixo::xcf {

class XCFHandler : public HeaderHandler<XCFHandler, ::xcf::Header>
{
public:
    // Layers, tiles and masks are found by absolute offsets.
    static constexpr HandlerInfo Info = {.name = "xcf", .className = "XCFHandler", .headerLimit = 30,
                                         .order = DeviceReader::BigEndian, .options = optionSet({Size}),
                                         .probeSeeks = true};

    bool read(QImage *image) override;

    static bool parseHeader(DeviceReader &in, ::xcf::Header *header);
    static bool accepts(const ::xcf::Header &header);
    static QVariant answer(const ::xcf::Header &header, ImageOption option);
    static void warnNoDevice();
};

} // namespace pixo::xcf
