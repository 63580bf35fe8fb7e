/*
 * Answers Qt's image plugin queries for TGA through shared helpers, with TGAHandler::canRead as
 * the content probe and TGAHandler doing the work.
 */
#include "tgaplugin.h"

#include "imageio.h"
#include "tgahandler.h"

QImageIOPlugin::Capabilities TGAPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"tga"}, CanRead | CanWrite, TGAHandler::canRead);
}

QImageIOHandler *TGAPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<TGAHandler>(device, format);
}
