/*
 * Registers the handler with Qt as an image format plugin for pxr, reading only.
 */
#pragma once

#include "pxrhandler.h"
#include "plugin.h"

class PXRPlugin : public pixo::Plugin<pixo::pxr::PXRHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "pxr.json")

public:
    PXRPlugin()
        : Plugin({"pxr"}, CanRead)
    {
    }
};
