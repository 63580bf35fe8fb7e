#include "pcxhandler.h"

#include "colour.h"
#include "devicereader.h"
#include "headerfacts.h"
#include "devicewriter.h"
#include "imageio.h"
#include "rowformatconverter.h"

#include <QDebug>
#include <QImage>
#include <QList>
#include <QtEndian>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pixo::pcx {

namespace {

// The messages: fixed texts, which logs and tests match.
constexpr char BadBytesPerLine[] = "PCX image has invalid BytesPerLine value";

constexpr int PcxFillerSize = 54;
constexpr quint8 PcxManufacturer = 10;
constexpr quint8 PcxVersion = 5;
constexpr quint8 PcxRle = 1;
constexpr uchar RunTag = 0xC0; // a byte above it counts a run of (byte - 0xC0) copies of the next byte
constexpr int MaxRun = 63;
constexpr uchar PaletteMarker = 12; // leads the 256-colour palette after the image
constexpr int PaletteBytes = 256 * 3;
// How far a device that cannot seek is searched for the palette's marker:
// writers put it right after the data or past a little padding, and a pipe may
// go on for ever.
constexpr qint64 LongestPaletteGap = 64 * 1024;
constexpr int LargestSide = 65536; // xmax and ymax are 16-bit
constexpr qsizetype LargestBytesPerLine = 65535;

// Planes16 is one bit in 2 to 4 planes, Packed16 2 or 4 bits in one plane:
// both index the header palette. Rgb24 has 3 planes, or 4 with alpha.
enum class Layout { Unsupported, Mono, Planes16, Packed16, Indexed256, Rgb24 };

Layout layoutOf(const PCXFileHeader &h)
{
    if (h.bitsPerPixel == 1 && h.planes == 1)
        return Layout::Mono;
    if (h.bitsPerPixel == 1 && h.planes >= 2 && h.planes <= 4)
        return Layout::Planes16;
    if ((h.bitsPerPixel == 2 || h.bitsPerPixel == 4) && h.planes == 1)
        return Layout::Packed16;
    if (h.bitsPerPixel == 8 && h.planes == 1)
        return Layout::Indexed256;
    if (h.bitsPerPixel == 8 && (h.planes == 3 || h.planes == 4))
        return Layout::Rgb24;
    return Layout::Unsupported;
}

QImage::Format pcxImageFormat(const PCXFileHeader &h)
{
    switch (layoutOf(h)) {
    case Layout::Mono:
        return QImage::Format_Mono;
    case Layout::Planes16:
    case Layout::Packed16:
    case Layout::Indexed256:
        return QImage::Format_Indexed8;
    case Layout::Rgb24:
        return h.planes == 4 ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    case Layout::Unsupported:
        break;
    }
    return QImage::Format_Invalid;
}

// Each plane line holds the bits of a whole row: a line too short for the
// width is a damaged header, which other readers refuse too.
bool linesHoldWidth(const PCXFileHeader &h, int width)
{
    return h.bytesPerLine >= (qint64(width) * h.bitsPerPixel + 7) / 8;
}

bool isAcceptable(const PCXFileHeader &h)
{
    return h.manufacturer == PcxManufacturer && h.bytesPerLine != 0;
}

bool isSupported(const PCXFileHeader &h)
{
    return isAcceptable(h) && layoutOf(h) != Layout::Unsupported;
}

// The 128 header bytes, field by field.
PCXFileHeader readFields(DeviceReader &in)
{
    PCXFileHeader h;
    h.manufacturer = in.u8();
    h.version = in.u8();
    h.encoding = in.u8();
    h.bitsPerPixel = in.u8();
    h.xmin = in.u16();
    h.ymin = in.u16();
    h.xmax = in.u16();
    h.ymax = in.u16();
    h.hdpi = in.u16();
    h.vdpi = in.u16();
    in.read(h.palette, sizeof(h.palette));
    h.reserved = in.u8();
    h.planes = in.u8();
    h.bytesPerLine = in.u16();
    h.paletteInfo = in.u16();
    h.hScreenSize = in.u16();
    h.vScreenSize = in.u16();
    in.skip(PcxFillerSize);
    return h;
}

void writeHeader(DeviceWriter &out, const PCXFileHeader &h)
{
    out.u8(h.manufacturer);
    out.u8(h.version);
    out.u8(h.encoding);
    out.u8(h.bitsPerPixel);
    out.u16(h.xmin);
    out.u16(h.ymin);
    out.u16(h.xmax);
    out.u16(h.ymax);
    out.u16(h.hdpi);
    out.u16(h.vdpi);
    out.write(h.palette, sizeof(h.palette));
    out.u8(h.reserved);
    out.u8(h.planes);
    out.u16(h.bytesPerLine);
    out.u16(h.paletteInfo);
    out.u16(h.hScreenSize);
    out.u16(h.vScreenSize);
    out.fill(0, PcxFillerSize);
}

// Fills line[0, n). A run never continues into the next line: what does not fit is dropped.
bool readPcxLine(DeviceReader &in, uchar *line, qsizetype n, bool rle)
{
    if (!rle)
        return in.read(line, n);
    qsizetype i = 0;
    while (i < n) {
        if (in.ensure(2) < 2) {
            // One byte left at most: only a literal can still be read.
            if (in.ensure(1) < 1 || *in.begin() > RunTag)
                return false;
            line[i++] = *in.begin();
            in.consumeTo(in.begin() + 1);
            continue;
        }
        const uchar *p = in.begin();
        const uchar *const last = in.end() - 1; // a count byte needs its value after it
        while (i < n && p < last) {
            const uchar b = *p++;
            if (b > RunTag) {
                const qsizetype count = std::min<qsizetype>(b - RunTag, n - i);
                std::memset(line + i, *p++, size_t(count));
                i += count;
            } else {
                line[i++] = b;
            }
        }
        in.consumeTo(p);
    }
    return true;
}

// The row decoders: line holds the planes of one row, bpl bytes each; where
// the row needs more than the line gives, the rest of the row is cleared.

bool readMonoRow(DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    if (!readPcxLine(in, line, bpl, h.encoding == PcxRle))
        return false;
    const qsizetype rowBytes = (qsizetype(width) + 7) / 8;
    const qsizetype n = std::min(bpl, rowBytes);
    std::memcpy(row, line, size_t(n));
    std::memset(row + n, 0, size_t(rowBytes - n));
    return true;
}

// The plane lines are decoded as one line, so a run may cross from one plane
// into the next. Plane p holds bit p of each index.
bool readPlanes16Row(DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    if (!readPcxLine(in, line, h.planes * bpl, h.encoding == PcxRle))
        return false;
    std::memset(row, 0, size_t(width));
    for (int p = 0; p < h.planes; ++p) {
        const uchar *plane = line + p * bpl;
        for (int x = 0; x < width; ++x)
            row[x] |= uchar(((plane[x >> 3] >> (7 - (x & 7))) & 1) << p);
    }
    return true;
}

// Pixels of 2 or 4 bits, the highest bits of each byte first.
bool readPacked16Row(DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    if (!readPcxLine(in, line, bpl, h.encoding == PcxRle))
        return false;
    const int bits = h.bitsPerPixel;
    const int perByte = 8 / bits;
    const uchar mask = uchar((1 << bits) - 1);
    const qsizetype n = std::min<qsizetype>(width, bpl * perByte);
    for (qsizetype x = 0; x < n; ++x)
        row[x] = (line[x / perByte] >> (8 - bits - bits * (x % perByte))) & mask;
    std::memset(row + n, 0, size_t(width - n));
    return true;
}

bool readIndexed256Row(DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    if (!readPcxLine(in, line, bpl, h.encoding == PcxRle))
        return false;
    const qsizetype n = std::min<qsizetype>(width, bpl);
    std::memcpy(row, line, size_t(n));
    std::memset(row + n, 0, size_t(width - n));
    return true;
}

// One line per plane: red, green, blue, and alpha when there are four.
bool readRgb24Row(DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    const bool rle = h.encoding == PcxRle;
    for (int p = 0; p < h.planes; ++p) {
        if (!readPcxLine(in, line + p * bpl, bpl, rle))
            return false;
    }
    const uchar *r = line;
    const uchar *g = line + bpl;
    const uchar *b = line + 2 * bpl;
    auto *out = reinterpret_cast<QRgb *>(row);
    const qsizetype n = std::min<qsizetype>(width, bpl);
    if (h.planes == 4) {
        const uchar *a = line + 3 * bpl;
        for (qsizetype x = 0; x < n; ++x)
            out[x] = QRgb(a[x]) << 24 | QRgb(r[x]) << 16 | QRgb(g[x]) << 8 | b[x];
        std::fill(out + n, out + width, 0u);
    } else {
        for (qsizetype x = 0; x < n; ++x)
            out[x] = 0xFF000000u | QRgb(r[x]) << 16 | QRgb(g[x]) << 8 | b[x];
        std::fill(out + n, out + width, 0xFF000000u);
    }
    return true;
}

// 2, 4, 8 or 16 entries, as many as the indices reach.
QList<QRgb> headerPalette(const PCXFileHeader &h)
{
    const int count = 1 << (h.bitsPerPixel * h.planes);
    QList<QRgb> colors(count);
    for (int i = 0; i < count; ++i)
        colors[i] = qRgb(h.palette[3 * i], h.palette[3 * i + 1], h.palette[3 * i + 2]);
    return colors;
}

QList<QRgb> greyRamp()
{
    QList<QRgb> colors(256);
    for (int i = 0; i < 256; ++i)
        colors[i] = qRgb(i, i, i);
    return colors;
}

QList<QRgb> paletteFromBytes(const uchar *p)
{
    QList<QRgb> colors(256);
    for (int i = 0; i < 256; ++i)
        colors[i] = qRgb(p[3 * i], p[3 * i + 1], p[3 * i + 2]);
    return colors;
}

// The palette after a 256-colour image: the bytes after the first marker that
// follows the image data. On a random-access device without a marker right
// after the data, the last 769 bytes, where some writers put it past padding.
// Only versions 2 and 5 have one; without it the colours are a grey ramp.
// False only when a palette after its marker is cut short.
bool readPalette256(DeviceReader &in, const PCXFileHeader &h, QImage *image)
{
    image->setColorTable(greyRamp());
    if (h.version != 2 && h.version != 5)
        return in.giveBack();
    uchar bytes[PaletteBytes];
    if (in.isSequential()) {
        int b = 0;
        for (qint64 gap = 0; gap <= LongestPaletteGap && (b = in.getByte()) >= 0 && b != PaletteMarker; ++gap) {
        }
        if (b == PaletteMarker) {
            if (!in.read(bytes, PaletteBytes))
                return false;
            image->setColorTable(paletteFromBytes(bytes));
        }
        in.clearTruncation();
        return in.giveBack();
    }

    const qint64 imageEnd = in.pos();
    if (in.ensure(1) == 1 && *in.begin() == PaletteMarker && in.ensure(1 + PaletteBytes) == 1 + PaletteBytes) {
        image->setColorTable(paletteFromBytes(in.begin() + 1));
        in.consume(1 + PaletteBytes);
        return in.giveBack();
    }
    // A palette never overlaps the image data it follows.
    const qint64 palettePos = in.size() - 1 - PaletteBytes;
    if (palettePos >= imageEnd && in.seek(palettePos) && in.u8() == PaletteMarker && in.read(bytes, PaletteBytes)) {
        image->setColorTable(paletteFromBytes(bytes));
        return in.giveBack();
    }
    in.clearTruncation();
    return in.seek(imageEnd) && in.giveBack();
}

quint16 dotsPerInch(int dpm)
{
    return quint16(std::clamp(colour::dotsPerInch(dpm), 0, 65535));
}

// Run-length encodes n bytes, Step bytes apart from line, into out (room for
// 2 n bytes); returns the end of what it wrote. Noise is mostly runs of one,
// so a byte unlike the next takes the shortest path.
template <int Step = 1>
uchar *writePcxLine(const uchar *line, qsizetype n, uchar *out)
{
    const auto single = [&out](uchar value) {
        // A single byte that would read as a count goes out as a run of one.
        const bool counted = value >= RunTag;
        out[0] = counted ? uchar(RunTag | 1) : value;
        out[1] = value;
        out += 1 + counted;
    };
    if (n <= 0)
        return out;
    const uchar *p = line;
    const uchar *last = line + (n - 1) * Step;
    while (p < last) {
        const uchar value = *p;
        if (p[Step] != value) {
            single(value);
            p += Step;
            continue;
        }
        const uchar *stop = p + std::min<qsizetype>((last - p) / Step + 1, MaxRun) * Step;
        const uchar *q = p + 2 * Step;
        while (q != stop && *q == value)
            q += Step;
        out[0] = uchar(RunTag | (q - p) / Step);
        out[1] = value;
        out += 2;
        p = q;
    }
    if (p == last)
        single(*p);
    return out;
}

// The smallest even line length that holds n bytes: the format wants lines of
// even length, and readers take the field as it stands.
qsizetype evenLength(qsizetype n)
{
    return (n + 1) & ~qsizetype(1);
}

// The bits and bytes past the last pixel are written as zero, not as whatever
// the image holds there.
bool writeMono(DeviceWriter &out, const QImage &image, PCXFileHeader &h)
{
    const QImage mono = image.format() == QImage::Format_Mono ? image : image.convertToFormat(QImage::Format_Mono);
    if (mono.isNull() || mono.colorCount() == 0)
        return false;
    const int width = mono.width();
    const qsizetype rowBytes = (qsizetype(width) + 7) / 8;
    const qsizetype bpl = evenLength(rowBytes);
    // PCX's index 0 is black: a light colour 0 is stored inverted.
    const QRgb c0 = mono.color(0);
    const uchar flip = qRed(c0) + qGreen(c0) + qBlue(c0) > 380 ? 0xFF : 0x00;
    const uchar lastMask = width % 8 ? uchar(0xFF << (8 - width % 8)) : 0xFF;

    h.bitsPerPixel = 1;
    h.planes = 1;
    h.bytesPerLine = quint16(bpl);
    writeHeader(out, h);
    std::vector<uchar> line(size_t(bpl), 0);
    std::vector<uchar> encoded(size_t(2 * bpl));
    for (int y = 0; y < mono.height(); ++y) {
        const uchar *src = mono.constScanLine(y);
        for (qsizetype i = 0; i < rowBytes; ++i)
            line[size_t(i)] = src[i] ^ flip;
        line[size_t(rowBytes - 1)] &= lastMask;
        const uchar *end = writePcxLine(line.data(), bpl, encoded.data());
        if (!out.write(encoded.data(), end - encoded.data()))
            return false;
    }
    return out.flush();
}

bool writePlanes16(DeviceWriter &out, const QImage &image, PCXFileHeader &h)
{
    const int width = image.width();
    const qsizetype bpl = (qsizetype(width) + 7) / 8;
    const QList<QRgb> colors = image.colorTable();
    for (int i = 0; i < 16 && i < colors.size(); ++i) {
        h.palette[3 * i] = uchar(qRed(colors[i]));
        h.palette[3 * i + 1] = uchar(qGreen(colors[i]));
        h.palette[3 * i + 2] = uchar(qBlue(colors[i]));
    }
    h.bitsPerPixel = 1;
    h.planes = 4;
    h.bytesPerLine = quint16(bpl);
    writeHeader(out, h);
    std::vector<uchar> line(size_t(4 * bpl));
    std::vector<uchar> encoded(size_t(8 * bpl));
    for (int y = 0; y < image.height(); ++y) {
        const uchar *src = image.constScanLine(y);
        std::fill(line.begin(), line.end(), 0);
        for (int x = 0; x < width; ++x) {
            const uchar mask = uchar(0x80 >> (x & 7));
            for (int p = 0; p < 4; ++p) {
                if (src[x] & (1 << p))
                    line[size_t(p * bpl + x / 8)] |= mask;
            }
        }
        uchar *o = encoded.data();
        for (int p = 0; p < 4; ++p)
            o = writePcxLine(line.data() + p * bpl, bpl, o);
        if (!out.write(encoded.data(), o - encoded.data()))
            return false;
    }
    return out.flush();
}

// Indexed images with their colour table; grey ones (converted to 8 bits
// first where deeper) with a grey ramp.
bool writeIndexed256(DeviceWriter &out, const QImage &image, const QList<QRgb> &colors, PCXFileHeader &h)
{
    const int width = image.width();
    const qsizetype bpl = evenLength(width);
    if (bpl > LargestBytesPerLine)
        return false;
    h.bitsPerPixel = 8;
    h.planes = 1;
    h.bytesPerLine = quint16(bpl);
    writeHeader(out, h);
    const bool direct = image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Grayscale8
        || image.format() == QImage::Format_Alpha8;
    RowFormatConverter converter(QImage::Format_Grayscale8);
    std::vector<uchar> line(size_t(bpl), 0);
    std::vector<uchar> encoded(size_t(2 * bpl));
    for (int y = 0; y < image.height(); ++y) {
        const uchar *src = direct ? image.constScanLine(y) : converter.convertRow(image, y);
        if (!src)
            return false;
        std::memcpy(line.data(), src, size_t(width));
        const uchar *end = writePcxLine(line.data(), bpl, encoded.data());
        if (!out.write(encoded.data(), end - encoded.data()))
            return false;
    }

    uchar palette[1 + PaletteBytes] = {PaletteMarker};
    for (int i = 0; i < 256 && i < colors.size(); ++i) {
        palette[1 + 3 * i] = uchar(qRed(colors[i]));
        palette[2 + 3 * i] = uchar(qGreen(colors[i]));
        palette[3 + 3 * i] = uchar(qBlue(colors[i]));
    }
    out.write(palette, sizeof(palette));
    return out.flush();
}

// Alpha is dropped; every other format goes through RGB32 a row at a time.
bool writeRgb24(DeviceWriter &out, const QImage &image, PCXFileHeader &h)
{
    const int width = image.width();
    const qsizetype bpl = width;
    if (bpl > LargestBytesPerLine)
        return false;
    h.bitsPerPixel = 8;
    h.planes = 3;
    h.bytesPerLine = quint16(bpl);
    writeHeader(out, h);
    const bool direct = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
    RowFormatConverter converter(QImage::Format_RGB32);
    // The planes are encoded straight from the 0xAARRGGBB words, a byte of each.
    constexpr bool little = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
    constexpr int planeOffset[3] = {little ? 2 : 1, little ? 1 : 2, little ? 0 : 3};
    // A line is encoded straight into the writer's buffer where its longest encoding fits there.
    const qsizetype longest = 6 * bpl;
    std::vector<uchar> encoded(longest <= DeviceWriter::Chunk ? 0 : size_t(longest));
    for (int y = 0; y < image.height(); ++y) {
        const uchar *src = direct ? image.constScanLine(y) : converter.convertRow(image, y);
        if (!src)
            return false;
        uchar *start = encoded.empty() ? out.space(longest) : encoded.data();
        if (!start)
            return false;
        uchar *o = start;
        for (int offset : planeOffset)
            o = writePcxLine<4>(src + offset, bpl, o);
        if (encoded.empty())
            out.advance(o - start);
        else if (!out.write(start, o - start))
            return false;
    }
    return out.flush();
}

} // namespace

bool PCXHandler::parseHeader(DeviceReader &in, PCXFileHeader *header)
{
    *header = readFields(in);
    return in.ok() && isSupported(*header);
}

QVariant PCXHandler::answer(const PCXFileHeader &h, ImageOption option)
{
    if (option == Size)
        return QSize(h.width(), h.height());
    if (option == Description) {
        QString description;
        addHeaderFact(&description, CompressionKey, h.encoding == PcxRle ? QStringLiteral("RLE") : QStringLiteral("none"));
        if (h.hdpi > 0 && h.vdpi > 0)
            addHeaderFact(&description, ResolutionKey, QStringLiteral("%1 x %2").arg(h.hdpi).arg(h.vdpi));
        return description;
    }
    return QVariant::fromValue(pcxImageFormat(h));
}

bool PCXHandler::read(QImage *outImage)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    DeviceReader in(dev, Info.order);
    const PCXFileHeader *header = readHeader(in);
    if (!header || in.atEnd())
        return false;
    const PCXFileHeader &h = *header;

    const Layout layout = layoutOf(h);
    const int width = h.width();
    const int height = h.height();
    QImage image = allocateImageOrWarn(QSize(width, height), pcxImageFormat(h));
    if (image.isNull())
        return false;
    if (!linesHoldWidth(h, width)) {
        qWarning() << BadBytesPerLine;
        return false;
    }

    using RowReader = bool (*)(DeviceReader &, const PCXFileHeader &, uchar *, uchar *, int);
    RowReader readRow = nullptr;
    switch (layout) {
    case Layout::Mono:
        readRow = readMonoRow;
        break;
    case Layout::Planes16:
        readRow = readPlanes16Row;
        break;
    case Layout::Packed16:
        readRow = readPacked16Row;
        break;
    case Layout::Indexed256:
        readRow = readIndexed256Row;
        break;
    case Layout::Rgb24:
        readRow = readRgb24Row;
        break;
    case Layout::Unsupported:
        return false;
    }
    std::vector<uchar> line(size_t(h.planes) * h.bytesPerLine);
    for (int y = 0; y < height; ++y) {
        if (in.atEnd() || !readRow(in, h, line.data(), image.scanLine(y), width))
            return false;
    }

    switch (layout) {
    case Layout::Mono:
        image.setColorTable({0xFF000000u, 0xFFFFFFFFu});
        if (!in.giveBack())
            return false;
        break;
    case Layout::Planes16:
    case Layout::Packed16:
        image.setColorTable(headerPalette(h));
        if (!in.giveBack())
            return false;
        break;
    case Layout::Indexed256:
        if (!readPalette256(in, h, &image))
            return false;
        break;
    case Layout::Rgb24:
    case Layout::Unsupported:
        if (!in.giveBack())
            return false;
        break;
    }

    image.setDotsPerMeterX(colour::dotsPerMeter(h.hdpi));
    image.setDotsPerMeterY(colour::dotsPerMeter(h.vdpi));
    *outImage = image;
    return true;
}

bool PCXHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev || image.isNull() || image.width() > LargestSide || image.height() > LargestSide)
        return false;

    PCXFileHeader h;
    h.manufacturer = PcxManufacturer;
    h.version = PcxVersion;
    h.encoding = PcxRle;
    h.xmax = quint16(image.width() - 1);
    h.ymax = quint16(image.height() - 1);
    h.hdpi = dotsPerInch(image.dotsPerMeterX());
    h.vdpi = dotsPerInch(image.dotsPerMeterY());
    h.paletteInfo = 1;

    DeviceWriter out(dev, DeviceWriter::LittleEndian);
    switch (image.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        return writeMono(out, image, h);
    case QImage::Format_Indexed8:
        if (image.colorCount() <= 16)
            return writePlanes16(out, image, h);
        return writeIndexed256(out, image, image.colorTable(), h);
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8:
    case QImage::Format_Grayscale16:
        return writeIndexed256(out, image, greyRamp(), h);
    default:
        return writeRgb24(out, image, h);
    }
}

} // namespace pixo::pcx
