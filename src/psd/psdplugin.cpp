/*
 * Answers Qt's plugin queries for Photoshop files by handing the device, the format names and
 * PSDHandler's static content check to shared helpers.
 */
#include "psdplugin.h"

#include "imageio.h"
#include "psdhandler.h"

QImageIOPlugin::Capabilities PSDPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"psd", "psb", "pdd", "psdt"}, CanRead, PSDHandler::canRead);
}

QImageIOHandler *PSDPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<PSDHandler>(device, format);
}
