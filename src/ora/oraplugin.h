/*
 * Registers the OpenRaster document handler with Qt's image plug-in loader, for both reading and
 * writing.
 */
#pragma once

#include "zipdocumenthandler.h"
#include "plugin.h"

class OraPlugin : public pixo::Plugin<pixo::ora::OraHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "ora.json")

public:
    OraPlugin()
        : Plugin({"ora", "ORA"}, CanRead | CanWrite)
    {
    }
};
