/*
 * Exposes the PCX handler to Qt as an image format plugin that reads and writes.
 */
#pragma once

#include "pcxhandler.h"
#include "plugin.h"

class PCXPlugin : public pixo::Plugin<pixo::pcx::PCXHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "pcx.json")

public:
    PCXPlugin()
        : Plugin({"pcx"}, CanRead | CanWrite)
    {
    }
};
