#include "qoihandler.h"

#include "devicereader.h"
#include "headerfacts.h"
#include "devicewriter.h"
#include "imageio.h"
#include "rowformatconverter.h"

#include <QColorSpace>
#include <QImage>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pixo::qoi {

namespace {

constexpr quint32 QoiMagic = 0x716F6966; // "qoif"
constexpr quint32 QoiMaxSize = 300000;
constexpr int QoiEndMarkerSize = 8;
constexpr uchar QoiEndMarker[QoiEndMarkerSize] = {0, 0, 0, 0, 0, 0, 0, 1};
constexpr int QoiLongestOp = 5;

constexpr uchar OpIndex = 0x00; // 00xxxxxx
constexpr uchar OpDiff = 0x40;  // 01xxxxxx
constexpr uchar OpLuma = 0x80;  // 10xxxxxx
constexpr uchar OpRun = 0xC0;   // 11xxxxxx
constexpr uchar OpRgb = 0xFE;
constexpr uchar OpRgba = 0xFF;
constexpr uchar Mask2 = 0xC0;
constexpr int MaxRun = 62;

bool isValid(const Header &h)
{
    return h.magic == QoiMagic && h.width != 0 && h.height != 0 && h.channels >= 3 && h.colorspace <= 1
        && quint32(h.width) <= QoiMaxSize && quint32(h.height) <= QoiMaxSize;
}

// The header's colour space byte: sRGB values (alpha linear), or all linear.
QColorSpace colorSpaceOf(const Header &h)
{
    return QColorSpace(h.colorspace == 0 ? QColorSpace::SRgb : QColorSpace::SRgbLinear);
}

QImage::Format imageFormat(const Header &h)
{
    // The channel count is informative only; 3 is the one value that promises no alpha.
    return h.channels == 3 ? QImage::Format_RGB32 : QImage::Format_ARGB32;
}

// Pixels are kept as 0xAARRGGBB words, the layout of the image rows.
constexpr QRgb StartPixel = 0xFF000000;

// (r * 3 + g * 5 + b * 7 + a * 11) % 64 with one multiplication: the bytes are
// spread into 16-bit lanes, and the top lane of the product collects the sum
// (at most 255 * 26, so no lane carries into the next).
inline int hashOf(QRgb p)
{
    const quint64 lanes = (p & 0x00FF00FFu) | (quint64(p & 0xFF00FF00u) << 24); // b, r, g, a
    return int((lanes * ((7ull << 48) | (3ull << 32) | (5ull << 16) | 11ull)) >> 48) & 63;
}

// Adds each byte of delta to the byte of p, modulo 256 per byte.
constexpr QRgb addBytes(QRgb p, QRgb delta)
{
    return ((p & 0x7F7F7F7F) + (delta & 0x7F7F7F7F)) ^ ((p ^ delta) & 0x80808080);
}

constexpr QRgb rgbDelta(int dr, int dg, int db)
{
    return (QRgb(dr & 0xFF) << 16) | (QRgb(dg & 0xFF) << 8) | QRgb(db & 0xFF);
}

// The byte-wise deltas by tag (DIFF's, and LUMA's green byte; none for INDEX)
// and by LUMA's second byte.
struct DeltaTables
{
    QRgb byTag[192] = {};
    QRgb lumaRedBlue[256] = {};
};

constexpr DeltaTables makeDeltaTables()
{
    DeltaTables t;
    for (int v = 0; v < 64; ++v) {
        t.byTag[OpDiff | v] = rgbDelta(((v >> 4) & 3) - 2, ((v >> 2) & 3) - 2, (v & 3) - 2);
        const int dg = v - 32;
        t.byTag[OpLuma | v] = rgbDelta(dg - 8, dg, dg - 8);
    }
    for (int d = 0; d < 256; ++d)
        t.lumaRedBlue[d] = rgbDelta(d >> 4, 0, d & 0x0F);
    return t;
}

constexpr DeltaTables Deltas = makeDeltaTables();

inline int opLength(uchar tag)
{
    if (tag == OpRgba)
        return 5;
    if (tag == OpRgb)
        return 4;
    return (tag & Mask2) == OpLuma ? 2 : 1;
}

struct Decoder
{
    QRgb index[64] = {};
    QRgb px = StartPixel;
    int run = 0;

    // Applies the operation at p (its bytes are all present) and returns the byte after it.
    const uchar *decodeOp(const uchar *p)
    {
        const uchar tag = *p++;
        if (tag < OpRun) {
            // INDEX, DIFF and LUMA are the bulk of a photograph, in an order that
            // follows its noise, so they are told apart without a branch. The
            // byte after the tag is present whatever the operation.
            const QRgb luma = tag >> 7;
            const QRgb moved = addBytes(addBytes(px, Deltas.byTag[tag]), Deltas.lumaRedBlue[*p] & (0 - luma));
            const QRgb indexed = tag < OpDiff;
            px = moved ^ ((moved ^ index[tag & 0x3F]) & (0 - indexed));
            p += luma;
        } else if (tag == OpRgba) {
            px = qRgba(p[0], p[1], p[2], p[3]);
            p += 4;
        } else if (tag == OpRgb) {
            // RGB keeps the previous pixel's alpha.
            px = (px & 0xFF000000) | QRgb(p[0]) << 16 | QRgb(p[1]) << 8 | p[2];
            p += 3;
        } else {
            run = tag & 0x3F;
        }
        index[hashOf(px)] = px;
        return p;
    }

    // Decodes one row; false when the stream ends inside an operation. opaque
    // is 0xFF000000 for Format_RGB32, whose words must keep alpha 0xFF even when
    // a 3-channel stream uses RGBA operations.
    bool decodeRow(DeviceReader &in, QRgb *out, int width, QRgb opaque)
    {
        const uchar *p = in.begin();
        const uchar *end = in.end();
        int x = 0;
        while (x < width) {
            if (run > 0) {
                const int n = std::min(run, width - x);
                std::fill_n(out + x, n, px | opaque);
                run -= n;
                x += n;
                continue;
            }
            // The channel count does not bound the operations used, so the
            // window must hold the longest one and the end marker.
            if (end - p < QoiLongestOp + QoiEndMarkerSize) {
                in.consumeTo(p);
                in.ensure(QoiLongestOp + QoiEndMarkerSize);
                p = in.begin();
                end = in.end();
                if (end - p <= QoiEndMarkerSize) {
                    // Nothing but (at most) the end marker left: the rows end with the
                    // last pixel, and the end-marker check rejects the stream.
                    std::fill_n(out + x, width - x, px | opaque);
                    break;
                }
                if (end - p < opLength(*p) + QoiEndMarkerSize)
                    return false;
            }
            p = decodeOp(p);
            out[x++] = px | opaque;
        }
        in.consumeTo(p);
        return true;
    }
};

struct Encoder
{
    QRgb index[64] = {};
    QRgb prev = StartPixel;
    int run = 0;

    // A run still open after the last pixel is ended by endRun().
    uchar *encodePixel(uchar *out, QRgb px)
    {
        if (px == prev) {
            if (++run == MaxRun)
                out = endRun(out);
            return out;
        }
        out = endRun(out);
        const int hash = hashOf(px);
        if (index[hash] == px) {
            *out++ = OpIndex | hash;
        } else {
            index[hash] = px;
            if ((px ^ prev) >> 24 == 0) {
                const int vr = qint8(qRed(px) - qRed(prev));
                const int vg = qint8(qGreen(px) - qGreen(prev));
                const int vb = qint8(qBlue(px) - qBlue(prev));
                const int vgr = vr - vg;
                const int vgb = vb - vg;
                // Each range test as one unsigned comparison. DIFF's range lies
                // inside LUMA's, and the choice between the two follows the noise
                // of the picture, so it is made without a branch: both go out as
                // two bytes, and DIFF keeps one of them.
                const int luma = int(unsigned(vg + 32) < 64) & int(unsigned(vgr + 8) < 16) & int(unsigned(vgb + 8) < 16);
                if (luma) {
                    const int diff = int(unsigned(vr + 2) < 4) & int(unsigned(vg + 2) < 4) & int(unsigned(vb + 2) < 4);
                    const int lumaBytes = (OpLuma | (vg + 32)) << 8 | (vgr + 8) << 4 | (vgb + 8);
                    const int diffBytes = (OpDiff | (vr + 2) << 4 | (vg + 2) << 2 | (vb + 2)) << 8;
                    qToBigEndian<quint16>(quint16(lumaBytes ^ ((lumaBytes ^ diffBytes) & -diff)), out);
                    out += 2 - diff;
                } else {
                    qToBigEndian<quint32>(quint32(OpRgb) << 24 | (px & 0xFFFFFF), out);
                    out += 4;
                }
            } else {
                // Tag, then the word turned from ARGB into RGBA.
                *out = OpRgba;
                qToBigEndian<quint32>(px << 8 | px >> 24, out + 1);
                out += 5;
            }
        }
        prev = px;
        return out;
    }

    uchar *endRun(uchar *out)
    {
        if (run > 0) {
            *out++ = uchar(OpRun | (run - 1));
            run = 0;
        }
        return out;
    }
};

} // namespace

// The 14 header bytes, field by field.
bool QOIHandler::parseHeader(DeviceReader &in, Header *header)
{
    Header &h = *header;
    h.magic = in.u32();
    h.width = in.i32();
    h.height = in.i32();
    h.channels = in.u8();
    h.colorspace = in.u8();
    return in.ok() && isValid(h);
}

QVariant QOIHandler::answer(const Header &h, ImageOption option)
{
    if (option == Size)
        return QSize(h.width, h.height);
    if (option == Description) {
        QString description;
        addHeaderFact(&description, ColorSpaceKey, colorSpaceWords(colorSpaceOf(h)));
        return description;
    }
    return QVariant::fromValue(imageFormat(h));
}

bool QOIHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    DeviceReader in(dev, Info.order);
    const Header *header = readHeader(in);
    if (!header)
        return false;
    const Header &h = *header;

    QImage result = allocateImageOrNull(QSize(h.width, h.height), imageFormat(h));
    if (result.isNull())
        return false;
    result.setColorSpace(colorSpaceOf(h));

    Decoder decoder;
    const QRgb opaque = result.hasAlphaChannel() ? 0 : 0xFF000000;
    for (int y = 0; y < h.height; ++y) {
        if (in.ensure(QoiEndMarkerSize) < QoiEndMarkerSize)
            return false;
        if (!decoder.decodeRow(in, reinterpret_cast<QRgb *>(result.scanLine(y)), h.width, opaque))
            return false;
    }

    if (in.ensure(QoiEndMarkerSize) < QoiEndMarkerSize || std::memcmp(in.begin(), QoiEndMarker, QoiEndMarkerSize) != 0)
        return false;
    in.consume(QoiEndMarkerSize);
    in.giveBack();
    *image = result;
    return true;
}

bool QOIHandler::write(const QImage &image)
{
    QIODevice *dev = device();
    if (!dev || image.isNull())
        return false;
    const int width = image.width();
    const int height = image.height();
    if (quint32(width) > QoiMaxSize || quint32(height) > QoiMaxSize)
        return false;

    const bool alpha = image.hasAlphaChannel();
    const quint8 channels = alpha ? 4 : 3;
    const bool linear = image.colorSpace().transferFunction() == QColorSpace::TransferFunction::Linear;

    DeviceWriter out(dev, DeviceWriter::BigEndian);
    out.u32(QoiMagic);
    out.i32(width);
    out.i32(height);
    out.u8(channels);
    out.u8(linear ? 1 : 0);

    // Rows are taken as 0xAARRGGBB words: the common 32-bit images then need no copy at all.
    RowFormatConverter converter(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const QRgb opaque = alpha ? 0 : 0xFF000000;
    converter.setOutputColorSpace(QColorSpace(linear ? QColorSpace::SRgbLinear : QColorSpace::SRgb));

    // Worst case per row: 5 bytes a pixel and one run byte, and the second byte
    // a DIFF stores and does not keep. Rows are encoded straight into the
    // writer's buffer where that room fits it.
    const qsizetype rowCapacity = qsizetype(width) * 5 + 2;
    const bool inPlace = rowCapacity <= DeviceWriter::Chunk;
    std::vector<uchar> spare(inPlace ? 0 : size_t(rowCapacity));
    Encoder encoder;
    for (int y = 0; y < height; ++y) {
        const uchar *row = converter.convertRow(image, y);
        if (!row)
            return false;
        uchar *start = inPlace ? out.space(rowCapacity) : spare.data();
        if (!start)
            return false;
        uchar *o = start;
        const auto *pixels = reinterpret_cast<const QRgb *>(row);
        for (int x = 0; x < width; ++x)
            o = encoder.encodePixel(o, pixels[x] | opaque);
        if (y == height - 1)
            o = encoder.endRun(o);
        if (inPlace)
            out.advance(o - start);
        else if (!out.write(start, o - start))
            return false;
    }
    out.write(QoiEndMarker, QoiEndMarkerSize);
    return out.flush();
}

} // namespace pixo::qoi
