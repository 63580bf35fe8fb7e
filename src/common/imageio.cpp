#include "imageio.h"

#include <QDebug>
#include <QImageIOHandler>

namespace pixo {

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

QImageIOPlugin::Capabilities capabilitiesFor(QIODevice *device, const QByteArray &format,
                                             std::initializer_list<QByteArrayView> names,
                                             QImageIOPlugin::Capabilities nameCaps, Probe probe)
{
    if (!format.isEmpty()) {
        for (QByteArrayView name : names) {
            if (format == name)
                return nameCaps;
        }
        return {};
    }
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

QByteArray peekInTransaction(QIODevice *device, qint64 n)
{
    device->startTransaction();
    QByteArray bytes = device->read(n);
    device->rollbackTransaction();
    return bytes;
}

bool readAndRestore(QIODevice *device, qint64 n, QByteArray *bytes)
{
    const qint64 start = device->pos();
    *bytes = device->read(n);
    if (device->isSequential()) {
        for (qsizetype i = bytes->size() - 1; i >= 0; --i)
            device->ungetChar(bytes->at(i));
        return true;
    }
    return device->seek(start);
}

} // namespace pixo
