#include "rashandler.h"

#include "colour.h"
#include "devicereader.h"
#include "headerfacts.h"
#include "imageio.h"
#include "raswriter.h"

#include <QDebug>
#include <QImage>
#include <QList>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace pixo::ras {

namespace {

// The messages: fixed texts, which logs and tests match; values follow them.
constexpr char ShortLine[] = "LoadRAS() unable to read line";
constexpr char ShortLineEnd[] = ": the seems corrupted!";
constexpr char BadColorMapLength[] = "LoadRAS() unsupported image color map length in file header";
constexpr char BadLineSize[] = "LoadRAS() unsupported line size";
constexpr char Unsupported[] = "LoadRAS() unsupported format!";

constexpr quint32 RasMaxLength = 0x7FFFFFDF;
constexpr quint32 RasMaxRgbColorMap = 768; // three planes of 256 entries

// An escape is three bytes and gives at most 256 bytes.
constexpr qint64 RasLongestRun = 256;
constexpr qint64 RasRunBytes = 3;


// Zero sizes are refused here, so rowSize() gives at least 2 and read() can divide by it. The
// colour map type is not checked: rowKind() decides on that.
bool isValid(const RasHeader &h)
{
    return h.magic == RasMagic && (h.depth == 1 || h.depth == 8 || h.depth == 24 || h.depth == 32) && h.width != 0
        && h.height != 0 && (h.type == RasStandard || h.type == RasRunLength || h.type == RasRgbOrder);
}

QImage::Format imageFormat(const RasHeader &h)
{
    // The map is tested before the depth: a 1-bit image with a map also becomes Indexed8, because
    // BitIndices writes one byte per pixel.
    if (h.colorMapType == RasRgbColorMap)
        return QImage::Format_Indexed8;
    if (h.depth == 8 && h.colorMapType == RasNoColorMap)
        return QImage::Format_Grayscale8;
    if (h.depth == 1)
        return QImage::Format_Mono;
    return QImage::Format_RGB32;
}

// Bytes of one stored row: rows are padded to 16 bits.
qint64 rowSize(const RasHeader &h)
{
    // Width is below 2^32 and depth at most 32, so the 64-bit product cannot overflow. Three
    // pixels of 24 bits take 9 bytes and are stored as 10; ten of 1 bit take 2 and stay 2.
    const qint64 bytes = (qint64(h.width) * h.depth + 7) / 8;
    return bytes + (bytes & 1);
}

// How a stored row becomes an image row.
enum class RowKind { Indices, Grey, Mono, BitIndices, Bgr24, Rgb24, Xbgr32, Xrgb32, Unsupported };

RowKind rowKind(const RasHeader &h)
{
    const bool rgbOrder = h.type == RasRgbOrder;
    if (h.colorMapType == RasRgbColorMap) {
        if (h.depth == 8)
            return RowKind::Indices;
        if (h.depth == 1)
            return RowKind::BitIndices;
        return RowKind::Unsupported;
    }
    if (h.colorMapType != RasNoColorMap)
        return RowKind::Unsupported;
    switch (h.depth) {
    case 1:
        return RowKind::Mono;
    case 8:
        return RowKind::Grey;
    case 24:
        return rgbOrder ? RowKind::Rgb24 : RowKind::Bgr24;
    default:
        return rgbOrder ? RowKind::Xrgb32 : RowKind::Xbgr32;
    }
}

void convertRow(RowKind kind, const uchar *src, qint64 size, QImage &image, int y)
{
    uchar *line = image.scanLine(y);
    const int width = image.width();
    const qsizetype copy = qsizetype(std::min<qint64>(size, image.bytesPerLine()));
    auto *words = reinterpret_cast<QRgb *>(line);
    switch (kind) {
    case RowKind::Indices:
    case RowKind::Grey:
        std::memcpy(line, src, size_t(copy));
        break;
    case RowKind::Mono:
        // A set bit is black, the inverse of Format_Mono's table.
        for (qsizetype i = 0; i < copy; ++i)
            line[i] = uchar(~src[i]);
        break;
    case RowKind::BitIndices:
        // A bit is an index into the colour map.
        for (int x = 0; x < width; ++x)
            line[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
        break;
    case RowKind::Bgr24:
        colour::bgrToXrgb(src, words, width);
        break;
    case RowKind::Rgb24:
        for (int x = 0; x < width; ++x, src += 3)
            words[x] = 0xFF000000u | quint32(src[0]) << 16 | quint32(src[1]) << 8 | src[2];
        break;
    case RowKind::Xbgr32:
        // pad, blue, green, red read little-endian is 0xRRGGBBpp.
        for (int x = 0; x < width; ++x)
            words[x] = 0xFF000000u | qFromLittleEndian<quint32>(src + 4 * x) >> 8;
        break;
    case RowKind::Xrgb32:
        for (int x = 0; x < width; ++x)
            words[x] = 0xFF000000u | qFromBigEndian<quint32>(src + 4 * x);
        break;
    case RowKind::Unsupported:
        break;
    }
}

// The run-length coded stream: 0x80 0x00 is one 0x80 byte, 0x80 c v is c + 1
// copies of v, any other byte stands for itself. Runs may cross rows.
struct RleDecoder
{
    // Copies of runValue still owed to the next row. With rows of 4 bytes, 0x80 5 7 means six 7s:
    // four fill this row and two open the next.
    qint64 runLeft = 0;
    uchar runValue = 0;

    // Fills out with n bytes; false when the data ends first.
    bool decodeRow(DeviceReader &in, uchar *out, qint64 n)
    {
        qint64 x = 0;
        while (x < n) {
            if (runLeft > 0) {
                const qint64 k = std::min(runLeft, n - x);
                std::memset(out + x, runValue, size_t(k));
                runLeft -= k;
                x += k;
                continue;
            }
            if (in.ensure(RasRunBytes) == 0)
                return false;
            const uchar *p = in.begin();
            const uchar *end = in.end();
            while (x < n) {
                const qint64 span = std::min<qint64>(n - x, end - p);
                const auto *escape = static_cast<const uchar *>(std::memchr(p, RasEscape, size_t(span)));
                const uchar *stop = escape ? escape : p + span;
                std::memcpy(out + x, p, size_t(stop - p));
                x += stop - p;
                p = stop;
                if (!escape || end - p < 2)
                    break;
                if (p[1] == 0) {
                    out[x++] = RasEscape;
                    p += 2;
                    continue;
                }
                if (end - p < RasRunBytes)
                    break;
                runValue = p[2];
                runLeft = qint64(p[1]) + 1;
                p += RasRunBytes;
                const qint64 k = std::min(runLeft, n - x);
                std::memset(out + x, runValue, size_t(k));
                runLeft -= k;
                x += k;
            }
            in.consumeTo(p);
            if (x < n && runLeft == 0) {
                // The window ran out, maybe inside an escape: an escape that the
                // data ends in cannot be completed.
                const qsizetype have = in.ensure(RasRunBytes);
                if (have == 0)
                    return false;
                if (have < RasRunBytes && in.begin()[0] == RasEscape && !(have == 2 && in.begin()[1] == 0))
                    return false;
            }
        }
        return true;
    }
};

void warnShortLine(qint64 y)
{
    qWarning() << ShortLine << y << ShortLineEnd;
}

// The pixel data must be able to fill the image before the image is made; a
// device whose size is unknown is read until it ends.
bool dataFillsImage(DeviceReader &in, const RasHeader &h, qint64 lineSize)
{
    const qint64 fileSize = in.size();
    if (fileSize < 0)
        return true;
    const qint64 mapBytes = h.colorMapType == RasRgbColorMap ? h.colorMapLength : 0;
    const qint64 left = fileSize - in.pos() - mapBytes;
    if (left < 0)
        return false;
    const qint64 decodable = h.type == RasRunLength ? (left / RasRunBytes + 1) * RasLongestRun : left;
    const qint64 fullRows = decodable / lineSize;
    if (fullRows < qint64(h.height)) {
        warnShortLine(fullRows);
        return false;
    }
    return true;
}

// The colour map follows the header: three planes, all red values, then green,
// then blue. Indices past the map are white, and a map too short for one entry
// leaves all of them white.
bool readColorMap(DeviceReader &in, const RasHeader &h, QImage &result)
{
    if (h.colorMapType == RasRgbColorMap) {
        uchar map[RasMaxRgbColorMap];
        if (!in.read(map, h.colorMapLength))
            return false;
        const quint32 n = h.colorMapLength / 3;
        QList<QRgb> table(256, 0xFFFFFFFF);
        for (quint32 j = 0; j < n; ++j)
            table[j] = 0xFF000000u | quint32(map[j]) << 16 | quint32(map[n + j]) << 8 | map[2 * n + j];
        result.setColorTable(table);
    } else if (result.format() == QImage::Format_Mono) {
        result.setColorTable({0xFF000000, 0xFFFFFFFF});
    }
    return true;
}

} // namespace

// The 32 header bytes, field by field.
bool RASHandler::parseHeader(DeviceReader &in, RasHeader *header)
{
    RasHeader &h = *header;
    h.magic = in.u32();
    h.width = in.u32();
    h.height = in.u32();
    h.depth = in.u32();
    h.length = in.u32();
    h.type = in.u32();
    h.colorMapType = in.u32();
    h.colorMapLength = in.u32();
    return in.ok() && isValid(h);
}

QVariant RASHandler::answer(const RasHeader &h, ImageOption option)
{
    if (option == Size)
        return QSize(int(h.width), int(h.height));
    if (option == Description) {
        QString description;
        addHeaderFact(&description, CompressionKey, h.type == RasRunLength ? QStringLiteral("RLE") : QStringLiteral("none"));
        return description;
    }
    return QVariant::fromValue(imageFormat(h));
}

bool RASHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    // Positions count from where the image starts, not from the start of the device.
    DeviceReader in(dev, Info.order);
    const RasHeader *header = readHeader(in);
    if (!header)
        return false;
    const RasHeader &h = *header;
    if (h.colorMapLength > RasMaxLength) {
        qWarning() << BadColorMapLength << h.colorMapLength;
        return false;
    }

    const qint64 lineSize = rowSize(h);
    if (lineSize > RasMaxLength) {
        qWarning() << BadLineSize << lineSize;
        return false;
    }
    if (h.colorMapType == RasRgbColorMap && h.colorMapLength > RasMaxRgbColorMap)
        return false;

    const bool runLength = h.type == RasRunLength;
    if (!dataFillsImage(in, h, lineSize))
        return false;

    if (h.width > quint32(std::numeric_limits<int>::max()) || h.height > quint32(std::numeric_limits<int>::max()))
        return false;
    const int width = int(h.width);
    const int height = int(h.height);
    QImage result = allocateImageOrNull(QSize(width, height), imageFormat(h));
    if (result.isNull())
        return false;

    if (!readColorMap(in, h, result))
        return false;

    const RowKind kind = rowKind(h);
    RleDecoder rle;
    std::vector<uchar> decoded(runLength ? size_t(lineSize) : 0);
    for (int y = 0; y < height; ++y) {
        const uchar *row = nullptr;
        if (runLength) {
            if (!rle.decodeRow(in, decoded.data(), lineSize)) {
                warnShortLine(y);
                return false;
            }
            row = decoded.data();
        } else {
            if (in.ensure(qsizetype(lineSize)) < lineSize) {
                warnShortLine(y);
                return false;
            }
            row = in.begin();
        }
        if (kind == RowKind::Unsupported) {
            qWarning() << Unsupported
                       << "ColorMapType:" << h.colorMapType << "Type:" << h.type << "Depth:" << h.depth;
            return false;
        }
        convertRow(kind, row, lineSize, result, y);
        if (!runLength)
            in.consume(qsizetype(lineSize));
    }

    in.giveBack();
    *image = result;
    return true;
}

bool RASHandler::write(const QImage &image)
{
    return writeRasImage(device(), image, m_runLength);
}

// Standard rows unless CompressionRatio asks for more than 0: every reader
// agrees on them, while some misplace the row padding of byte-encoded data.
void RASHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == CompressionRatio)
        m_runLength = value.toInt() > 0;
}

QVariant RASHandler::option(ImageOption option) const
{
    if (option == CompressionRatio)
        return m_runLength ? 1 : 0;
    return HeaderHandler::option(option);
}

} // namespace pixo::ras
