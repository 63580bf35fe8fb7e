#pragma once

#include "avifhandler.h"
#include "plugin.h"

class AvifPlugin : public pixo::Plugin<pixo::avif::AvifHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "avif.json")

public:
    AvifPlugin()
        : Plugin({"avif", "avifs"}, CanRead | CanWrite)
    {
    }
    // What "avif" and "avifs" allow depends on the codecs libavif was built with.
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return pixo::avif::AvifHandler::capabilities(device, format);
    }
};
