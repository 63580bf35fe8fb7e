/*
 * Exposes the ANI handler to Qt's image plug-in loader.
 */
#pragma once

#include "anihandler.h"
#include "plugin.h"

class ANIPlugin : public pixo::Plugin<pixo::ani::ANIHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "ani.json")

public:
    /* CanRead alone, as ANIHandler declares no write(). */
    ANIPlugin()
        : Plugin({"ani"}, CanRead)
    {
    }
};
