/*
 * Declares a TGA image handler that reads and writes through an instance, while its static
 * functions parse, query and probe without one.
 */
#pragma once

#include "imagehandler.h"

namespace pixo::tga {

// The 18-byte file header, little-endian.
struct TgaFileHeader
{
    // Alignment padding usually makes this struct 20 bytes in memory, so the 18 stored bytes can't
    // be copied over it whole.
    quint8 idLength = 0;
    quint8 colorMapType = 0;
    quint8 imageType = 0;
    quint16 colorMapFirstEntry = 0;
    quint16 colorMapLength = 0;
    quint8 colorMapEntrySize = 0;
    quint16 xOrigin = 0;
    quint16 yOrigin = 0;
    quint16 width = 0;
    quint16 height = 0;
    quint8 pixelSize = 0;
    quint8 descriptor = 0;
};

class TGAHandler : public HeaderHandler<TGAHandler, TgaFileHeader>
{
public:
    // The limit of 18 is the sum of the stored field widths: six single bytes and six 16-bit
    // values.
    static constexpr HandlerInfo Info = {.name = "tga", .className = "TGAHandler", .headerLimit = 18,
                                         .order = DeviceReader::LittleEndian, .options = optionSet({Size, ImageFormat, Description})};

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool parseHeader(DeviceReader &in, TgaFileHeader *header);
    static QVariant answer(const TgaFileHeader &header, ImageOption option);
    static bool probe(QIODevice *device);
};

} // namespace pixo::tga
