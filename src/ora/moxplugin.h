/*
 * Registers the mox document handler with Qt's image plug-in loader, for reading only.
 */
#pragma once

#include "zipdocumenthandler.h"
#include "plugin.h"

class MoxPlugin : public pixo::Plugin<pixo::ora::MoxHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "mox.json")

public:
    MoxPlugin()
        : Plugin({"mox", "MOX"}, CanRead)
    {
    }
};
