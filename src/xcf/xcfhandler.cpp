#include "xcfhandler.h"

#include "headerfacts.h"

#include <QColorSpace>
#include <QImage>
#include <QSize>
#include <QVariant>

namespace pixo::xcf {

bool XCFHandler::parseHeader(DeviceReader &in, xcf::Header *header)
{
    return xcf::parseAnyHeader(in, *header, Info.headerLimit);
}

bool XCFHandler::accepts(const xcf::Header &header)
{
    if (!xcf::isSupportedPrecision(header.precision)) {
        qCDebug(lcXcf) << "unsupported precision" << header.precision;
        return false;
    }
    return true;
}

namespace {

// The base type as GIMP names it: the image read is RGB whatever it is.
QByteArray baseTypeName(quint32 baseType)
{
    switch (baseType) {
    case 0: return "RGB";
    case 1: return "Grayscale";
    case 2: return "Indexed";
    default: return {};
    }
}

QString compressionName(int compression)
{
    switch (compression) {
    case xcf::COMPRESS_NONE: return QStringLiteral("none");
    case xcf::COMPRESS_RLE: return QStringLiteral("RLE");
    case xcf::COMPRESS_ZLIB: return QStringLiteral("zlib");
    default: return {};
    }
}

// The layer count, the tiles' compression and the profile, from the image's
// properties and layer list; the device stays where it was.
QString describeDocument(QIODevice *device, const xcf::Header &header)
{
    if (!device || device->isSequential())
        return {};
    const qint64 start = device->pos();
    xcf::Outline outline;
    bool ok = false;
    {
        DeviceReader in(device, XCFHandler::Info.order);
        ok = xcf::readOutline(in, outline);
        in.giveBack();
    }
    device->seek(start);
    if (!ok)
        return {};
    QString description;
    addHeaderFact(&description, LayersKey, QString::number(outline.layers));
    addHeaderFact(&description, CompressionKey, compressionName(outline.compression));
    const xcf::Encoding encoding = xcf::encodingOf(header.precision);
    const bool floats = encoding == xcf::Encoding::Half || encoding == xcf::Encoding::Float || encoding == xcf::Encoding::Double;
    addHeaderFact(&description, BitDepthKey, bitDepthWords(xcf::channelByteWidth(header.precision) * 8, floats));
    // Without a profile GIMP works in its built-in sRGB, linear or not by the precision.
    QString space = outline.icc.isEmpty() ? QString() : QColorSpace::fromIccProfile(outline.icc).description();
    if (space.isEmpty())
        space = xcf::isLinear(header.precision) ? QStringLiteral("linear sRGB") : QStringLiteral("sRGB");
    addHeaderFact(&description, ColorSpaceKey, space);
    // GIMP opens documents with impossible resolutions; they are left out.
    if (outline.xResolution >= 1.0f && outline.yResolution >= 1.0f && outline.xResolution < 1e6f && outline.yResolution < 1e6f)
        addHeaderFact(&description, ResolutionKey,
                      QStringLiteral("%1 x %2").arg(qRound(outline.xResolution)).arg(qRound(outline.yResolution)));
    // The document's own text, as the read puts it on the image.
    addHeaderFact(&description, "Comment", QString::fromUtf8(QByteArray(outline.comment).replace('\0', QByteArray())));
    return description;
}

} // namespace

QVariant XCFHandler::answer(const xcf::Header &header, ImageOption option)
{
    if (option == ImageFormat)
        return QVariant::fromValue(xcf::outputFormat(header.precision).format);
    if (option == SubType)
        return baseTypeName(header.baseType);
    return QSize(int(header.width), int(header.height));
}

QVariant XCFHandler::option(ImageOption option) const
{
    if (option != Description)
        return HeaderHandler::option(option);
    const xcf::Header *h = header();
    return h ? describeDocument(device(), *h) : QVariant();
}

void XCFHandler::warnNoDevice()
{
    qCDebug(lcXcf, "%s::canRead() called with no device", Info.className);
}

bool XCFHandler::read(QImage *image)
{
    // The header stays for the options, which are asked after the read too.
    header();
    return xcf::readDocument(device(), image);
}

} // namespace pixo::xcf
