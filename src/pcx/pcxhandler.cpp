#include "pcxhandler.h"

#include "devicereader.h"
#include "imageio.h"
#include "rowformatconverter.h"

#include <QDataStream>
#include <QDebug>
#include <QImage>
#include <QList>
#include <QtEndian>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int PcxHeaderSize = 128;
constexpr int PcxFillerSize = 54;
constexpr quint8 PcxManufacturer = 10;
constexpr quint8 PcxVersion = 5;
constexpr quint8 PcxRle = 1;
constexpr uchar RunTag = 0xC0; // a byte above it counts a run of (byte - 0xC0) copies of the next byte
constexpr int MaxRun = 63;
constexpr uchar PaletteMarker = 12; // leads the 256-colour palette after the image
constexpr int PaletteBytes = 256 * 3;
constexpr int LargestSide = 65536; // xmax and ymax are 16-bit
constexpr qsizetype LargestBytesPerLine = 65535;

struct PCXFileHeader
{
    quint8 manufacturer = 0;
    quint8 version = 0;
    quint8 encoding = 0;
    quint8 bitsPerPixel = 0;
    quint16 xmin = 0;
    quint16 ymin = 0;
    quint16 xmax = 0;
    quint16 ymax = 0;
    quint16 hdpi = 0;
    quint16 vdpi = 0;
    quint8 palette[48] = {};
    quint8 reserved = 0;
    quint8 planes = 0;
    quint16 bytesPerLine = 0;
    quint16 paletteInfo = 0;
    quint16 hScreenSize = 0;
    quint16 vScreenSize = 0;

    // Signed, so that a window with xmax < xmin gives a width the allocation refuses.
    int width() const { return int(xmax) - int(xmin) + 1; }
    int height() const { return int(ymax) - int(ymin) + 1; }
};

enum class Layout { Unsupported, Mono, Planes16, Packed16, Indexed256, Rgb24 };

Layout layoutOf(const PCXFileHeader &h)
{
    if (h.bitsPerPixel == 1 && h.planes == 1)
        return Layout::Mono;
    if (h.bitsPerPixel == 1 && h.planes == 4)
        return Layout::Planes16;
    if (h.bitsPerPixel == 4 && h.planes == 1)
        return Layout::Packed16;
    if (h.bitsPerPixel == 8 && h.planes == 1)
        return Layout::Indexed256;
    if (h.bitsPerPixel == 8 && h.planes == 3)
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
        return QImage::Format_RGB32;
    case Layout::Unsupported:
        break;
    }
    return QImage::Format_Invalid;
}

bool isAcceptable(const PCXFileHeader &h)
{
    return h.manufacturer == PcxManufacturer && h.bytesPerLine != 0;
}

bool isSupported(const PCXFileHeader &h)
{
    return isAcceptable(h) && layoutOf(h) != Layout::Unsupported;
}

QDataStream &operator>>(QDataStream &s, PCXFileHeader &h)
{
    s >> h.manufacturer >> h.version >> h.encoding >> h.bitsPerPixel;
    s >> h.xmin >> h.ymin >> h.xmax >> h.ymax >> h.hdpi >> h.vdpi;
    s.readRawData(reinterpret_cast<char *>(h.palette), sizeof(h.palette));
    s >> h.reserved >> h.planes >> h.bytesPerLine >> h.paletteInfo >> h.hScreenSize >> h.vScreenSize;
    return s;
}

QDataStream &operator<<(QDataStream &s, const PCXFileHeader &h)
{
    s << h.manufacturer << h.version << h.encoding << h.bitsPerPixel;
    s << h.xmin << h.ymin << h.xmax << h.ymax << h.hdpi << h.vdpi;
    s.writeRawData(reinterpret_cast<const char *>(h.palette), sizeof(h.palette));
    s << h.reserved << h.planes << h.bytesPerLine << h.paletteInfo << h.hScreenSize << h.vScreenSize;
    const char filler[PcxFillerSize] = {};
    s.writeRawData(filler, sizeof(filler));
    return s;
}

PCXFileHeader parseHeader(const QByteArray &bytes, bool *ok)
{
    PCXFileHeader h;
    QDataStream s(bytes);
    s.setByteOrder(QDataStream::LittleEndian);
    s >> h;
    *ok = bytes.size() >= PcxHeaderSize && s.status() == QDataStream::Ok;
    return h;
}

// Parses the header at the device's position and puts the device back.
bool readPcxHeader(QIODevice *device, PCXFileHeader *header)
{
    if (!device->isReadable())
        return false;
    QByteArray bytes;
    if (!pixo::readAndRestore(device, PcxHeaderSize, &bytes))
        return false;
    bool ok = false;
    *header = parseHeader(bytes, &ok);
    return ok && isAcceptable(*header);
}

// Fills line[0, n). A run never continues into the next line: what does not fit is dropped.
bool readPcxLine(pixo::DeviceReader &in, uchar *line, qsizetype n, bool rle)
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

bool readMonoRow(pixo::DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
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

// The four plane lines are decoded as one line, so a run may cross from one plane into the next.
bool readPlanes16Row(pixo::DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    if (!readPcxLine(in, line, 4 * bpl, h.encoding == PcxRle))
        return false;
    const uchar *p0 = line;
    const uchar *p1 = line + bpl;
    const uchar *p2 = line + 2 * bpl;
    const uchar *p3 = line + 3 * bpl;
    for (int x = 0; x < width; ++x) {
        const int byte = x >> 3;
        const int bit = 7 - (x & 7);
        row[x] = uchar(((p0[byte] >> bit) & 1) | ((p1[byte] >> bit) & 1) << 1 | ((p2[byte] >> bit) & 1) << 2
                       | ((p3[byte] >> bit) & 1) << 3);
    }
    return true;
}

bool readPacked16Row(pixo::DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    if (!readPcxLine(in, line, bpl, h.encoding == PcxRle))
        return false;
    const qsizetype n = std::min<qsizetype>(width, bpl * 2);
    for (qsizetype x = 0; x < n; ++x)
        row[x] = (x & 1) ? (line[x >> 1] & 0x0F) : (line[x >> 1] >> 4);
    std::memset(row + n, 0, size_t(width - n));
    return true;
}

bool readIndexed256Row(pixo::DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    if (!readPcxLine(in, line, bpl, h.encoding == PcxRle))
        return false;
    const qsizetype n = std::min<qsizetype>(width, bpl);
    std::memcpy(row, line, size_t(n));
    std::memset(row + n, 0, size_t(width - n));
    return true;
}

// One line per plane: red, green, blue.
bool readRgb24Row(pixo::DeviceReader &in, const PCXFileHeader &h, uchar *line, uchar *row, int width)
{
    const qsizetype bpl = h.bytesPerLine;
    const bool rle = h.encoding == PcxRle;
    const uchar *r = line;
    const uchar *g = line + bpl;
    const uchar *b = line + 2 * bpl;
    if (!readPcxLine(in, line, bpl, rle) || !readPcxLine(in, line + bpl, bpl, rle)
        || !readPcxLine(in, line + 2 * bpl, bpl, rle))
        return false;
    auto *out = reinterpret_cast<QRgb *>(row);
    const qsizetype n = std::min<qsizetype>(width, bpl);
    for (qsizetype x = 0; x < n; ++x)
        out[x] = 0xFF000000u | QRgb(r[x]) << 16 | QRgb(g[x]) << 8 | b[x];
    std::fill(out + n, out + width, 0xFF000000u);
    return true;
}

QList<QRgb> headerPalette(const PCXFileHeader &h)
{
    QList<QRgb> colors(16);
    for (int i = 0; i < 16; ++i)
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

// The palette after a 256-colour image: on a random-access device the last
// 769 bytes, on a sequential one the bytes after the first marker that follows
// the image. Only versions 2 and 5 have one; without it the colours are a grey
// ramp. False only when a sequential palette is cut short.
bool readPalette256(pixo::DeviceReader &in, QIODevice *device, const PCXFileHeader &h, QImage *image)
{
    const bool hasPalette = h.version == 2 || h.version == 5;
    image->setColorTable(greyRamp());
    if (device->isSequential()) {
        int b = 0;
        while ((b = in.getByte()) >= 0 && b != PaletteMarker) {
        }
        if (b == PaletteMarker && hasPalette) {
            uchar bytes[PaletteBytes];
            if (!in.read(bytes, PaletteBytes))
                return false;
            image->setColorTable(paletteFromBytes(bytes));
        }
        in.giveBack();
        return true;
    }

    // A palette never overlaps the image data it follows.
    if (!in.giveBack())
        return false;
    const qint64 imageEnd = device->pos();
    const qint64 palettePos = device->size() - 1 - PaletteBytes;
    if (!hasPalette || palettePos < imageEnd || !device->seek(palettePos))
        return true;
    const QByteArray bytes = device->read(1 + PaletteBytes);
    if (bytes.size() != 1 + PaletteBytes || uchar(bytes.at(0)) != PaletteMarker) {
        device->seek(imageEnd);
        return true;
    }
    image->setColorTable(paletteFromBytes(reinterpret_cast<const uchar *>(bytes.constData()) + 1));
    return true;
}

int dotsPerMeter(quint16 dpi)
{
    return int(dpi / 25.4 * 1000 + 0.5);
}

quint16 dotsPerInch(int dpm)
{
    return quint16(std::clamp(qRound(dpm * 25.4 / 1000), 0, 65535));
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

bool writeBytes(QIODevice *device, const uchar *bytes, qsizetype n)
{
    return device->write(reinterpret_cast<const char *>(bytes), n) == n;
}

bool writeHeader(QIODevice *device, const PCXFileHeader &h)
{
    QDataStream s(device);
    s.setByteOrder(QDataStream::LittleEndian);
    s << h;
    return s.status() == QDataStream::Ok;
}

// Rows are stored as Qt lays them out (32-bit aligned); the bits and bytes
// past the last pixel are written as zero, not as whatever the image holds there.
bool writeMono(QIODevice *device, const QImage &image, PCXFileHeader &h)
{
    const QImage mono = image.format() == QImage::Format_Mono ? image : image.convertToFormat(QImage::Format_Mono);
    if (mono.isNull() || mono.colorCount() == 0)
        return false;
    const int width = mono.width();
    const qsizetype bpl = (qsizetype(width) + 31) / 32 * 4;
    const qsizetype rowBytes = (qsizetype(width) + 7) / 8;
    // PCX's index 0 is black: a light colour 0 is stored inverted.
    const QRgb c0 = mono.color(0);
    const uchar flip = qRed(c0) + qGreen(c0) + qBlue(c0) > 380 ? 0xFF : 0x00;
    const uchar lastMask = width % 8 ? uchar(0xFF << (8 - width % 8)) : 0xFF;

    h.bitsPerPixel = 1;
    h.planes = 1;
    h.bytesPerLine = quint16(bpl);
    if (!writeHeader(device, h))
        return false;
    std::vector<uchar> line(size_t(bpl), 0);
    std::vector<uchar> out(size_t(2 * bpl));
    for (int y = 0; y < mono.height(); ++y) {
        const uchar *src = mono.constScanLine(y);
        for (qsizetype i = 0; i < rowBytes; ++i)
            line[size_t(i)] = src[i] ^ flip;
        line[size_t(rowBytes - 1)] &= lastMask;
        const uchar *end = writePcxLine(line.data(), bpl, out.data());
        if (!writeBytes(device, out.data(), end - out.data()))
            return false;
    }
    return true;
}

bool writePlanes16(QIODevice *device, const QImage &image, PCXFileHeader &h)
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
    if (!writeHeader(device, h))
        return false;
    std::vector<uchar> line(size_t(4 * bpl));
    std::vector<uchar> out(size_t(8 * bpl));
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
        uchar *o = out.data();
        for (int p = 0; p < 4; ++p)
            o = writePcxLine(line.data() + p * bpl, bpl, o);
        if (!writeBytes(device, out.data(), o - out.data()))
            return false;
    }
    return true;
}

// Indexed images with their colour table; grey ones (converted to 8 bits
// first where deeper) with a grey ramp.
bool writeIndexed256(QIODevice *device, const QImage &image, const QList<QRgb> &colors, PCXFileHeader &h)
{
    const int width = image.width();
    const qsizetype bpl = (qsizetype(width) + 3) / 4 * 4;
    if (bpl > LargestBytesPerLine)
        return false;
    h.bitsPerPixel = 8;
    h.planes = 1;
    h.bytesPerLine = quint16(bpl);
    if (!writeHeader(device, h))
        return false;
    const bool direct = image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Grayscale8
        || image.format() == QImage::Format_Alpha8;
    pixo::RowFormatConverter converter(QImage::Format_Grayscale8);
    std::vector<uchar> line(size_t(bpl), 0);
    std::vector<uchar> out(size_t(2 * bpl));
    for (int y = 0; y < image.height(); ++y) {
        const uchar *src = direct ? image.constScanLine(y) : converter.convertRow(image, y);
        if (!src)
            return false;
        std::memcpy(line.data(), src, size_t(width));
        const uchar *end = writePcxLine(line.data(), bpl, out.data());
        if (!writeBytes(device, out.data(), end - out.data()))
            return false;
    }

    uchar palette[1 + PaletteBytes] = {PaletteMarker};
    for (int i = 0; i < 256 && i < colors.size(); ++i) {
        palette[1 + 3 * i] = uchar(qRed(colors[i]));
        palette[2 + 3 * i] = uchar(qGreen(colors[i]));
        palette[3 + 3 * i] = uchar(qBlue(colors[i]));
    }
    return writeBytes(device, palette, sizeof(palette));
}

// Alpha is dropped; every other format goes through RGB32 a row at a time.
bool writeRgb24(QIODevice *device, const QImage &image, PCXFileHeader &h)
{
    const int width = image.width();
    const qsizetype bpl = width;
    if (bpl > LargestBytesPerLine)
        return false;
    h.bitsPerPixel = 8;
    h.planes = 3;
    h.bytesPerLine = quint16(bpl);
    if (!writeHeader(device, h))
        return false;
    const bool direct = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
    pixo::RowFormatConverter converter(QImage::Format_RGB32);
    // The planes are encoded straight from the 0xAARRGGBB words, a byte of each.
    constexpr bool little = Q_BYTE_ORDER == Q_LITTLE_ENDIAN;
    constexpr int planeOffset[3] = {little ? 2 : 1, little ? 1 : 2, little ? 0 : 3};
    std::vector<uchar> out(size_t(6 * bpl));
    for (int y = 0; y < image.height(); ++y) {
        const uchar *src = direct ? image.constScanLine(y) : converter.convertRow(image, y);
        if (!src)
            return false;
        uchar *o = out.data();
        for (int offset : planeOffset)
            o = writePcxLine<4>(src + offset, bpl, o);
        if (!writeBytes(device, out.data(), o - out.data()))
            return false;
    }
    return true;
}

} // namespace

struct PCXHandler::Private
{
    PCXFileHeader header;
};

PCXHandler::PCXHandler()
    : d(std::make_unique<Private>())
{
}

PCXHandler::~PCXHandler() = default;

bool PCXHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("pcx");
    return true;
}

bool PCXHandler::canRead(QIODevice *device)
{
    if (!device) {
        pixo::warnNoDevice("PCXHandler");
        return false;
    }
    PCXFileHeader h;
    return readPcxHeader(device, &h) && layoutOf(h) != Layout::Unsupported;
}

bool PCXHandler::read(QImage *outImage)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    pixo::DeviceReader in(dev, pixo::DeviceReader::LittleEndian);
    char headerBytes[PcxHeaderSize];
    if (!in.read(headerBytes, PcxHeaderSize))
        return false;
    bool ok = false;
    d->header = parseHeader(QByteArray::fromRawData(headerBytes, PcxHeaderSize), &ok);
    const PCXFileHeader &h = d->header;
    if (!ok || in.atEnd() || !isSupported(h))
        return false;

    const Layout layout = layoutOf(h);
    const int width = h.width();
    const int height = h.height();
    QImage image = pixo::allocateImageOrWarn(QSize(width, height), pcxImageFormat(h));
    if (image.isNull())
        return false;
    if (layout == Layout::Planes16 && h.bytesPerLine < (qsizetype(width) + 7) / 8) {
        qWarning("PCX image has invalid BytesPerLine value");
        return false;
    }

    using RowReader = bool (*)(pixo::DeviceReader &, const PCXFileHeader &, uchar *, uchar *, int);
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
        if (!readPalette256(in, dev, h, &image))
            return false;
        break;
    case Layout::Rgb24:
    case Layout::Unsupported:
        if (!in.giveBack())
            return false;
        break;
    }

    image.setDotsPerMeterX(dotsPerMeter(h.hdpi));
    image.setDotsPerMeterY(dotsPerMeter(h.vdpi));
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

    switch (image.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        return writeMono(dev, image, h);
    case QImage::Format_Indexed8:
        if (image.colorCount() <= 16)
            return writePlanes16(dev, image, h);
        return writeIndexed256(dev, image, image.colorTable(), h);
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8:
    case QImage::Format_Grayscale16:
        return writeIndexed256(dev, image, greyRamp(), h);
    default:
        return writeRgb24(dev, image, h);
    }
}

bool PCXHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant PCXHandler::option(ImageOption option) const
{
    if (!supportsOption(option))
        return {};
    if (!isSupported(d->header)) {
        QIODevice *dev = device();
        PCXFileHeader h;
        if (!dev || !readPcxHeader(dev, &h) || !isSupported(h))
            return {};
        d->header = h;
    }
    if (option == Size)
        return QSize(d->header.width(), d->header.height());
    return QVariant::fromValue(pcxImageFormat(d->header));
}
