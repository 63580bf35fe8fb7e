/*
 * Connects Qt's plugin calls to PXRHandler, whose static canRead() tests the contents of a device
 * before any handler exists.
 */
#include "pxrplugin.h"

#include "imageio.h"
#include "pxrhandler.h"

QImageIOPlugin::Capabilities PXRPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"pxr"}, CanRead, PXRHandler::canRead);
}

QImageIOHandler *PXRPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<PXRHandler>(device, format);
}
