/*
 * Makes PSDHandler loadable by Qt's image I/O as a plugin, declaring both reading and writing.
 */
#pragma once

#include "psdhandler.h"
#include "plugin.h"

class PSDPlugin : public pixo::Plugin<pixo::psd::PSDHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "psd.json")

public:
    PSDPlugin()
        : Plugin({"psd", "psb", "pdd", "psdt"}, CanRead | CanWrite)
    {
    }
};
