/*
 * Answers Qt's image plugin calls for "pfm" by handing shared pixo helpers the PFMHandler type and
 * its canRead probe.
 */
#include "pfmplugin.h"

#include "imageio.h"
#include "pfmhandler.h"

QImageIOPlugin::Capabilities PFMPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"pfm"}, CanRead, PFMHandler::canRead);
}

QImageIOHandler *PFMPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<PFMHandler>(device, format);
}
