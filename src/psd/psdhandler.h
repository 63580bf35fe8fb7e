#pragma once

#include "imagehandler.h"
#include "psdformat.h"

namespace pixo::psd {

class PSDHandler : public HeaderHandler<PSDHandler, PSDFileHeader>
{
public:
    static constexpr char Name[] = "psd";
    static constexpr char ClassName[] = "PSDHandler";
    static constexpr qint64 HeaderLimit = PsdHeaderSize;
    static constexpr DeviceReader::ByteOrder Order = DeviceReader::BigEndian;
    static constexpr ImageOption Options[] = {Size};

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool parseHeader(DeviceReader &in, PSDFileHeader *header);
    static bool probe(QIODevice *device);
    static QVariant answer(const PSDFileHeader &header, ImageOption option);
};

} // namespace pixo::psd
