#include "sgiimage.h"

#include "devicereader.h"
#include "devicewriter.h"
#include "imageio.h"
#include "rowformatconverter.h"

#include <QHash>
#include <QIODevice>
#include <QtAlgorithms>
#include <QtEndian>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <new>
#include <cstring>
#include <vector>

namespace sgi {

namespace {

constexpr quint16 SgiMagic = 474;
constexpr qint64 SgiHeaderSize = 512;
constexpr quint8 StorageVerbatim = 0;
constexpr quint8 StorageRle = 1;
constexpr uchar CopyPacket = 0x80;
constexpr uchar CountMask = 0x7F;
constexpr qsizetype LongestPacket = 126;
// Row offsets are signed 32-bit on disk.
constexpr qint64 LargestOffset = 0x7FFFFFFF;

// The hash of a channel row's bytes to the unique rows with that hash.
using SGIRowMap = QMultiHash<size_t, qsizetype>;

// The 512 header bytes, field by field; false when they are not all there.
bool parseHeader(pixo::DeviceReader &in, SgiHeader *header)
{
    SgiHeader h;
    h.magic = in.u16();
    h.storage = in.u8();
    h.bpc = in.u8();
    h.dimension = in.u16();
    h.xsize = in.u16();
    h.ysize = in.u16();
    h.zsize = in.u16();
    h.pixmin = in.u32();
    h.pixmax = in.u32();
    h.dummy1 = in.u32();
    in.read(h.imageName.data(), qint64(h.imageName.size()));
    h.imageName.back() = 0;
    h.colormap = in.u32();
    in.read(h.dummy2.data(), qint64(h.dummy2.size()));
    if (!in.ok())
        return false;
    *header = h;
    return true;
}

void writeHeader(pixo::DeviceWriter &out, const SgiHeader &h)
{
    out.u16(h.magic);
    out.u8(h.storage);
    out.u8(h.bpc);
    out.u16(h.dimension);
    out.u16(h.xsize);
    out.u16(h.ysize);
    out.u16(h.zsize);
    out.u32(h.pixmin);
    out.u32(h.pixmax);
    out.u32(h.dummy1);
    out.write(h.imageName.data(), qint64(h.imageName.size()));
    out.u32(h.colormap);
    out.write(h.dummy2.data(), qint64(h.dummy2.size()));
}

// A channel value of one or two bytes (big-endian), at p.
template<typename T>
inline T sampleAt(const uchar *p)
{
    if constexpr (sizeof(T) == 1)
        return *p;
    else
        return qFromBigEndian<quint16>(p);
}

// One run-length encoded channel row from data (size bytes) into xsize values
// of row, bytes or 16-bit values. With two bytes per channel a count is a
// 16-bit word read by its low byte. False when the data ends or the row ends
// before it is full.
template<typename T>
bool readSgiRow(const uchar *data, qint64 size, T *row, int xsize)
{
    constexpr int bpc = sizeof(T);
    qint64 pos = 0;
    int x = 0;
    while (x < xsize) {
        pos += bpc - 1;
        if (pos >= size)
            return false;
        const uchar count = data[pos++];
        const int n = count & CountMask;
        if (n == 0)
            break;
        if (count & CopyPacket) {
            const qint64 inData = (size - pos) / bpc;
            const int m = int(std::min<qint64>(std::min(n, xsize - x), inData));
            if constexpr (bpc == 1) {
                std::memcpy(row + x, data + pos, size_t(m));
            } else {
                for (int i = 0; i < m; ++i)
                    row[x + i] = sampleAt<T>(data + pos + 2 * i);
            }
            x += m;
            pos += qint64(m) * bpc;
        } else {
            if (pos + bpc > size)
                return false;
            const int m = std::min(n, xsize - x);
            std::fill_n(row + x, m, sampleAt<T>(data + pos));
            x += m;
            pos += bpc;
        }
    }
    return x == xsize;
}

// The longest stretch of data a row can use: every value costs at most a count and itself.
qint64 longestRow(const SgiHeader &h)
{
    return qint64(h.xsize) * 2 * h.bpc;
}

// One image row from the channel rows of one file row.
void composeRow(uchar *line, const uchar *const channel[4], int zsize, int width)
{
    auto *out = reinterpret_cast<QRgb *>(line);
    const uchar *c0 = channel[0];
    const uchar *c1 = channel[1];
    const uchar *c2 = channel[2];
    const uchar *c3 = channel[3];
    switch (zsize) {
    case 1:
        for (int x = 0; x < width; ++x)
            out[x] = 0xFF000000u | c0[x] * 0x010101u;
        break;
    case 2:
        for (int x = 0; x < width; ++x)
            out[x] = QRgb(c1[x]) << 24 | c0[x] * 0x010101u;
        break;
    case 4:
        for (int x = 0; x < width; ++x)
            out[x] = QRgb(c3[x]) << 24 | QRgb(c0[x]) << 16 | QRgb(c1[x]) << 8 | c2[x];
        break;
    default:
        // Three channels, or more than four: RGB32, whose alpha stays opaque.
        for (int x = 0; x < width; ++x)
            out[x] = 0xFF000000u | QRgb(c0[x]) << 16 | QRgb(c1[x]) << 8 | c2[x];
        break;
    }
}

// As composeRow, from 16-bit channel rows into Grayscale16 (one channel) or
// RGBA64 and RGBX64 (red, green, blue, alpha or 65535).
void composeRow(uchar *line, const quint16 *const channel[4], int zsize, int width)
{
    auto *out = reinterpret_cast<quint16 *>(line);
    const quint16 *c0 = channel[0];
    if (zsize == 1) {
        std::memcpy(out, c0, size_t(width) * 2);
        return;
    }
    const bool colour = zsize >= 3;
    const quint16 *r = c0;
    const quint16 *g = colour ? channel[1] : c0;
    const quint16 *b = colour ? channel[2] : c0;
    const quint16 *a = zsize == 2 ? channel[1] : zsize == 4 ? channel[3] : nullptr;
    for (int x = 0; x < width; ++x, out += 4) {
        out[0] = r[x];
        out[1] = g[x];
        out[2] = b[x];
        out[3] = a ? a[x] : 0xFFFF;
    }
}

// Up to n bytes, fewer where the data ends; the buffer grows only with bytes
// that have arrived.
QByteArray readData(pixo::DeviceReader &in, qint64 n)
{
    QByteArray bytes;
    if (!in.isSequential()) {
        n = std::min(n, in.size() - in.pos());
        bytes.resize(qsizetype(std::max<qint64>(n, 0)));
        if (!in.read(bytes.data(), bytes.size()))
            return {};
        return bytes;
    }
    bytes = in.readBytes(n);
    in.clearTruncation();
    return bytes;
}

// The bytes of the rows. A device that seeks is read where the rows lie,
// through a reader per channel, so that a large file is never copied whole and
// rows that follow one another in the file cost one read between them. The
// data of one that cannot seek is read whole once, as far as the rows reach.
struct RowSource
{
    QByteArray all;
    pixo::DeviceReader *channels[4] = {};
    qint64 base = 0; // where offset 0 is, from the start of the image
    qint64 size = 0; // bytes from offset 0 to the end of the data

    // n bytes at offset (offset + n within size); null when the device does not give them.
    const uchar *fetch(int channel, qint64 offset, qint64 n) const
    {
        if (!channels[0])
            return reinterpret_cast<const uchar *>(all.constData()) + offset;
        pixo::DeviceReader &in = *channels[channel];
        if (!in.seek(base + offset) || in.ensure(n) < n)
            return nullptr;
        return in.begin();
    }
};

// Channel planes one after another, each ysize rows of xsize values of T
// (bytes, or 16-bit values stored big-endian).
template<typename T>
bool decodeVerbatim(const RowSource &file, const SgiHeader &h, QImage &image)
{
    const int xsize = h.xsize;
    const int ysize = h.ysize;
    const int channels = std::min<int>(h.zsize, 4);
    const qint64 rowBytes = qint64(xsize) * qint64(sizeof(T));

    std::vector<T> rows(size_t(channels) * xsize);
    const T *channel[4] = {};
    for (int k = 0; k < ysize; ++k) {
        for (int c = 0; c < channels; ++c) {
            const qint64 offset = (qint64(c) * ysize + k) * rowBytes;
            const uchar *src = file.fetch(c, offset, rowBytes);
            if (!src)
                return false;
            if constexpr (sizeof(T) == 1) {
                channel[c] = src;
            } else {
                T *row = rows.data() + qsizetype(c) * xsize;
                qFromBigEndian<quint16>(src, xsize, row);
                channel[c] = row;
            }
        }
        composeRow(image.scanLine(ysize - 1 - k), channel, h.zsize, xsize);
    }
    return true;
}

// Rows where the start table puts them, after the tables.
template<typename T>
bool decodeRle(const RowSource &file, const SgiHeader &h, const uchar *tables, qint64 tablesSize, QImage &image)
{
    const int xsize = h.xsize;
    const int ysize = h.ysize;
    const int channels = std::min<int>(h.zsize, 4);
    const qint64 entries = qint64(h.zsize) * ysize;
    const qint64 dataOffset = SgiHeaderSize + tablesSize;
    const qint64 longest = longestRow(h);

    std::vector<T> rows(size_t(channels) * xsize);
    const T *channel[4] = {};
    for (int k = 0; k < ysize; ++k) {
        for (int c = 0; c < channels; ++c) {
            const qint64 entry = qint64(c) * ysize + k;
            const qint64 start = qFromBigEndian<qint32>(tables + 4 * entry) - dataOffset;
            const qint32 length = qFromBigEndian<qint32>(tables + 4 * (entries + entry));
            // A row normally ends within its length; one that does not gets all the data it could use.
            const qint64 all = std::min(longest, file.size - start);
            const qint64 first = length > 0 ? std::min<qint64>(length, all) : all;
            T *row = rows.data() + qsizetype(c) * xsize;
            const uchar *p = file.fetch(c, start, first);
            if (!p)
                return false;
            if (!readSgiRow(p, first, row, xsize)) {
                p = first < all ? file.fetch(c, start, all) : nullptr;
                if (!p || !readSgiRow(p, all, row, xsize))
                    return false;
            }
            channel[c] = row;
        }
        composeRow(image.scanLine(ysize - 1 - k), channel, h.zsize, xsize);
    }
    return true;
}

// The first position from i where three equal bytes begin, or n - 2 when there is none.
qsizetype copyEnd(const uchar *row, qsizetype i, qsizetype n)
{
    qsizetype p = i;
#if defined(__SSE2__)
    // Sixteen positions at a time: bit j of the mask is set where bytes p + j,
    // p + j + 1 and p + j + 2 are equal.
    while (p + 18 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + p + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + p + 2));
        const int equal = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)));
        if (equal)
            return p + qCountTrailingZeroBits(uint(equal));
        p += 16;
    }
#else
    // Eight positions at a time: byte j of d is zero where bytes p + j, p + j + 1
    // and p + j + 2 are equal, and the lowest zero byte gives the lowest 0x80 bit of z.
    while (p + 10 <= n) {
        const quint64 a = qFromLittleEndian<quint64>(row + p);
        const quint64 b = qFromLittleEndian<quint64>(row + p + 1);
        const quint64 c = qFromLittleEndian<quint64>(row + p + 2);
        const quint64 d = (a ^ b) | (b ^ c);
        const quint64 z = (d - 0x0101010101010101u) & ~d & 0x8080808080808080u;
        if (z)
            return p + qCountTrailingZeroBits(z) / 8;
        p += 8;
    }
#endif
    for (; p + 2 < n; ++p) {
        if (row[p] == row[p + 1] && row[p] == row[p + 2])
            return p;
    }
    return n - 2;
}

// One channel row, with a packet per stretch: copy packets up to where three
// equal bytes begin (or all but the last two), then a run. out has room for 2 * n + 1
// bytes, the longest encoding (single bytes cost two each, plus the end byte).
// Without Write only the length is found, for the choice of storage.
template<bool Write = true>
qsizetype encodeSgiRow(const uchar *row, qsizetype n, uchar *out)
{
    qsizetype length = 0;
    qsizetype i = 0;
    while (i < n) {
        if (n - i >= 3) {
            const qsizetype end = copyEnd(row, i, n);
            while (i < end) {
                const qsizetype len = std::min(end - i, LongestPacket);
                if constexpr (Write) {
                    out[length] = uchar(CopyPacket | len);
                    std::memcpy(out + length + 1, row + i, size_t(len));
                }
                length += 1 + len;
                i += len;
            }
        }
        if (i < n) {
            const uchar value = row[i];
            qsizetype run = 1;
            while (i + run < n && row[i + run] == value)
                ++run;
            i += run;
            while (run > 0) {
                const qsizetype len = std::min(run, LongestPacket);
                if constexpr (Write) {
                    out[length] = uchar(len);
                    out[length + 1] = value;
                }
                length += 2;
                run -= len;
            }
        }
    }
    if constexpr (Write)
        out[length] = 0;
    return length + 1;
}

// The channels a file of zsize channels stores, as the QRgb byte each comes
// from: red (or grey), then green, blue and alpha, as far as zsize goes.
struct Channels
{
    int zsize;
    int shift[4];
};

Channels channelsFor(int zsize)
{
    return {zsize, {16, zsize == 2 ? 24 : 8, 0, 24}};
}

// One channel of a row: the byte at shift of each 0xAARRGGBB word, sixteen
// words at a time where SSE2 is there.
void extractChannel(const QRgb *px, int width, int shift, uchar *row)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi32(0xFF);
    const __m128i count = _mm_cvtsi32_si128(shift);
    auto channelOf = [&](int at) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i *>(px + at));
        return _mm_and_si128(_mm_srl_epi32(words, count), mask);
    };
    for (; x + 16 <= width; x += 16) {
        // The values fit in 16 signed bits, so the saturating packs keep them.
        const __m128i low = _mm_packs_epi32(channelOf(x), channelOf(x + 4));
        const __m128i high = _mm_packs_epi32(channelOf(x + 8), channelOf(x + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row + x), _mm_packus_epi16(low, high));
    }
#endif
    for (; x < width; ++x)
        row[x] = uchar(px[x] >> shift);
}

// A hash of a channel row: rows that hash alike are compared byte by byte, so
// it need only spread rows apart, fast. Four words a step, in four lanes that
// do not wait for one another.
size_t rowHash(const uchar *row, qsizetype n)
{
    constexpr quint64 Multiplier = 0x9E3779B97F4A7C15ull;
    quint64 h[4] = {quint64(n), 1, 2, 3};
    qsizetype i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int lane = 0; lane < 4; ++lane)
            h[lane] = (h[lane] ^ qFromLittleEndian<quint64>(row + i + 8 * lane)) * Multiplier;
    }
    for (; i < n; ++i)
        h[0] = (h[0] ^ row[i]) * Multiplier;
    const quint64 all = ((h[0] * Multiplier ^ h[1]) * Multiplier ^ h[2]) * Multiplier ^ h[3];
    return size_t(all ^ (all >> 29));
}

// Widens [lo, hi] to take in the n bytes at p, sixteen at a time where SSE2 is there.
void widenRange(const uchar *p, qsizetype n, uchar &lo, uchar &hi)
{
    qsizetype i = 0;
#if defined(__SSE2__)
    __m128i vlo = _mm_set1_epi8(char(lo));
    __m128i vhi = _mm_set1_epi8(char(hi));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        vlo = _mm_min_epu8(vlo, v);
        vhi = _mm_max_epu8(vhi, v);
    }
    uchar los[16];
    uchar his[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(los), vlo);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(his), vhi);
    lo = *std::min_element(los, los + 16);
    hi = *std::max_element(his, his + 16);
#endif
    for (; i < n; ++i) {
        lo = std::min(lo, p[i]);
        hi = std::max(hi, p[i]);
    }
}

// A row of a channel that the run-length form stores once for all the table entries that share it.
struct UniqueRow
{
    qint64 firstEntry; // the first table entry that uses it, in file order
    int channel;
    int y;
    qsizetype length;
};

// What the scan of the image finds: the byte range, and while run-length
// encoding may still come out smaller, the unique rows and which one each table entry uses.
struct RowScan
{
    uchar pixmin = 0xFF;
    uchar pixmax = 0;
    bool rle = false;
    std::vector<UniqueRow> uniqueRows;
    std::vector<qsizetype> entryRow;
};

// The image's channel rows, taken from it as they are asked for: no copy of
// the image is made. A row is converted to 0xAARRGGBB words once for all its
// channels, and not at all when the image is in that form already.
class ChannelRows
{
public:
    ChannelRows(const QImage &image, QImage::Format format)
        : m_image(image)
        , m_converter(format)
        , m_bytes(size_t(image.width()))
    {
    }

    // The channel at shift of image row y, valid until the next call; null
    // when the row cannot be converted.
    const uchar *row(int y, int shift)
    {
        if (y != m_y) {
            m_words = reinterpret_cast<const QRgb *>(m_converter.convertRow(m_image, y));
            m_y = y;
        }
        if (!m_words)
            return nullptr;
        extractChannel(m_words, m_image.width(), shift, m_bytes.data());
        return m_bytes.data();
    }

private:
    const QImage &m_image;
    pixo::RowFormatConverter m_converter;
    std::vector<uchar> m_bytes;
    const QRgb *m_words = nullptr;
    int m_y = -1;
};

// Rows that encode alike are stored once. Equal rows encode alike and rows
// that encode alike decode alike, so the rows themselves are compared, the
// earlier one taken from the image again (through `earlier`); a unique row is
// encoded for its length here and again when it is written. Once run-length
// encoding can no longer come out smaller, rows are read for the byte range alone.
bool scanRows(ChannelRows &rows, ChannelRows &earlier, const Channels &ch, int width, int height, RowScan *result)
{
    const qint64 entries = qint64(ch.zsize) * height;
    const qint64 verbatimSize = qint64(width) * ch.zsize * height;
    qint64 rleSize = entries * 8;

    RowScan scan;
    scan.rle = rleSize < verbatimSize;
    scan.entryRow.resize(size_t(entries));
    SGIRowMap rowMap;
    // Locals, not fields of scan, which the compiler would have to assume the row bytes alias.
    uchar pixmin = 0xFF;
    uchar pixmax = 0;
    for (int k = 0; k < height; ++k) {
        const int y = height - 1 - k;
        for (int c = 0; c < ch.zsize; ++c) {
            const uchar *row = rows.row(y, ch.shift[c]);
            if (!row)
                return false;
            widenRange(row, width, pixmin, pixmax);
            if (!scan.rle)
                continue;
            const qint64 entry = qint64(c) * height + k;
            const size_t hash = rowHash(row, width);
            qsizetype found = -1;
            for (auto [it, end] = rowMap.equal_range(hash); it != end && found < 0; ++it) {
                const UniqueRow &u = scan.uniqueRows[size_t(it.value())];
                const uchar *other = earlier.row(u.y, ch.shift[u.channel]);
                if (!other)
                    return false;
                if (std::memcmp(row, other, size_t(width)) == 0)
                    found = it.value();
            }
            if (found >= 0) {
                UniqueRow &u = scan.uniqueRows[size_t(found)];
                u.firstEntry = std::min(u.firstEntry, entry);
            } else {
                found = qsizetype(scan.uniqueRows.size());
                const qsizetype length = encodeSgiRow<false>(row, width, nullptr);
                scan.uniqueRows.push_back({entry, c, y, length});
                rowMap.insert(hash, found);
                rleSize += length;
                scan.rle = rleSize < verbatimSize && SgiHeaderSize + rleSize <= LargestOffset;
            }
            scan.entryRow[size_t(entry)] = found;
        }
    }
    scan.pixmin = pixmin;
    scan.pixmax = pixmax;
    *result = std::move(scan);
    return true;
}

// The start and length tables, then each unique row in the order the tables
// first use them. The scan knows every row's length, so the tables come first
// and the rows follow as they are encoded: nothing is held, nothing seeks.
bool writeRle(pixo::DeviceWriter &out, ChannelRows &rows, const Channels &ch, int width, const RowScan &scan)
{
    const std::vector<UniqueRow> &uniqueRows = scan.uniqueRows;
    std::vector<size_t> order(uniqueRows.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&uniqueRows](size_t a, size_t b) { return uniqueRows[a].firstEntry < uniqueRows[b].firstEntry; });

    const qint64 entries = qint64(scan.entryRow.size());
    std::vector<qint32> offsets(uniqueRows.size());
    qint64 offset = SgiHeaderSize + entries * 8;
    for (size_t i : order) {
        offsets[i] = qint32(offset);
        offset += uniqueRows[i].length;
    }
    for (qint64 i = 0; i < entries; ++i)
        out.i32(offsets[size_t(scan.entryRow[size_t(i)])]);
    for (qint64 i = 0; i < entries; ++i)
        out.i32(qint32(uniqueRows[size_t(scan.entryRow[size_t(i)])].length));

    std::vector<uchar> encoded(size_t(width) * 2 + 1);
    for (size_t i : order) {
        const UniqueRow &u = uniqueRows[i];
        const uchar *row = rows.row(u.y, ch.shift[u.channel]);
        if (!row)
            return false;
        const qsizetype length = encodeSgiRow(row, width, encoded.data());
        if (!out.write(encoded.data(), length))
            return false;
    }
    return true;
}

// Each channel in turn, its rows from the bottom of the image up.
bool writeVerbatim(pixo::DeviceWriter &out, ChannelRows &rows, const Channels &ch, int width, int height)
{
    for (int c = 0; c < ch.zsize; ++c) {
        for (int y = height - 1; y >= 0; --y) {
            const uchar *row = rows.row(y, ch.shift[c]);
            if (!row || !out.write(row, width))
                return false;
        }
    }
    return true;
}

} // namespace

bool sgiHeaderIsValid(const SgiHeader &h)
{
    return h.magic == SgiMagic && h.storage < 2 && (h.bpc == 1 || h.bpc == 2) && (h.dimension == 2 || h.dimension == 3)
        && h.zsize != 0 && h.colormap == 0;
}

QImage::Format sgiImageFormat(const SgiHeader &h)
{
    const bool alpha = h.zsize == 2 || h.zsize == 4;
    if (h.bpc == 2)
        return h.zsize == 1 ? QImage::Format_Grayscale16 : alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    return alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

bool parseSgiHeader(pixo::DeviceReader &in, SgiHeader *header)
{
    return parseHeader(in, header);
}

bool SGIImage::readImage(QIODevice *device, QImage *image)
{
    // Row offsets count from the start of the image, wherever it is on the device.
    pixo::DeviceReader in(device);
    std::unique_ptr<pixo::DeviceReader> channelReaders[4];
    RowSource file;
    if (!in.isSequential()) {
        for (int c = 0; c < 4; ++c) {
            channelReaders[c] = std::make_unique<pixo::DeviceReader>(device);
            file.channels[c] = channelReaders[c].get();
        }
    }
    if (!parseHeader(in, &header) || !sgiHeaderIsValid(header) || in.atEnd())
        return false;
    const SgiHeader &h = header;
    if (h.zsize > 4 && h.ysize > 2147483647 / h.zsize)
        return false;
    const QSize size(h.xsize, h.ysize);

    if (h.storage == StorageVerbatim) {
        const qint64 needed = qint64(std::min<int>(h.zsize, 4)) * h.ysize * h.xsize * h.bpc;
        QImage result = pixo::allocateImageOrWarn(size, sgiImageFormat(h));
        if (result.isNull())
            return false;
        file.base = SgiHeaderSize;
        if (in.isSequential()) {
            file.all = readData(in, needed);
            file.size = file.all.size();
        } else {
            file.size = in.size() - SgiHeaderSize;
        }
        if (file.size < needed)
            return false;
        const bool decoded = h.bpc == 2 ? decodeVerbatim<quint16>(file, h, result) : decodeVerbatim<uchar>(file, h, result);
        if (!decoded)
            return false;
        *image = result;
        return true;
    }

    // The image first, so that the limit holds before the tables are read.
    QImage result = pixo::allocateImageOrWarn(size, sgiImageFormat(h));
    if (result.isNull())
        return false;
    // The tables must be in the file before anything trusts their size. On a
    // pipe, whose end is not known, they are read only as far as a fixed share
    // of the image: eight times its bytes hold the tables of up to four
    // channels at any width.
    const qint64 entries = qint64(h.zsize) * h.ysize;
    const qint64 tablesSize = entries * 8;
    if (!in.isSequential() && tablesSize > in.size() - SgiHeaderSize)
        return false;
    if (in.isSequential() && tablesSize > 8 * result.sizeInBytes())
        return false;
    const QByteArray tableBytes = readData(in, tablesSize);
    if (tableBytes.size() < tablesSize)
        return false;
    const auto *tables = reinterpret_cast<const uchar *>(tableBytes.constData());
    const qint64 dataOffset = SgiHeaderSize + tablesSize;
    qint64 reach = 0;
    for (qint64 i = 0; i < entries; ++i) {
        const qint64 rowStart = qint64(qFromBigEndian<qint32>(tables + 4 * i)) - dataOffset;
        const qint64 length = qFromBigEndian<qint32>(tables + 4 * (entries + i));
        if (rowStart < 0 || length < 0)
            return false;
        reach = std::max(reach, rowStart + std::max(length, longestRow(h)));
    }
    file.base = dataOffset;
    if (in.isSequential()) {
        // Each row stored once at most: data reaching further is not a file's.
        if (reach > entries * longestRow(h))
            return false;
        file.all = readData(in, reach);
        file.size = file.all.size();
    } else {
        file.size = in.size() - dataOffset;
    }
    for (qint64 i = 0; i < entries; ++i) {
        const qint64 rowStart = qint64(qFromBigEndian<qint32>(tables + 4 * i)) - dataOffset;
        const qint64 length = qFromBigEndian<qint32>(tables + 4 * (entries + i));
        if (rowStart + length > file.size)
            return false;
    }
    const bool decoded = h.bpc == 2 ? decodeRle<quint16>(file, h, tables, tablesSize, result)
                                    : decodeRle<uchar>(file, h, tables, tablesSize, result);
    if (!decoded)
        return false;
    *image = result;
    return true;
}

bool SGIImage::writeImage(QIODevice *device, const QImage &image)
{
    if (image.isNull() || image.width() >= 65536 || image.height() >= 65536)
        return false;
    const bool alpha = image.hasAlphaChannel();
    const int zsize = (image.allGray() ? 1 : 3) + (alpha ? 1 : 0);
    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const int width = image.width();
    const int height = image.height();

    header.magic = SgiMagic;
    header.bpc = 1;
    header.dimension = zsize == 1 ? 2 : 3;
    header.xsize = quint16(width);
    header.ysize = quint16(height);
    header.zsize = quint16(zsize);
    header.imageName.fill(0);
    header.colormap = 0;

    const Channels ch = channelsFor(zsize);
    ChannelRows rows(image, format);
    ChannelRows earlier(image, format);
    RowScan scan;
    if (!scanRows(rows, earlier, ch, width, height, &scan))
        return false;
    header.pixmin = scan.pixmin;
    header.pixmax = scan.pixmax;
    header.storage = scan.rle ? StorageRle : StorageVerbatim;

    pixo::DeviceWriter out(device);
    writeHeader(out, header);
    const bool written = scan.rle ? writeRle(out, rows, ch, width, scan) : writeVerbatim(out, rows, ch, width, height);
    return written && out.flush();
}

} // namespace sgi
