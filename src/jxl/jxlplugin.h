/*
 * Registers the JPEG XL handler with Qt as an image format plugin that reads and writes.
 */
#pragma once

#include "jxlhandler.h"
#include "plugin.h"

class QJpegXLPlugin : public pixo::Plugin<QJpegXLHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "jxl.json")

public:
    QJpegXLPlugin()
        : Plugin({"jxl"}, CanRead | CanWrite)
    {
    }
};
