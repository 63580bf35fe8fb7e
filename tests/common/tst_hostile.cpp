// Hostile input for every reader: headers that claim images far beyond the
// allocation limit over a few bytes, and compressed streams that would expand
// far beyond their file. Each read fails without the memory ever being taken.
#include "testutil.h"
#include "../avif/avifbuilder.h"
#include "../xcf/xcfbuilder.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>


#include <vector>

#include <sys/resource.h>

using namespace pixotest;

namespace {

constexpr int LimitMb = 32;          // the allocation limit of every read here
constexpr qint64 GrowthLimitKb = 64 * 1024; // what a read may add to the peak resident memory

QByteArray be16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}
QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}
QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(PIXO_TEST_DATA "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A raw deflate stream in one fixed-Huffman block: the literal bytes of
// `prefix`, then `zeros` zero bytes as runs of 258 (13 bits each).
class Deflate
{
public:
    QByteArray stream(const QByteArray &prefix, qint64 zeros)
    {
        bits(1, 1); // final block
        bits(1, 2); // fixed codes
        for (char c : prefix)
            literal(quint8(c));
        literal(0);
        for (qint64 left = zeros - 1; left > 0;) {
            const int run = int(std::min<qint64>(left, 258));
            if (run < 3) {
                literal(0);
                left -= 1;
                continue;
            }
            length(run);
            code(0, 5); // distance 1
            left -= run;
        }
        code(0, 7); // end of block
        if (m_count)
            m_out += char(m_acc);
        return m_out;
    }

private:
    void bits(quint32 value, int n)
    {
        for (int k = 0; k < n; ++k) {
            m_acc |= ((value >> k) & 1u) << m_count;
            if (++m_count == 8) {
                m_out += char(m_acc);
                m_acc = 0;
                m_count = 0;
            }
        }
    }
    // Huffman codes go most significant bit first.
    void code(quint32 value, int n)
    {
        for (int k = n - 1; k >= 0; --k)
            bits((value >> k) & 1u, 1);
    }
    void literal(int v)
    {
        if (v < 144)
            code(0x30 + v, 8);
        else
            code(0x190 + v - 144, 9);
    }
    void length(int run)
    {
        if (run == 258) {
            code(0xC5, 8); // symbol 285
            return;
        }
        // Symbols 257..264 are lengths 3..10 without extra bits; longer runs are split.
        static const int base[] = {3, 4, 5, 6, 7, 8, 9, 10};
        const int l = std::min(run, 10);
        code(quint32(l - base[0] + 1), 7); // 257 + (l - 3) - 256
        if (run > l) {
            for (int k = l; k < run; ++k)
                literal(0);
        }
    }
    QByteArray m_out;
    quint32 m_acc = 0;
    int m_count = 0;
};

QByteArray zlibStream(const QByteArray &prefix, qint64 zeros)
{
    // Header without a preset dictionary; the checksum is not reached.
    return QByteArray("\x78\x01", 2) + Deflate().stream(prefix, zeros) + be32(0);
}

QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    return be32(quint32(data.size())) + type + data + be32(crc32(type + data));
}

QByteArray pngHeader(quint32 width, quint32 height)
{
    return QByteArray("\x89PNG\r\n\x1a\n", 8)
        + pngChunk("IHDR", be32(width) + be32(height) + QByteArray("\x08\x06\x00\x00\x00", 5));
}

// A PNG of a huge RGBA image with a few bytes of pixel data.
QByteArray hugePng()
{
    return pngHeader(100000, 100000) + pngChunk("IDAT", zlibStream(QByteArray(), 64)) + pngChunk("IEND", {});
}

struct ZipEntry
{
    QByteArray name;
    QByteArray stored;  // the bytes in the archive
    quint16 method = 0; // 0 stored, 8 deflated
    quint32 size = 0;   // the uncompressed size it claims
    quint32 crc = 0;
};

QByteArray zip(const QList<ZipEntry> &entries)
{
    QByteArray out;
    QByteArray directory;
    for (const ZipEntry &e : entries) {
        const QByteArray common = le16(20) + le16(0) + le16(e.method) + le32(0) + le32(e.crc)
            + le32(quint32(e.stored.size())) + le32(e.size) + le16(quint16(e.name.size())) + le16(0);
        directory += le32(0x02014b50) + le16(20) + common + le16(0) + le16(0) + le16(0) + le32(0)
            + le32(quint32(out.size())) + e.name;
        out += le32(0x04034b50) + common + e.name + e.stored;
    }
    const quint32 at = quint32(out.size());
    out += directory;
    out += le32(0x06054b50) + le16(0) + le16(0) + le16(quint16(entries.size())) + le16(quint16(entries.size()))
        + le32(quint32(directory.size())) + le32(at) + le16(0);
    return out;
}

ZipEntry storedEntry(const QByteArray &name, const QByteArray &data)
{
    return {name, data, 0, quint32(data.size()), crc32(data)};
}

QByteArray zipDocument(const QByteArray &mime, const ZipEntry &merged)
{
    const QByteArray stack = "<?xml version='1.0' encoding='UTF-8'?>\n<image w=\"1\" h=\"1\"><stack/></image>\n";
    return zip({storedEntry("mimetype", mime), storedEntry("stack.xml", stack), merged});
}

// A 256 MB merged image of a PNG header and zeros, deflated into about 1.7 MB;
// the archive claims `claimed` bytes for it.
ZipEntry bombEntry(quint32 claimed)
{
    const QByteArray head = pngHeader(8192, 8192) + be32(0x7FFFFFFF) + "IDAT";
    return {"mergedimage.png", Deflate().stream(head, (qint64(256) << 20) - head.size()), 8, claimed, 0};
}

// --- the formats' own headers ---

QByteArray qoi(quint32 width, quint32 height)
{
    return "qoif" + be32(width) + be32(height) + QByteArray("\x04\x00", 2) + QByteArray("\xfe\x10\x20\x30", 4)
        + QByteArray(16, '\xfd') + QByteArray(7, '\0') + QByteArray(1, '\1');
}

QByteArray tga(int type, const QByteArray &body)
{
    return QByteArray("\0\0", 2) + char(type) + QByteArray(9, '\0') + le16(65535) + le16(65535)
        + QByteArray("\x20\x28", 2) + body;
}

QByteArray pcx(const QByteArray &body)
{
    QByteArray h(128, '\0');
    h[0] = 0x0A;
    h[1] = 5;
    h[2] = 1;
    h[3] = 8;
    qToLittleEndian<quint16>(65533, h.data() + 8); // 65534 x 65534
    qToLittleEndian<quint16>(65533, h.data() + 10);
    qToLittleEndian<quint16>(72, h.data() + 12);
    qToLittleEndian<quint16>(72, h.data() + 14);
    h[65] = 3;
    qToLittleEndian<quint16>(65534, h.data() + 66);
    qToLittleEndian<quint16>(1, h.data() + 68);
    return h + body;
}

QByteArray sgi(int storage, quint16 width, quint16 height, quint16 channels)
{
    QByteArray h(512, '\0');
    qToBigEndian<quint16>(474, h.data());
    h[2] = char(storage);
    h[3] = 1;
    qToBigEndian<quint16>(3, h.data() + 4);
    qToBigEndian<quint16>(width, h.data() + 6);
    qToBigEndian<quint16>(height, h.data() + 8);
    qToBigEndian<quint16>(channels, h.data() + 10);
    qToBigEndian<quint32>(255, h.data() + 16);
    return h;
}

// Every row of every channel points at one row that runs the full width.
QByteArray sgiRleBomb()
{
    const quint16 width = 65535, height = 8192, channels = 4;
    QByteArray row;
    for (int left = width; left > 0; left -= 127)
        row += char(std::min(left, 127)) + QByteArray(1, '\x55');
    row += '\0';
    const qint64 rows = qint64(height) * channels;
    const quint32 at = quint32(512 + rows * 8);
    QByteArray data = sgi(1, width, height, channels);
    data += be32(at).repeated(rows);
    data += be32(quint32(row.size())).repeated(rows);
    return data + row;
}

QByteArray psd(quint16 compression, const QByteArray &body)
{
    return "8BPS" + be16(1) + QByteArray(6, '\0') + be16(3) + be32(30000) + be32(30000) + be16(8) + be16(3)
        + be32(0) + be32(0) + be32(0) + be16(compression) + body;
}

// 300000 rows of one pixel in 56 channels: a small image whose table of
// run-length counts claims 67 MB.
QByteArray psbCountsTable()
{
    return "8BPS" + be16(2) + QByteArray(6, '\0') + be16(56) + be32(300000) + be32(1) + be16(8) + be16(7) + be32(0)
        + be32(0) + be32(0) + be32(0) + be16(1) + QByteArray(100, '\0');
}

QByteArray psdPackBitsBomb()
{
    QByteArray row;
    for (int left = 30000; left > 0; left -= 128)
        row += char(1 - std::min(left, 128)) + QByteArray(1, '\x55');
    return psd(1, be16(quint16(row.size())).repeated(3 * 30000) + row.repeated(100));
}

QByteArray hdr(const QByteArray &body)
{
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 30000 +X 30000\n" + body;
}

QByteArray hdrRleBomb()
{
    QByteArray channel;
    for (int left = 30000; left > 0; left -= 127)
        channel += char(128 + std::min(left, 127)) + QByteArray(1, '\x40');
    const QByteArray row = QByteArray("\x02\x02", 2) + be16(30000) + channel.repeated(4);
    return hdr(row.repeated(100));
}

QByteArray ras(quint32 type, quint32 height, const QByteArray &body)
{
    return be32(0x59a66a95) + be32(60000) + be32(height) + be32(24) + be32(0) + be32(type) + be32(0) + be32(0) + body;
}

QByteArray pic(const QByteArray &body)
{
    QByteArray b = QByteArray::fromHex("5380f634406d70a4") + QByteArray(80, '\0') + "PICT" + be16(65535) + be16(65535)
        + QByteArray::fromHex("3f80000000030000");
    return b + QByteArray::fromHex("000802e0") + body; // one mixed run-length RGB packet
}

QByteArray pxr()
{
    QByteArray data(512 + 60, '\x5a');
    data.replace(0, 4, QByteArray("\x80\xe8\x00\x00", 4));
    auto put = [&data](int at, int value) { qToLittleEndian(quint16(value), data.data() + at); };
    put(416, 65535);
    put(418, 65535);
    put(424, 14);
    put(426, 2);
    put(428, 512);
    return data;
}

// A document property that claims 4 GB of payload.
QByteArray xcfHugeProperty()
{
    using namespace xcfbuilder;
    Document doc;
    doc.width = doc.height = 4;
    doc.properties = {prop(21, QByteArray(16, 'x'))}; // parasites
    QByteArray data = build(doc);
    const qsizetype at = data.indexOf(be32(21) + be32(16));
    if (at < 0)
        return QByteArray();
    qToBigEndian<quint32>(0xFFFFFFF0u, data.data() + at + 4);
    return data;
}

QByteArray xcf(qint8 compression, quint32 canvas, quint32 layerSide, int zlibExtra = 0)
{
    using namespace xcfbuilder;
    Document doc;
    doc.width = doc.height = canvas;
    doc.compression = compression;
    Layer layer;
    layer.type = RGB;
    layer.width = layer.height = layerSide;
    const quint32 tiles = (layerSide + 63) / 64;
    layer.dropTiles = int(qint64(tiles) * tiles - 1); // one tile stored
    layer.zlibExtra = zlibExtra;
    doc.layers = {layer};
    return build(doc);
}

// Raw XCF pieces for the documents below, which the builder would take
// long to write tile by tile: 32-bit offsets (version 10).
struct RawXcf
{
    QByteArray out;
    void u32(quint32 v) { out += be32(v); }
    qsizetype slot()
    {
        u32(0);
        return out.size() - 4;
    }
    void patch(qsizetype at, qsizetype v) { qToBigEndian<quint32>(quint32(v), out.data() + at); }
    void prop(quint32 id, const QByteArray &payload)
    {
        u32(id);
        u32(quint32(payload.size()));
        out += payload;
    }
    void header(quint32 width, quint32 height)
    {
        out = QByteArray("gimp xcf v010", 14);
        u32(width);
        u32(height);
        u32(0);   // RGB
        u32(150); // 8-bit non-linear
        prop(17, QByteArray(1, '\1')); // RLE tiles
        prop(0, QByteArray());
    }
    // A layer header up to its properties' end; the caller writes the two offsets.
    void layer(quint32 width, quint32 height, const QList<QPair<quint32, QByteArray>> &props)
    {
        u32(width);
        u32(height);
        u32(0);
        u32(2);
        out += QByteArray("l", 2);
        for (const auto &p : props)
            prop(p.first, p.second);
        prop(0, QByteArray());
    }
    // One RGB tile of 64 x 64 pixels in one long run per channel.
    void tile(uchar value)
    {
        for (int c = 0; c < 3; ++c)
            out += QByteArray("\x7f\x10\x00", 3) + char(value + c);
    }
};

// 100 layers of 8192 x 8192 whose hierarchies all name one level table
// (sharedTile false) or whose level tables all name one tile.
QByteArray xcfSharedPixels(bool sharedTile)
{
    constexpr int Layers = 100;
    constexpr quint32 Side = 8192, Tiles = (Side / 64) * (Side / 64);
    RawXcf x;
    x.header(Side, Side);
    QList<qsizetype> list;
    for (int i = 0; i < Layers; ++i)
        list.append(x.slot());
    x.u32(0);
    x.u32(0);
    qsizetype level = -1, tile = -1;
    QList<qsizetype> tileSlots;
    for (int i = 0; i < Layers; ++i) {
        x.patch(list[i], x.out.size());
        x.layer(Side, Side, {});
        const qsizetype hierarchy = x.slot();
        x.u32(0); // no mask
        x.patch(hierarchy, x.out.size());
        x.u32(Side);
        x.u32(Side);
        x.u32(3);
        const qsizetype levelSlot = x.slot();
        x.u32(0);
        if (level < 0 || sharedTile) {
            x.patch(levelSlot, x.out.size());
            level = x.out.size();
            x.u32(Side);
            x.u32(Side);
            for (quint32 t = 0; t < Tiles; ++t)
                tileSlots.append(x.slot());
            x.u32(0);
            if (tile < 0) {
                tile = x.out.size();
                x.tile(0x40);
            }
        } else {
            x.patch(levelSlot, level);
        }
    }
    for (qsizetype at : tileSlots)
        x.patch(at, tile);
    return x.out;
}

// A chain of 31 pass-through groups at 50 %, each holding the next, the last
// holding one 4096 x 4096 layer (every tile its own), over a background.
QByteArray xcfPassThroughChain()
{
    constexpr int Depth = 31;
    constexpr quint32 Side = 4096, Tiles = (Side / 64) * (Side / 64);
    RawXcf x;
    x.header(Side, Side);
    QList<qsizetype> list;
    for (int i = 0; i < Depth + 2; ++i)
        list.append(x.slot());
    x.u32(0);
    x.u32(0);
    QByteArray path;
    for (int i = 0; i < Depth + 2; ++i) {
        const bool group = i < Depth, background = i == Depth + 1;
        path = background ? be32(1) : path + be32(0);
        x.patch(list[i], x.out.size());
        QList<QPair<quint32, QByteArray>> props = {{30, path}};
        if (group)
            props += {{29, QByteArray()}, {7, be32(61)}, {6, be32(128)}};
        x.layer(Side, Side, props);
        const qsizetype hierarchy = x.slot();
        x.u32(0);
        x.patch(hierarchy, x.out.size());
        x.u32(Side);
        x.u32(Side);
        x.u32(3);
        const qsizetype levelSlot = x.slot();
        x.u32(0);
        x.patch(levelSlot, x.out.size());
        x.u32(Side);
        x.u32(Side);
        if (group) {
            x.u32(0); // a group's own pixels are not needed here
            continue;
        }
        QList<qsizetype> entries;
        for (quint32 t = 0; t < Tiles; ++t)
            entries.append(x.slot());
        x.u32(0);
        for (quint32 t = 0; t < Tiles; ++t) {
            x.patch(entries[t], x.out.size());
            x.tile(uchar(t * 7 + (background ? 0 : 100)));
        }
    }
    return x.out;
}

QByteArray avif()
{
    QByteArray data = fixture(QStringLiteral("avif/grey8-400.avif"));
    const qsizetype ispe = data.indexOf("ispe");
    if (ispe < 0)
        return QByteArray();
    qToBigEndian<quint32>(16000, data.data() + ispe + 8);
    qToBigEndian<quint32>(16000, data.data() + ispe + 12);
    return data;
}

// A codestream whose size header claims 100000 x 100000, with default
// metadata, then nothing a frame could be made of.
QByteArray jxl()
{
    quint64 acc = 0;
    int n = 0;
    auto bits = [&](quint64 v, int count) {
        acc |= v << n;
        n += count;
    };
    bits(0, 1);         // not a small size
    bits(2, 2);         // height - 1 in 18 bits
    bits(99999, 18);
    bits(1, 3);         // width from the 1:1 ratio
    bits(1, 1);         // all metadata default
    QByteArray out("\xff\x0a", 2);
    for (int k = 0; k < (n + 7) / 8; ++k)
        out += char(acc >> (8 * k));
    return out + QByteArray(32, '\0');
}

QByteArray ani(const QByteArray &riffBody)
{
    return "RIFF" + le32(quint32(4 + riffBody.size())) + "ACON" + riffBody;
}

QByteArray aniChunk(const QByteArray &id, const QByteArray &data)
{
    return id + le32(quint32(data.size())) + data + (data.size() % 2 ? QByteArray(1, '\0') : QByteArray());
}

QByteArray aniHeader(quint32 width, quint32 height)
{
    QByteArray data;
    for (quint32 v : {36u, 1u, 1u, width, height, 32u, 1u, 10u, 1u})
        data += le32(v);
    return aniChunk("anih", data);
}

// A cursor resource whose one image is a PNG of a huge picture.
QByteArray aniHugeFrame()
{
    const QByteArray png = hugePng();
    const QByteArray cur = QByteArray("\0\0\2\0\1\0", 6) + QByteArray("\0\0\0\0", 4) + le16(0) + le16(0)
        + le32(quint32(png.size())) + le32(22) + png;
    const QByteArray fram = "fram" + QByteArray("icon") + le32(quint32(cur.size())) + cur;
    return ani(aniHeader(100000, 100000) + "LIST" + le32(quint32(fram.size())) + fram);
}

} // namespace

class HostileTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void meterSeesAllocations();
    void hugeClaims_data();
    void hugeClaims();
    void longSequences_data();
    void longSequences();
    void boundedWork_data();
    void boundedWork();
    void ghostscriptPrograms_data();
    void ghostscriptPrograms();

private:
    int m_savedLimit = 0;
    // One read with the readers' messages silenced: the image, how far the
    // process's peak memory grew (kB) and the time it took (ms).
    struct MeasuredRead
    {
        QImage image;
        qint64 growthKb = 0;
        qint64 ms = 0;
    };
    MeasuredRead readMeasured(QImageReader &reader) const;

    bool m_resettable = false;
};

HostileTest::MeasuredRead HostileTest::readMeasured(QImageReader &reader) const
{
    const QtMessageHandler oldHandler =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const auto restoreHandler = qScopeGuard([oldHandler] { qInstallMessageHandler(oldHandler); });
    if (m_resettable)
        resetPeakMemory();
    const qint64 before = peakMemoryKb();
    QElapsedTimer timer;
    timer.start();
    MeasuredRead read;
    read.image = reader.read();
    read.growthKb = peakMemoryKb() - before;
    read.ms = timer.elapsed();
    return read;
}

void HostileTest::initTestCase()
{
    m_savedLimit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(LimitMb);
    m_resettable = resetPeakMemory();
    if (!m_resettable)
        qInfo("peak memory cannot be reset here: growth is measured from the process's peak so far");
}

void HostileTest::cleanupTestCase()
{
    QImageReader::setAllocationLimit(m_savedLimit);
}

// The measure itself: memory that is taken and touched shows in the peak.
void HostileTest::meterSeesAllocations()
{
    if (m_resettable)
        resetPeakMemory();
    const qint64 before = peakMemoryKb();
    {
        std::vector<char> taken(size_t(GrowthLimitKb + 16 * 1024) * 1024, '\1');
        QVERIFY(taken.back() == '\1');
    }
    QCOMPARE_GE(peakMemoryKb() - before, GrowthLimitKb);
}

void HostileTest::hugeClaims_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("data");

    // The largest that QOI's own pixel limit (below 400 million) allows: 1.6 GB.
    QTest::newRow("qoi header") << QByteArray("qoi") << qoi(19999, 19999);
    // 17 GB. Uncompressed data that ends early reads as black, so only a header
    // beyond the limit fails here; one within it reads.
    QTest::newRow("tga raw header") << QByteArray("tga") << tga(2, QByteArray(100, '\x40'));
    QTest::newRow("tga rle bomb") << QByteArray("tga") << tga(10, QByteArray("\xff\x10\x20\x30\x40", 5).repeated(4096));
    // 12.8 GB.
    QTest::newRow("pcx header") << QByteArray("pcx") << pcx(QByteArray(100, '\x01'));
    QTest::newRow("pcx rle bomb") << QByteArray("pcx") << pcx(QByteArray("\xff\x80", 2).repeated(8192));
    // 17 GB verbatim; the run-length rows all share one row that runs 65535 wide (2 GB).
    QTest::newRow("sgi verbatim header") << QByteArray("sgi") << sgi(0, 65535, 65535, 4) + QByteArray(100, '\x01');
    QTest::newRow("rgb verbatim header") << QByteArray("rgb") << sgi(0, 65535, 65535, 4) + QByteArray(100, '\x01');
    QTest::newRow("sgi rle bomb") << QByteArray("sgi") << sgiRleBomb();
    QTest::newRow("sgi rle tables cut short") << QByteArray("sgi") << sgi(1, 65535, 65535, 4) + QByteArray(100, '\0');
    // A small image whose start and length tables claim 34 GB.
    QTest::newRow("sgi rle tables of 65535 channels")
        << QByteArray("sgi") << sgi(1, 16, 65535, 65535) + QByteArray(100, '\0');
    // 30000 x 30000, PSD's largest side: 3.6 GB as RGB32.
    QTest::newRow("psd raw header") << QByteArray("psd") << psd(0, QByteArray(100, '\x01'));
    QTest::newRow("psd packbits bomb") << QByteArray("psd") << psdPackBitsBomb();
    QTest::newRow("psd packbits counts cut short") << QByteArray("psd") << psd(1, QByteArray(100, '\0'));
    QTest::newRow("psb counts table of 56 channels") << QByteArray("psb") << psbCountsTable();
    QTest::newRow("xcf property claims 4 GB") << QByteArray("xcf") << xcfHugeProperty();
    // 100000 x 100000 canvas; a tile that inflates far past the tile (4096 x 4096 canvas).
    QTest::newRow("xcf rle header") << QByteArray("xcf") << xcf(1, 100000, 64);
    QTest::newRow("xcf zlib bomb tile") << QByteArray("xcf") << xcf(2, 4096, 4096, 48 << 20);
    // 30000 x 30000 as float RGBA: 14 GB.
    QTest::newRow("hdr header") << QByteArray("hdr") << hdr(QByteArray(100, '\x01'));
    QTest::newRow("hdr rle bomb") << QByteArray("hdr") << hdrRleBomb();
    QTest::newRow("pfm header") << QByteArray("pfm") << QByteArray("PF\n30000 30000\n-1.0\n") + QByteArray(64, '\0');
    // 60000 x 60000 x 24 bits: 14 GB.
    QTest::newRow("ras header") << QByteArray("ras") << ras(1, 60000, QByteArray(100, '\x01'));
    // The reader first checks that the rest of the file could fill the image,
    // so the bomb holds enough runs of 256 for 60000 x 1000 (180 MB).
    QTest::newRow("ras rle bomb") << QByteArray("ras")
                                  << ras(2, 1000, QByteArray("\x80\xff\x40", 3).repeated(60000 * 3 * 1000 / 256 + 1));
    // 65535 x 65535: 17 GB; each mixed run covers 65535 pixels from 6 bytes.
    QTest::newRow("pic rle bomb") << QByteArray("pic") << pic(QByteArray::fromHex("80ffff010203").repeated(65535));
    // Uncompressed: the reader first checks that the file could fill the image.
    QTest::newRow("pxr header") << QByteArray("pxr") << pxr();
    // 16000 x 16000: within libavif's own size limit, 1 GB as RGBA.
    QTest::newRow("avif ispe") << QByteArray("avif") << avif();
    // Tables that would cost libavif the square of their length, refused
    // from their counts: 200000 items (4.6 MB), a grid of 20000 tiles, a time
    // table of a million entries for four frames (8 MB).
    const QByteArray still = fixture(QStringLiteral("avif/grey8-400.avif"));
    const QByteArray frames = fixture(QStringLiteral("avif/anim.avifs"));
    QTest::newRow("avif 200000 items") << QByteArray("avif") << avifbuilder::manyItems(still, 200000);
    QTest::newRow("avif 200000 items, then a box past the file's end")
        << QByteArray("avif") << avifbuilder::manyItems(still, 200000) + avifbuilder::u32(1 << 30) + "free";
    QTest::newRow("avif grid of 20000 tiles") << QByteArray("avif") << avifbuilder::gridReferences(still, 20000);
    QTest::newRow("avif time table longer than its frames")
        << QByteArray("avif") << avifbuilder::sequence(frames, 4, {100, 40}, 1000000);
    QTest::newRow("jxl size header") << QByteArray("jxl") << jxl();
    QTest::newRow("ani huge png frame") << QByteArray("ani") << aniHugeFrame();
    QTest::newRow("ani rate chunk claims 4 GB")
        << QByteArray("ani") << ani(aniHeader(32, 32) + "rate" + le32(0xFFFFFFF0u) + QByteArray(64, '\0'));
    for (const auto &[name, mime] : {std::pair{QByteArray("ora"), QByteArray("image/openraster")},
                                     std::pair{QByteArray("mox"), QByteArray("application/x-moxel")}}) {
        QTest::addRow("%s stored huge png", name.constData())
            << name << zipDocument(mime, storedEntry("mergedimage.png", hugePng()));
        QTest::addRow("%s deflate bomb", name.constData()) << name << zipDocument(mime, bombEntry(256u << 20));
        QTest::addRow("%s deflate bomb, small size claimed", name.constData())
            << name << zipDocument(mime, bombEntry(4096));
    }
    // The bounding box alone is beyond the limit: refused before gs would start.
    QTest::newRow("eps bounding box")
        << QByteArray("eps") << QByteArray("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100000 100000\nshowpage\n");
}

void HostileTest::hugeClaims()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, data);
    QVERIFY(!data.isEmpty());

    // Anything the EPS reader would start stands in here; it must not be asked.
    QTemporaryDir standIns;
    const QByteArray oldPath = qgetenv("PATH");
    const auto restorePath = qScopeGuard([&oldPath] { qputenv("PATH", oldPath); });
    if (format == "eps") {
        QFile gs(standIns.filePath(QStringLiteral("gs")));
        QVERIFY(gs.open(QIODevice::WriteOnly));
        gs.write("#!/bin/sh\n/bin/touch \"$(dirname \"$0\")/started\"\n");
        gs.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        gs.close();
        qputenv("PATH", standIns.path().toLocal8Bit());
    }

    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer, format);
    // The readers' warnings on these files are theirs to choose; only the outcome counts.
    const auto [image, growth, ms] = readMeasured(reader);

    QVERIFY(image.isNull());
    QVERIFY2(growth < GrowthLimitKb, qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(growth)));
    if (format == "eps")
        QVERIFY(!QFile::exists(standIns.filePath(QStringLiteral("started"))));
}

void HostileTest::longSequences_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QList<int>>("delays");

    const QByteArray frames = fixture(QStringLiteral("avif/anim.avifs"));
    // Each frame's timing asked of libavif walks the time table from its start.
    QList<quint32> durations;
    QList<int> delays;
    for (quint32 i = 0; i < 97; ++i) {
        durations.append(10 + i);
        delays.append(int(10 + i));
    }
    QTest::newRow("avif 10000 frames of their own durations")
        << avifbuilder::sequence(frames, 10000, durations) << 10000 << delays;
    // libavif would start and stop its threads for every frame's colour conversion.
    QTest::newRow("avif 100000 small frames") << avifbuilder::sequence(frames, 100000, {40}) << 100000 << QList<int>{40};
}

// Valid sequences that are long for their bytes: read to the end, in time
// and memory bounded by the file.
void HostileTest::longSequences()
{
    QFETCH(QByteArray, data);
    QFETCH(int, frames);
    QFETCH(QList<int>, delays);
    QVERIFY(!data.isEmpty());

    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer, "avif");
    if (m_resettable)
        resetPeakMemory();
    const qint64 before = peakMemoryKb();
    QCOMPARE(reader.imageCount(), frames);
    int read = 0;
    QImage image;
    while (read <= frames && reader.read(&image)) {
        if (reader.nextImageDelay() != delays[read % delays.size()])
            QFAIL(qPrintable(QStringLiteral("frame %1: delay %2").arg(read).arg(reader.nextImageDelay())));
        ++read;
    }
    QCOMPARE(read, frames);
    QCOMPARE_LT(peakMemoryKb() - before, 1024 * 1024);
}

// Files whose work must follow the data they hold: each read ends soon (no
// timing is asserted, the test's own time shows it) within a stated memory.
void HostileTest::boundedWork_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("limitMb");  // the allocation limit of the read
    QTest::addColumn<int>("growthMb"); // what it may add to the peak, the image included
    QTest::addColumn<bool>("readable");

    // 74 KB that would composite 100 x 64 million pixels.
    QTest::newRow("xcf layers share one level table") << QByteArray("xcf") << xcfSharedPixels(false) << 256 << 64
                                                      << false;
    QTest::newRow("xcf layers share one tile") << QByteArray("xcf") << xcfSharedPixels(true) << 256 << 64 << false;
    // A document header and then 512 MB of zeros, in 3 MB of gzip: read
    // within the frame's bound on whole files (64 MB at a limit of 32 MB).
    QTest::newRow("xcf gzip bomb")
        << QByteArray("xcf")
        << QByteArray("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10)
            + Deflate().stream(QByteArray("gimp xcf v011\0", 14) + be32(64) + be32(64) + be32(0) + be32(150), 512 << 20)
        << LimitMb << 160 << false;
    // A valid document: 64 MB of image, and work of 32 canvases. The memory
    // bound leaves room for the sanitizers' quarantine of freed blocks.
    QTest::newRow("xcf pass-through groups 31 deep at 50%")
        << QByteArray("xcf") << xcfPassThroughChain() << 256 << 512 << true;
    // Layer effects of tests/data/xcf/make-hostile-effects.py. 65 KB of 256
    // medians of radius 400, each within the working bound: the document's
    // bound on effect work leaves the most of them out.
    QTest::newRow("xcf 256 medians on one layer")
        << QByteArray("xcf") << fixture(QStringLiteral("xcf/effect-hostile-many-medians.xcf")) << 256 << 64 << true;
    // 11 KB of 24 one-pixel layers, each blurred over most of a canvas of
    // 1024 x 1024, all held until the merge: 16 MB each, and a bound on them.
    QTest::newRow("xcf 24 layers blurred over the canvas")
        << QByteArray("xcf") << fixture(QStringLiteral("xcf/effect-hostile-many-grown-layers.xcf")) << 256 << 512
        << true;
    // 23 KB of gzip: an effect record of 4 MB of settings named by 200 layers.
    QTest::newRow("xcf one effect record named by 200 layers")
        << QByteArray("xcf") << fixture(QStringLiteral("xcf/effect-hostile-shared-record.xcf.gz")) << 256 << 128
        << true;
    // 530 bytes: one pixel blurred over a canvas of 8000 x 8000, whose float
    // buffers would take 1 GB each. The image itself is 256 MB.
    QTest::newRow("xcf one pixel blurred over a huge canvas")
        << QByteArray("xcf") << fixture(QStringLiteral("xcf/effect-hostile-lone-pixel-blurred.xcf")) << 256 << 384
        << true;
}

void HostileTest::boundedWork()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, data);
    QFETCH(int, limitMb);
    QFETCH(int, growthMb);
    QFETCH(bool, readable);
    QVERIFY(!data.isEmpty());

    QImageReader::setAllocationLimit(limitMb);
    const auto restoreLimit = qScopeGuard([] { QImageReader::setAllocationLimit(LimitMb); });
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer, format);
    const auto [image, growth, ms] = readMeasured(reader);
    qInfo() << "read in" << ms << "ms, peak grew by" << growth / 1024 << "MB";

    QCOMPARE(!image.isNull(), readable);
    QVERIFY2(growth < qint64(growthMb) * 1024,
             qPrintable(QStringLiteral("peak memory grew by %1 kB").arg(growth)));
}

// Programs of a few bytes that make Ghostscript itself take memory: each read
// fails with gs's memory bounded, whatever the program does (and soon: no
// timing is asserted, the time is printed).
void HostileTest::ghostscriptPrograms_data()
{
    QTest::addColumn<QByteArray>("program");

    QTest::newRow("strings kept on the stack") << QByteArray("{ 65535 string } loop\n");
    QTest::newRow("1 MB strings kept on the stack") << QByteArray("{ 1048576 string } loop\n");
    QTest::newRow("a string that doubles") << QByteArray("/s 1 string def { /s s length 2 mul string def } loop\n");
    QTest::newRow("arrays kept in a dictionary")
        << QByteArray("/d 100 dict def 0 { 1 add dup d exch 65535 array put } loop\n");
}

void HostileTest::ghostscriptPrograms()
{
    QFETCH(QByteArray, program);
    if (QStandardPaths::findExecutable(QStringLiteral("gs")).isEmpty())
        QSKIP("needs gs (Ghostscript)");
    constexpr qint64 MemoryLimitKb = 1024 * 1024; // the host and gs together

    QByteArray data = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n" + program;
    QBuffer buffer(&data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer, "eps");
    const auto [image, growth, ms] = readMeasured(reader);
    // The largest child this process has waited for: gs of this row or of an
    // earlier one, so the bound holds for each of them.
    rusage children{};
    QCOMPARE(getrusage(RUSAGE_CHILDREN, &children), 0);
    qInfo() << "read in" << ms << "ms, gs's peak so far" << children.ru_maxrss / 1024 << "MB";

    QVERIFY(image.isNull());
    QVERIFY2(growth + children.ru_maxrss < MemoryLimitKb,
             qPrintable(QStringLiteral("peak memory: %1 kB here, %2 kB in gs").arg(growth).arg(children.ru_maxrss)));
}

QTEST_MAIN(HostileTest)
#include "tst_hostile.moc"
