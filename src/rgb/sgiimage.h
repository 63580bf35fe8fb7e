// SGI image files: a 512-byte big-endian header, then the rows of each channel
// in turn, bottom row first, stored verbatim or run-length encoded.
#pragma once

#include <QImage>

#include <array>

class QIODevice;

namespace pixo {
class DeviceReader;
}

namespace sgi {

struct SgiHeader
{
    quint16 magic = 0;
    quint8 storage = 0;
    quint8 bpc = 0;
    quint16 dimension = 0;
    quint16 xsize = 0;
    quint16 ysize = 0;
    quint16 zsize = 0;
    quint32 pixmin = 0;
    quint32 pixmax = 0;
    quint32 dummy1 = 0;
    std::array<char, 80> imageName = {};
    quint32 colormap = 0;
    std::array<char, 404> dummy2 = {};
};

// The 512 header bytes, field by field; false when they are not all there.
bool parseSgiHeader(pixo::DeviceReader &in, SgiHeader *header);
bool sgiHeaderIsValid(const SgiHeader &header);

// Grey with alpha and RGBA give ARGB32, everything else RGB32; with two bytes
// per channel grey gives Grayscale16, grey with alpha and RGBA give RGBA64,
// everything else RGBX64.
QImage::Format sgiImageFormat(const SgiHeader &header);

// The header of the file last read or written; a handler keeps one for all its reads and writes.
class SGIImage
{
public:
    SgiHeader header;

    bool readImage(QIODevice *device, QImage *image);
    bool writeImage(QIODevice *device, const QImage &image);
};

} // namespace sgi
