// A small XCF writer of our own, for the documents GIMP does not write on its
// own (old versions, odd offsets, broken structures, single-pixel mode cases).
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QtEndian>

#include <algorithm>
#include <optional>

namespace xcfbuilder {

// The values go into the file as layer types and index the table in channelsOf, so their order is
// fixed. XCF numbers a document's base type differently (0 RGB, 1 grey, 2 indexed), so of these
// names only RGB means the same in both places.
enum Type : quint32 { RGB, RGBA, GRAY, GRAYA, INDEXED, INDEXEDA };

using Property = QPair<quint32, QByteArray>;

inline QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray be16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// The payload's length is not given here: writeProperty takes it from the byte array.
inline Property prop(quint32 id, const QByteArray &payload)
{
    return {id, payload};
}

inline Property prop32(quint32 id, quint32 value)
{
    return {id, be32(value)};
}

// Defaults describe one opaque, visible RGBA pixel at the origin. Pixels may be shorter than the
// layer needs, or empty: writeHierarchy fills the rest of each tile with zeros.
struct Layer
{
    quint32 width = 1;
    quint32 height = 1;
    quint32 type = RGBA;
    QByteArray name = "layer";
    // Pixels in file order: bpp bytes each, row by row.
    QByteArray pixels;
    // One byte per pixel; empty for no mask.
    QByteArray mask;
    quint32 opacity = 255;
    quint32 mode = 0;
    bool visible = true;
    qint32 x = 0;
    qint32 y = 0;
    std::optional<quint32> applyMask;
    // Written after the standard properties and before the end marker, so a repeated id comes
    // second in the file.
    QList<Property> extra;
    quint32 bpp = 0;          // 0: from the type and precision
    bool emptyLevel = false;  // no tiles at all
    int dropTiles = 0;        // leave out this many tile offsets at the end
    // Read only when the document's compression is 2, and then for the tiles of the mask as well.
    int zlibExtra = 0;        // bytes added to (or, negative, cut from) each zlib tile's pixels
    std::optional<qint64> hierarchyOffset; // overrides the real one
};

struct Document
{
    // Written as it stands, so it must bring its own closing zero byte. The version still decides
    // the width of offsets and whether the precision is stored.
    QByteArray tag;           // empty: from the version
    int version = 11;
    quint32 width = 1;
    quint32 height = 1;
    quint32 baseType = RGB;
    // Below version 4 it is left out of the file but still sizes pixels through bytesOf, so it has
    // to stay under 200 for one-byte channels.
    quint32 precision = 150;  // stored from version 4 on
    qint8 compression = 1;    // RLE; 0 none, 2 zlib
    QList<Property> properties; // after the compression property
    QList<Layer> layers;        // top first, as stored
};

// Bytes per channel: 150 gives 1, 250 gives 2, 300 to 499 give 4, 500 to 599 (half floats) give 2
// again, 600 gives 4, and 700 or more gives 8.
inline int bytesOf(quint32 precision)
{
    if (precision < 200)
        return 1;
    if (precision < 300 || (precision >= 500 && precision < 600))
        return 2;
    return precision >= 700 ? 8 : 4;
}

// There is no range check, so the type must be one of the enum's. writeLayer skips this call when
// a layer sets its own bpp, which is how a layer can carry a type outside the enum.
inline int channelsOf(quint32 type)
{
    static const int channels[] = {3, 4, 1, 2, 1, 2};
    return channels[type];
}

// RLE of one plane: runs for repeats, literals otherwise, long forms past 127.
inline QByteArray rlePlane(const QByteArray &plane)
{
    // The bytes 5 5 5 5 9 become 3 5 (a run of four) and then 255 9 (one literal).
    QByteArray out;
    const qsizetype n = plane.size();
    qsizetype i = 0;
    while (i < n) {
        qsizetype run = 1;
        // The cap keeps the count within the 16 bits of the long form; a longer run continues in
        // the next pass.
        while (i + run < n && plane[i + run] == plane[i] && run < 65535)
            ++run;
        if (run >= 3) {
            if (run <= 127) {
                out += char(run - 1);
            } else {
                out += char(127);
                out += be16(quint16(run));
            }
            out += plane[i];
            i += run;
            continue;
        }
        qsizetype lit = 0;
        while (i + lit < n && lit < 65535) {
            // Stops at the same three equal bytes that start a run above, so the next pass encodes
            // them. Since a run of three was ruled out at i, at least one byte is taken and the
            // loop advances.
            if (i + lit + 2 < n && plane[i + lit] == plane[i + lit + 1] && plane[i + lit] == plane[i + lit + 2])
                break;
            ++lit;
        }
        if (lit <= 127) {
            // Stored as 256 minus the count, 129 to 255, which keeps clear of the short runs (0 to
            // 126) and the long-form markers 127 and 128.
            out += char(-int(lit));
        } else {
            out += char(0x80);
            out += be16(quint16(lit));
        }
        out += plane.mid(i, lit);
        i += lit;
    }
    return out;
}

// Appends to m_out from front to back. An offset whose target is not yet written goes in as zero
// and is patched once the target's position is known.
class Writer
{
public:
    explicit Writer(const Document &doc)
        : m_doc(doc)
    {
    }

    QByteArray build()
    {
        if (m_doc.tag.isEmpty()) {
            // Both forms are 13 characters, as in "gimp xcf v011", and the zero byte below makes
            // 14.
            m_out = m_doc.version == 0 ? QByteArray("gimp xcf file", 13)
                                       : QByteArray("gimp xcf v") + QByteArray::number(m_doc.version).rightJustified(3, '0');
            m_out += '\0';
        } else {
            m_out = m_doc.tag;
        }
        m_out += be32(m_doc.width) + be32(m_doc.height) + be32(m_doc.baseType);
        if (m_doc.version >= 4)
            m_out += be32(m_doc.precision);
        writeProperty(prop(17, QByteArray(1, char(m_doc.compression))));
        for (const Property &p : m_doc.properties)
            writeProperty(p);
        writeProperty(prop(0, QByteArray()));
        // The offsets form one unbroken list, so every slot is reserved before the first layer's
        // body is written.
        QList<qsizetype> entries;
        for (qsizetype i = 0; i < m_doc.layers.size(); ++i)
            entries.append(writeOffsetSlot());
        writeOffset(0);
        writeOffset(0); // no channels
        for (qsizetype i = 0; i < m_doc.layers.size(); ++i) {
            patchOffset(entries[i], m_out.size());
            writeLayer(m_doc.layers[i]);
        }
        return m_out;
    }

private:
    // Writing and patching must both follow this: a patch wider than its slot would overwrite the
    // bytes after it.
    bool wide() const { return m_doc.version >= 11; }

    void writeProperty(const Property &p)
    {
        m_out += be32(p.first) + be32(quint32(p.second.size())) + p.second;
    }

    // Returns an index rather than a pointer, because m_out may move in memory as it grows.
    qsizetype writeOffsetSlot()
    {
        const qsizetype at = m_out.size();
        writeOffset(0);
        return at;
    }
    void writeOffset(qint64 v)
    {
        if (wide()) {
            QByteArray b(8, '\0');
            qToBigEndian<qint64>(v, b.data());
            m_out += b;
        } else {
            m_out += be32(quint32(v));
        }
    }
    void patchOffset(qsizetype at, qint64 v)
    {
        if (wide())
            qToBigEndian<qint64>(v, m_out.data() + at);
        else
            qToBigEndian<quint32>(quint32(v), m_out.data() + at);
    }

    // The stored length counts the closing zero, so "mask" is written with length 5.
    void writeString(const QByteArray &s)
    {
        m_out += be32(quint32(s.size() + 1)) + s + QByteArray(1, '\0');
    }

    void writeLayer(const Layer &layer)
    {
        m_out += be32(layer.width) + be32(layer.height) + be32(layer.type);
        writeString(layer.name);
        writeProperty(prop32(6, layer.opacity));
        writeProperty(prop32(7, layer.mode));
        writeProperty(prop32(8, layer.visible ? 1 : 0));
        // Negative positions are stored as two's complement: -1 becomes 0xFFFFFFFF.
        writeProperty(prop(15, be32(quint32(layer.x)) + be32(quint32(layer.y))));
        if (layer.applyMask)
            writeProperty(prop32(11, *layer.applyMask));
        for (const Property &p : layer.extra)
            writeProperty(p);
        writeProperty(prop(0, QByteArray()));
        const qsizetype hierarchySlot = writeOffsetSlot();
        const qsizetype maskSlot = writeOffsetSlot();
        if (m_doc.version >= 20)
            writeOffset(0); // no effects
        const int bytes = bytesOf(m_doc.precision);
        const quint32 bpp = layer.bpp ? layer.bpp : quint32(channelsOf(layer.type) * bytes);
        const qsizetype hierarchy = m_out.size();
        writeHierarchy(layer, layer.pixels, bpp, layer.emptyLevel, layer.dropTiles);
        // An override changes only the pointer; the real hierarchy is still in the file.
        patchOffset(hierarchySlot, layer.hierarchyOffset ? *layer.hierarchyOffset : hierarchy);
        if (!layer.mask.isEmpty()) {
            patchOffset(maskSlot, m_out.size());
            m_out += be32(layer.width) + be32(layer.height);
            writeString("mask");
            writeProperty(prop(0, QByteArray()));
            const qsizetype slot = writeOffsetSlot();
            patchOffset(slot, m_out.size());
            // Mask values are 8-bit here; wider precisions repeat the byte.
            QByteArray wideMask;
            // Repeating the byte keeps the fraction for integer precisions: 0x80 becomes 0x8080,
            // and 128/255 equals 32896/65535.
            for (char c : layer.mask)
                wideMask += QByteArray(bytes, c);
            writeHierarchy(layer, wideMask, quint32(bytes), false, 0);
        }
    }

    void writeHierarchy(const Layer &layer, const QByteArray &pixels, quint32 bpp, bool empty, int drop)
    {
        m_out += be32(layer.width) + be32(layer.height) + be32(bpp);
        const qsizetype levelSlot = writeOffsetSlot();
        // Ends the level list after one entry, so the level itself starts right here.
        m_out += be32(0);
        patchOffset(levelSlot, m_out.size());
        m_out += be32(layer.width) + be32(layer.height);
        // Rounds up: a width of 65 gives two columns, the second one pixel wide.
        const quint32 columns = (layer.width + 63) / 64;
        const quint32 rows = (layer.height + 63) / 64;
        const int tiles = empty ? 0 : int(rows * columns) - drop;
        QList<qsizetype> entries;
        for (int t = 0; t < tiles; ++t)
            entries.append(writeOffsetSlot());
        writeOffset(0);
        for (int t = 0; t < tiles; ++t) {
            patchOffset(entries[t], m_out.size());
            const quint32 i = quint32(t) % columns, j = quint32(t) / columns;
            const quint32 w = std::min<quint32>(64, layer.width - i * 64);
            const quint32 h = std::min<quint32>(64, layer.height - j * 64);
            QByteArray tile;
            // Cuts the tile's rows out of the full-width pixels. In a layer 65 wide at 4 bytes per
            // pixel, tile 1 starts at byte 256 and its second row, if any, at 516.
            for (quint32 y = 0; y < h; ++y)
                tile += pixels.mid((qsizetype(j * 64 + y) * layer.width + i * 64) * bpp, qsizetype(w) * bpp);
            tile.resize(qsizetype(w) * h * bpp, '\0');
            if (m_doc.compression == 0) {
                m_out += tile;
            } else if (m_doc.compression == 2) {
                // Changed before compression, so the zlib stream stays valid but unpacks to a
                // length other than the tile's.
                if (layer.zlibExtra > 0)
                    tile += QByteArray(layer.zlibExtra, '\0');
                else if (layer.zlibExtra < 0)
                    tile.chop(-layer.zlibExtra);
                m_out += qCompress(tile).mid(4); // qCompress puts the length in front of a zlib stream
            } else {
                // Each byte position of the pixel is a plane of its own, so 16-bit RGBA gives
                // eight, stored one after another with no lengths between.
                for (quint32 c = 0; c < bpp; ++c) {
                    QByteArray plane;
                    for (qsizetype p = c; p < tile.size(); p += bpp)
                        plane += tile[p];
                    m_out += rlePlane(plane);
                }
            }
        }
    }

    // Held by reference, so the document must outlive the writer.
    const Document &m_doc;
    QByteArray m_out;
};

inline QByteArray build(const Document &doc)
{
    return Writer(doc).build();
}

// A layer of one flat colour (bytes in file order, one pixel's worth).
inline Layer flatLayer(quint32 type, quint32 width, quint32 height, const QByteArray &pixel)
{
    // The pixel's size must match the type and the document's precision, which is not known here:
    // 4 bytes for RGBA at 8 bits, 8 at 16 bits.
    Layer layer;
    layer.type = type;
    layer.width = width;
    layer.height = height;
    layer.pixels = pixel.repeated(qsizetype(width) * height);
    return layer;
}

inline QByteArray rgba(int r, int g, int b, int a)
{
    const char bytes[4] = {char(r), char(g), char(b), char(a)};
    return QByteArray(bytes, 4);
}

} // namespace xcfbuilder
