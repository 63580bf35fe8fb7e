#include "psdformat.h"

#include "devicereader.h"

#include <QColorSpace>
#include <QDebug>
#include <QImage>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace pixo::psd {

namespace {

constexpr quint16 MaxChannels = 57;
constexpr qsizetype PaletteDataSize = 768;

constexpr quint32 Sig8B64 = key("8B64");
constexpr quint32 SigMeSa = key("MeSa");

// Keys whose blocks Photoshop writes with 8-byte lengths in PSB documents even
// under the "8BIM" signature.
constexpr std::array<quint32, 13> PsbWideKeys = {key("LMsk"), key("Lr16"), key("Lr32"), key("Layr"), key("Mt16"),
                                                 key("Mt32"), key("Mtrn"), key("Alph"), key("FMsk"), key("lnk2"),
                                                 key("FEid"), key("FXid"), key("PxSD")};

bool isWideBlock(const PSDFileHeader &header, quint32 signature, quint32 blockKey)
{
    if (signature == Sig8B64)
        return true;
    if (!header.isPsb())
        return false;
    for (quint32 k : PsbWideKeys) {
        if (k == blockKey)
            return true;
    }
    return false;
}

bool isKnownColorMode(quint16 mode)
{
    switch (mode) {
    case Bitmap:
    case Grayscale:
    case Indexed:
    case RGB:
    case CMYK:
    case Multichannel:
    case Duotone:
    case Lab:
        return true;
    default:
        return false;
    }
}

bool isKnownDepth(quint16 depth)
{
    return depth == 1 || depth == 8 || depth == 16 || depth == 32;
}

// A section length: 32-bit unsigned, or 64-bit signed when wide; -1 when it could not be read.
qint64 readSectionLength(pixo::DeviceReader &reader, bool wide)
{
    const qint64 length = wide ? qint64(reader.u64()) : qint64(reader.u32());
    return reader.ok() ? length : -1;
}

// Whether n more bytes can be in the data: checked before a length allocates.
// A sequential device tells its size only as the bytes arrive, and the reads
// then grow with what has arrived.
bool fitsInRest(const pixo::DeviceReader &reader, qint64 n)
{
    return reader.size() < 0 || n <= reader.size() - reader.pos();
}

bool readColorModeData(pixo::DeviceReader &reader, PSDDocument *document)
{
    const qint32 length = reader.i32();
    if (reader.ok() && length == PaletteDataSize) {
        uchar planes[PaletteDataSize];
        if (reader.read(planes, PaletteDataSize)) {
            // Three planes of 256 bytes: all reds, then all greens, then all blues.
            document->palette.resize(256);
            for (int i = 0; i < 256; ++i)
                document->palette[i] = qRgb(planes[i], planes[256 + i], planes[512 + i]);
            return true;
        }
    } else if (reader.ok() && length >= 0 && fitsInRest(reader, length)) {
        document->colorModeData = reader.readBytes(length);
        if (document->colorModeData.size() == length)
            return true;
    }
    qDebug() << "Error while skipping Color Mode Data section";
    return false;
}

bool isUsedResource(quint16 id)
{
    return id == ResolutionInfo || id == IccProfile || id == TransparencyIndex || id == VersionInfo
        || id == XmpMetadata;
}

// One resource block; false on a fault (its message written).
bool readResourceBlock(pixo::DeviceReader &reader, PSDResourceMap *resources, qint64 *remaining)
{
    const quint32 signature = reader.u32();
    if (signature != Sig8BIM && signature != SigMeSa) {
        qDebug() << "Invalid Image Resource Block Signature!";
        return false;
    }
    PSDResourceBlock block;
    block.id = reader.u16();

    // A Pascal string padded to an even size, its length byte included.
    qint64 nameField = 1;
    const quint8 nameLength = reader.u8();
    if (nameLength == 0) {
        nameField += reader.skip(1) ? 1 : 0;
    } else {
        const QByteArray name = reader.readBytes(nameLength);
        block.name = QString::fromLatin1(name);
        nameField += name.size();
        if (nameField % 2 != 0)
            nameField += reader.skip(1) ? 1 : 0;
    }

    const quint32 size = reader.u32();
    // The data of blocks that have no effect is passed over rather than kept.
    qint64 obtained = -1;
    if (!fitsInRest(reader, size)) {
        obtained = -1;
    } else if (isUsedResource(block.id)) {
        block.data = reader.readBytes(size);
        obtained = block.data.size();
    } else if (reader.skip(size)) {
        obtained = size;
    }
    *remaining -= nameField + obtained + 10;
    if (obtained != qint64(size) || !reader.ok()) {
        qDebug() << "Image Resource Block Read Error!";
        return false;
    }
    if (size % 2 != 0)
        *remaining -= reader.skip(1) ? 1 : 0;
    if (isUsedResource(block.id))
        resources->insert(block.id, block);
    return true;
}

bool readImageResources(pixo::DeviceReader &reader, PSDResourceMap *resources)
{
    qint64 remaining = reader.i32();
    while (remaining >= 1) {
        // Some writers pad the section with zeros: no block starts with a zero
        // signature, so the padding ends the blocks.
        const qsizetype n = reader.ensure(qsizetype(std::min<qint64>(remaining, 4)));
        if (n > 0 && std::all_of(reader.begin(), reader.begin() + n, [](uchar b) { return b == 0; })) {
            if (!reader.skip(remaining)) {
                qDebug() << "Error while reading Image Resources Section";
                return false;
            }
            break;
        }
        if (!readResourceBlock(reader, resources, &remaining)) {
            qDebug() << "Error while reading Image Resources Section";
            return false;
        }
    }
    return true;
}

// What one look at the layer and mask section tells: its sub-section lengths,
// the layer count and the keys of its tagged blocks.
struct PSDLayerSectionInfo
{
    qint64 sectionLength = -1;
    qint64 layerInfoLength = -1;
    qint16 layerCount = 0;
    qint64 globalMaskLength = -1;
    qint64 taggedBytes = 0;
    bool hasMergedTransparency = false; // a "Mt16", "Mt32" or "Mtrn" block

    bool sectionComplete(bool psb) const
    {
        qint64 accounted = taggedBytes;
        if (layerInfoLength >= 0)
            accounted += layerInfoLength + (psb ? 8 : 4);
        if (globalMaskLength >= 0)
            accounted += globalMaskLength + 4;
        return accounted >= sectionLength;
    }
};

// Reads the length fields and tagged-block headers of the layer and mask
// section without ever passing `limit`: on a sequential device that is the end
// of the section, so that the section is crossed once, forward. A fault only
// ends the look.
void scanLayerSection(pixo::DeviceReader &reader, const PSDFileHeader &header, qint64 start,
                      PSDLayerSectionInfo *info)
{
    const bool psb = header.isPsb();
    const qint64 lengthSize = psb ? 8 : 4;
    qint64 limit = reader.size();
    auto fits = [&](qint64 n) { return n >= 0 && (limit < 0 || n <= limit - reader.pos()); };
    auto skip = [&](qint64 n) { return fits(n) && reader.skip(n); };

    info->sectionLength = readSectionLength(reader, psb);
    if (info->sectionLength < 0)
        return;
    if (reader.isSequential())
        limit = start + lengthSize + info->sectionLength;

    if (info->sectionComplete(psb) || !fits(lengthSize))
        return;
    info->layerInfoLength = readSectionLength(reader, psb);
    if (info->layerInfoLength > 0) {
        if (!fits(2))
            return;
        info->layerCount = reader.i16();
        if (!skip(info->layerInfoLength - 2))
            return;
    }
    if (!reader.ok() || info->sectionComplete(psb) || !fits(4))
        return;
    info->globalMaskLength = readSectionLength(reader, false);
    if (info->globalMaskLength > 0 && !skip(info->globalMaskLength))
        return;

    while (reader.ok() && !info->sectionComplete(psb) && fits(8)) {
        const quint32 signature = reader.u32();
        if (signature != Sig8BIM && signature != Sig8B64)
            return;
        const quint32 blockKey = reader.u32();
        const bool wide = isWideBlock(header, signature, blockKey);
        if (!reader.ok() || !fits(wide ? 8 : 4))
            return;
        const qint64 length = readSectionLength(reader, wide);
        if (length < 0 || !skip(length))
            return;
        info->taggedBytes += length + (wide ? 16 : 12);
        if (blockKey == key("Mt16") || blockKey == key("Mt32") || blockKey == key("Mtrn"))
            info->hasMergedTransparency = true;
    }
}

// Passes the layer and mask section and decides whether the merged image's
// channel after the colour channels is its alpha.
bool readLayerSection(pixo::DeviceReader &reader, PSDDocument *document)
{
    const PSDFileHeader &header = document->header;
    const qint64 start = reader.pos();
    const qint64 lengthSize = header.isPsb() ? 8 : 4;
    PSDLayerSectionInfo info;
    if (reader.ok()) {
        scanLayerSection(reader, header, start, &info);
        // The look may end on a short read; only the skip below decides.
        if (reader.status() == pixo::DeviceReader::Truncated)
            reader.clearTruncation();
    }
    if (info.sectionLength < 0 || info.sectionLength > std::numeric_limits<qint64>::max() - start - lengthSize
        || !reader.ok() || !reader.seek(start + lengthSize + info.sectionLength)) {
        qDebug() << "Error while skipping Layer and Mask section";
        return false;
    }

    // A negative count says that the merged image's first extra channel is its alpha.
    document->layerCount = std::abs(int(info.layerCount));
    if (info.sectionLength <= 0)
        document->hasTransparency = header.colorMode == RGB;
    else if (info.layerCount < 0)
        document->hasTransparency = true;
    else
        document->hasTransparency = info.hasMergedTransparency;
    return true;
}

// Grey with alpha is decoded into an RGB format, which Qt does not tag with a
// grey profile: the profile's curve and white on any primaries describe the
// same grey pixels, so they are tagged with that, under the profile's name.
QColorSpace rgbSpaceOfGrey(const QColorSpace &grey)
{
    QColorSpace rgb = grey;
    rgb.setPrimaries(QColorSpace::Primaries::SRgb);
    rgb.setDescription(grey.description());
    return rgb.isValid() ? rgb : QColorSpace(QColorSpace::SRgb);
}

} // namespace

bool readHeaderFields(DeviceReader &in, PSDFileHeader *header)
{
    PSDFileHeader &h = *header;
    h.signature = in.u32();
    h.version = in.u16();
    in.read(h.reserved, sizeof(h.reserved));
    h.channelCount = in.u16();
    h.height = in.u32();
    h.width = in.u32();
    h.depth = in.u16();
    h.colorMode = in.u16();
    return in.ok();
}

bool headerIsValid(const PSDFileHeader &h)
{
    if (h.signature != PsdSignature)
        return false;
    if (h.version != 1 && h.version != 2) {
        qDebug() << "PSD header: invalid version" << h.version;
        return false;
    }
    if (!isKnownDepth(h.depth)) {
        qDebug() << "PSD header: invalid depth" << h.depth;
        return false;
    }
    if (!isKnownColorMode(h.colorMode)) {
        qDebug() << "PSD header: invalid color mode" << h.colorMode;
        return false;
    }
    if (h.channelCount == 0 || h.channelCount > MaxChannels) {
        qDebug() << "PSD header: invalid number of channels" << h.channelCount;
        return false;
    }
    if (h.width > PsbLargestSide || h.height > PsbLargestSide) {
        qDebug() << "PSD header: invalid image size" << h.width << "x" << h.height;
        return false;
    }
    return true;
}

bool headerIsSupported(const PSDFileHeader &h)
{
    if (!headerIsValid(h))
        return false;
    return h.colorMode != Multichannel || h.channelCount >= 3;
}

bool readDocumentStructure(pixo::DeviceReader &reader, PSDDocument *document)
{
    if (reader.atEnd() || !headerIsSupported(document->header))
        return false;
    if (!readColorModeData(reader, document) || !readImageResources(reader, &document->resources))
        return false;

    const auto version = document->resources.constFind(VersionInfo);
    if (version != document->resources.cend() && (version->data.size() < 5 || version->data.at(4) == 0)) {
        qDebug() << "No merged data found";
        return false;
    }
    return readLayerSection(reader, document);
}

void installPalette(const PSDDocument &document, QImage *image)
{
    if (document.palette.isEmpty())
        return;
    QList<QRgb> table = document.palette;
    const auto transparent = document.resources.constFind(TransparencyIndex);
    if (transparent != document.resources.cend() && transparent->data.size() >= 2) {
        const quint16 index = qFromBigEndian<quint16>(transparent->data.constData());
        if (index < table.size())
            table[index] &= 0x00FFFFFF;
    }
    image->setColorTable(table);
}

void applyMetadata(const PSDDocument &document, QImage *image)
{
    const PSDResourceMap &resources = document.resources;

    const auto resolution = resources.constFind(ResolutionInfo);
    if (resolution != resources.cend() && resolution->data.size() >= 12) {
        const char *p = resolution->data.constData();
        const qint32 horizontal = qFromBigEndian<qint32>(p);
        const qint32 vertical = qFromBigEndian<qint32>(p + 8);
        if (horizontal > 0 && vertical > 0) {
            // 16.16 fixed-point pixels per inch, whatever unit the block names.
            auto dotsPerMeter = [](qint32 v) {
                const double ppi = double(v >> 16) + double(v & 0xFFFF) / 65536.0;
                return int(ppi * 1000.0 / 25.4);
            };
            image->setDotsPerMeterX(dotsPerMeter(horizontal));
            image->setDotsPerMeterY(dotsPerMeter(vertical));
        }
    }

    if (document.header.colorMode == Lab) {
        image->setColorSpace(QColorSpace(QColorSpace::SRgb));
    } else {
        const auto icc = resources.constFind(IccProfile);
        if (icc != resources.cend() && !image->isNull()) {
            const QColorSpace space = QColorSpace::fromIccProfile(icc->data);
            if (space.isValid()) {
                // A profile describes the stored samples; after a conversion (CMYK
                // to RGB) the pixels are sRGB, and a profile of another model
                // would not fit them.
                const bool grey = image->format() == QImage::Format_Grayscale8
                    || image->format() == QImage::Format_Grayscale16;
                const auto model = grey ? QColorSpace::ColorModel::Gray : QColorSpace::ColorModel::Rgb;
                if (space.colorModel() == model)
                    image->setColorSpace(space);
                else if (space.colorModel() == QColorSpace::ColorModel::Gray && document.header.colorMode == Grayscale)
                    image->setColorSpace(rgbSpaceOfGrey(space));
                else
                    image->setColorSpace(QColorSpace(QColorSpace::SRgb));
            }
        }
    }

    const auto xmp = resources.constFind(XmpMetadata);
    if (xmp != resources.cend()) {
        const QString text = QString::fromUtf8(xmp->data);
        if (!text.isEmpty())
            image->setText(QStringLiteral("XML:com.adobe.xmp"), text);
    }

    if (!document.colorModeData.isEmpty())
        image->setText(QStringLiteral("PSDDuotoneOptions"), QString::fromLatin1(document.colorModeData.toHex()));
}

} // namespace pixo::psd
