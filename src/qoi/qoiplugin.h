/*
 * Registers the QOI handler with Qt as a plugin for reading and writing, in either key case.
 */
#pragma once

#include "qoihandler.h"
#include "plugin.h"

class QOIPlugin : public pixo::Plugin<pixo::qoi::QOIHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "qoi.json")

public:
    QOIPlugin()
        : Plugin({"qoi", "QOI"}, CanRead | CanWrite)
    {
    }
};
