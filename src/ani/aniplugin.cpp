/*
 * Answers Qt's questions about what the plugin can do and creates ANIHandler objects, through
 * helpers shared in the pixo namespace.
 */
#include "aniplugin.h"

#include "anihandler.h"
#include "imageio.h"

QImageIOPlugin::Capabilities ANIPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"ani"}, CanRead, ANIHandler::canRead);
}

QImageIOHandler *ANIPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<ANIHandler>(device, format);
}
