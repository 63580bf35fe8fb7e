/*
 * Puts Qt's image handler interface in front of sgi::SGIImage, which does the parsing, decoding
 * and encoding. The static canRead() tests a header with a temporary SGIImage, while read(),
 * write() and option() share the one in Private.
 */
#include "rgbhandler.h"

#include "imageio.h"
#include "sgiimage.h"

#include <QImage>
#include <QSize>
#include <QVariant>

struct RGBHandler::Private
{
    sgi::SGIImage sgi;
};

RGBHandler::RGBHandler()
    : d(std::make_unique<Private>())
{
}

RGBHandler::~RGBHandler() = default;

bool RGBHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("rgb");
    return true;
}

bool RGBHandler::canRead(QIODevice *device)
{
    if (!device) {
        pixo::warnNoDevice("RGBHandler");
        return false;
    }
    sgi::SGIImage image;
    return image.readSgiHeader(device) && sgi::sgiHeaderIsValid(image.header);
}

bool RGBHandler::read(QImage *image)
{
    QIODevice *dev = device();
    return dev && d->sgi.readImage(dev, image);
}

bool RGBHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    return dev && d->sgi.writeImage(dev, image);
}

bool RGBHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant RGBHandler::option(ImageOption option) const
{
    if (!supportsOption(option))
        return {};
    sgi::SgiHeader &h = d->sgi.header;
    // A valid header left by read(), write() or an earlier call is used as it is. Otherwise one is
    // read from the device, whose position readSgiHeader() restores.
    if (!sgi::sgiHeaderIsValid(h)) {
        QIODevice *dev = device();
        if (!dev || !d->sgi.readSgiHeader(dev) || !sgi::sgiHeaderIsValid(h))
            return {};
    }
    if (option == Size)
        return QSize(h.xsize, h.ysize);
    return QVariant::fromValue(sgi::sgiImageFormat(h));
}
