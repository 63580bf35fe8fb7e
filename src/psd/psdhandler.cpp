#include "psdhandler.h"

#include "headerfacts.h"
#include "psdpixels.h"
#include "psdwriter.h"

#include <QColorSpace>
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

namespace {

QString compressionName(quint16 compression)
{
    switch (compression) {
    case 0: return QStringLiteral("none");
    case 1: return QStringLiteral("RLE");
    case 2: return QStringLiteral("ZIP");
    case 3: return QStringLiteral("ZIP with prediction");
    default: return {};
    }
}

// The sections before the image data, and its compression field; the device
// stays where it was. A device that cannot go back gives nothing.
bool peekDocument(QIODevice *device, PSDDocument *document, quint16 *compression)
{
    if (!device || device->isSequential())
        return false;
    const qint64 start = device->pos();
    bool ok = false;
    {
        DeviceReader in(device, PSDHandler::Info.order);
        ok = PSDHandler::parseHeader(in, &document->header);
        if (ok) {
            ok = readDocumentStructure(in, document);
            *compression = in.u16();
            ok = ok && in.ok();
        }
        in.giveBack();
    }
    device->seek(start);
    return ok;
}

QString describeDocument(const PSDDocument &document, quint16 compression)
{
    QString description;
    addHeaderFact(&description, LayersKey, QString::number(document.layerCount));
    addHeaderFact(&description, CompressionKey, compressionName(compression));
    // Photoshop's 32-bit documents hold floats.
    addHeaderFact(&description, BitDepthKey, bitDepthWords(document.header.depth, document.header.depth == 32));
    const auto icc = document.resources.constFind(IccProfile);
    if (icc != document.resources.cend())
        addHeaderFact(&description, ColorSpaceKey, QColorSpace::fromIccProfile(icc->data).description());
    // The resolution as the read sets it on the image.
    QImage probe(1, 1, QImage::Format_RGB32);
    const int unset = probe.dotsPerMeterX();
    applyMetadata(document, &probe);
    if (probe.dotsPerMeterX() != unset || probe.dotsPerMeterY() != unset)
        addHeaderFact(&description, ResolutionKey, QStringLiteral("%1 x %2").arg(qRound(probe.dotsPerMeterX() * 0.0254))
                                                       .arg(qRound(probe.dotsPerMeterY() * 0.0254)));
    return description;
}

} // namespace

// The pixel format and the facts beyond the header need the sections after it.
QVariant PSDHandler::option(ImageOption option) const
{
    if (option == CompressionRatio)
        return m_packBits ? 1 : 0;
    if (option != ImageFormat && option != Description)
        return HeaderHandler::option(option);
    PSDDocument document;
    quint16 compression = 0;
    if (!peekDocument(device(), &document, &compression))
        return {};
    if (option == Description)
        return describeDocument(document, compression);
    const QImage::Format format = psdImageFormat(document.header, document.hasTransparency);
    return format == QImage::Format_Invalid ? QVariant() : QVariant::fromValue(format);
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

} // namespace pixo::psd
