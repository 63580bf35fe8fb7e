/*
 * Routes Qt's capability and creation calls for PCX to shared pixo helpers.
 */
#include "pcxplugin.h"

#include "imageio.h"
#include "pcxhandler.h"

QImageIOPlugin::Capabilities PCXPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    // The static canRead overload is passed, so probing needs no handler instance.
    return pixo::capabilitiesFor(device, format, {"pcx"}, CanRead | CanWrite, PCXHandler::canRead);
}

QImageIOHandler *PCXPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<PCXHandler>(device, format);
}
