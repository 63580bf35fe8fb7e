#include "psdhandler.h"

#include "devicereader.h"
#include "imageio.h"
#include "psdformat.h"
#include "psdpixels.h"
#include "psdwriter.h"

#include <QImage>
#include <QSize>
#include <QVariant>

namespace psd = pixo::psd;

struct PSDHandler::Private
{
    psd::PSDFileHeader header;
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
    const QByteArray bytes = pixo::peekInTransaction(device, psd::PsdHeaderSize);
    if (bytes.size() < psd::PsdHeaderSize)
        return false;
    const psd::PSDFileHeader h = psd::parseHeader(reinterpret_cast<const uchar *>(bytes.constData()));
    // These modes interleave their channels, which needs a device that seeks.
    if (device->isSequential()
        && (h.colorMode == psd::CMYK || h.colorMode == psd::Multichannel || h.colorMode == psd::Lab
            || (h.colorMode == psd::RGB && h.channelCount > 3)))
        return false;
    return psd::headerIsSupported(h);
}

bool PSDHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    pixo::DeviceReader reader(dev);
    psd::PSDDocument document;
    const bool structureRead = psd::readDocumentStructure(reader, &document);
    d->header = document.header;
    QImage result;
    const bool ok = structureRead && psd::readImageData(reader, document, &result);
    reader.giveBack();
    if (!ok)
        return false;
    psd::applyMetadata(document, &result);
    *image = result;
    return true;
}

// "psb" asks for the large-document form; others get it where the image needs it.
bool PSDHandler::write(const QImage &image)
{
    return psd::writeDocument(device(), image, format() == "psb");
}

bool PSDHandler::supportsOption(ImageOption option) const
{
    return option == Size;
}

QVariant PSDHandler::option(ImageOption option) const
{
    if (option != Size)
        return {};
    if (!psd::headerIsValid(d->header)) {
        QIODevice *dev = device();
        if (!dev)
            return {};
        const QByteArray bytes = pixo::peekInTransaction(dev, psd::PsdHeaderSize + 2);
        if (bytes.size() < psd::PsdHeaderSize)
            return {};
        d->header = psd::parseHeader(reinterpret_cast<const uchar *>(bytes.constData()));
        if (!psd::headerIsValid(d->header))
            return {};
    }
    return QSize(int(d->header.width), int(d->header.height));
}
