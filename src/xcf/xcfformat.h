// GIMP's XCF documents, read and flattened into one image.
#pragma once

#include "devicereader.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QLoggingCategory>
#include <QSet>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(XCFPLUGIN)

namespace pixo::xcf {

enum PropType : quint32 {
    PROP_END = 0,
    PROP_COLORMAP = 1,
    PROP_ACTIVE_LAYER = 2,
    PROP_SELECTION = 4,
    PROP_FLOATING_SELECTION = 5,
    PROP_OPACITY = 6,
    PROP_MODE = 7,
    PROP_VISIBLE = 8,
    PROP_LOCK_ALPHA = 10,
    PROP_APPLY_MASK = 11,
    PROP_SHOW_MASK = 13,
    PROP_SHOW_MASKED = 14,
    PROP_OFFSETS = 15,
    PROP_COLOR = 16,
    PROP_COMPRESSION = 17,
    PROP_RESOLUTION = 19,
    PROP_PARASITES = 21,
    PROP_USER_UNIT = 24,
    PROP_GROUP_ITEM = 29,
    PROP_LOCK_POSITION = 32,
    PROP_ITEM_PATH = 30,
    PROP_FLOAT_OPACITY = 33,
    PROP_COMPOSITE_MODE = 35,
    PROP_COMPOSITE_SPACE = 36,
    PROP_BLEND_SPACE = 37,
    PROP_FLOAT_COLOR = 38,
};

enum Compression { COMPRESS_NONE = 0, COMPRESS_RLE = 1, COMPRESS_ZLIB = 2 };

enum ImageType : quint32 { RGB_GIMAGE, RGBA_GIMAGE, GRAY_GIMAGE, GRAYA_GIMAGE, INDEXED_GIMAGE, INDEXEDA_GIMAGE };

// Precisions: the hundreds give the channel encoding, the rest linear (x00),
// non-linear (x50) or perceptual (x75) values.
enum Precision : quint32 {
    U8_LINEAR = 100,
    U8_NON_LINEAR = 150,
    U16_NON_LINEAR = 250,
    U32_LINEAR = 300,
    HALF_LINEAR = 500,
    FLOAT_LINEAR = 600,
    DOUBLE_LINEAR = 700,
};

// Tiles are 64 x 64 pixels, cut at the layer's right and bottom edges.
constexpr int TileSize = 64;

// How the stored values of one channel are encoded.
enum class Encoding { U8, U16, U32, Half, Float, Double };

struct Header
{
    int version = 0;
    quint32 width = 0;
    quint32 height = 0;
    quint32 baseType = 0;
    // GIMP before 2.10 (versions 0 to 3) stored 8-bit gamma-encoded values.
    quint32 precision = U8_NON_LINEAR;
};

// The full-resolution level of a hierarchy: where each tile's data starts.
struct Effect; // xcfeffects.h

struct Level
{
    quint32 width = 0;
    quint32 height = 0;
    quint32 bpp = 0;
    quint32 columns = 0;
    quint32 rows = 0;
    // One offset per tile, row by row, then the word that followed the last one.
    std::vector<qint64> tiles;
    bool empty() const { return tiles.empty(); }
};

// One entry of the document's layer list: a layer or a group.
struct Layer
{
    quint32 width = 0;
    quint32 height = 0;
    quint32 type = 0;
    QByteArray name;
    float opacity = 1.0f;
    bool visible = true;
    bool applyMask = true;
    bool showMask = false;
    bool group = false;
    qint32 x = 0;
    qint32 y = 0;
    quint32 mode = 0;
    // As stored (0 when absent); resolved against the mode once it is known.
    qint32 blendSpace = 0;
    qint32 compositeSpace = 0;
    qint32 compositeMode = 0;
    QList<quint32> path;
    Level image;
    Level mask;
    bool hasMask = false;
    bool lockAlpha = false;
    bool lockPosition = false;
    // Filters kept on the layer, top of the stack first (xcfeffects.cpp).
    std::vector<std::shared_ptr<const Effect>> effects;
};

// A channel of the image (not the selection): GIMP tints the image with
// each visible one.
struct Channel
{
    quint32 width = 0;
    quint32 height = 0;
    float opacity = 1.0f;
    bool visible = false;
    // Tint where the channel is black; otherwise where it is white.
    bool showMasked = false;
    bool selection = false;
    // The colour, sRGB-encoded.
    float color[3] = {0, 0, 0};
    Level level;
};

struct Document
{
    Header header;
    int compression = COMPRESS_RLE;
    float xResolution = 0;
    float yResolution = 0;
    QList<QRgb> palette;
    QHash<QString, QByteArray> parasites;
    // The layer list, top of the stack first, as stored.
    std::vector<Layer> layers;
    // The visible channels, top first.
    std::vector<Channel> channels;
    // Hierarchies, levels and tiles already read: GIMP never shares one, and
    // sharing would let a tiny file demand endless decoding. With each tile
    // its own, the work of flattening is bounded by the tile data that exists.
    QSet<qint64> hierarchies;
    QSet<qint64> levels;
    // The tiles are many: gathered as read and checked in batches that double
    // (distinctTiles), so that a shared tile still stops the reading early.
    std::vector<qint64> tiles;
    size_t nextTileCheck = 64;
    // Layer effect records by offset, each read once however many layers
    // name it (null: it could not be read), so that its settings cost their bytes once.
    QHash<qint64, std::shared_ptr<const Effect>> effectRecords;
};

bool parseHeader(pixo::DeviceReader &in, Header &header);
// The header of a document, or of the one inside a compressed stream, for a
// probe: from at most compressedLimit bytes of the compressed stream.
bool parseAnyHeader(pixo::DeviceReader &in, Header &header, qint64 compressedLimit);
bool isSupportedPrecision(quint32 precision);
int channelByteWidth(quint32 precision);
Encoding encodingOf(quint32 precision);
bool isLinear(quint32 precision);
qint64 readOffset(pixo::DeviceReader &in, const Header &header);
QByteArray readString(pixo::DeviceReader &in);

bool readDocument(QIODevice *device, QImage *image);

// What the start of a document tells beyond its header, without reading a layer.
struct Outline
{
    int compression = COMPRESS_RLE;
    int layers = 0;
    QByteArray icc;
    QByteArray comment;
    float xResolution = 0; // dots per inch
    float yResolution = 0;
};
// False when the document (or the start of a compressed one) ends before its layer list.
bool readOutline(pixo::DeviceReader &in, Outline &outline);

// Tiles (xcftiles.cpp).
// False, with a message, where two levels share a tile.
bool distinctTiles(Document &doc);
bool readLevelTable(pixo::DeviceReader &in, Document &doc, qint64 hierarchyOffset, quint32 width, quint32 height,
                    quint32 channels, Level &level);
// The tiles of a document, for the threads that merge its bands at once.
class TileReader
{
public:
    // `start`: the device position where the document begins.
    TileReader(pixo::DeviceReader &in, const Document &doc, qint64 start);
    // A worker's own reader of the device, and a tile's stored bytes and
    // decoded channel planes on the way.
    struct Cursor
    {
        std::unique_ptr<pixo::DeviceReader> reader;
        std::vector<uchar> packed;
        std::vector<uchar> planes;
    };
    // Decodes tile `index` of a level into `out`: its pixels, bpp bytes each, row by row.
    bool read(Cursor &cursor, const Level &level, quint32 index, std::vector<uchar> &out);
    // For the steps that run before the workers start.
    pixo::DeviceReader &device() { return m_in; }

private:
    pixo::DeviceReader &m_in;
    const Document &m_doc;
    const qint64 m_start;
    std::mutex m_mutex;
};

// One tile as TileReader::read gives it, through one reader on one thread.
bool readTile(pixo::DeviceReader &in, const Document &doc, const Level &level, quint32 index,
              std::vector<uchar> &out);

// Flattening (xcfcompose.cpp).
// The image a document is read into: with alpha, and the same bytes as an
// opaque format when every pixel is.
struct Output
{
    QImage::Format format;
    QImage::Format opaqueFormat;
};
Output outputFormat(quint32 precision);
bool flatten(TileReader &tiles, const Document &doc, QImage *image);

// Channels of each layer type: colour (or index) and alpha.
constexpr quint32 typeChannels[] = {3, 4, 1, 2, 1, 2};

} // namespace pixo::xcf
