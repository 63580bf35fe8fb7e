#pragma once

#include "imagehandler.h"

#include <QDataStream>

namespace pixo::pfm {

// The text header: signature, width, height and scale.
struct PfmHeader
{
    bool grey = false;
    bool topDown = false;
    int width = 0;
    int height = 0;
    QDataStream::ByteOrder byteOrder = QDataStream::BigEndian;

    bool isValid() const { return width > 0 && height > 0; }
    int channels() const { return grey ? 1 : 3; }
};

class PFMHandler : public HeaderHandler<PFMHandler, PfmHeader>
{
public:
    // The header's tokens are apart by white space and comment lines; this
    // bounds the bytes they may take (long comments included), so that a text
    // file costs little to refuse.
    static constexpr HandlerInfo Info = {.name = "pfm", .className = "PFMHandler", .headerLimit = 16 * 1024,
                                         .order = DeviceReader::BigEndian, .options = optionSet({Size, Endianness, ImageFormat, Description}), .log = &lcPfm};

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool parseHeader(DeviceReader &in, PfmHeader *header);
    static QVariant answer(const PfmHeader &header, ImageOption option);
};

} // namespace pixo::pfm
