/*
 * Registers the Radiance handler with Qt's image plugin loader under "hdr", for reading and
 * writing.
 */
#pragma once

#include "hdrhandler.h"
#include "plugin.h"

class HDRPlugin : public pixo::Plugin<pixo::hdr::HDRHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "hdr.json")

public:
    HDRPlugin()
        : Plugin({"hdr"}, CanRead | CanWrite)
    {
    }
};
