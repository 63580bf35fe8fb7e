/*
 * Exposes the handler to Qt as an image format plug-in that reads and writes "jxl".
 */
#pragma once

#include "jxlhandler.h"
#include "plugin.h"

class JxlPlugin : public pixo::Plugin<pixo::jxl::JxlHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "jxl.json")

public:
    JxlPlugin()
        : Plugin({"jxl"}, CanRead | CanWrite)
    {
    }
};
