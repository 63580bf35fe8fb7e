#pragma once

#include "imagehandler.h"

namespace pixo::ras {

// The 32-byte file header, big-endian.
struct RasHeader
{
    quint32 magic = 0;
    quint32 width = 0;
    quint32 height = 0;
    quint32 depth = 0;
    quint32 length = 0;
    quint32 type = 0;
    quint32 colorMapType = 0;
    quint32 colorMapLength = 0;
};

class RASHandler : public HeaderHandler<RASHandler, RasHeader>
{
public:
    static constexpr char Name[] = "ras";
    static constexpr char ClassName[] = "RASHandler";
    static constexpr qint64 HeaderLimit = 32;
    static constexpr DeviceReader::ByteOrder Order = DeviceReader::BigEndian;
    static constexpr ImageOption Options[] = {Size, ImageFormat, CompressionRatio};
    // The read checks the data's length against the file's size first.
    static constexpr bool ProbeSeeks = true;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool parseHeader(DeviceReader &in, RasHeader *header);
    static QVariant answer(const RasHeader &header, ImageOption option);
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

private:
    bool m_runLength = false;
};

} // namespace pixo::ras
