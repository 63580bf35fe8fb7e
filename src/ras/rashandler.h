#pragma once

#include "imagehandler.h"

namespace pixo::ras {

// The format's numbers, which the reader and the writer share.
inline constexpr quint32 RasMagic = 0x59A66A95;
inline constexpr quint32 RasStandard = 1;
inline constexpr quint32 RasRunLength = 2;
inline constexpr quint32 RasRgbOrder = 3;
inline constexpr quint32 RasNoColorMap = 0;
inline constexpr quint32 RasRgbColorMap = 1;
// The escape byte: 0x80 0 is one 0x80, 0x80 n v is n + 1 times v.
inline constexpr uchar RasEscape = 0x80;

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
