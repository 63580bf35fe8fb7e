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

bool decodeRle(const uchar *p, const uchar *end, uchar *out, int pixels, int bpp)
{
    for (int c = 0; c < bpp; ++c) {
        uchar *o = out + c;
        int remaining = pixels;
        while (remaining > 0) {
            if (p >= end)
                return false;
            const int n = qint8(*p++);
            int length;
            if (n >= 0) {
                length = n + 1;
                if (n == 127) {
                    if (end - p < 2)
                        return false;
                    length = (p[0] << 8) | p[1];
                    p += 2;
                }
                if (length > remaining || p >= end)
                    return false;
                const uchar value = *p++;
                for (int k = 0; k < length; ++k, o += bpp)
                    *o = value;
            } else {
                length = -n;
                if (n == -128) {
                    if (end - p < 2)
                        return false;
                    length = (p[0] << 8) | p[1];
                    p += 2;
                }
                if (length > remaining || end - p < length)
                    return false;
                for (int k = 0; k < length; ++k, o += bpp)
                    *o = *p++;
            }
            remaining -= length;
        }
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
            if (doc.tiles.contains(offset)) {
                qCDebug(XCFPLUGIN) << "XCF: a tile is shared";
                return false;
            }
            doc.tiles.insert(offset);
        }
        level.tiles.push_back(offset);
    }
    return true;
}

TileReader::TileReader(DeviceReader &in, const Document &doc)
    : m_in(in)
    , m_doc(doc)
{
}

bool TileReader::read(const Level &level, quint32 index, std::vector<uchar> &packed, std::vector<uchar> &out)
{
    const quint32 column = index % level.columns;
    const quint32 row = index / level.columns;
    const int w = int(std::min<quint32>(TileSize, level.width - column * TileSize));
    const int h = int(std::min<quint32>(TileSize, level.height - row * TileSize));
    const int pixels = w * h;
    const int bpp = int(level.bpp);
    const qint64 need = qint64(pixels) * bpp;
    out.resize(size_t(need) + 1);

    const qint64 offset = level.tiles[index];
    const qint64 next = level.tiles[index + 1];
    const qint64 bound = tileDataBound(level.bpp);
    // The next tile's start ends this one's data where GIMP wrote them in order.
    qint64 length = next > offset && next - offset <= bound ? next - offset : bound;

    const int compression = m_doc.compression;
    if (compression == COMPRESS_NONE) {
        if (m_doc.header.version > 11) {
            qCDebug(XCFPLUGIN) << "XCF: uncompressed tiles in version" << m_doc.header.version;
            return false;
        }
        const std::lock_guard lock(m_mutex);
        return m_in.seek(offset) && m_in.read(out.data(), need);
    }
    if (compression != COMPRESS_RLE && compression != COMPRESS_ZLIB) {
        qCDebug(XCFPLUGIN) << "Unhandled compression" << compression;
        return false;
    }
    {
        // Only the device is shared: the bytes are taken under the lock and decoded outside it.
        const std::lock_guard lock(m_mutex);
        if (!m_in.seek(offset))
            return false;
        // The estimate may run past the end of the file: what is there is enough.
        length = m_in.ensure(length);
        if (!m_in.ok() || length == 0)
            return false;
        packed.assign(m_in.begin(), m_in.begin() + length);
    }
    const uchar *p = packed.data();
    const bool ok = compression == COMPRESS_RLE ? decodeRle(p, p + length, out.data(), pixels, bpp)
                                                : inflateTile(p, length, out.data(), need);
    if (!ok)
        qCDebug(XCFPLUGIN) << "XCF: tile" << index << "could not be decoded";
    return ok;
}

bool readTile(DeviceReader &in, const Document &doc, const Level &level, quint32 index, std::vector<uchar> &out)
{
    std::vector<uchar> packed;
    return TileReader(in, doc).read(level, index, packed, out);
}

} // namespace pixo::xcf
