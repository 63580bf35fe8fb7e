/*
 * Offers the RAS handler to Qt for reading and writing, with six format keys leading to it.
 */
#pragma once

#include "rashandler.h"
#include "plugin.h"

class RASPlugin : public pixo::Plugin<pixo::ras::RASHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "ras.json")

public:
    RASPlugin()
        : Plugin({"im1", "im8", "im24", "im32", "ras", "sun"}, CanRead | CanWrite)
    {
    }
};
