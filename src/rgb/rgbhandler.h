#pragma once

#include "imagehandler.h"
#include "sgiimage.h"

namespace pixo::rgb {

class RGBHandler : public HeaderHandler<RGBHandler, sgi::SgiHeader>
{
public:
    static constexpr HandlerInfo Info = {.name = "rgb", .className = "RGBHandler", .headerLimit = 512,
                                         .order = DeviceReader::BigEndian, .options = optionSet({Size, ImageFormat, Description})};

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool parseHeader(DeviceReader &in, sgi::SgiHeader *header);
    static QVariant answer(const sgi::SgiHeader &header, ImageOption option);

private:
    // The header of the file last read or written; options answer from it.
    sgi::SGIImage m_sgi;
    void keepValid();
};

} // namespace pixo::rgb
