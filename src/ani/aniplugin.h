/*
 * Registers the "ani" format with Qt for reading only, served by ANIHandler.
 */
#pragma once

#include "anihandler.h"
#include "plugin.h"

class ANIPlugin : public pixo::Plugin<ANIHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "ani.json")

public:
    ANIPlugin()
        : Plugin({"ani"}, CanRead)
    {
    }
};
