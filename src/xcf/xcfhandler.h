#pragma once

#include "imagehandler.h"
#include "xcfformat.h"

namespace pixo::xcf {

class XCFHandler : public HeaderHandler<XCFHandler, ::xcf::Header>
{
public:
    static constexpr char Name[] = "xcf";
    static constexpr char ClassName[] = "XCFHandler";
    // Tag, size, base type, precision; in a compressed document, as much of the
    // stream as gives them (a bzip2 block is decompressed whole).
    static constexpr qint64 HeaderLimit = 1024 * 1024;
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
