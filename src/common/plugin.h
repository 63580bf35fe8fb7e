// The factory every plug-in is: its names and capabilities, its handler's probe.
#pragma once

#include "imageio.h"

#include <QByteArrayList>
#include <QImageIOPlugin>

namespace pixo {

// A plug-in class derives from Plugin<ItsHandler>, adds Q_OBJECT and
// Q_PLUGIN_METADATA (moc needs both spelled out in the class), and passes its
// accepted names and what they allow. The device branch runs the probe.
template<typename Handler>
class Plugin : public QImageIOPlugin
{
public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override
    {
        return capabilitiesFor(device, format, m_names, m_caps, m_probe);
    }
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override
    {
        return createHandler<Handler>(device, format);
    }

protected:
    Plugin(QByteArrayList names, Capabilities caps, Probe probe = &Handler::canRead)
        : m_names(std::move(names))
        , m_caps(caps)
        , m_probe(probe)
    {
    }

private:
    const QByteArrayList m_names;
    const Capabilities m_caps;
    const Probe m_probe;
};

} // namespace pixo
