#include "psdhandler.h"

#include "psdpixels.h"
#include "psdwriter.h"

#include <QImage>
#include <QSize>
#include <QVariant>

namespace pixo::psd {

bool PSDHandler::parseHeader(DeviceReader &in, PSDFileHeader *header)
{
    return readHeaderFields(in, header) && headerIsValid(*header);
}

bool PSDHandler::probe(QIODevice *device)
{
    PSDFileHeader h;
    if (!peekRecord(device, Info.headerLimit, Info.order, [&h](DeviceReader &in) { return readHeaderFields(in, &h); }))
        return false;
    // These modes interleave their channels, which needs a device that seeks.
    if (device->isSequential()
        && (h.colorMode == CMYK || h.colorMode == Multichannel || h.colorMode == Lab
            || (h.colorMode == RGB && h.channelCount > 3)))
        return false;
    return headerIsSupported(h);
}

// SubType: the document's colour mode, as Photoshop names it; the image read
// is RGB or grey whatever the mode.
QVariant PSDHandler::answer(const PSDFileHeader &h, ImageOption option)
{
    if (option == SubType) {
        switch (h.colorMode) {
        case Bitmap: return QByteArray("Bitmap");
        case Grayscale: return QByteArray("Grayscale");
        case Indexed: return QByteArray("Indexed");
        case RGB: return QByteArray("RGB");
        case CMYK: return QByteArray("CMYK");
        case Multichannel: return QByteArray("Multichannel");
        case Duotone: return QByteArray("Duotone");
        case Lab: return QByteArray("Lab");
        default: return {};
        }
    }
    return QSize(int(h.width), int(h.height));
}

bool PSDHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    DeviceReader reader(dev, Info.order);
    const PSDFileHeader *header = readHeader(reader);
    if (!header)
        return false;
    PSDDocument document;
    document.header = *header;
    QImage result;
    const bool ok = readDocumentStructure(reader, &document) && readImageData(reader, document, &result);
    reader.giveBack();
    if (!ok)
        return false;
    applyMetadata(document, &result);
    *image = result;
    return true;
}

// "psb" asks for the large-document form; others get it where the image needs it.
bool PSDHandler::write(const QImage &image)
{
    return writeDocument(device(), image, format() == "psb", m_packBits);
}

// CompressionRatio 0 writes raw channels; any other value PackBits where it is smaller.
void PSDHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == CompressionRatio)
        m_packBits = value.toInt() != 0;
}

QVariant PSDHandler::option(ImageOption option) const
{
    if (option == CompressionRatio)
        return m_packBits ? 1 : 0;
    return HeaderHandler::option(option);
}

} // namespace pixo::psd
