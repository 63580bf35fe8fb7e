/*
 * Answers Qt's query whether a format name or device can be read or written as QOI, and makes the
 * handler for it.
 */
#include "qoiplugin.h"

#include "imageio.h"
#include "qoihandler.h"

QImageIOPlugin::Capabilities QOIPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"qoi", "QOI"}, CanRead | CanWrite, QOIHandler::canRead);
}

QImageIOHandler *QOIPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<QOIHandler>(device, format);
}
