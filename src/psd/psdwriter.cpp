#include "psdwriter.h"

#include "devicewriter.h"
#include "psdformat.h"
#include "rowformatconverter.h"

#include <QColorSpace>
#include <QRgba64>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pixo::psd {

namespace {

constexpr quint16 RawData = 0;
constexpr quint16 PackBits = 1;
constexpr qint16 AlphaChannelId = -1;
// A PackBits run or literal covers at most 128 bytes.
constexpr int LongestPacket = 128;
// Literals are copied in sixteen-byte pieces, which may reach past both rows.
constexpr qsizetype Slack = 16;
const char LayerName[] = "Background";

// What the document holds and how the image's rows are taken.
struct PsdLayout
{
    int depth = 8; // bits a sample: 8, 16, or 32 (floats in linear light)
    bool grey = false;
    bool alpha = false;
    bool large = false; // PSB
    QImage::Format rowFormat = QImage::Format_RGB32;

    int colourChannels() const { return grey ? 1 : 3; }
    int channels() const { return colourChannels() + (alpha ? 1 : 0); }
    qsizetype rowBytes(int width) const { return qsizetype(width) * (depth / 8); }
    int countBytes() const { return large ? 4 : 2; }
    int lengthBytes() const { return large ? 8 : 4; }
};

bool isGreyFormat(QImage::Format format)
{
    return format == QImage::Format_Grayscale8 || format == QImage::Format_Grayscale16;
}

int depthOf(const QImage &image)
{
    const QPixelFormat pixel = image.pixelFormat();
    if (pixel.typeInterpretation() == QPixelFormat::FloatingPoint)
        return 32;
    switch (image.format()) {
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_Grayscale16:
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
        return 16;
    default:
        return 8;
    }
}

PsdLayout layoutFor(const QImage &image, bool large)
{
    PsdLayout layout;
    layout.depth = depthOf(image);
    layout.alpha = image.hasAlphaChannel();
    // Grey with alpha has no Qt format of its own: grey pixels with alpha make one.
    layout.grey = layout.depth < 32 && (isGreyFormat(image.format()) || (layout.alpha && image.allGray()));
    layout.large = large || quint32(image.width()) > PsdLargestSide || quint32(image.height()) > PsdLargestSide;
    if (layout.depth == 8)
        layout.rowFormat = isGreyFormat(image.format()) ? QImage::Format_Grayscale8
            : layout.alpha                              ? QImage::Format_ARGB32
                                                        : QImage::Format_RGB32;
    else if (layout.depth == 16)
        layout.rowFormat = isGreyFormat(image.format()) ? QImage::Format_Grayscale16
            : layout.alpha                              ? QImage::Format_RGBA64
                                                        : QImage::Format_RGBX64;
    else
        layout.rowFormat = layout.alpha ? QImage::Format_RGBA32FPx4 : QImage::Format_RGBX32FPx4;
    return layout;
}

RowFormatConverter rowConverter(const QImage &image, const PsdLayout &layout)
{
    if (layout.depth == 32)
        return linearFloatRows(image, layout.rowFormat);
    return RowFormatConverter(layout.rowFormat);
}

#if defined(__SSE2__)
// The loops below on sixteen pixels at a time, in 16-bit lanes (a colour
// times alpha fits them); returns the pixels done.
int channelSamples16(const QRgb *pixels, int width, int shift, bool blend, uchar *out)
{
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m128i alphaCount = _mm_cvtsi32_si128(24);
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i full = _mm_set1_epi16(0xFF);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i p[4];
        for (int k = 0; k < 4; ++k)
            p[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + x + 4 * k));
        auto lanes = [&](__m128i shiftCount, int k) {
            return _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(p[k], shiftCount), low),
                                   _mm_and_si128(_mm_srl_epi32(p[k + 1], shiftCount), low));
        };
        __m128i v0 = lanes(count, 0);
        __m128i v1 = lanes(count, 2);
        if (blend) {
            auto overWhite = [&](__m128i v, __m128i a) {
                const __m128i t = _mm_mullo_epi16(v, a);
                const __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), half), 8);
                return _mm_add_epi16(q, _mm_sub_epi16(full, a));
            };
            v0 = overWhite(v0, lanes(alphaCount, 0));
            v1 = overWhite(v1, lanes(alphaCount, 2));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(v0, v1));
    }
    return x;
}
#endif

// One channel of a converted row as the file stores it: big-endian samples.
// Channel colourChannels() is alpha. The merged image of a document with
// transparency holds its colours blended over white, as Photoshop stores it:
// the premultiplied colour (rounded as Qt premultiplies) plus white where the
// pixel lets it through.
void channelSamples(const PsdLayout &layout, const uchar *row, int width, int channel, bool overWhite, uchar *out)
{
    const bool isAlpha = channel == layout.colourChannels();
    const bool blend = overWhite && !isAlpha;
    if (layout.depth == 8 && layout.rowFormat == QImage::Format_Grayscale8) {
        std::memcpy(out, row, size_t(width));
    } else if (layout.depth == 8) {
        const auto *pixels = reinterpret_cast<const QRgb *>(row);
        const int shift = isAlpha ? 24 : 16 - 8 * channel;
        int x = 0;
#if defined(__SSE2__)
        x = channelSamples16(pixels, width, shift, blend, out);
#endif
        if (!blend) {
            for (; x < width; ++x)
                out[x] = uchar(pixels[x] >> shift);
            return;
        }
        for (; x < width; ++x) {
            const quint32 t = ((pixels[x] >> shift) & 0xFF) * (pixels[x] >> 24);
            out[x] = uchar(((t + (t >> 8) + 0x80) >> 8) + 255 - (pixels[x] >> 24));
        }
    } else if (layout.depth == 16 && layout.rowFormat == QImage::Format_Grayscale16) {
        qToBigEndian<quint16>(row, width, out);
    } else if (layout.depth == 16) {
        const auto *samples = reinterpret_cast<const quint16 *>(row);
        const int at = isAlpha ? 3 : channel;
        for (int x = 0; x < width; ++x) {
            const quint32 v = samples[4 * x + at];
            const quint32 a = samples[4 * x + 3];
            const quint32 t = v * a;
            qToBigEndian(quint16(blend ? ((t + (t >> 16) + 0x8000) >> 16) + 65535 - a : v), out + 2 * x);
        }
    } else {
        const auto *samples = reinterpret_cast<const float *>(row);
        const int at = isAlpha ? 3 : channel;
        for (int x = 0; x < width; ++x) {
            const float v = samples[4 * x + at];
            const float a = samples[4 * x + 3];
            qToBigEndian(std::bit_cast<quint32>(blend ? v * a + 1.0f - a : v), out + 4 * x);
        }
    }
}

// The image's rows as the document takes them, converted once per row for all its channels.
class DocumentRows
{
public:
    DocumentRows(const QImage &image, const PsdLayout &layout)
        : m_image(image)
        , m_converter(rowConverter(image, layout))
    {
    }

    // Row y, valid until a call for another row; null on failure.
    const uchar *row(int y)
    {
        if (y != m_y) {
            m_row = m_converter.convertRow(m_image, y);
            m_y = y;
        }
        return m_row;
    }

private:
    const QImage &m_image;
    RowFormatConverter m_converter;
    const uchar *m_row = nullptr;
    int m_y = -1;
};

// PackBits: a header byte n of 0 to 127 is n + 1 literal bytes, of -1 to -127
// the next byte 1 - n times. Returns the encoded size; out needs room for
// the row, a header byte per 128 and Slack bytes, and in Slack readable
// bytes past the row.
qsizetype packBits(const uchar *in, qsizetype n, uchar *out)
{
    uchar *o = out;
    qsizetype i = 0;
    while (i < n) {
        qsizetype run = 1;
        while (i + run < n && run < LongestPacket && in[i + run] == in[i])
            ++run;
        if (run >= 2) {
            *o++ = uchar(1 - run);
            *o++ = in[i];
            i += run;
            continue;
        }
        // Literal bytes up to the next run of three (two equal bytes cost as
        // much as literals as they do as a run).
        const qsizetype limit = std::min(n, i + LongestPacket);
        qsizetype end = i + 1;
#if defined(__SSE2__)
        // Sixteen places at a time where none starts three equal bytes (the
        // last look may pass the packet's end, which then ends it).
        while (end < limit && end + 18 <= n) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + end));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + end + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + end + 2));
            const int starts = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)));
            if (starts != 0) {
                end += std::countr_zero(unsigned(starts));
                break;
            }
            end += 16;
        }
        end = std::min(end, limit);
#endif
        while (end < limit && !(end + 2 < n && in[end] == in[end + 1] && in[end] == in[end + 2]))
            ++end;
        *o++ = uchar(end - i - 1);
#if defined(__SSE2__)
        // Whole sixteen-byte pieces: both buffers have room past their ends.
        for (qsizetype k = 0; k < end - i; k += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + k),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + k)));
#else
        std::memcpy(o, in + i, size_t(end - i));
#endif
        o += end - i;
        i = end;
    }
    return o - out;
}

qsizetype packBitsCapacity(qsizetype n)
{
    return n + (n + LongestPacket - 1) / LongestPacket + Slack;
}

// The PackBits size of every row of every channel, in file order (channel
// after channel), of the layer and of the merged image: the sizes come before
// the rows in the file, and decide between PackBits and raw data.
struct ChannelSizes
{
    std::vector<quint32> layer;
    std::vector<quint32> merged;
};

struct Scratch
{
    std::vector<uchar> samples;
    std::vector<uchar> packed;

    explicit Scratch(qsizetype rowBytes)
        : samples(size_t(rowBytes + Slack))
        , packed(size_t(packBitsCapacity(rowBytes)))
    {
    }
};

bool measureRows(const QImage &image, const PsdLayout &layout, ChannelSizes *sizes, Scratch &scratch)
{
    const int width = image.width();
    const int height = image.height();
    const int channels = layout.channels();
    const size_t cells = size_t(channels) * size_t(height);
    if (layout.alpha)
        sizes->layer.assign(cells, 0);
    sizes->merged.assign(cells, 0);
    DocumentRows rows(image, layout);
    for (int y = 0; y < height; ++y) {
        const uchar *row = rows.row(y);
        if (!row)
            return false;
        for (int c = 0; c < channels; ++c) {
            const size_t cell = size_t(c) * size_t(height) + size_t(y);
            channelSamples(layout, row, width, c, layout.alpha, scratch.samples.data());
            sizes->merged[cell] = quint32(packBits(scratch.samples.data(), layout.rowBytes(width), scratch.packed.data()));
            if (layout.alpha && c < layout.colourChannels()) {
                channelSamples(layout, row, width, c, false, scratch.samples.data());
                sizes->layer[cell] = quint32(packBits(scratch.samples.data(), layout.rowBytes(width), scratch.packed.data()));
            } else if (layout.alpha) {
                sizes->layer[cell] = sizes->merged[cell]; // alpha is the same in both
            }
        }
    }
    return true;
}

// How one block of channel rows (a layer channel, or the whole merged image) is stored.
struct Block
{
    bool packBits = false;
    qint64 bytes = 0; // the rows, and the byte counts before them, without the compression field
};

// PackBits where it is smaller and every row's count fits its field; sizes
// is null where raw data was asked for.
Block chooseStorage(const PsdLayout &layout, const quint32 *sizes, qsizetype rows, qint64 rawRowBytes)
{
    if (!sizes)
        return {false, qint64(rows) * rawRowBytes};
    qint64 packed = 0;
    bool fits = true;
    const quint32 largestCount = layout.large ? std::numeric_limits<quint32>::max() : 0xFFFF;
    for (qsizetype i = 0; i < rows; ++i) {
        packed += sizes[i];
        fits = fits && sizes[i] <= largestCount;
    }
    packed += qint64(rows) * layout.countBytes();
    const qint64 raw = qint64(rows) * rawRowBytes;
    if (fits && packed < raw)
        return {true, packed};
    return {false, raw};
}

void writeResource(DeviceWriter &out, quint16 id, const QByteArray &data)
{
    out.u32(Sig8BIM);
    out.u16(id);
    out.u16(0); // an empty name, padded to two bytes
    out.u32(quint32(data.size()));
    out.write(data.constData(), data.size());
    if (data.size() & 1)
        out.u8(0);
}

QByteArray resolutionResource(const QImage &image)
{
    // Pixels per inch as 16.16 fixed point, shown in inches.
    auto fixed = [](int dotsPerMeter) { return quint32(std::lround(dotsPerMeter * 0.0254 * 65536.0)); };
    QByteArray data(16, '\0');
    auto *p = reinterpret_cast<uchar *>(data.data());
    qToBigEndian(fixed(image.dotsPerMeterX()), p);
    qToBigEndian(quint16(1), p + 4);
    qToBigEndian(quint16(1), p + 6);
    qToBigEndian(fixed(image.dotsPerMeterY()), p + 8);
    qToBigEndian(quint16(1), p + 12);
    qToBigEndian(quint16(1), p + 14);
    return data;
}

// The profile of the values written: 32-bit documents hold linear sRGB.
QByteArray iccProfile(const QImage &image, const PsdLayout &layout)
{
    if (layout.depth == 32)
        return QColorSpace(QColorSpace::SRgbLinear).iccProfile();
    const QColorSpace space = image.colorSpace();
    const auto model = layout.grey ? QColorSpace::ColorModel::Gray : QColorSpace::ColorModel::Rgb;
    if (!space.isValid() || space.colorModel() != model)
        return {};
    return space.iccProfile();
}

qint64 imageResourcesSize(const QByteArray &icc)
{
    qint64 size = 12 + 16;
    if (!icc.isEmpty())
        size += 12 + icc.size() + (icc.size() & 1);
    return size;
}

void writeLength(DeviceWriter &out, const PsdLayout &layout, qint64 length)
{
    if (layout.large)
        out.u64(quint64(length));
    else
        out.u32(quint32(length));
}

// The layer's name as a Pascal string padded to four bytes.
qint64 layerNameSize()
{
    const qint64 n = 1 + qint64(sizeof LayerName - 1);
    return (n + 3) / 4 * 4;
}

qint64 layerRecordSize(const PsdLayout &layout)
{
    // Bounds, channel table, blend mode, opacity to filler, extra data
    // (empty mask and blending ranges, then the name).
    return 16 + 2 + qint64(layout.channels()) * (2 + layout.lengthBytes()) + 12 + 4 + 8 + layerNameSize();
}

void writeLayerRecord(DeviceWriter &out, const QImage &image, const PsdLayout &layout, const std::vector<Block> &blocks)
{
    out.i32(0);
    out.i32(0);
    out.i32(image.height());
    out.i32(image.width());
    out.u16(quint16(layout.channels()));
    for (int c = 0; c < layout.channels(); ++c) {
        out.i16(c == layout.colourChannels() ? AlphaChannelId : qint16(c));
        writeLength(out, layout, 2 + blocks[size_t(c)].bytes);
    }
    out.u32(Sig8BIM);
    out.u32(key("norm"));
    out.u8(255); // opacity
    out.u8(0);   // clipping: base
    out.u8(0);   // flags: visible
    out.u8(0);   // filler
    out.u32(quint32(8 + layerNameSize()));
    out.u32(0); // no layer mask
    out.u32(0); // no blending ranges
    const qint64 nameBytes = qint64(sizeof LayerName - 1);
    out.u8(uchar(nameBytes));
    out.write(LayerName, nameBytes);
    out.fill(0, layerNameSize() - 1 - nameBytes);
}

// The header, the colour-mode data and the image resources.
void writeFileHeader(DeviceWriter &out, const QImage &image, const PsdLayout &layout)
{
    out.u32(PsdSignature);
    out.u16(layout.large ? 2 : 1);
    out.fill(0, 6);
    out.u16(quint16(layout.channels()));
    out.u32(quint32(image.height()));
    out.u32(quint32(image.width()));
    out.u16(quint16(layout.depth));
    out.u16(layout.grey ? Grayscale : RGB);
    out.u32(0); // no colour-mode data

    const QByteArray icc = iccProfile(image, layout);
    out.u32(quint32(imageResourcesSize(icc)));
    writeResource(out, ResolutionInfo, resolutionResource(image));
    if (!icc.isEmpty())
        writeResource(out, IccProfile, icc);
}

// The rows of one channel (or of all channels, for the merged image), after
// their byte counts when packed.
bool writeChannelRows(DeviceWriter &out, const QImage &image, const PsdLayout &layout, int firstChannel,
                      int lastChannel, bool overWhite, const Block &block, const quint32 *sizes, Scratch &scratch)
{
    const int width = image.width();
    const int height = image.height();
    if (block.packBits) {
        const qsizetype count = qsizetype(lastChannel - firstChannel + 1) * height;
        for (qsizetype i = 0; i < count; ++i) {
            if (layout.large)
                out.u32(sizes[i]);
            else
                out.u16(quint16(sizes[i]));
        }
    }
    DocumentRows rows(image, layout);
    for (int c = firstChannel; c <= lastChannel; ++c) {
        for (int y = 0; y < height && out.ok(); ++y) {
            const uchar *row = rows.row(y);
            if (!row)
                return false;
            channelSamples(layout, row, width, c, overWhite, scratch.samples.data());
            if (block.packBits)
                out.write(scratch.packed.data(),
                          packBits(scratch.samples.data(), layout.rowBytes(width), scratch.packed.data()));
            else
                out.write(scratch.samples.data(), layout.rowBytes(width));
        }
    }
    return out.ok();
}

// On a device that can be rewritten, each block is encoded once: its rows
// PackBits-encoded as they come, the byte counts filled in after them; where
// the rows came out no smaller than raw (or a count passed its field), the
// block is written again from its start, raw.
bool writeBlockInPlace(DeviceWriter &out, const QImage &image, const PsdLayout &layout, int firstChannel,
                       int lastChannel, bool overWhite, Scratch &scratch, Block *block)
{
    const int width = image.width();
    const int height = image.height();
    const qint64 start = out.pos();
    const qsizetype rows = qsizetype(lastChannel - firstChannel + 1) * height;
    const int countBytes = layout.countBytes();
    const qint64 rawRowBytes = layout.rowBytes(width);
    const qint64 largestCount = layout.large ? std::numeric_limits<quint32>::max() : 0xFFFF;
    std::vector<uchar> counts(size_t(rows) * size_t(countBytes));
    out.u16(PackBits);
    const qint64 countsAt = out.pos();
    out.fill(0, qint64(counts.size()));
    qint64 packed = qint64(counts.size());
    bool fits = true;
    DocumentRows docRows(image, layout);
    uchar *count = counts.data();
    for (int c = firstChannel; c <= lastChannel; ++c) {
        for (int y = 0; y < height && out.ok(); ++y, count += countBytes) {
            const uchar *row = docRows.row(y);
            if (!row)
                return false;
            channelSamples(layout, row, width, c, overWhite, scratch.samples.data());
            // Encoded straight into the writer's buffer where a row's worst case fits.
            const qsizetype room = qsizetype(scratch.packed.size());
            uchar *direct = room <= DeviceWriter::Chunk ? out.space(room) : nullptr;
            const qsizetype n = packBits(scratch.samples.data(), rawRowBytes, direct ? direct : scratch.packed.data());
            if (direct)
                out.advance(n);
            else
                out.write(scratch.packed.data(), n);
            packed += n;
            fits = fits && n <= largestCount;
            if (layout.large)
                qToBigEndian(quint32(n), count);
            else
                qToBigEndian(quint16(n), count);
        }
    }
    const qint64 raw = qint64(rows) * rawRowBytes;
    if (fits && packed < raw) {
        *block = {true, packed};
        return out.patch(countsAt, counts.data(), qint64(counts.size()));
    }
    *block = {false, raw};
    if (!out.rewind(start))
        return false;
    out.u16(RawData);
    return writeChannelRows(out, image, layout, firstChannel, lastChannel, overWhite, *block, nullptr, scratch);
}

void patchLength(DeviceWriter &out, const PsdLayout &layout, qint64 at, qint64 length)
{
    uchar bytes[8];
    if (layout.large)
        qToBigEndian(quint64(length), bytes);
    else
        qToBigEndian(quint32(length), bytes);
    out.patch(at, bytes, layout.lengthBytes());
}

// The layer and mask section and the merged image, each block encoded once,
// the sizes before them filled in afterwards.
bool writeLayersAndImageInPlace(DeviceWriter &out, const QImage &image, const PsdLayout &layout, Scratch &scratch)
{
    const int channels = layout.channels();
    if (!layout.alpha) {
        writeLength(out, layout, 0); // no layers: the merged image is the document
    } else {
        const qint64 sectionAt = out.pos();
        writeLength(out, layout, 0);
        writeLength(out, layout, 0);
        // A negative count: the merged image's first extra channel is its transparency.
        out.i16(-1);
        const qint64 recordAt = out.pos();
        std::vector<Block> blocks(static_cast<size_t>(channels));
        writeLayerRecord(out, image, layout, blocks);
        for (int c = 0; c < channels; ++c) {
            if (!writeBlockInPlace(out, image, layout, c, c, false, scratch, &blocks[size_t(c)]))
                return false;
        }
        const qint64 unpadded = out.pos() - sectionAt - 2 * layout.lengthBytes();
        out.fill(0, unpadded & 1);
        const qint64 info = unpadded + (unpadded & 1);
        out.u32(0); // no global layer mask
        patchLength(out, layout, sectionAt, layout.lengthBytes() + info + 4);
        patchLength(out, layout, sectionAt + layout.lengthBytes(), info);
        for (int c = 0; c < channels; ++c) {
            const qint64 at = recordAt + 16 + 2 + qint64(c) * (2 + layout.lengthBytes()) + 2;
            patchLength(out, layout, at, 2 + blocks[size_t(c)].bytes);
        }
    }
    Block merged;
    if (!writeBlockInPlace(out, image, layout, 0, channels - 1, layout.alpha, scratch, &merged))
        return false;
    return out.truncate();
}

} // namespace

bool writeDocument(QIODevice *device, const QImage &image, bool large, bool packBits)
{
    if (!device || image.isNull())
        return false;
    PsdLayout layout = layoutFor(image, large);
    const int width = image.width();
    const int height = image.height();
    if (quint32(width) > PsbLargestSide || quint32(height) > PsbLargestSide)
        return false;

    Scratch scratch(layout.rowBytes(width));
    // Encoded once where the device can be rewritten and the layer's sizes
    // surely fit the plain document's fields (else the sizes are measured first).
    const qint64 largestLayerInfo = 2 + layerRecordSize(layout)
        + qint64(layout.channels()) * (2 + height * (layout.countBytes() + packBitsCapacity(layout.rowBytes(width))));
    if (packBits && (layout.large || largestLayerInfo + 9 <= qint64(std::numeric_limits<quint32>::max()))) {
        DeviceWriter out(device);
        if (out.canRewrite()) {
            writeFileHeader(out, image, layout);
            return writeLayersAndImageInPlace(out, image, layout, scratch);
        }
    }
    ChannelSizes sizes;
    if (packBits && !measureRows(image, layout, &sizes, scratch))
        return false;
    auto sizesOf = [&](std::vector<quint32> &table, int channel) {
        return packBits ? table.data() + qsizetype(channel) * height : nullptr;
    };
    const qint64 rawRowBytes = layout.rowBytes(width);
    const int channels = layout.channels();

    // The layer's channels are stored each on its own, the merged image's all alike.
    auto layerBlocks = [&] {
        std::vector<Block> blocks;
        for (int c = 0; layout.alpha && c < channels; ++c)
            blocks.push_back(chooseStorage(layout, sizesOf(sizes.layer, c), height, rawRowBytes));
        return blocks;
    };
    std::vector<Block> blocks = layerBlocks();
    // The layer count, the record and the channels' data.
    auto layerInfoSize = [&] {
        qint64 size = 2 + layerRecordSize(layout);
        for (const Block &b : blocks)
            size += 2 + b.bytes;
        return size;
    };
    if (!layout.large && layout.alpha && layerInfoSize() + 9 > qint64(std::numeric_limits<quint32>::max())) {
        layout.large = true; // the sizes of the section need 64 bits
        blocks = layerBlocks();
    }
    const Block merged = chooseStorage(layout, sizesOf(sizes.merged, 0), qsizetype(channels) * height, rawRowBytes);

    DeviceWriter out(device);
    writeFileHeader(out, image, layout);

    if (!layout.alpha) {
        writeLength(out, layout, 0); // no layers: the merged image is the document
    } else {
        const qint64 unpadded = layerInfoSize();
        const qint64 info = unpadded + (unpadded & 1);
        writeLength(out, layout, layout.lengthBytes() + info + 4);
        writeLength(out, layout, info);
        // A negative count: the merged image's first extra channel is its transparency.
        out.i16(-1);
        writeLayerRecord(out, image, layout, blocks);
        for (int c = 0; c < channels; ++c) {
            const Block &block = blocks[size_t(c)];
            out.u16(block.packBits ? PackBits : RawData);
            if (!writeChannelRows(out, image, layout, c, c, false, block, sizesOf(sizes.layer, c), scratch))
                return false;
        }
        out.fill(0, info - unpadded);
        out.u32(0); // no global layer mask
    }

    out.u16(merged.packBits ? PackBits : RawData);
    if (!writeChannelRows(out, image, layout, 0, channels - 1, layout.alpha, merged, sizesOf(sizes.merged, 0),
                          scratch))
        return false;
    return out.flush();
}

} // namespace pixo::psd
