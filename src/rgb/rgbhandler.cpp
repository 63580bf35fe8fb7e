/*
 * Adapts the SGI codec to Qt's handler interface: m_sgi decodes and encodes, and the header it
 * holds afterwards goes to the base class through keepValid().
 */
#include "rgbhandler.h"

#include "headerfacts.h"

#include <QImage>
#include <QSize>
#include <QVariant>

namespace pixo::rgb {

bool RGBHandler::parseHeader(DeviceReader &in, sgi::SgiHeader *header)
{
    return sgi::parseSgiHeader(in, header) && sgi::sgiHeaderIsValid(*header);
}

QVariant RGBHandler::answer(const sgi::SgiHeader &h, ImageOption option)
{
    if (option == Size)
        return QSize(h.xsize, h.ysize);
    if (option == Description) {
        QString description;
        addHeaderFact(&description, CompressionKey, h.storage == 1 ? QStringLiteral("RLE") : QStringLiteral("none"));
        return description;
    }
    return QVariant::fromValue(sgi::sgiImageFormat(h));
}

// Called after failures too: a file with a good header but broken rows keeps its header, while one
// that fails the validity check is not passed on.
void RGBHandler::keepValid()
{
    if (sgi::sgiHeaderIsValid(m_sgi.header))
        keepHeader(m_sgi.header);
}

bool RGBHandler::read(QImage *image)
{
    QIODevice *dev = device();
    const bool ok = dev && m_sgi.readImage(dev, image);
    keepValid();
    return ok;
}

bool RGBHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    const bool ok = dev && m_sgi.writeImage(dev, image);
    keepValid();
    return ok;
}

} // namespace pixo::rgb
