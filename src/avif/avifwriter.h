#pragma once

#include <QSysInfo>
#include <QtGlobal>

#include <avif/avif.h>

class QImage;
class QIODevice;

namespace pixo::avif {

// 2^28: 256 megapixels, the most the plug-in reads or writes.
constexpr quint32 MaxPixels = 268435456;

// The 8-bit Qt formats hold 0xAARRGGBB words, so their byte order follows the host's.
inline avifRGBFormat argb32ByteOrder()
{
    return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_ARGB;
}

// Writes the image as a still AVIF file at the handler's quality, which is
// brought into 0..100 and stored back; false, with the reason told, when it
// cannot.
bool writeImage(QIODevice *device, const QImage &image, int *quality);

} // namespace pixo::avif
