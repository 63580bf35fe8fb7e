#pragma once

#include "imagehandler.h"
#include "xcfformat.h"

namespace pixo::xcf {

class XCFHandler : public HeaderHandler<XCFHandler, ::xcf::Header>
{
public:
    static constexpr char Name[] = "xcf";
    static constexpr char ClassName[] = "XCFHandler";
    static constexpr qint64 HeaderLimit = 30; // tag, size, base type, precision
    static constexpr DeviceReader::ByteOrder Order = DeviceReader::BigEndian;
    static constexpr ImageOption Options[] = {Size};
    // Layers, tiles and masks are found by absolute offsets.
    static constexpr bool ProbeSeeks = true;

    bool read(QImage *image) override;

    static bool parseHeader(DeviceReader &in, ::xcf::Header *header);
    static bool accepts(const ::xcf::Header &header);
    static QVariant answer(const ::xcf::Header &header, ImageOption option);
    static void warnNoDevice();
};

} // namespace pixo::xcf
