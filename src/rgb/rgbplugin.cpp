/*
 * Answers Qt's query whether a format name or device can be read or written as SGI, and makes the
 * handler.
 */
#include "rgbplugin.h"

#include "imageio.h"
#include "rgbhandler.h"

QImageIOPlugin::Capabilities RGBPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"rgb", "rgba", "bw", "sgi"}, CanRead | CanWrite, RGBHandler::canRead);
}

QImageIOHandler *RGBPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<RGBHandler>(device, format);
}
