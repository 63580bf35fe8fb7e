/*
 * Connects Qt's plugin interface to the AVIF handler: capability queries go to its static
 * function, creation to pixo::createHandler.
 */
#include "qavifplugin.h"

#include "imageio.h"
#include "avifhandler.h"

QImageIOPlugin::Capabilities QAVIFPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    return QAVIFHandler::capabilities(device, format);
}

QImageIOHandler *QAVIFPlugin::create(QIODevice *device, const QByteArray &format) const
{
    return pixo::createHandler<QAVIFHandler>(device, format);
}
