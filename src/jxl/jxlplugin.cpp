/*
 * Tells Qt whether a device or format name can be handled as JPEG XL and makes the handler, both
 * through shared pixo helpers.
 */
#include "jxlplugin.h"

#include "imageio.h"
#include "jxlhandler.h"

QImageIOPlugin::Capabilities QJpegXLPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"jxl"}, CanRead | CanWrite, QJpegXLHandler::canRead);
}

QImageIOHandler *QJpegXLPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<QJpegXLHandler>(device, format);
}
