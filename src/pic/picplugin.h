/*
 * Exposes the PIC handler to Qt's image loading as a plugin for "pic" files.
 */
#pragma once

#include "pichandler.h"
#include "plugin.h"

class SoftimagePICPlugin : public pixo::Plugin<pixo::pic::SoftimagePICHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "pic.json")

public:
    SoftimagePICPlugin()
        : Plugin({"pic"}, CanRead | CanWrite)
    {
    }
};
