/*
 * Tells Qt which format names and devices can be read as Sun raster images, for reading only, and
 * makes the handler for them.
 */
#include "rasplugin.h"

#include "imageio.h"
#include "rashandler.h"

QImageIOPlugin::Capabilities RASPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"im1", "im8", "im24", "im32", "ras", "sun"}, CanRead, RASHandler::canRead);
}

QImageIOHandler *RASPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<RASHandler>(device, format);
}
