#pragma once

#include "imagehandler.h"
#include "sgiimage.h"

namespace pixo::rgb {

class RGBHandler : public HeaderHandler<RGBHandler, sgi::SgiHeader>
{
public:
    static constexpr char Name[] = "rgb";
    static constexpr char ClassName[] = "RGBHandler";
    static constexpr qint64 HeaderLimit = 512;
    static constexpr DeviceReader::ByteOrder Order = DeviceReader::BigEndian;
    static constexpr ImageOption Options[] = {Size, ImageFormat};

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
