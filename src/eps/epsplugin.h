/*
 * Offers EPS reading and writing to Qt's image plug-in loader, under three format names that share
 * one handler.
 */
#pragma once

#include "epshandler.h"
#include "plugin.h"

#include <QCoreApplication>

class EPSPlugin : public pixo::Plugin<pixo::eps::EPSHandler>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "eps.json")

public:
    EPSPlugin()
        : Plugin({"eps", "epsi", "epsf"}, CanRead | CanWrite)
    {
    }
    // Empty capabilities make Qt pass over this plug-in, for writing as well as reading.
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        // The printer and the converter processes need an application object.
        return QCoreApplication::instance() ? Plugin::capabilities(device, format) : Capabilities();
    }
};
