/*
 * Tells Qt whether EPS can be read or written for a device or format name, and creates the
 * handler.
 */
#include "epsplugin.h"

#include "epshandler.h"
#include "imageio.h"

#include <QCoreApplication>

QImageIOPlugin::Capabilities EPSPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    // The printer and the converter processes need an application object.
    if (!QCoreApplication::instance())
        return {};
    // The static canRead needs no handler, so content can be probed before one exists.
    return pixo::capabilitiesFor(device, format, {"eps", "epsi", "epsf"}, CanRead | CanWrite, EPSHandler::canRead);
}

QImageIOHandler *EPSPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<EPSHandler>(device, format);
}
