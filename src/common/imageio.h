// Shared frame of the Pixo plug-ins: image allocation, the capabilities rule and
// the factory's create(); the probes peek through the device reader.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QImage>
#include <QImageIOPlugin>
#include <QIODevice>
#include <QSize>

namespace pixo {

// The application's image allocation limit (QImageReader::setAllocationLimit)
// in bytes; 0 when there is none. Qt means it for the image a reader makes:
// working buffers are bounded otherwise (by the bytes that have arrived, or a
// fixed share of the image), never added to it.
qint64 allocationLimitBytes();

// Whether an image of this size and format passes the allocation limit, for
// decoders that must decide before the image is made (a codec library's planes).
bool fitsAllocationLimit(const QSize &size, QImage::Format format);

// The most a reader takes into memory as a whole file (AVIF, JPEG XL, EPS):
// a compressed file is smaller than its image, so the image's limit bounds it,
// with a floor for small limits.
qint64 wholeFileLimit();

// Allocates through QImageIOHandler::allocateImage, which honours the
// allocation limit; a null image when that refuses.
QImage allocateImageOrNull(const QSize &size, QImage::Format format);

// As allocateImageOrNull, with the readers' shared warning on refusal.
QImage allocateImageOrWarn(const QSize &size, QImage::Format format);

using Probe = bool (*)(QIODevice *device);

// The capabilities rule of every plug-in. An empty format name asks about the
// device: CanRead when it is readable and the probe accepts its data, CanWrite
// when it is writable and the plug-in writes (nameCaps holds CanWrite).
// Format names compare as exact bytes.
QImageIOPlugin::Capabilities capabilitiesFor(QIODevice *device, const QByteArray &format, const QByteArrayList &names,
                                             QImageIOPlugin::Capabilities nameCaps, Probe probe);

// The factory's create(): a new handler bound to the device, with the format
// name exactly as Qt gave it (empty, or any of the plug-in's names).
template<typename Handler>
QImageIOHandler *createHandler(QIODevice *device, const QByteArray &format)
{
    auto *handler = new Handler;
    handler->setDevice(device);
    handler->setFormat(format);
    return handler;
}

// The probe's warning when it is given no device ("<handlerClass>::canRead() called with no device").
void warnNoDevice(const char *handlerClass);

} // namespace pixo
