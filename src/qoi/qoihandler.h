/*
 * Declares a Qt image handler that reads and writes whole images, and answers size, format and
 * description queries from a parsed header alone.
 */
#pragma once

#include "imagehandler.h"

namespace pixo::qoi {

// The 14-byte file header.
struct Header
{
    // On disk the fields take 4 + 4 + 4 + 1 + 1 = 14 bytes, matching headerLimit; sizeof(Header)
    // is larger through padding.
    quint32 magic = 0;
    qint32 width = 0;
    qint32 height = 0;
    quint8 channels = 0;
    quint8 colorspace = 0;
};

class QOIHandler : public HeaderHandler<QOIHandler, Header>
{
public:
    static constexpr HandlerInfo Info = {.name = "qoi", .className = "QOIHandler", .headerLimit = 14,
                                         .order = DeviceReader::BigEndian, .options = optionSet({Size, ImageFormat, Description})};

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool parseHeader(DeviceReader &in, Header *header);
    static QVariant answer(const Header &header, ImageOption option);
};

} // namespace pixo::qoi
