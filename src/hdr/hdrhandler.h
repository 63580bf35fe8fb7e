#pragma once

#include "imagehandler.h"

#include <QColorSpace>
#include <QList>
#include <QString>

namespace pixo::hdr {

// Run-length scan lines exist only for these widths: the width is stored in 15 bits.
inline constexpr int MinRunLengthWidth = 8;
inline constexpr int MaxRunLengthWidth = 0x7FFF;

// The header lines and the resolution line.
struct HdrHeader
{
    QImageIOHandler::Transformations transformation = QImageIOHandler::TransformationNone;
    QColorSpace colorSpace = QColorSpace(QColorSpace::SRgbLinear);
    QString software;
    int width = -1;
    int height = -1;
    QList<float> exposures;

    bool isParsed() const { return width >= 1 && height >= 1; }
};

class HDRHandler : public HeaderHandler<HDRHandler, HdrHeader>
{
public:
    // Without a signature line, content sniffing parses at most this much
    // header: a large text file must stay cheap to reject.
    static constexpr HandlerInfo Info = {.name = "hdr", .className = "HDRHandler", .headerLimit = 8 * 1024,
                                         .order = DeviceReader::BigEndian, .options = optionSet({Size, ImageFormat, ImageTransformation, Description})};

    bool canRead() const override;
    using HeaderHandler::canRead;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;
    QVariant option(ImageOption option) const override;

    static bool parseHeader(DeviceReader &in, HdrHeader *header);
    static bool probe(QIODevice *device);
    static QVariant answer(const HdrHeader &header, ImageOption option);

private:
    bool parseFromDevice() const;
    // The header was parsed from the device and its pixels are still unread.
    mutable bool m_pixelsPending = false;
};

} // namespace pixo::hdr
