#include "imageio.h"

#include <QDebug>
#include <QImageIOHandler>
#include <QImageReader>
#include <QtNumeric>

#include <algorithm>
#include <limits>

namespace pixo {

qint64 allocationLimitBytes()
{
    return qint64(std::max(QImageReader::allocationLimit(), 0)) * 1024 * 1024;
}

bool fitsAllocationLimit(const QSize &size, QImage::Format format)
{
    if (size.width() <= 0 || size.height() <= 0)
        return false;
    const qint64 limit = allocationLimitBytes();
    if (limit == 0)
        return true;
    // As QImageIOHandler::allocateImage counts it: never fewer than 32 bits a
    // pixel. A line of the widest image fits 64 bits; its product with the
    // height need not.
    const int depth = std::max<int>(QImage::toPixelFormat(format).bitsPerPixel(), 32);
    const qint64 bytesPerLine = (qint64(size.width()) * depth + 31) / 32 * 4;
    qint64 bytes = 0;
    return !qMulOverflow(bytesPerLine, qint64(size.height()), &bytes) && bytes <= limit;
}

qint64 wholeFileLimit()
{
    constexpr qint64 Floor = 64ll * 1024 * 1024;
    const qint64 limit = allocationLimitBytes();
    return limit == 0 ? std::numeric_limits<qint64>::max() : std::max(limit, Floor);
}

// No huge-page hint on the image: it makes the faults of a fresh buffer 512
// times rarer, which wins on the median, but a huge page takes a whole 2 MiB
// block of free memory, and free memory that has lain in large blocks is what
// a virtual machine hands back to its host (free page reporting) or what the
// kernel must first compact: the first read of a process then waits. Read in
// fresh processes (8192 x 8192 PIC, QOI, TGA) the hint lost the slowest run
// every time (914 ms against 429 for PIC).
QImage allocateImageOrNull(const QSize &size, QImage::Format format)
{
    QImage image;
    if (!QImageIOHandler::allocateImage(size, format, &image))
        return QImage();
    return image;
}

QImage allocateImageOrWarn(const QSize &size, QImage::Format format)
{
    QImage image = allocateImageOrNull(size, format);
    if (image.isNull())
        qWarning() << "Failed to allocate image, invalid dimensions?" << size;
    return image;
}

QImageIOPlugin::Capabilities capabilitiesFor(QIODevice *device, const QByteArray &format, const QByteArrayList &names,
                                             QImageIOPlugin::Capabilities nameCaps, Probe probe)
{
    if (!format.isEmpty())
        return names.contains(format) ? nameCaps : QImageIOPlugin::Capabilities();
    if (!device || !device->isOpen())
        return {};

    QImageIOPlugin::Capabilities caps;
    if (device->isReadable() && probe(device))
        caps |= QImageIOPlugin::CanRead;
    if ((nameCaps & QImageIOPlugin::CanWrite) && device->isWritable())
        caps |= QImageIOPlugin::CanWrite;
    return caps;
}

void warnNoDevice(const char *handlerClass)
{
    qWarning("%s::canRead() called with no device", handlerClass);
}

} // namespace pixo
