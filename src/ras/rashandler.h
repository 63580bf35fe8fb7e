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
    // The read checks the data's length against the file's size first.
    static constexpr HandlerInfo Info = {.name = "ras", .className = "RASHandler", .headerLimit = 32,
                                         .order = DeviceReader::BigEndian, .options = optionSet({Size, ImageFormat, CompressionRatio, Description}),
                                         .probeSeeks = true};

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
