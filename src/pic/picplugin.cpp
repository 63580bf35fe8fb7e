/*
 * Connects Qt's image plugin calls for "pic" to SoftimagePICHandler through shared pixo helpers.
 */
#include "picplugin.h"

#include "imageio.h"
#include "pichandler.h"

QImageIOPlugin::Capabilities SoftimagePICPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    // hasMagic only peeks at four bytes, so the device keeps its position.
    return pixo::capabilitiesFor(device, format, {"pic"}, CanRead | CanWrite, SoftimagePICHandler::hasMagic);
}

QImageIOHandler *SoftimagePICPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<SoftimagePICHandler>(device, format);
}
