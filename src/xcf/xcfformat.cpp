#include "xcfformat.h"

#include <QColorSpace>
#include <QDataStream>
#include <QImageReader>

#include <bit>
#include <cstring>

Q_LOGGING_CATEGORY(XCFPLUGIN, "nv.imageformats.plugins.xcf", QtWarningMsg)

using pixo::DeviceReader;

namespace {

// The newest version that GIMP 3 writes (new layer modes, explicit blend spaces).
constexpr int HighestVersion = 23;
constexpr quint64 MaxPixels32 = 16384ull * 16384ull; // what a 32-bit address space can hold
constexpr quint32 MaxSide = 300000;
constexpr quint32 MaxPropertySize = 1024000;
// 3 x colours must stay within a 16-bit payload.
constexpr quint32 MaxColors = 21843;

// A string: a 32-bit length, then that many bytes, the last a zero byte.
QByteArray readString(DeviceReader &in)
{
    const quint32 length = in.u32();
    if (!in.ok() || length == 0)
        return QByteArray();
    // The reader's window grows only with bytes that arrive, so a huge length costs nothing.
    return in.readBytes(length);
}

} // namespace

int XCFImageFormat::channelByteWidth(quint32 precision)
{
    switch (precision) {
    case GIMP_PRECISION_U8_LINEAR:
    case GIMP_PRECISION_U8_NON_LINEAR:
    case GIMP_PRECISION_U8_PERCEPTUAL:
        return 1;
    case GIMP_PRECISION_U16_LINEAR:
    case GIMP_PRECISION_U16_NON_LINEAR:
    case GIMP_PRECISION_U16_PERCEPTUAL:
    case GIMP_PRECISION_HALF_LINEAR:
    case GIMP_PRECISION_HALF_NON_LINEAR:
    case GIMP_PRECISION_HALF_PERCEPTUAL:
        return 2;
    case GIMP_PRECISION_U32_LINEAR:
    case GIMP_PRECISION_U32_NON_LINEAR:
    case GIMP_PRECISION_U32_PERCEPTUAL:
    case GIMP_PRECISION_FLOAT_LINEAR:
    case GIMP_PRECISION_FLOAT_NON_LINEAR:
    case GIMP_PRECISION_FLOAT_PERCEPTUAL:
        return 4;
    case GIMP_PRECISION_DOUBLE_LINEAR:
    case GIMP_PRECISION_DOUBLE_NON_LINEAR:
    case GIMP_PRECISION_DOUBLE_PERCEPTUAL:
        return 8;
    default:
        qCDebug(XCFPLUGIN) << "Layer has invalid precision" << precision;
        return 0;
    }
}

bool XCFImageFormat::isSupportedPrecision(quint32 precision)
{
    // Every precision of the table but the DOUBLE ones.
    return precision < GIMP_PRECISION_DOUBLE_LINEAR && channelByteWidth(precision) != 0;
}

bool XCFImageFormat::parseHeader(DeviceReader &in, Document &doc)
{
    char tag[14];
    // Fills the reader's window first: DeviceReader::read() on a reader that has
    // never buffered passes a null source to memcpy.
    in.ensure(sizeof(tag));
    if (!in.read(tag, sizeof(tag))) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on header tag";
        return false;
    }
    if (std::memcmp(tag, "gimp xcf", 8) != 0 || tag[13] != 0) {
        qCDebug(XCFPLUGIN) << "XCF: read called on non-XCF file";
        return false;
    }
    if (std::memcmp(tag + 9, "file", 4) == 0) {
        doc.version = 0;
    } else {
        // Three decimal digits; a sign or a space is no version.
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (!digit(tag[10]) || !digit(tag[11]) || !digit(tag[12])) {
            qCDebug(XCFPLUGIN) << "Failed to parse version" << QByteArray(tag, 13);
            return false;
        }
        doc.version = (tag[10] - '0') * 100 + (tag[11] - '0') * 10 + (tag[12] - '0');
    }
    qCDebug(XCFPLUGIN) << "version" << doc.version;
    if (doc.version > HighestVersion) {
        qCDebug(XCFPLUGIN) << "Unsupported version" << doc.version;
        return false;
    }

    doc.width = in.u32();
    doc.height = in.u32();
    doc.baseType = in.u32();
    if (doc.version >= 4) {
        quint32 precision = in.u32();
        qCDebug(XCFPLUGIN) << "Precision" << precision;
        if (doc.version < 7) {
            static constexpr quint32 oldCodes[] = {GIMP_PRECISION_U8_NON_LINEAR, GIMP_PRECISION_U16_NON_LINEAR,
                                                   GIMP_PRECISION_U32_LINEAR, GIMP_PRECISION_HALF_LINEAR,
                                                   GIMP_PRECISION_FLOAT_LINEAR};
            if (precision < 5) {
                precision = oldCodes[precision];
            } else if (precision < 100) {
                qCWarning(XCFPLUGIN) << "Invalid precision read" << precision;
                return false;
            } else {
                qCDebug(XCFPLUGIN) << "Unexpected precision" << precision << "in version" << doc.version;
            }
        }
        doc.precision = precision;
    }
    if (!in.ok()) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on header";
        return false;
    }
    qCDebug(XCFPLUGIN) << "tag:" << QByteArray(tag, 13) << "width:" << doc.width << "height:" << doc.height
                       << "base type:" << doc.baseType;

    if (quint64(doc.width) * doc.height > MaxPixels32) {
        qCWarning(XCFPLUGIN) << "On 32-bits programs the maximum image size is limited to" << 16384 << "x" << 16384
                             << "px";
        return false;
    }
    if (doc.width > MaxSide || doc.height > MaxSide) {
        qCWarning(XCFPLUGIN) << "The maximum image size is limited to" << MaxSide << "x" << MaxSide << "px";
        return false;
    }
    return true;
}

bool XCFImageFormat::loadProperty(DeviceReader &in, PropType &type, quint32 &rawType, QByteArray &bytes)
{
    bytes.clear();
    rawType = in.u32();
    if (!in.ok())
        return false;
    if (rawType >= MAX_SUPPORTED_PROPTYPE) {
        type = MAX_SUPPORTED_PROPTYPE;
        const quint32 size = in.u32();
        return in.ok() && in.skip(size);
    }
    type = PropType(rawType);

    if (type == PROP_USER_UNIT) {
        // Its size field is not to be trusted: the record is read by its structure.
        in.u32();
        in.u32(); // factor, a float
        in.u32(); // digits
        for (int i = 0; i < 5; ++i) {
            readString(in);
            if (!in.ok() || in.atEnd()) {
                qCDebug(XCFPLUGIN) << "XCF: read failure on property " << type;
                return false;
            }
        }
        return true;
    }

    const quint32 size = in.u32();
    if (!in.ok())
        return false;

    if (type == PROP_COLORMAP) {
        // The size field is not trusted here either; the colour count is.
        const quint32 count = in.u32();
        if (!in.ok() || count > MaxColors)
            return false;
        QByteArray colors = in.readBytes(qint64(count) * 3);
        if (!in.ok())
            return false;
        bytes.resize(4);
        qToBigEndian<quint32>(count, bytes.data());
        bytes += colors;
        return true;
    }

    if (size > MaxPropertySize) {
        qCDebug(XCFPLUGIN) << "XCF: loadProperty skips" << type << "due to size being too large";
        return false;
    }
    bytes = in.readBytes(size);
    if (bytes.size() < qsizetype(size)) {
        qCDebug(XCFPLUGIN) << "XCF: loadProperty read less data than expected" << size << bytes.size();
        return false;
    }
    return true;
}

bool XCFImageFormat::readImageProperties(DeviceReader &in, Document &doc)
{
    while (true) {
        PropType type;
        quint32 rawType;
        QByteArray bytes;
        if (!loadProperty(in, type, rawType, bytes)) {
            qCDebug(XCFPLUGIN) << "XCF: error loading global image properties";
            return false;
        }
        QDataStream property(bytes);
        switch (type) {
        case PROP_END:
            return true;
        case PROP_COLORMAP: {
            quint32 count = 0;
            property >> count;
            doc.palette.clear();
            doc.palette.reserve(count);
            for (quint32 i = 0; i < count; ++i) {
                quint8 r = 0, g = 0, b = 0;
                property >> r >> g >> b;
                doc.palette.append(qRgb(r, g, b));
            }
            doc.numColors = qint32(count);
            break;
        }
        case PROP_COMPRESSION: {
            qint8 compression = COMPRESS_NONE;
            property >> compression;
            doc.compression = compression;
            break;
        }
        case PROP_RESOLUTION: {
            quint32 x = 0, y = 0;
            property >> x >> y;
            doc.xResolution = std::bit_cast<float>(x);
            doc.yResolution = std::bit_cast<float>(y);
            break;
        }
        case PROP_TATTOO:
            property >> doc.tattoo;
            break;
        case PROP_PARASITES:
            while (!property.atEnd()) {
                // Lengths are bounded by the payload, which is already in memory.
                const auto readField = [&property](bool nullable, bool *ok) {
                    quint32 length = 0;
                    property >> length;
                    if (property.status() != QDataStream::Ok) {
                        *ok = false;
                        return QByteArray();
                    }
                    if ((nullable && length == 0xFFFFFFFFu) || length == 0)
                        return QByteArray();
                    if (length > quint32(property.device()->bytesAvailable())) {
                        *ok = false;
                        return QByteArray();
                    }
                    QByteArray data(length, Qt::Uninitialized);
                    property.readRawData(data.data(), int(length));
                    return data;
                };
                bool ok = true;
                const QByteArray name = readField(false, &ok);
                quint32 flags = 0;
                property >> flags;
                const QByteArray data = readField(true, &ok);
                if (!ok || property.status() != QDataStream::Ok)
                    break;
                if (name.isNull())
                    continue;
                const qsizetype end = name.indexOf('\0');
                doc.parasites.insert(QString::fromUtf8(end < 0 ? name : name.left(end)), data);
            }
            break;
        case PROP_UNIT:
            property >> doc.unit;
            break;
        case PROP_PATHS:
        case PROP_USER_UNIT:
            break;
        default:
            qCDebug(XCFPLUGIN) << "XCF: unimplemented image property" << type << "(" << rawType << ")"
                               << ", size " << bytes.size();
            break;
        }
    }
}

qint64 XCFImageFormat::readOffset(DeviceReader &in, const Document &doc)
{
    // Files before version 11 store 32-bit unsigned offsets.
    if (doc.version < 11)
        return qint64(in.u32());
    return qint64(in.u64());
}

bool XCFImageFormat::readDocument(QIODevice *device, QImage *outImage)
{
    if (device->isSequential()) {
        // Layers, tiles and masks are found by absolute offsets, in any order.
        qCDebug(XCFPLUGIN) << "XCF: sequential devices are not supported";
        return false;
    }
    Document doc;
    DeviceReader in(device);
    if (!parseHeader(in, doc))
        return false;
    if (!isSupportedPrecision(doc.precision)) {
        qCDebug(XCFPLUGIN) << "unsupported precision" << doc.precision;
        return false;
    }
    if (!readImageProperties(in, doc))
        return false;

    QList<qint64> offsets;
    while (true) {
        const qint64 offset = readOffset(in, doc);
        if (!in.ok()) {
            qCDebug(XCFPLUGIN) << "XCF: read failure on layer offsets";
            return false;
        }
        if (offset == 0)
            break;
        if (offset < 0) {
            qCDebug(XCFPLUGIN) << "XCF: negative layer offset";
            return false;
        }
        offsets.append(offset);
    }
    if (offsets.isEmpty()) {
        qCDebug(XCFPLUGIN) << "XCF: no layers!";
        return false;
    }
    if (QSet<qint64>(offsets.cbegin(), offsets.cend()).size() != offsets.size()) {
        qCDebug(XCFPLUGIN) << "XCF: a layer is listed twice";
        return false;
    }
    qCDebug(XCFPLUGIN) << offsets.size() << "layers";

    // The list runs from the top of the stack down; layers are composited bottom first.
    for (qsizetype i = offsets.size() - 1; i >= 0; --i) {
        if (!in.seek(offsets[i]) || !readLayer(in, doc))
            return false;
    }
    if (!doc.initialized) {
        qCDebug(XCFPLUGIN) << "XCF: no visible layers!";
        return false;
    }
    if (doc.image.format() == QImage::Format_RGB32)
        doc.image.convertTo(QImage::Format_RGBX8888);
    applyParasites(doc, doc.image);
    *outImage = doc.image;
    return true;
}

void XCFImageFormat::applyParasites(const Document &doc, QImage &image)
{
    for (auto it = doc.parasites.cbegin(); it != doc.parasites.cend(); ++it) {
        if (it.value().isEmpty())
            continue;
        if (it.key() == QLatin1String("icc-profile")) {
            const QColorSpace space = QColorSpace::fromIccProfile(it.value());
            if (space.isValid())
                image.setColorSpace(space);
        } else if (it.key() == QLatin1String("gimp-comment")) {
            QByteArray text = it.value();
            text.replace('\0', QByteArray());
            image.setText(QStringLiteral("Comment"), QString::fromUtf8(text));
        } else if (it.key() == QLatin1String("gimp-image-metadata")) {
            QByteArray text = it.value();
            text.replace('\0', QByteArray());
            image.setText(QStringLiteral("XML:org.gimp.xml"), QString::fromUtf8(text));
        }
    }
    if (!image.colorSpace().isValid()) {
        // GIMP before 2.10 (versions 0 to 3) had no linear mode: its pixels are gamma-encoded.
        const bool linear = doc.version >= 4
            && (doc.precision == GIMP_PRECISION_U8_LINEAR || doc.precision == GIMP_PRECISION_U16_LINEAR
                || doc.precision == GIMP_PRECISION_U32_LINEAR || doc.precision == GIMP_PRECISION_HALF_LINEAR
                || doc.precision == GIMP_PRECISION_FLOAT_LINEAR || doc.precision == GIMP_PRECISION_DOUBLE_LINEAR);
        image.setColorSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb);
    }
}
