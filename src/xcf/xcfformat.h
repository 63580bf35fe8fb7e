// GIMP's XCF documents, read and flattened into one image.
#pragma once

#include "devicereader.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSet>
#include <QString>

#include <vector>

Q_DECLARE_LOGGING_CATEGORY(XCFPLUGIN)

class XCFImageFormat
{
    Q_GADGET

public:
    enum PropType {
        PROP_END = 0,
        PROP_COLORMAP = 1,
        PROP_ACTIVE_LAYER = 2,
        PROP_ACTIVE_CHANNEL = 3,
        PROP_SELECTION = 4,
        PROP_FLOATING_SELECTION = 5,
        PROP_OPACITY = 6,
        PROP_MODE = 7,
        PROP_VISIBLE = 8,
        PROP_LINKED = 9,
        PROP_LOCK_ALPHA = 10,
        PROP_APPLY_MASK = 11,
        PROP_EDIT_MASK = 12,
        PROP_SHOW_MASK = 13,
        PROP_SHOW_MASKED = 14,
        PROP_OFFSETS = 15,
        PROP_COLOR = 16,
        PROP_COMPRESSION = 17,
        PROP_GUIDES = 18,
        PROP_RESOLUTION = 19,
        PROP_TATTOO = 20,
        PROP_PARASITES = 21,
        PROP_UNIT = 22,
        PROP_PATHS = 23,
        PROP_USER_UNIT = 24,
        PROP_VECTORS = 25,
        PROP_TEXT_LAYER_FLAGS = 26,
        PROP_OLD_SAMPLE_POINTS = 27,
        PROP_LOCK_CONTENT = 28,
        PROP_GROUP_ITEM = 29,
        PROP_ITEM_PATH = 30,
        PROP_GROUP_ITEM_FLAGS = 31,
        PROP_LOCK_POSITION = 32,
        PROP_FLOAT_OPACITY = 33,
        PROP_COLOR_TAG = 34,
        PROP_COMPOSITE_MODE = 35,
        PROP_COMPOSITE_SPACE = 36,
        PROP_BLEND_SPACE = 37,
        PROP_FLOAT_COLOR = 38,
        PROP_SAMPLE_POINTS = 39,
        MAX_SUPPORTED_PROPTYPE,
    };
    Q_ENUM(PropType)

    enum XcfCompressionType {
        COMPRESS_INVALID = -1,
        COMPRESS_NONE = 0,
        COMPRESS_RLE = 1,
        COMPRESS_ZLIB = 2,
        COMPRESS_FRACTAL = 3,
    };
    Q_ENUM(XcfCompressionType)

    enum GimpImageType {
        RGB_GIMAGE,
        RGBA_GIMAGE,
        GRAY_GIMAGE,
        GRAYA_GIMAGE,
        INDEXED_GIMAGE,
        INDEXEDA_GIMAGE,
    };
    Q_ENUM(GimpImageType)

    enum GimpColorSpace {
        AutoColorSpace,
        RgbLinearSpace,
        RgbPerceptualSpace,
        LabSpace,
    };
    Q_ENUM(GimpColorSpace)

    enum GimpCompositeMode {
        CompositeAuto,
        CompositeUnion,
        CompositeClipBackdrop,
        CompositeClipLayer,
        CompositeIntersect,
    };
    Q_ENUM(GimpCompositeMode)

    enum GimpPrecision {
        GIMP_PRECISION_U8_LINEAR = 100,
        GIMP_PRECISION_U8_NON_LINEAR = 150,
        GIMP_PRECISION_U8_PERCEPTUAL = 175,
        GIMP_PRECISION_U16_LINEAR = 200,
        GIMP_PRECISION_U16_NON_LINEAR = 250,
        GIMP_PRECISION_U16_PERCEPTUAL = 275,
        GIMP_PRECISION_U32_LINEAR = 300,
        GIMP_PRECISION_U32_NON_LINEAR = 350,
        GIMP_PRECISION_U32_PERCEPTUAL = 375,
        GIMP_PRECISION_HALF_LINEAR = 500,
        GIMP_PRECISION_HALF_NON_LINEAR = 550,
        GIMP_PRECISION_HALF_PERCEPTUAL = 575,
        GIMP_PRECISION_FLOAT_LINEAR = 600,
        GIMP_PRECISION_FLOAT_NON_LINEAR = 650,
        GIMP_PRECISION_FLOAT_PERCEPTUAL = 675,
        GIMP_PRECISION_DOUBLE_LINEAR = 700,
        GIMP_PRECISION_DOUBLE_NON_LINEAR = 750,
        GIMP_PRECISION_DOUBLE_PERCEPTUAL = 775,
    };
    Q_ENUM(GimpPrecision)

    enum LayerModeType {
        GIMP_LAYER_MODE_NORMAL_LEGACY,
        GIMP_LAYER_MODE_DISSOLVE,
        GIMP_LAYER_MODE_BEHIND_LEGACY,
        GIMP_LAYER_MODE_MULTIPLY_LEGACY,
        GIMP_LAYER_MODE_SCREEN_LEGACY,
        GIMP_LAYER_MODE_OVERLAY_LEGACY,
        GIMP_LAYER_MODE_DIFFERENCE_LEGACY,
        GIMP_LAYER_MODE_ADDITION_LEGACY,
        GIMP_LAYER_MODE_SUBTRACT_LEGACY,
        GIMP_LAYER_MODE_DARKEN_ONLY_LEGACY,
        GIMP_LAYER_MODE_LIGHTEN_ONLY_LEGACY,
        GIMP_LAYER_MODE_HSV_HUE_LEGACY,
        GIMP_LAYER_MODE_HSV_SATURATION_LEGACY,
        GIMP_LAYER_MODE_HSL_COLOR_LEGACY,
        GIMP_LAYER_MODE_HSV_VALUE_LEGACY,
        GIMP_LAYER_MODE_DIVIDE_LEGACY,
        GIMP_LAYER_MODE_DODGE_LEGACY,
        GIMP_LAYER_MODE_BURN_LEGACY,
        GIMP_LAYER_MODE_HARDLIGHT_LEGACY,
        GIMP_LAYER_MODE_SOFTLIGHT_LEGACY,
        GIMP_LAYER_MODE_GRAIN_EXTRACT_LEGACY,
        GIMP_LAYER_MODE_GRAIN_MERGE_LEGACY,
        GIMP_LAYER_MODE_COLOR_ERASE_LEGACY,
        GIMP_LAYER_MODE_OVERLAY,
        GIMP_LAYER_MODE_LCH_HUE,
        GIMP_LAYER_MODE_LCH_CHROMA,
        GIMP_LAYER_MODE_LCH_COLOR,
        GIMP_LAYER_MODE_LCH_LIGHTNESS,
        GIMP_LAYER_MODE_NORMAL,
        GIMP_LAYER_MODE_BEHIND,
        GIMP_LAYER_MODE_MULTIPLY,
        GIMP_LAYER_MODE_SCREEN,
        GIMP_LAYER_MODE_DIFFERENCE,
        GIMP_LAYER_MODE_ADDITION,
        GIMP_LAYER_MODE_SUBTRACT,
        GIMP_LAYER_MODE_DARKEN_ONLY,
        GIMP_LAYER_MODE_LIGHTEN_ONLY,
        GIMP_LAYER_MODE_HSV_HUE,
        GIMP_LAYER_MODE_HSV_SATURATION,
        GIMP_LAYER_MODE_HSL_COLOR,
        GIMP_LAYER_MODE_HSV_VALUE,
        GIMP_LAYER_MODE_DIVIDE,
        GIMP_LAYER_MODE_DODGE,
        GIMP_LAYER_MODE_BURN,
        GIMP_LAYER_MODE_HARDLIGHT,
        GIMP_LAYER_MODE_SOFTLIGHT,
        GIMP_LAYER_MODE_GRAIN_EXTRACT,
        GIMP_LAYER_MODE_GRAIN_MERGE,
        GIMP_LAYER_MODE_VIVID_LIGHT,
        GIMP_LAYER_MODE_PIN_LIGHT,
        GIMP_LAYER_MODE_LINEAR_LIGHT,
        GIMP_LAYER_MODE_HARD_MIX,
        GIMP_LAYER_MODE_EXCLUSION,
        GIMP_LAYER_MODE_LINEAR_BURN,
        GIMP_LAYER_MODE_LUMA_DARKEN_ONLY,
        GIMP_LAYER_MODE_LUMA_LIGHTEN_ONLY,
        GIMP_LAYER_MODE_LUMINANCE,
        GIMP_LAYER_MODE_COLOR_ERASE,
        GIMP_LAYER_MODE_ERASE,
        GIMP_LAYER_MODE_MERGE,
        GIMP_LAYER_MODE_SPLIT,
        GIMP_LAYER_MODE_PASS_THROUGH,
        GIMP_LAYER_MODE_COUNT,
    };
    Q_ENUM(LayerModeType)

    // Tiles are 64 x 64 pixels, cut at the layer's right and bottom edges.
    static constexpr int TileSize = 64;
    // One decoded tile at the widest pixel slot (16 bytes), with half again as margin.
    static constexpr int TileBufferSize = TileSize * TileSize * 16 * 3 / 2;

    using TileGrid = QList<QList<QImage>>;

    struct MaskChannel
    {
        quint32 opacity = 255;
        float floatOpacity = 1.0f;
        quint32 visible = 1;
        quint32 showMasked = 0;
        uchar red = 0, green = 0, blue = 0;
        float floatRed = 0, floatGreen = 0, floatBlue = 0;
        quint32 tattoo = 0;
    };

    // One layer record, reused for every layer of a document.
    struct Layer
    {
        quint32 width = 0;
        quint32 height = 0;
        quint32 type = 0;
        QByteArray name;
        qint64 hierarchyOffset = 0;
        qint64 maskOffset = 0;
        quint32 rows = 0;
        quint32 columns = 0;
        TileGrid imageTiles;
        TileGrid alphaTiles;
        TileGrid maskTiles;
        MaskChannel maskChannel;
        qint8 compression = COMPRESS_INVALID;
        bool active = false;
        quint32 opacity = 255;
        float floatOpacity = 1.0f;
        quint32 visible = 1;
        quint32 linked = 0, lockAlpha = 0, editMask = 0, showMask = 0;
        // 9: no property has set it; a mask then applies.
        quint32 applyMask = 9;
        qint32 xOffset = 0;
        qint32 yOffset = 0;
        quint32 mode = 0;
        quint32 tattoo = 0;
        qint32 blendSpace = RgbLinearSpace;
        qint32 compositeSpace = RgbLinearSpace;
        qint32 compositeMode = CompositeUnion;
        // The image level stored no tiles: the layer is fully transparent.
        bool emptyLevel = false;
        bool readingMask = false;
        std::vector<uchar> tileBuffer = std::vector<uchar>(TileBufferSize);
    };

    struct Document
    {
        int version = 0;
        quint32 precision = GIMP_PRECISION_U8_LINEAR;
        quint32 width = 0;
        quint32 height = 0;
        quint32 baseType = 0;
        qint8 compression = COMPRESS_RLE;
        float xResolution = -1.0f;
        float yResolution = -1.0f;
        quint32 tattoo = 0;
        quint32 unit = 0;
        qint32 numColors = 0;
        QList<QRgb> palette;
        QHash<QString, QByteArray> parasites;
        Layer layer;
        QImage image;
        bool initialized = false;
        // 1 when the output palette was shifted to put transparent white in front.
        int paletteOffset = 0;
        // Hierarchies already read: GIMP never shares one, and sharing would let a
        // tiny file demand endless decoding.
        QSet<qint64> hierarchies;
    };

    bool readDocument(QIODevice *device, QImage *outImage);

    static bool parseHeader(pixo::DeviceReader &in, Document &doc);
    static bool isSupportedPrecision(quint32 precision);
    static int channelByteWidth(quint32 precision);
    static QImage::Format layerImageFormat(const Layer &layer, quint32 precision, int numColors, bool outputMode);

private:
    static bool loadProperty(pixo::DeviceReader &in, PropType &type, quint32 &rawType, QByteArray &bytes);
    static bool readImageProperties(pixo::DeviceReader &in, Document &doc);
    static qint64 readOffset(pixo::DeviceReader &in, const Document &doc);
    static void applyParasites(const Document &doc, QImage &image);

    // Layers and tiles.
    static bool readLayer(pixo::DeviceReader &in, Document &doc);
    static bool readLayerProperties(pixo::DeviceReader &in, Layer &layer);
    static bool readChannelProperties(pixo::DeviceReader &in, MaskChannel &channel);
    static bool allocateLayerTiles(Document &doc);
    static bool readHierarchy(pixo::DeviceReader &in, Document &doc);
    static bool readLevel(pixo::DeviceReader &in, Document &doc, quint32 bpp);
    static bool readLayerMask(pixo::DeviceReader &in, Document &doc);
    static bool inflateTile(pixo::DeviceReader &in, uchar *target, int pixels, qint64 dataLength, int bpp);
    static bool decodeRleTile(pixo::DeviceReader &in, uchar *target, int pixels, qint64 dataLength, int bpp);
    static bool storeLayerTile(Document &doc, int column, int row, int bpp);
    static bool storeMaskTile(Document &doc, int column, int row, int bpp);

    // Assembly.
    static bool createOutputImage(Document &doc);
    static void copyLayer(Document &doc);
    static void blendLayer(Document &doc);
};
