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
    static constexpr char Name[] = "pfm";
    static constexpr char ClassName[] = "PFMHandler";
    // The header's tokens are apart by white space and comment lines; this
    // bounds the bytes they may take (long comments included), so that a text
    // file costs little to refuse.
    static constexpr qint64 HeaderLimit = 16 * 1024;
    static constexpr DeviceReader::ByteOrder Order = DeviceReader::BigEndian;
    static constexpr ImageOption Options[] = {Size, Endianness, ImageFormat};
    static constexpr auto Log = &lcPfm;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool parseHeader(DeviceReader &in, PfmHeader *header);
    static QVariant answer(const PfmHeader &header, ImageOption option);
};

} // namespace pixo::pfm
