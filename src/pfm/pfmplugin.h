/*
 * Exposes the PFM handler to Qt's image loading as a plugin for "pfm" files.
 */
#pragma once

#include "pfmhandler.h"
#include "plugin.h"

class PFMPlugin : public pixo::Plugin<pixo::pfm::PFMHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "pfm.json")

public:
    PFMPlugin()
        : Plugin({"pfm"}, CanRead | CanWrite)
    {
    }
};
