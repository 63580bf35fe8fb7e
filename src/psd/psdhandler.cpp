#include "psdhandler.h"

#include "devicereader.h"
#include "imageio.h"
#include "psdformat.h"
#include "psdpixels.h"

#include <QImage>
#include <QSize>
#include <QVariant>

struct PSDHandler::Private
{
    PSDFileHeader header;
};

PSDHandler::PSDHandler()
    : d(std::make_unique<Private>())
{
}

PSDHandler::~PSDHandler() = default;

bool PSDHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("psd");
    return true;
}

bool PSDHandler::canRead(QIODevice *device)
{
    if (!device) {
        pixo::warnNoDevice("PSDHandler");
        return false;
    }
    const QByteArray bytes = pixo::peekInTransaction(device, PsdHeaderSize);
    if (bytes.size() < PsdHeaderSize)
        return false;
    const PSDFileHeader h = parseHeader(reinterpret_cast<const uchar *>(bytes.constData()));
    // These modes interleave their channels, which needs a device that seeks.
    if (device->isSequential()
        && (h.colorMode == CMYK || h.colorMode == Multichannel || h.colorMode == Lab
            || (h.colorMode == RGB && h.channelCount > 3)))
        return false;
    return headerIsSupported(h);
}

bool PSDHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    pixo::DeviceReader reader(dev);
    PSDDocument document;
    const bool structureRead = readDocumentStructure(reader, &document);
    d->header = document.header;
    QImage result;
    const bool ok = structureRead && readImageData(reader, document, &result);
    reader.giveBack();
    if (!ok)
        return false;
    applyMetadata(document, &result);
    *image = result;
    return true;
}

bool PSDHandler::supportsOption(ImageOption option) const
{
    return option == Size;
}

QVariant PSDHandler::option(ImageOption option) const
{
    if (option != Size)
        return {};
    if (!headerIsValid(d->header)) {
        QIODevice *dev = device();
        if (!dev)
            return {};
        const QByteArray bytes = pixo::peekInTransaction(dev, PsdHeaderSize + 2);
        if (bytes.size() < PsdHeaderSize)
            return {};
        d->header = parseHeader(reinterpret_cast<const uchar *>(bytes.constData()));
        if (!headerIsValid(d->header))
            return {};
    }
    return QSize(int(d->header.width), int(d->header.height));
}
