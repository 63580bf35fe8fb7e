/*
 * Answers Qt's capability queries and creates handlers by delegating to shared pixo helpers, with
 * HDRHandler::canRead as the content probe.
 */
#include "hdrplugin.h"

#include "hdrhandler.h"
#include "imageio.h"

QImageIOPlugin::Capabilities HDRPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"hdr"}, CanRead, HDRHandler::canRead);
}

QImageIOHandler *HDRPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<HDRHandler>(device, format);
}
