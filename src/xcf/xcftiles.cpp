// One layer of an XCF document: its header, properties, and the tiles of its
// image and mask hierarchies.
#include "xcfformat.h"

#include <QColorSpace>
#include <QDataStream>
#include <QFloat16>
#include <QImageReader>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <zlib.h>

using pixo::DeviceReader;

namespace {

constexpr quint64 MaxPixels32 = 16384ull * 16384ull;
constexpr quint32 MaxSide = 300000;

QByteArray readString(DeviceReader &in)
{
    const quint32 length = in.u32();
    if (!in.ok() || length == 0)
        return QByteArray();
    return in.readBytes(length);
}

const QList<QRgb> &grayTable()
{
    static const QList<QRgb> table = [] {
        QList<QRgb> t(256);
        for (int k = 0; k < 256; ++k)
            t[k] = qRgb(k, k, k);
        return t;
    }();
    return table;
}

// Bytes of one pixel in the decoded tile buffer: channels keep their file order.
int slotWidth(int bpp)
{
    return bpp <= 4 ? 4 : bpp <= 8 ? 8 : 16;
}

enum class Encoding { U8, U16, Half, Float };

Encoding encodingOf(quint32 precision)
{
    if (precision < 200)
        return Encoding::U8;
    if (precision < 400) // U32 is brought to 16 bits as it is decoded
        return Encoding::U16;
    if (precision < 600)
        return Encoding::Half;
    return Encoding::Float;
}

bool isU32(quint32 precision)
{
    return precision >= 300 && precision < 400;
}

bool isHalf(quint32 precision)
{
    return precision >= 500 && precision < 600;
}

bool isFloat(quint32 precision)
{
    return precision >= 600 && precision < 700;
}

// Bytes of one channel in the tile buffer once U32 data is converted.
int encodedBytes(Encoding e)
{
    return e == Encoding::U8 ? 1 : e == Encoding::Float ? 4 : 2;
}

// A value scaled to 0..255 and clamped; NaN gives 0.
uchar clampTo8(float v)
{
    const float x = v * 255.0f;
    if (!(x > 0.0f))
        return 0;
    if (x >= 255.0f)
        return 255;
    return uchar(x);
}

// Channel at p as an 8-bit value.
uchar channel8(const uchar *p, Encoding e)
{
    switch (e) {
    case Encoding::U8:
        return p[0];
    case Encoding::U16:
        return uchar(qFromBigEndian<quint16>(p) / 257);
    case Encoding::Half:
    {
        const quint16 bits = qFromBigEndian<quint16>(p);
        qfloat16 h;
        std::memcpy(static_cast<void *>(&h), &bits, sizeof(h));
        return clampTo8(float(h));
    }
    case Encoding::Float:
        return clampTo8(std::bit_cast<float>(qFromBigEndian<quint32>(p)));
    }
    return 0;
}

} // namespace

QImage::Format XCFImageFormat::layerImageFormat(const Layer &layer, quint32 precision, int numColors,
                                                bool outputMode)
{
    const int bytes = channelByteWidth(precision);
    const bool half = !outputMode && isHalf(precision);
    const bool fp = !outputMode && isFloat(precision);
    const int depth = outputMode && bytes >= 1 ? 1 : bytes;

    switch (layer.type) {
    case RGB_GIMAGE:
        if (layer.opacity == 255) {
            if (half)
                return QImage::Format_RGBX16FPx4;
            if (fp)
                return QImage::Format_RGBX32FPx4;
            if (depth == 1)
                return QImage::Format_RGBX8888;
            if (depth == 2 || depth == 4)
                return QImage::Format_RGBX64;
            qCDebug(XCFPLUGIN) << "Layer has invalid bpc" << depth << precision;
            return QImage::Format_Invalid;
        }
        Q_FALLTHROUGH();
    case RGBA_GIMAGE:
        if (half)
            return QImage::Format_RGBA16FPx4;
        if (fp)
            return QImage::Format_RGBA32FPx4;
        if (depth == 1)
            return QImage::Format_RGBA8888;
        if (depth == 2 || depth == 4)
            return QImage::Format_RGBA64;
        qCDebug(XCFPLUGIN) << "Layer has invalid bpc" << depth;
        return QImage::Format_Invalid;
    case GRAY_GIMAGE:
        return layer.opacity == 255 ? QImage::Format_Indexed8 : QImage::Format_RGBA8888;
    case GRAYA_GIMAGE:
        return QImage::Format_RGBA8888;
    case INDEXED_GIMAGE:
        return numColors == 1 || numColors == 2 ? QImage::Format_MonoLSB : QImage::Format_Indexed8;
    case INDEXEDA_GIMAGE:
        return numColors == 1 ? QImage::Format_MonoLSB : QImage::Format_Indexed8;
    default:
        qCWarning(XCFPLUGIN) << "Unhandled layer mode" << layer.type;
        return QImage::Format_Invalid;
    }
}

bool XCFImageFormat::readLayer(DeviceReader &in, Document &doc)
{
    Layer &layer = doc.layer;
    layer.width = in.u32();
    layer.height = in.u32();
    layer.type = in.u32();
    layer.name = readString(in);
    if (!in.ok()) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on layer header";
        return false;
    }
    layer.compression = doc.compression;
    // Whether a mask applies is decided per layer.
    layer.applyMask = 9;
    layer.emptyLevel = false;

    if (!readLayerProperties(in, layer))
        return false;

    qCDebug(XCFPLUGIN).nospace() << "layer: \"" << layer.name.constData() << "\", size: " << layer.width << " x "
                                 << layer.height << ", type: " << layer.type << ", mode: " << layer.mode
                                 << ", opacity: " << layer.opacity << ", visible: " << layer.visible
                                 << ", offset: " << layer.xOffset << ", " << layer.yOffset << ", compression "
                                 << layer.compression;

    if (layer.visible == 0)
        return true;

    layer.hierarchyOffset = readOffset(in, doc);
    layer.maskOffset = readOffset(in, doc);
    // From version 22 on a list of non-destructive filters follows; they are not
    // rendered, the layer's own pixels are composited.
    if (doc.version >= 22 && readOffset(in, doc) != 0)
        qCDebug(XCFPLUGIN) << "XCF: filters of layer" << layer.name << "are not rendered";
    if (!in.ok())
        return false;
    if (layer.hierarchyOffset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative layer hierarchy_offset";
        return false;
    }
    if (layer.maskOffset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative layer mask_offset";
        return false;
    }

    if (!allocateLayerTiles(doc))
        return false;

    layer.readingMask = false;
    if (!in.seek(layer.hierarchyOffset) || !readHierarchy(in, doc))
        return false;

    if (layer.maskOffset != 0) {
        if (layer.applyMask == 9)
            layer.applyMask = 1;
        if (!in.seek(layer.maskOffset) || !readLayerMask(in, doc))
            return false;
    } else {
        layer.applyMask = 0;
    }

    if (!doc.initialized) {
        if (!createOutputImage(doc))
            return false;
        copyLayer(doc);
        doc.initialized = true;
    } else {
        blendLayer(doc);
    }
    return true;
}

bool XCFImageFormat::readLayerProperties(DeviceReader &in, Layer &layer)
{
    while (true) {
        PropType type;
        quint32 rawType;
        QByteArray bytes;
        if (!loadProperty(in, type, rawType, bytes)) {
            qCDebug(XCFPLUGIN) << "XCF: error loading layer properties";
            return false;
        }
        QDataStream property(bytes);
        switch (type) {
        case PROP_END:
            return true;
        case PROP_ACTIVE_LAYER:
            layer.active = true;
            break;
        case PROP_OPACITY:
            property >> layer.opacity;
            layer.opacity = std::min(layer.opacity, 255u);
            break;
        case PROP_MODE:
            property >> layer.mode;
            if (layer.mode >= GIMP_LAYER_MODE_COUNT) {
                qCDebug(XCFPLUGIN) << "Found layer with unsupported mode" << layer.mode << "Defaulting to mode 0";
                layer.mode = GIMP_LAYER_MODE_NORMAL_LEGACY;
            }
            break;
        case PROP_VISIBLE:
            property >> layer.visible;
            break;
        case PROP_LINKED:
            property >> layer.linked;
            break;
        case PROP_LOCK_ALPHA:
            property >> layer.lockAlpha;
            break;
        case PROP_APPLY_MASK:
            property >> layer.applyMask;
            break;
        case PROP_EDIT_MASK:
            property >> layer.editMask;
            break;
        case PROP_SHOW_MASK:
            property >> layer.showMask;
            break;
        case PROP_OFFSETS:
            property >> layer.xOffset >> layer.yOffset;
            break;
        case PROP_TATTOO:
            property >> layer.tattoo;
            break;
        case PROP_FLOAT_OPACITY:
            if (bytes.size() == 4)
                layer.floatOpacity = std::bit_cast<float>(qFromBigEndian<quint32>(bytes.constData()));
            else
                qCDebug(XCFPLUGIN) << "XCF: Invalid data size for float:" << bytes.size();
            break;
        case PROP_COMPOSITE_MODE: {
            qint32 v = 0;
            property >> v;
            layer.compositeMode = v == std::numeric_limits<qint32>::min() ? 0 : std::abs(v);
            break;
        }
        case PROP_COMPOSITE_SPACE: {
            qint32 v = 0;
            property >> v;
            layer.compositeSpace = v == std::numeric_limits<qint32>::min() ? 0 : std::abs(v);
            break;
        }
        case PROP_BLEND_SPACE:
            property >> layer.blendSpace;
            break;
        case PROP_LOCK_CONTENT:
        case PROP_LOCK_POSITION:
        case PROP_COLOR_TAG:
            break;
        default:
            qCDebug(XCFPLUGIN) << "XCF: unimplemented layer property " << type << "(" << rawType << ")"
                               << ", size " << bytes.size();
            break;
        }
    }
}

bool XCFImageFormat::readChannelProperties(DeviceReader &in, MaskChannel &channel)
{
    while (true) {
        PropType type;
        quint32 rawType;
        QByteArray bytes;
        if (!loadProperty(in, type, rawType, bytes)) {
            qCDebug(XCFPLUGIN) << "XCF: error loading channel properties";
            return false;
        }
        QDataStream property(bytes);
        switch (type) {
        case PROP_END:
            return true;
        case PROP_OPACITY:
            property >> channel.opacity;
            channel.opacity = std::min(channel.opacity, 255u);
            break;
        case PROP_VISIBLE:
            property >> channel.visible;
            break;
        case PROP_SHOW_MASKED:
            property >> channel.showMasked;
            break;
        case PROP_COLOR:
            property >> channel.red >> channel.green >> channel.blue;
            break;
        case PROP_TATTOO:
            property >> channel.tattoo;
            break;
        case PROP_FLOAT_OPACITY:
            if (bytes.size() == 4)
                channel.floatOpacity = std::bit_cast<float>(qFromBigEndian<quint32>(bytes.constData()));
            else
                qCDebug(XCFPLUGIN) << "XCF: Invalid data size for float:" << bytes.size();
            break;
        case PROP_FLOAT_COLOR: {
            quint32 r = 0, g = 0, b = 0;
            property >> r >> g >> b;
            channel.floatRed = std::bit_cast<float>(r);
            channel.floatGreen = std::bit_cast<float>(g);
            channel.floatBlue = std::bit_cast<float>(b);
            break;
        }
        case PROP_LINKED:
        case PROP_LOCK_CONTENT:
        case PROP_LOCK_POSITION:
        case PROP_COLOR_TAG:
            break;
        default:
            qCDebug(XCFPLUGIN) << "XCF: unimplemented channel property " << type << "(" << rawType << ")"
                               << ", size " << bytes.size();
            break;
        }
    }
}

bool XCFImageFormat::allocateLayerTiles(Document &doc)
{
    Layer &layer = doc.layer;
    layer.rows = (layer.height + TileSize - 1) / TileSize;
    layer.columns = (layer.width + TileSize - 1) / TileSize;
    qCDebug(XCFPLUGIN) << "IMAGE: height=" << doc.height << ", width=" << doc.width;
    qCDebug(XCFPLUGIN) << "LAYER: height=" << layer.height << ", width=" << layer.width;
    qCDebug(XCFPLUGIN) << "LAYER: rows=" << layer.rows << ", columns=" << layer.columns;

    if (quint64(layer.width) * layer.height > MaxPixels32) {
        qCWarning(XCFPLUGIN) << "On 32-bits programs the maximum layer size is limited to" << 16384 << "x" << 16384
                             << "px";
        return false;
    }
    if (layer.width > MaxSide || layer.height > MaxSide) {
        qCWarning(XCFPLUGIN) << "The maximum layer size is limited to" << MaxSide << "x" << MaxSide << "px";
        return false;
    }
    if (layer.type > INDEXEDA_GIMAGE) {
        qCWarning(XCFPLUGIN) << "Unhandled layer mode" << layer.type;
        return false;
    }

    const bool hasAlphaTiles = layer.type == GRAYA_GIMAGE || layer.type == INDEXEDA_GIMAGE;
    const bool hasMask = layer.maskOffset != 0;
    const QImage::Format tileFormat = layerImageFormat(layer, doc.precision, 0, false);
    const bool rgb = layer.type == RGB_GIMAGE || layer.type == RGBA_GIMAGE;
    if (rgb && tileFormat == QImage::Format_Invalid)
        return false;

    // What the tiles really take: high precisions hold up to 16 bytes per pixel.
    const qint64 pixels = qint64(layer.width) * layer.height;
    const int imageDepth = rgb ? QImage::toPixelFormat(tileFormat).bitsPerPixel() / 8 : 1;
    // The output image is held while later layers are decoded.
    const qint64 bytes = pixels * (imageDepth + (hasAlphaTiles ? 1 : 0) + (hasMask ? 1 : 0)) + doc.image.sizeInBytes();
    const int limit = QImageReader::allocationLimit();
    if (limit > 0 && bytes / 524288 > limit) {
        qCDebug(XCFPLUGIN) << "Rejecting image as it exceeds the current allocation limit of" << limit
                           << "megabytes";
        return false;
    }

    layer.imageTiles.clear();
    layer.alphaTiles.clear();
    layer.maskTiles.clear();
    layer.imageTiles.resize(layer.rows);
    if (hasAlphaTiles)
        layer.alphaTiles.resize(layer.rows);
    if (hasMask)
        layer.maskTiles.resize(layer.rows);

    const auto makeGray = [](int w, int h) {
        QImage tile(w, h, QImage::Format_Indexed8);
        if (!tile.isNull()) {
            tile.setColorTable(grayTable());
            tile.fill(0);
        }
        return tile;
    };

    for (quint32 j = 0; j < layer.rows; ++j) {
        layer.imageTiles[j].resize(layer.columns);
        if (hasAlphaTiles)
            layer.alphaTiles[j].resize(layer.columns);
        if (hasMask)
            layer.maskTiles[j].resize(layer.columns);
        for (quint32 i = 0; i < layer.columns; ++i) {
            const int w = int(std::min<quint32>(TileSize, layer.width - i * TileSize));
            const int h = int(std::min<quint32>(TileSize, layer.height - j * TileSize));
            QImage tile;
            switch (layer.type) {
            case RGB_GIMAGE:
            case RGBA_GIMAGE:
                tile = QImage(w, h, tileFormat);
                if (!tile.isNull())
                    tile.fill(0);
                break;
            case GRAY_GIMAGE:
            case GRAYA_GIMAGE:
                tile = makeGray(w, h);
                break;
            default:
                tile = QImage(w, h, QImage::Format_Indexed8);
                if (!tile.isNull()) {
                    tile.setColorTable(doc.palette);
                    tile.fill(0);
                }
                break;
            }
            if (tile.isNull())
                return false;
            layer.imageTiles[j][i] = tile;
            if (hasAlphaTiles) {
                layer.alphaTiles[j][i] = makeGray(w, h);
                if (layer.alphaTiles[j][i].isNull())
                    return false;
            }
            if (hasMask) {
                layer.maskTiles[j][i] = makeGray(w, h);
                if (layer.maskTiles[j][i].isNull())
                    return false;
            }
        }
    }
    return true;
}

bool XCFImageFormat::readHierarchy(DeviceReader &in, Document &doc)
{
    Layer &layer = doc.layer;
    const quint32 width = in.u32();
    const quint32 height = in.u32();
    const quint32 bpp = in.u32();
    const qint64 offset = readOffset(in, doc);
    if (!in.ok())
        return false;
    qCDebug(XCFPLUGIN) << "width" << width << "height" << height << "bpp" << bpp << "offset" << offset;
    if (doc.hierarchies.contains(offset)) {
        qCDebug(XCFPLUGIN) << "XCF: pixel data shared between layers";
        return false;
    }
    doc.hierarchies.insert(offset);
    if (offset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative hierarchy offset";
        return false;
    }

    const quint32 bytes = quint32(channelByteWidth(doc.precision));
    const bool mask = layer.readingMask;
    // A mask hierarchy holds one channel whatever the layer type.
    if (mask) {
        if (bpp != bytes) {
            qCDebug(XCFPLUGIN) << "Found mask with bpp != 1";
            return false;
        }
    } else {
        static constexpr quint32 channels[] = {3, 4, 1, 2, 1, 2};
        static const char *const messages[] = {
            "Found layer of type RGB but with bpp != 3",       "Found layer of type RGBA but with bpp != 4, got",
            "Found layer of type Gray but with bpp != 1",      "Found layer of type Gray+Alpha but with bpp != 2",
            "Found layer of type Indexed but with bpp != 1",   "Found layer of type Indexed+Alpha but with bpp != 2",
        };
        if (bpp != channels[layer.type] * bytes) {
            if (layer.type == RGBA_GIMAGE)
                qCDebug(XCFPLUGIN) << messages[layer.type] << bpp << "bpp";
            else
                qCDebug(XCFPLUGIN) << messages[layer.type];
            return false;
        }
    }
    if (bpp > 4 * bytes) {
        qCDebug(XCFPLUGIN) << "bpp is" << bpp << "We don't support layers with bpp > 4";
        return false;
    }

    // Only the full-resolution level is used; the smaller ones are skipped.
    while (true) {
        const quint32 next = in.u32();
        if (!in.ok()) {
            qCDebug(XCFPLUGIN) << "XCF: read failure on layer " << layer.name << " level offsets";
            return false;
        }
        if (next == 0)
            break;
    }
    return in.seek(offset) && readLevel(in, doc, bpp);
}

bool XCFImageFormat::readLevel(DeviceReader &in, Document &doc, quint32 bpp)
{
    Layer &layer = doc.layer;
    const int bytes = channelByteWidth(doc.precision);
    if (bytes == 0 || bpp % quint32(bytes) != 0) {
        qCDebug(XCFPLUGIN) << "XCF: the stream seems corrupted";
        return false;
    }
    in.u32(); // level width and height repeat the layer's
    in.u32();
    qint64 offset = readOffset(in, doc);
    if (!in.ok())
        return false;
    if (offset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative level offset";
        return false;
    }

    if (offset == 0) {
        // No tiles: everything is transparent (a mask: everything masked).
        if (layer.readingMask) {
            for (auto &row : layer.maskTiles)
                for (QImage &tile : row)
                    tile.fill(0);
        } else {
            layer.emptyLevel = true;
        }
        return true;
    }

    const int slot = slotWidth(int(bpp));
    const qint64 blockSize = qint64(bpp) * TileSize * TileSize * 3 / 2;
    for (quint32 j = 0; j < layer.rows; ++j) {
        for (quint32 i = 0; i < layer.columns; ++i) {
            if (offset == 0) {
                qCDebug(XCFPLUGIN) << "XCF: incorrect number of tiles in layer " << layer.name;
                return false;
            }
            const qint64 next = readOffset(in, doc);
            if (!in.ok())
                return false;
            if (next < 0) {
                qCDebug(XCFPLUGIN) << "XCF: negative level offset";
                return false;
            }
            const qint64 listPos = in.pos();
            if (!in.seek(offset))
                return false;

            const QImage &tile = layer.imageTiles[j][i];
            const int pixels = tile.width() * tile.height();
            uchar *buffer = layer.tileBuffer.data();
            switch (layer.compression) {
            case COMPRESS_RLE: {
                const qint64 dataLength = (next != 0 ? next : offset + blockSize) - offset;
                if (!decodeRleTile(in, buffer, pixels, dataLength, int(bpp))) {
                    qCDebug(XCFPLUGIN) << "Failed to read RLE";
                    return false;
                }
                break;
            }
            case COMPRESS_NONE: {
                if (bpp > 8 || doc.version > 11) {
                    qCDebug(XCFPLUGIN) << "Component reading not supported yet";
                    return false;
                }
                // Stored pixel by pixel, as many as the tile holds.
                const qint64 need = qint64(pixels) * bpp;
                const QByteArray raw = in.readBytes(need);
                if (raw.size() < need) {
                    qCDebug(XCFPLUGIN) << "short read, expected" << need << "got" << raw.size();
                    return false;
                }
                for (int p = 0; p < pixels; ++p)
                    std::memcpy(buffer + qsizetype(p) * slot, raw.constData() + qsizetype(p) * bpp, bpp);
                break;
            }
            case COMPRESS_ZLIB: {
                const qint64 dataLength = (next != 0 ? next : offset + blockSize) - offset;
                if (!inflateTile(in, buffer, pixels, dataLength, int(bpp))) {
                    qCDebug(XCFPLUGIN) << "Failed to read zlib tile";
                    return false;
                }
                break;
            }
            default:
                qCDebug(XCFPLUGIN) << "Unhandled compression" << layer.compression;
                return false;
            }

            if (isU32(doc.precision)) {
                // 32-bit channels become 16-bit ones in slots of half the width.
                const int channels = int(bpp) / 4;
                for (int p = 0; p < pixels; ++p) {
                    for (int c = 0; c < channels; ++c) {
                        const quint32 word = qFromBigEndian<quint32>(buffer + qsizetype(p) * slot + c * 4);
                        qToBigEndian<quint16>(quint16(word / 65537), buffer + qsizetype(p) * (slot / 2) + c * 2);
                    }
                }
            }

            const bool stored = layer.readingMask ? storeMaskTile(doc, int(i), int(j), int(bpp))
                                                  : storeLayerTile(doc, int(i), int(j), int(bpp));
            if (!stored || !in.seek(listPos))
                return false;
            offset = next;
        }
    }
    return true;
}

bool XCFImageFormat::inflateTile(DeviceReader &in, uchar *target, int pixels, qint64 dataLength, int bpp)
{
    // Compressed data of incompressible pixels is barely larger than the pixels.
    const qint64 need = qint64(pixels) * bpp;
    if (dataLength <= 0 || dataLength > qint64(bpp) * TileSize * TileSize * 3 / 2) {
        qCDebug(XCFPLUGIN) << "XCF: invalid tile data length" << dataLength;
        return false;
    }
    const QByteArray data = in.readBytes(dataLength);
    // The last tile's length is only an estimate: the data may end before it.
    in.clearTruncation();
    if (data.isEmpty())
        return false;

    // One zlib stream of the tile's pixels, interleaved, never more than the tile
    // holds (one byte more tells a longer stream). Where a pixel fills its slot
    // the stream goes straight into place.
    const int slot = slotWidth(bpp);
    const bool direct = slot == bpp;
    std::vector<uchar> raw(direct ? 0 : size_t(need) + 1);
    uchar *const out = direct ? target : raw.data();
    const qint64 room = need + 1; // the tile buffer has room past the largest tile
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = out;
    z.avail_out = uInt(room);
    const int result = inflate(&z, Z_FINISH);
    const qint64 produced = room - z.avail_out;
    inflateEnd(&z);
    if (result != Z_STREAM_END || produced != need) {
        qCDebug(XCFPLUGIN) << "XCF: zlib tile holds" << produced << "bytes, expected" << need;
        return false;
    }
    if (!direct) {
        for (int p = 0; p < pixels; ++p)
            std::memcpy(target + qsizetype(p) * slot, raw.data() + qsizetype(p) * bpp, size_t(bpp));
    }
    return true;
}

bool XCFImageFormat::decodeRleTile(DeviceReader &in, uchar *target, int pixels, qint64 dataLength, int bpp)
{
    switch (bpp) {
    case 1: case 2: case 3: case 4: case 6: case 8: case 12: case 16:
        break;
    default:
        qCDebug(XCFPLUGIN) << "XCF: unhandled bit depth" << bpp;
        return false;
    }
    const int slot = slotWidth(bpp);
    if (dataLength < 0 || dataLength > qint64(slot) * TileSize * TileSize * 3 / 2) {
        qCDebug(XCFPLUGIN) << "XCF: invalid tile data length" << dataLength;
        return false;
    }
    QByteArray data = in.readBytes(dataLength);
    if (data.isEmpty() && dataLength > 0) {
        qCDebug(XCFPLUGIN) << "XCF: read failure on tile" << data.size();
        return false;
    }
    // The last tile's length is only an estimate: the data may end before it.
    in.clearTruncation();
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    const uchar *const end = p + data.size();

    const auto fail = [] {
        qCDebug(XCFPLUGIN) << "The run length encoding could not be decoded properly";
        return false;
    };
    for (int c = 0; c < bpp; ++c) {
        uchar *out = target + c;
        int remaining = pixels;
        while (remaining > 0) {
            if (p >= end)
                return fail();
            int n = qint8(*p++);
            if (n >= 0) {
                int length = n + 1;
                if (n == 127) {
                    if (end - p < 2)
                        return fail();
                    length = (p[0] << 8) | p[1];
                    p += 2;
                }
                if (length > remaining || p >= end)
                    return fail();
                const uchar value = *p++;
                remaining -= length;
                for (int k = 0; k < length; ++k, out += slot)
                    *out = value;
            } else {
                int length = -n;
                if (n == -128) {
                    if (end - p < 2)
                        return fail();
                    length = (p[0] << 8) | p[1];
                    p += 2;
                }
                if (length > remaining || end - p < length)
                    return fail();
                remaining -= length;
                for (int k = 0; k < length; ++k, out += slot)
                    *out = *p++;
            }
        }
    }
    return true;
}

bool XCFImageFormat::storeLayerTile(Document &doc, int column, int row, int bpp)
{
    Layer &layer = doc.layer;
    QImage &tile = layer.imageTiles[row][column];
    const Encoding enc = encodingOf(doc.precision);
    const int eb = encodedBytes(enc);
    const int slot = isU32(doc.precision) ? slotWidth(bpp) / 2 : slotWidth(bpp);
    const uchar *buffer = layer.tileBuffer.data();
    const int w = tile.width();
    const int h = tile.height();

    if (layer.type != RGB_GIMAGE && layer.type != RGBA_GIMAGE) {
        const bool indexed = layer.type == INDEXED_GIMAGE || layer.type == INDEXEDA_GIMAGE;
        const int colors = tile.colorCount();
        QImage *alpha = layer.alphaTiles.isEmpty() ? nullptr : &layer.alphaTiles[row][column];
        for (int y = 0; y < h; ++y) {
            uchar *value = tile.scanLine(y);
            uchar *a = alpha ? alpha->scanLine(y) : nullptr;
            for (int x = 0; x < w; ++x) {
                const uchar *px = buffer + qsizetype(y * w + x) * slot;
                const uchar v = channel8(px, enc);
                // An index past the colour map would read outside it later.
                if (!indexed || v < colors)
                    value[x] = v;
                if (a)
                    a[x] = channel8(px + eb, enc);
            }
        }
        return true;
    }

    const bool hasAlpha = layer.type == RGBA_GIMAGE;
    const QImage::Format format = tile.format();
    for (int y = 0; y < h; ++y) {
        uchar *line = tile.scanLine(y);
        const uchar *row = buffer + qsizetype(y) * w * slot;
        switch (format) {
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBA8888:
            if (hasAlpha) {
                // The slots are the image's own layout.
                std::memcpy(line, row, size_t(w) * 4);
            } else {
                for (int x = 0; x < w; ++x) {
                    std::memcpy(line + x * 4, row + x * slot, 3);
                    line[x * 4 + 3] = 255;
                }
            }
            break;
        case QImage::Format_RGBX64:
        case QImage::Format_RGBA64:
        case QImage::Format_RGBX16FPx4:
        case QImage::Format_RGBA16FPx4: {
            // Half 1.0, or the largest 16-bit value, for layers without alpha.
            const bool half = format == QImage::Format_RGBX16FPx4 || format == QImage::Format_RGBA16FPx4;
            const quint16 opaque = half ? 0x3C00 : 0xFFFF;
            auto *o = reinterpret_cast<quint16 *>(line);
            for (int x = 0; x < w; ++x, o += 4) {
                const uchar *px = row + x * slot;
                for (int c = 0; c < 3; ++c)
                    o[c] = qFromBigEndian<quint16>(px + c * 2);
                o[3] = hasAlpha ? qFromBigEndian<quint16>(px + 6) : opaque;
            }
            break;
        }
        case QImage::Format_RGBX32FPx4:
        case QImage::Format_RGBA32FPx4: {
            auto *o = reinterpret_cast<quint32 *>(line);
            for (int x = 0; x < w; ++x, o += 4) {
                const uchar *px = row + x * slot;
                for (int c = 0; c < 3; ++c)
                    o[c] = qFromBigEndian<quint32>(px + c * 4);
                o[3] = hasAlpha ? qFromBigEndian<quint32>(px + 12) : std::bit_cast<quint32>(1.0f);
            }
            break;
        }
        default:
            qCWarning(XCFPLUGIN) << "Unhandled image format" << format << "and/or layer type" << layer.type;
            return false;
        }
    }
    return true;
}

bool XCFImageFormat::readLayerMask(DeviceReader &in, Document &doc)
{
    Layer &layer = doc.layer;
    in.u32(); // the mask's width and height are the layer's
    in.u32();
    readString(in);
    if (!in.ok() || !readChannelProperties(in, layer.maskChannel))
        return false;
    const qint64 offset = readOffset(in, doc);
    if (!in.ok())
        return false;
    if (offset < 0) {
        qCDebug(XCFPLUGIN) << "XCF: negative mask hierarchy_offset";
        return false;
    }
    layer.readingMask = true;
    const bool ok = in.seek(offset) && readHierarchy(in, doc);
    layer.readingMask = false;
    return ok;
}

bool XCFImageFormat::storeMaskTile(Document &doc, int column, int row, int bpp)
{
    Layer &layer = doc.layer;
    QImage &tile = layer.maskTiles[row][column];
    if (tile.depth() != 8) {
        qCWarning(XCFPLUGIN) << "invalid bytes per pixel, we only do 8 bit masks" << tile.depth();
        return false;
    }
    const Encoding enc = encodingOf(doc.precision);
    const int slot = isU32(doc.precision) ? slotWidth(bpp) / 2 : slotWidth(bpp);
    const uchar *buffer = layer.tileBuffer.data();
    for (int y = 0; y < tile.height(); ++y) {
        uchar *line = tile.scanLine(y);
        for (int x = 0; x < tile.width(); ++x)
            line[x] = channel8(buffer + qsizetype(y * tile.width() + x) * slot, enc);
    }
    return true;
}
