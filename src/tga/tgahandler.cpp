#include "tgahandler.h"

#include "colour.h"
#include "devicereader.h"
#include "headerfacts.h"
#include "devicewriter.h"
#include "imageio.h"
#include "rowformatconverter.h"

#include <QDebug>
#include <QImage>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pixo::tga {

namespace {

// The messages: fixed texts, which logs and tests match.
constexpr char HeaderUnreadable[] = "TGAHandler::canRead() error while reading the header";
constexpr char ConversionFailed[] = "TGAHandler::write: image conversion to 32 bits failed!";

// Image types; 9 to 11 are the run-length encoded forms of 1 to 3.
constexpr quint8 TgaColorMapped = 1;
constexpr quint8 TgaTrueColor = 2;
constexpr quint8 TgaGrey = 3;
constexpr quint8 TgaRleColorMapped = 9;
constexpr quint8 TgaRleTrueColor = 10;
constexpr quint8 TgaRleGrey = 11;

constexpr quint8 TgaAlphaBitsMask = 0x0F; // image descriptor bits 0 to 3
constexpr quint8 TgaRightToLeft = 0x10;   // image descriptor bit 4: each row is stored from its right end
constexpr quint8 TgaTopDown = 0x20;       // image descriptor bit 5: first stored row is the top row
constexpr int TgaMaxColorMapLength = 256;
constexpr int TgaMaxDimension = 65535; // width and height are 16-bit fields

constexpr uchar TgaRunPacket = 0x80;
constexpr uchar TgaPacketCountMask = 0x7F;

bool isColorMapped(const TgaFileHeader &h)
{
    return h.imageType == TgaColorMapped || h.imageType == TgaRleColorMapped;
}

bool isGrey(const TgaFileHeader &h)
{
    return h.imageType == TgaGrey || h.imageType == TgaRleGrey;
}

bool isRunLength(const TgaFileHeader &h)
{
    return h.imageType >= TgaRleColorMapped;
}

int alphaBits(const TgaFileHeader &h)
{
    return h.descriptor & TgaAlphaBitsMask;
}

bool tgaHeaderIsValid(const TgaFileHeader &h)
{
    switch (h.imageType) {
    case TgaTrueColor:
    case TgaGrey:
    case TgaRleTrueColor:
    case TgaRleGrey:
        if (h.colorMapType != 0 || h.colorMapEntrySize != 0 || h.colorMapFirstEntry != 0 || h.colorMapLength != 0)
            return false;
        break;
    case TgaColorMapped:
    case TgaRleColorMapped:
        if (h.colorMapType != 1 || h.colorMapLength > TgaMaxColorMapLength)
            return false;
        if (h.colorMapEntrySize != 15 && h.colorMapEntrySize != 16 && h.colorMapEntrySize != 24 && h.colorMapEntrySize != 32)
            return false;
        break;
    default:
        return false;
    }
    if (h.width == 0 || h.height == 0)
        return false;
    // Palette indices are one byte; grey is a level, or a level and an alpha
    // byte; true colour has no 8-bit layout, and 15 bits is 16 without alpha.
    if (isColorMapped(h))
        return h.pixelSize == 8;
    if (isGrey(h))
        return h.pixelSize == 8 || h.pixelSize == 16;
    return h.pixelSize == 15 || h.pixelSize == 16 || h.pixelSize == 24 || h.pixelSize == 32;
}

int bytesPerPixel(const TgaFileHeader &h)
{
    return (h.pixelSize + 7) / 8;
}

int colorMapEntryBytes(const TgaFileHeader &h)
{
    return (h.colorMapEntrySize + 7) / 8;
}

QImage::Format tgaImageFormat(const TgaFileHeader &h)
{
    if (!tgaHeaderIsValid(h))
        return QImage::Format_Invalid;
    if (h.pixelSize == 32 && alphaBits(h) > 8)
        return QImage::Format_Invalid;
    const bool alpha = isColorMapped(h) ? h.colorMapEntrySize == 32
        : isGrey(h)                     ? h.pixelSize == 16
        : h.pixelSize == 16             ? alphaBits(h) == 1
                                        : h.pixelSize == 32 && alphaBits(h) > 0;
    return alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

// n bytes at the read position, valid until the next read; null when the data
// ends before them or the device fails.
const uchar *take(pixo::DeviceReader &in, qsizetype n)
{
    if (in.ensure(n) < n)
        return nullptr;
    const uchar *p = in.begin();
    in.consume(n);
    return p;
}

// Five bits a channel, red highest, widened to eight.
QRgb rgb555(quint32 u)
{
    const quint32 r = (u >> 10) & 0x1F;
    const quint32 g = (u >> 5) & 0x1F;
    const quint32 b = u & 0x1F;
    return 0xFF000000u | ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | (b << 3) | (b >> 2);
}

// The colour map follows the image id, its entries stored as true-colour pixels
// (blue first). The first stored entry belongs to pixel value "first entry":
// values outside the stored entries stay opaque black.
bool readColorMap(DeviceReader &in, const TgaFileHeader &h, QRgb *palette)
{
    std::fill_n(palette, TgaMaxColorMapLength, qRgb(0, 0, 0));
    const int entryBytes = colorMapEntryBytes(h);
    uchar bytes[TgaMaxColorMapLength * 4];
    if (!in.read(bytes, qint64(h.colorMapLength) * entryBytes))
        return false;
    for (int i = 0; i < h.colorMapLength && h.colorMapFirstEntry + i < TgaMaxColorMapLength; ++i) {
        const uchar *e = bytes + i * entryBytes;
        QRgb &entry = palette[h.colorMapFirstEntry + i];
        if (entryBytes == 2)
            entry = rgb555(qFromLittleEndian<quint16>(e));
        else if (entryBytes == 3)
            entry = qRgb(e[2], e[1], e[0]);
        else
            entry = qRgba(e[2], e[1], e[0], e[3]);
    }
    return true;
}

// Stored pixels of one row to 0xAARRGGBB words.
struct PixelConverter
{
    enum Layout { ColorMapped, Grey, GreyAlpha, Rgb16, Rgb24, Rgb32 };

    Layout layout = Rgb24;
    QRgb palette[TgaMaxColorMapLength];
    int alphaBits = 0;

    void convertRow(const uchar *src, QRgb *dst, int width) const
    {
        switch (layout) {
        case ColorMapped:
            for (int x = 0; x < width; ++x)
                dst[x] = palette[src[x]];
            break;
        case Grey:
            for (int x = 0; x < width; ++x)
                dst[x] = 0xFF000000u | src[x] * 0x010101u;
            break;
        case GreyAlpha:
            for (int x = 0; x < width; ++x)
                dst[x] = quint32(src[2 * x + 1]) << 24 | src[2 * x] * 0x010101u;
            break;
        case Rgb16:
            // Bit 15 is alpha only when the descriptor declares one alpha bit.
            for (int x = 0; x < width; ++x) {
                const quint32 u = qFromLittleEndian<quint16>(src + 2 * x);
                dst[x] = rgb555(u) & (alphaBits == 1 && !(u & 0x8000) ? 0x00FFFFFFu : 0xFFFFFFFFu);
            }
            break;
        case Rgb24:
            colour::bgrToXrgb(src, dst, width);
            break;
        case Rgb32:
            convertRow32(src, dst, width);
            break;
        }
    }

    // Blue, green, red, alpha is a little-endian 0xAARRGGBB word.
    void convertRow32(const uchar *src, QRgb *dst, int width) const
    {
        if (alphaBits == 8) {
            qFromLittleEndian<quint32>(src, width, dst);
        } else if (alphaBits == 0) {
            for (int x = 0; x < width; ++x)
                dst[x] = 0xFF000000u | qFromLittleEndian<quint32>(src + 4 * x);
        } else {
            // The low alphaBits bits of the stored alpha are the top of the alpha byte.
            const int shift = 8 - alphaBits;
            for (int x = 0; x < width; ++x) {
                const quint32 w = qFromLittleEndian<quint32>(src + 4 * x);
                dst[x] = ((w >> 24) << shift) << 24 | (w & 0x00FFFFFFu);
            }
        }
    }
};

// The packet being expanded; packets may cross rows.
struct RlePacket
{
    int pending = 0; // pixels of the packet not yet stored
    bool run = false;
    QRgb color = 0; // of a run
};

// A row from run-length packets. bytesLeft counts the image's bytes still to be
// filled: a packet that would run past the image, and data that ends before
// the image is full, fail the read.
bool readRleRow(pixo::DeviceReader &in, RlePacket &packet, qint64 &bytesLeft, const PixelConverter &converter, int pixelBytes,
                QRgb *row, int width)
{
    int x = 0;
    while (x < width) {
        if (packet.pending == 0) {
            const int c = in.getByte();
            if (c < 0)
                return false;
            const int count = (c & TgaPacketCountMask) + 1;
            if (qint64(count) * pixelBytes > bytesLeft)
                return false;
            bytesLeft -= qint64(count) * pixelBytes;
            packet.pending = count;
            packet.run = c & TgaRunPacket;
            if (packet.run) {
                const uchar *pixel = take(in, pixelBytes);
                if (!pixel)
                    return false;
                converter.convertRow(pixel, &packet.color, 1);
            }
        }
        const int n = std::min(packet.pending, width - x);
        if (packet.run) {
            std::fill_n(row + x, n, packet.color);
        } else {
            const uchar *pixels = take(in, qsizetype(n) * pixelBytes);
            if (!pixels)
                return false;
            converter.convertRow(pixels, row + x, n);
        }
        packet.pending -= n;
        x += n;
    }
    return true;
}

} // namespace

// The 18 header bytes, field by field.
bool TGAHandler::parseHeader(DeviceReader &in, TgaFileHeader *header)
{
    TgaFileHeader &h = *header;
    h.idLength = in.u8();
    h.colorMapType = in.u8();
    h.imageType = in.u8();
    h.colorMapFirstEntry = in.u16();
    h.colorMapLength = in.u16();
    h.colorMapEntrySize = in.u8();
    h.xOrigin = in.u16();
    h.yOrigin = in.u16();
    h.width = in.u16();
    h.height = in.u16();
    h.pixelSize = in.u8();
    h.descriptor = in.u8();
    return in.ok() && tgaHeaderIsValid(h);
}

// The header is looked at twice: that its 18 bytes are there, then parsed. A
// device that fails in between is reported, unlike a file that is too short.
bool TGAHandler::probe(QIODevice *device)
{
    if (peekBytes(device, Info.headerLimit).size() < Info.headerLimit)
        return false;
    TgaFileHeader h;
    const bool parsed = peekRecord(device, Info.headerLimit, Info.order, [&h](DeviceReader &in) {
        parseHeader(in, &h);
        return in.ok();
    });
    if (!parsed) {
        qWarning() << HeaderUnreadable;
        return false;
    }
    return tgaHeaderIsValid(h);
}

QVariant TGAHandler::answer(const TgaFileHeader &h, ImageOption option)
{
    if (option == Size)
        return QSize(h.width, h.height);
    if (option == Description) {
        QString description;
        addHeaderFact(&description, CompressionKey, isRunLength(h) ? QStringLiteral("RLE") : QStringLiteral("none"));
        return description;
    }
    return QVariant::fromValue(tgaImageFormat(h));
}

bool TGAHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    DeviceReader in(dev, Info.order);
    const TgaFileHeader *header = readHeader(in);
    // No pixel data after the image id is no image.
    if (!header || !in.skip(header->idLength) || in.atEnd())
        return false;
    const TgaFileHeader &h = *header;

    const int width = h.width;
    const int height = h.height;
    QImage result = allocateImageOrWarn(QSize(width, height), tgaImageFormat(h));
    if (result.isNull())
        return false;

    PixelConverter converter;
    if (isColorMapped(h)) {
        converter.layout = PixelConverter::ColorMapped;
        if (!readColorMap(in, h, converter.palette))
            return false;
    } else if (isGrey(h)) {
        converter.layout = h.pixelSize == 16 ? PixelConverter::GreyAlpha : PixelConverter::Grey;
    } else if (h.pixelSize <= 16) {
        converter.layout = PixelConverter::Rgb16;
        converter.alphaBits = h.pixelSize == 16 ? alphaBits(h) : 0;
    } else if (h.pixelSize == 24) {
        converter.layout = PixelConverter::Rgb24;
    } else {
        converter.layout = PixelConverter::Rgb32;
        converter.alphaBits = alphaBits(h);
    }

    const int pixelBytes = bytesPerPixel(h);
    const qsizetype rowBytes = qsizetype(width) * pixelBytes;
    const bool topDown = h.descriptor & TgaTopDown;
    const bool rightToLeft = h.descriptor & TgaRightToLeft;
    auto outputRow = [&](int i) { return reinterpret_cast<QRgb *>(result.scanLine(topDown ? i : height - 1 - i)); };
    auto finishRow = [&](int i) {
        if (rightToLeft) {
            QRgb *row = outputRow(i);
            std::reverse(row, row + width);
        }
    };

    if (isRunLength(h)) {
        RlePacket packet;
        qint64 bytesLeft = qint64(rowBytes) * height;
        for (int i = 0; i < height; ++i) {
            if (!readRleRow(in, packet, bytesLeft, converter, pixelBytes, outputRow(i), width))
                return false;
            finishRow(i);
        }
    } else {
        // Data that ends before the last row is a truncated file, not an image.
        for (int i = 0; i < height; ++i) {
            const uchar *row = take(in, rowBytes);
            if (!row)
                return false;
            converter.convertRow(row, outputRow(i), width);
            finishRow(i);
        }
    }
    // The device stands just after the pixel data.
    if (!in.giveBack())
        return false;

    *image = result;
    return true;
}

bool TGAHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    if (image.isNull()) {
        qDebug() << ConversionFailed;
        return false;
    }
    const int width = image.width();
    const int height = image.height();
    if (width > TgaMaxDimension || height > TgaMaxDimension)
        return false;

    const bool alpha = image.hasAlphaChannel();
    DeviceWriter out(dev, DeviceWriter::LittleEndian);
    out.u8(0); // no image id
    out.u8(0); // no colour map
    out.u8(TgaTrueColor);
    out.fill(0, 5); // no colour map: first entry, length and entry size
    out.u16(0);     // x origin
    out.u16(0);     // y origin
    out.u16(quint16(width));
    out.u16(quint16(height));
    out.u8(alpha ? 32 : 24);
    out.u8(alpha ? TgaTopDown | 8 : TgaTopDown);

    RowFormatConverter rows(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const int pixelBytes = alpha ? 4 : 3;
    const qsizetype rowBytes = qsizetype(width) * pixelBytes;
    std::vector<uchar> row(static_cast<size_t>(rowBytes));
    for (int y = 0; y < height; ++y) {
        const auto *src = reinterpret_cast<const QRgb *>(rows.convertRow(image, y));
        if (!src) {
            qDebug() << ConversionFailed;
            return false;
        }
        uchar *o = row.data();
        if (alpha) {
            // An 0xAARRGGBB word is blue, green, red, alpha in little-endian order.
            qToLittleEndian<quint32>(src, width, o);
        } else {
            for (int x = 0; x < width; ++x, o += 3) {
                const QRgb p = src[x];
                o[0] = uchar(p);
                o[1] = uchar(p >> 8);
                o[2] = uchar(p >> 16);
            }
        }
        if (!out.write(row.data(), rowBytes))
            return false;
    }
    return out.flush();
}

} // namespace pixo::tga
