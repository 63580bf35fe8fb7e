/*
 * Registers the TGA handler with Qt as an image format plugin for reading and writing.
 */
#pragma once

#include "tgahandler.h"
#include "plugin.h"

class TGAPlugin : public pixo::Plugin<pixo::tga::TGAHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "tga.json")

public:
    TGAPlugin()
        : Plugin({"tga"}, CanRead | CanWrite)
    {
    }
};
