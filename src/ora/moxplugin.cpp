/*
 * Answers Qt's capability and creation queries for mox images by passing its format keys and
 * MoxHandler's canRead to the shared pixo helpers.
 */
#include "moxplugin.h"

#include "imageio.h"
#include "zipdocumenthandler.h"

QImageIOPlugin::Capabilities MoxPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"mox", "MOX"}, CanRead, MoxHandler::canRead);
}

QImageIOHandler *MoxPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<MoxHandler>(device, format);
}
