/*
 * Wires the XCF handler into Qt's image plugin system as a reader for "xcf".
 */
#pragma once

#include "xcfhandler.h"
#include "plugin.h"

class XCFPlugin : public pixo::Plugin<pixo::xcf::XCFHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "xcf.json")

public:
    XCFPlugin()
        : Plugin({"xcf"}, CanRead)
    {
    }
};
