#pragma once

#include "imagehandler.h"
#include "psdformat.h"

namespace pixo::psd {

class PSDHandler : public HeaderHandler<PSDHandler, PSDFileHeader>
{
public:
    static constexpr HandlerInfo Info = {.name = "psd", .className = "PSDHandler", .headerLimit = PsdHeaderSize,
                                         .order = DeviceReader::BigEndian, .options = optionSet({Size, SubType, ImageFormat, Description})};

    bool read(QImage *image) override;
    bool write(const QImage &image) override;
    QVariant option(ImageOption option) const override;

    static bool parseHeader(DeviceReader &in, PSDFileHeader *header);
    static bool probe(QIODevice *device);
    static QVariant answer(const PSDFileHeader &header, ImageOption option);
};

} // namespace pixo::psd
