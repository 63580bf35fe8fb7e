#pragma once

#include "avifhandler.h"
#include "plugin.h"

class QAVIFPlugin : public pixo::Plugin<QAVIFHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "avif.json")

public:
    QAVIFPlugin()
        : Plugin({"avif", "avifs"}, CanRead | CanWrite)
    {
    }
    // What "avif" and "avifs" allow depends on the codecs libavif was built with.
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return QAVIFHandler::capabilities(device, format);
    }
};
