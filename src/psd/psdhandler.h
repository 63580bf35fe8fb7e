/*
 * Reads and writes Photoshop documents; options are answered without decoding pixels, while a read
 * takes header, sections and pixels in file order, then applies the metadata.
 */
#pragma once

#include "imagehandler.h"
#include "psdformat.h"

namespace pixo::psd {

class PSDHandler : public HeaderHandler<PSDHandler, PSDFileHeader>
{
public:
    static constexpr HandlerInfo Info = {.name = "psd", .className = "PSDHandler", .headerLimit = PsdHeaderSize,
                                         .order = DeviceReader::BigEndian,
                                         .options = optionSet({Size, SubType, CompressionRatio, ImageFormat, Description})};

    // Assigns *image only once everything has succeeded, so a failed read leaves it untouched.
    bool read(QImage *image) override;
    bool write(const QImage &image) override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    static bool parseHeader(DeviceReader &in, PSDFileHeader *header);
    static bool probe(QIODevice *device);
    static QVariant answer(const PSDFileHeader &header, ImageOption option);

private:
    // Affects writing only; setting CompressionRatio to 50 reads back as 1.
    bool m_packBits = true;
};

} // namespace pixo::psd
