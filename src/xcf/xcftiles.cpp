// Hierarchies, levels and tiles: where a layer's pixels are, and how one tile
// is decoded (RLE, zlib or stored).
#include "xcfformat.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

using pixo::DeviceReader;

namespace pixo::xcf {

namespace {

// Compressed tile data is at most this much larger than the tile's pixels; it
// bounds a tile's read when the next tile's offset does not tell its end.
qint64 tileDataBound(quint32 bpp)
{
    return qint64(bpp) * TileSize * TileSize * 3 / 2 + 64;
}

// Up to seven bytes past `length` are written: the caller leaves room.
inline void fillRun(uchar *o, uchar value, int length)
{
    const quint64 word = value * 0x0101010101010101ull;
    for (int k = 0; k < length; k += 8)
        std::memcpy(o + k, &word, 8);
}

// One channel's plane of runs and literals into `pixels` bytes at o.
bool decodeRlePlane(const uchar *&p, const uchar *end, uchar *o, int pixels)
{
    for (int remaining = pixels; remaining > 0;) {
        if (p >= end)
            return false;
        const int n = qint8(*p++);
        int length = n >= 0 ? n + 1 : -n;
        if (n == 127 || n == -128) {
            if (end - p < 2)
                return false;
            length = (p[0] << 8) | p[1];
            p += 2;
        }
        if (length > remaining)
            return false;
        if (n >= 0) {
            if (p >= end)
                return false;
            fillRun(o, *p++, length);
        } else {
            if (end - p < length)
                return false;
            if (end - p >= length + 7) {
                for (int k = 0; k < length; k += 8)
                    std::memcpy(o + k, p + k, 8);
            } else {
                std::memcpy(o, p, size_t(length));
            }
            p += length;
        }
        o += length;
        remaining -= length;
    }
    return true;
}

// Channel planes one after the other into pixels of `channels` bytes
// (Channels = 0: the count is known only at run time).
template<int Channels>
void interleave(const uchar *planes, int pixels, int channels, uchar *out)
{
    if constexpr (Channels > 0)
        channels = Channels;
    for (int i = 0; i < pixels; ++i)
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] = planes[c * pixels + i];
}

// The planes of a tile, one after the other, are decoded eight bytes at a
// time where they can (runs and literals overwrite what passes their end),
// then interleaved into pixels.
bool decodeRle(const uchar *p, const uchar *end, uchar *out, int pixels, int bpp, std::vector<uchar> &planes)
{
    planes.resize(size_t(pixels) * size_t(bpp) + 8);
    for (int c = 0; c < bpp; ++c)
        if (!decodeRlePlane(p, end, planes.data() + qsizetype(c) * pixels, pixels))
            return false;
    switch (bpp) {
    case 1: std::memcpy(out, planes.data(), size_t(pixels)); break;
    case 2: interleave<2>(planes.data(), pixels, bpp, out); break;
    case 3: interleave<3>(planes.data(), pixels, bpp, out); break;
    case 4: interleave<4>(planes.data(), pixels, bpp, out); break;
    default: interleave<0>(planes.data(), pixels, bpp, out); break;
    }
    return true;
}

bool inflateTile(const uchar *p, qsizetype length, uchar *out, qint64 need)
{
    // One zlib stream of the tile's pixels, interleaved; one byte more than the
    // tile holds tells a longer stream.
    z_stream z = {};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef *>(p);
    z.avail_in = uInt(length);
    z.next_out = out;
    z.avail_out = uInt(need + 1);
    const int result = inflate(&z, Z_FINISH);
    const qint64 produced = need + 1 - z.avail_out;
    inflateEnd(&z);
    if (result != Z_STREAM_END || produced != need) {
        qCDebug(XCFPLUGIN) << "XCF: zlib tile holds" << produced << "bytes, expected" << need;
        return false;
    }
    return true;
}

} // namespace

bool readLevelTable(DeviceReader &in, Document &doc, qint64 hierarchyOffset, quint32 width, quint32 height,
                    quint32 channels, Level &level)
{
    if (doc.hierarchies.contains(hierarchyOffset)) {
        qCDebug(XCFPLUGIN) << "XCF: a hierarchy is shared";
        return false;
    }
    doc.hierarchies.insert(hierarchyOffset);
    if (!in.seek(hierarchyOffset))
        return false;
    in.u32(); // width and height repeat the layer's
    in.u32();
    const quint32 bpp = in.u32();
    const qint64 levelOffset = readOffset(in, doc.header);
    if (!in.ok() || levelOffset <= 0)
        return false;

    // Every channel of a layer or mask has the document's precision.
    if (bpp != channels * quint32(channelByteWidth(doc.header.precision))) {
        qCDebug(XCFPLUGIN) << "XCF: hierarchy of" << bpp << "bytes per pixel for" << channels << "channels";
        return false;
    }

    if (doc.levels.contains(levelOffset)) {
        qCDebug(XCFPLUGIN) << "XCF: a level is shared";
        return false;
    }
    doc.levels.insert(levelOffset);
    if (!in.seek(levelOffset))
        return false;
    in.u32();
    in.u32();
    if (!in.ok())
        return false;
    level.width = width;
    level.height = height;
    level.bpp = bpp;
    level.columns = (width + TileSize - 1) / TileSize;
    level.rows = (height + TileSize - 1) / TileSize;
    level.tiles.clear();
    const qint64 first = readOffset(in, doc.header);
    if (!in.ok() || first < 0)
        return false;
    if (first == 0)
        return true; // no tiles: a transparent layer, or a mask that hides all
    // The table grows only as its entries arrive from the file.
    const qint64 count = qint64(level.columns) * level.rows;
    for (qint64 i = 0; i <= count; ++i) {
        const qint64 offset = i == 0 ? first : readOffset(in, doc.header);
        if (!in.ok() || offset < 0)
            return false;
        if (offset == 0 && i < count) {
            qCDebug(XCFPLUGIN) << "XCF: incorrect number of tiles";
            return false;
        }
        // The word after the last tile is no tile of its own.
        if (i < count) {
            doc.tiles.push_back(offset);
            if (doc.tiles.size() >= doc.nextTileCheck && !distinctTiles(doc))
                return false;
        }
        level.tiles.push_back(offset);
    }
    return true;
}

bool distinctTiles(Document &doc)
{
    // GIMP writes tiles in order, so the sort is mostly a check that they are.
    auto &t = doc.tiles;
    if (!std::is_sorted(t.begin(), t.end()))
        std::sort(t.begin(), t.end());
    if (std::adjacent_find(t.begin(), t.end()) != t.end()) {
        qCDebug(XCFPLUGIN) << "XCF: a tile is shared";
        return false;
    }
    doc.nextTileCheck = 2 * t.size();
    return true;
}

namespace {

// One tile of a level: its size in pixels and bytes, and the stored bytes.
struct TileData
{
    int pixels = 0;
    int bpp = 0;
    qint64 need = 0;
    qint64 length = 0;
    bool raw = false; // uncompressed: read straight into the pixels
};

// The device step of reading a tile: its stored bytes into `packed` (or,
// uncompressed, its pixels into `out`).
bool fetchTile(DeviceReader &in, const Document &doc, const Level &level, quint32 index, TileData &tile,
               std::vector<uchar> &packed, std::vector<uchar> &out)
{
    const quint32 column = index % level.columns;
    const quint32 row = index / level.columns;
    const int w = int(std::min<quint32>(TileSize, level.width - column * TileSize));
    const int h = int(std::min<quint32>(TileSize, level.height - row * TileSize));
    tile.pixels = w * h;
    tile.bpp = int(level.bpp);
    tile.need = qint64(tile.pixels) * tile.bpp;
    out.resize(size_t(tile.need) + 1);

    const qint64 offset = level.tiles[index];
    const qint64 next = level.tiles[index + 1];
    const qint64 bound = tileDataBound(level.bpp);
    // The next tile's start ends this one's data where GIMP wrote them in order.
    tile.length = next > offset && next - offset <= bound ? next - offset : bound;
    switch (doc.compression) {
    case COMPRESS_NONE:
        if (doc.header.version > 11) {
            qCDebug(XCFPLUGIN) << "XCF: uncompressed tiles in version" << doc.header.version;
            return false;
        }
        tile.raw = true;
        return in.seek(offset) && in.read(out.data(), tile.need);
    case COMPRESS_RLE:
    case COMPRESS_ZLIB:
        if (!in.seek(offset))
            return false;
        // The estimate may run past the end of the file: what is there is enough.
        tile.length = in.ensure(tile.length);
        if (!in.ok() || tile.length == 0)
            return false;
        packed.assign(in.begin(), in.begin() + tile.length);
        return true;
    default:
        qCDebug(XCFPLUGIN) << "Unhandled compression" << doc.compression;
        return false;
    }
}

bool decodeTile(const Document &doc, quint32 index, const TileData &tile, const std::vector<uchar> &packed,
                std::vector<uchar> &planes, std::vector<uchar> &out)
{
    if (tile.raw)
        return true;
    const uchar *p = packed.data();
    const bool ok = doc.compression == COMPRESS_RLE
        ? decodeRle(p, p + tile.length, out.data(), tile.pixels, tile.bpp, planes)
        : inflateTile(p, tile.length, out.data(), tile.need);
    if (!ok)
        qCDebug(XCFPLUGIN) << "XCF: tile" << index << "could not be decoded";
    return ok;
}

} // namespace

TileReader::TileReader(DeviceReader &in, const Document &doc, qint64 start)
    : m_in(in)
    , m_doc(doc)
    , m_start(start)
{
}

bool TileReader::read(Cursor &cursor, const Level &level, quint32 index, std::vector<uchar> &out)
{
    TileData tile;
    {
        // Only the device is shared: the bytes are taken under the lock and
        // decoded outside it. Each worker reads through a reader of its own,
        // whose read-ahead then serves its next tiles, as if it were alone.
        const std::lock_guard lock(m_mutex);
        if (!cursor.reader) {
            QIODevice *device = m_in.device();
            if (!device->seek(m_start))
                return false;
            cursor.reader = std::make_unique<DeviceReader>(device);
        }
        if (!fetchTile(*cursor.reader, m_doc, level, index, tile, cursor.packed, out))
            return false;
    }
    return decodeTile(m_doc, index, tile, cursor.packed, cursor.planes, out);
}

bool readTile(DeviceReader &in, const Document &doc, const Level &level, quint32 index, std::vector<uchar> &out)
{
    TileData tile;
    std::vector<uchar> packed, planes;
    return fetchTile(in, doc, level, index, tile, packed, out) && decodeTile(doc, index, tile, packed, planes, out);
}

} // namespace pixo::xcf
