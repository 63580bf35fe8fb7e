/*
 * Makes the SGI handler available to Qt for reading and writing under four format keys.
 */
#pragma once

#include "rgbhandler.h"
#include "plugin.h"

class RGBPlugin : public pixo::Plugin<pixo::rgb::RGBHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "rgb.json")

public:
    RGBPlugin()
        : Plugin({"rgb", "rgba", "bw", "sgi"}, CanRead | CanWrite)
    {
    }
};
