/*
 * Serves Qt's queries for ora images through the shared pixo helpers, which get the format keys,
 * CanRead and OraHandler's own probe.
 */
#include "oraplugin.h"

#include "imageio.h"
#include "zipdocumenthandler.h"

QImageIOPlugin::Capabilities OraPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"ora", "ORA"}, CanRead, OraHandler::canRead);
}

QImageIOHandler *OraPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<OraHandler>(device, format);
}
