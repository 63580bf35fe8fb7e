/*
 * Turns the fixed PCX header into a record that parseHeader() fills and checks; answer() serves
 * size, format and description from it without decoding pixels, and read() takes its row layout
 * from it.
 */
#pragma once

#include "imagehandler.h"

namespace pixo::pcx {

// The 128-byte file header, little-endian.
struct PCXFileHeader
{
    quint8 manufacturer = 0;
    quint8 version = 0;
    quint8 encoding = 0;
    quint8 bitsPerPixel = 0;
    quint16 xmin = 0;
    quint16 ymin = 0;
    quint16 xmax = 0;
    quint16 ymax = 0;
    quint16 hdpi = 0;
    quint16 vdpi = 0;
    quint8 palette[48] = {};
    quint8 reserved = 0;
    quint8 planes = 0;
    // Bytes in one line of one plane: a row takes planes times this, and read() refuses a value
    // too small for the width.
    quint16 bytesPerLine = 0;
    quint16 paletteInfo = 0;
    quint16 hScreenSize = 0;
    quint16 vScreenSize = 0;

    // Signed, so that a window with xmax < xmin gives a width the allocation refuses.
    int width() const { return int(xmax) - int(xmin) + 1; }
    // Both ends count: ymin 0 and ymax 479 give 480 rows.
    int height() const { return int(ymax) - int(ymin) + 1; }
};

class PCXHandler : public HeaderHandler<PCXHandler, PCXFileHeader>
{
public:
    static constexpr HandlerInfo Info = {.name = "pcx", .className = "PCXHandler", .headerLimit = 128,
                                         .order = DeviceReader::LittleEndian, .options = optionSet({Size, ImageFormat, Description})};

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool parseHeader(DeviceReader &in, PCXFileHeader *header);
    static QVariant answer(const PCXFileHeader &header, ImageOption option);
};

} // namespace pixo::pcx
