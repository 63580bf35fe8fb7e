/*
 * Both Qt plugin entry points delegate to shared pixo helpers, with XCFHandler::canRead passed as
 * the content probe and CanRead as the sole capability.
 */
#include "xcfplugin.h"

#include "imageio.h"
#include "xcfhandler.h"

QImageIOPlugin::Capabilities XCFPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return pixo::capabilitiesFor(device, format, {"xcf"}, CanRead, XCFHandler::canRead);
}

QImageIOHandler *XCFPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<XCFHandler>(device, format);
}
