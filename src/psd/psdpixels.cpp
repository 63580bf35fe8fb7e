#include "psdpixels.h"

#include "colour.h"
#include "devicereader.h"
#include "imageio.h"
#include "psdformat.h"

#include <QColorSpace>
#include <QDebug>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace pixo::psd {

namespace {

constexpr quint16 CompressionPackBits = 1;
constexpr qint64 MaxRowTableBytes = 2147483615;
constexpr qint64 MaxPackedRow = 2147483615;

// Rows of every channel that the interleaving pass holds at a time, in bytes per
// channel: large enough that the seeks between channels cost little, and at
// most an eighth of the image, so that the band never rivals the image itself.
constexpr qint64 BandBytesPerChannel = 1024 * 1024;
constexpr qint64 BandFraction = 8;

// The samples per output pixel, and how many of them the channels fill one to
// one (the X slot of the RGBX formats is never taken from a channel: a fourth
// channel there is a saved selection, not opacity).
struct OutputLayout
{
    int samples = 1;
    int colorSamples = 1;
    bool alpha = false;
};

OutputLayout layoutOf(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        return {1, 1, false};
    case QImage::Format_RGB888:
        return {3, 3, false};
    case QImage::Format_RGBX64:
    case QImage::Format_RGBX32FPx4:
        return {4, 3, false};
    default:
        return {4, 4, true};
    }
}

void writeRowError(int channel, qint64 line)
{
    qDebug() << "Error while reading the stream of channel" << channel << "line" << line;
}

void writeSeekError(int channel, qint64 line)
{
    qDebug() << "Error while seeking the stream of channel" << channel << "line" << line;
}

inline quint16 be16(const uchar *p)
{
    return qFromBigEndian<quint16>(p);
}

inline float beFloat(const uchar *p)
{
    return std::bit_cast<float>(qFromBigEndian<quint32>(p));
}

// A 32-bit grey sample (1.0 = white) as a 16-bit level; out of range and NaN clamp.
inline quint16 greyFromFloat(float v)
{
    const double scaled = double(v * 65535.0f) + 0.5;
    if (!(scaled > 0.0))
        return 0;
    return scaled >= 65535.0 ? 65535 : quint16(scaled);
}

// Reads the rows of the channels one at a time: raw rows are used where they
// lie in the reader's window, PackBits rows are decoded into a buffer whose
// bytes past the end of a short row are zero.
class ChannelRowReader
{
public:
    ChannelRowReader(pixo::DeviceReader &reader, qsizetype rowBytes, const std::vector<quint32> *byteCounts)
        : m_reader(reader)
        , m_rowBytes(rowBytes)
        , m_byteCounts(byteCounts)
    {
        if (m_byteCounts)
            m_row.resize(size_t(rowBytes));
    }

    // The decoded bytes of row `index` (of the byte-count list), at the reader's
    // position; valid until the next call. Null when the row cannot be read.
    const uchar *readRow(qsizetype index)
    {
        if (!m_byteCounts) {
            if (m_reader.ensure(m_rowBytes) < m_rowBytes)
                return nullptr;
            const uchar *row = m_reader.begin();
            m_reader.consume(m_rowBytes);
            return row;
        }
        return decodeRow(index, m_row.data());
    }

    // Decodes row `index` into out (rowBytes bytes).
    const uchar *decodeRow(qsizetype index, uchar *out)
    {
        const qint64 count = (*m_byteCounts)[size_t(index)];
        if (count > MaxPackedRow || m_reader.ensure(qsizetype(count)) < count)
            return nullptr;
        const qsizetype produced = decodePackBitsRow(m_reader.begin(), qsizetype(count), out, m_rowBytes);
        m_reader.consume(qsizetype(count));
        if (produced < 0)
            return nullptr;
        std::memset(out + produced, 0, size_t(m_rowBytes - produced));
        return out;
    }

    // Reads `rows` consecutive rows starting at row `index` into out.
    bool readRows(qsizetype index, qsizetype rows, uchar *out, qsizetype *failedRow)
    {
        if (!m_byteCounts) {
            const qint64 start = m_reader.pos();
            if (m_reader.read(out, qint64(rows) * m_rowBytes))
                return true;
            // The first row that the data does not hold.
            const qint64 held = m_reader.size() >= 0 ? (m_reader.size() - start) / m_rowBytes : 0;
            *failedRow = qsizetype(std::clamp<qint64>(held, 0, rows - 1));
            return false;
        }
        for (qsizetype k = 0; k < rows; ++k) {
            if (!decodeRow(index + k, out + k * m_rowBytes)) {
                *failedRow = k;
                return false;
            }
        }
        return true;
    }

    qint64 byteCount(qsizetype index) const
    {
        return m_byteCounts ? qint64((*m_byteCounts)[size_t(index)]) : qint64(m_rowBytes);
    }

private:
    pixo::DeviceReader &m_reader;
    qsizetype m_rowBytes;
    const std::vector<quint32> *m_byteCounts;
    std::vector<uchar> m_row;
};

// ---- Plane by plane: each channel row goes straight into its output samples.

void storeChannel(const PSDFileHeader &h, QImage::Format format, int samples, int channel, const uchar *in,
                  uchar *out, qsizetype rowBytes, qsizetype bytesPerLine)
{
    const qsizetype width = h.width;
    switch (h.depth) {
    case 1:
        // The file's 1 is black; Format_Mono's index 0 is.
        for (qsizetype i = 0, n = std::min(rowBytes, bytesPerLine); i < n; ++i)
            out[i] = uchar(~in[i]);
        break;
    case 8:
        if (samples == 1) {
            std::memcpy(out, in, size_t(width));
        } else {
            uchar *o = out + channel;
            for (qsizetype x = 0; x < width; ++x, o += samples)
                *o = in[x];
        }
        break;
    case 16: {
        auto *o = reinterpret_cast<quint16 *>(out) + channel;
        for (qsizetype x = 0; x < width; ++x, o += samples)
            *o = be16(in + 2 * x);
        break;
    }
    case 32:
        if (format == QImage::Format_Grayscale16) {
            auto *o = reinterpret_cast<quint16 *>(out);
            for (qsizetype x = 0; x < width; ++x)
                o[x] = greyFromFloat(beFloat(in + 4 * x));
        } else {
            auto *o = reinterpret_cast<float *>(out) + channel;
            for (qsizetype x = 0; x < width; ++x, o += samples)
                *o = beFloat(in + 4 * x);
        }
        break;
    }
}

// ---- Row by row with the channels side by side: matte removal and colour conversion.

// One output row's worth of channel rows, as stored (big-endian samples).
struct ChannelRows
{
    const uchar *row[5] = {};
    int count = 0;
};

template<int Depth>
struct Samples;

template<>
struct Samples<8>
{
    using Out = uchar;
    static constexpr qint64 Max = 255;
    static constexpr double Reciprocal = 0.00392156862745098;
    static qint64 at(const uchar *row, qsizetype x) { return row[x]; }
};

template<>
struct Samples<16>
{
    using Out = quint16;
    static constexpr qint64 Max = 65535;
    static constexpr double Reciprocal = 1.5259021896696422e-05;
    static qint64 at(const uchar *row, qsizetype x) { return be16(row + 2 * x); }
};

// Undoes the composition over white of one colour sample whose white is Max:
// the result is clamped to the channel range, which matte-free data leaves.
template<typename S>
inline qint64 unmatte(qint64 v, qint64 alpha)
{
    return std::clamp(((v + alpha - S::Max) * S::Max + alpha / 2) / alpha, qint64(0), S::Max);
}

// As unmatte, for the a and b samples of Lab, whose white is the middle of the range.
template<typename S>
inline qint64 unmatteChroma(qint64 v, qint64 alpha)
{
    const qint64 t = (alpha - (S::Max - 1)) / 2;
    return std::clamp(((v + t) * S::Max + alpha / 2) / alpha, qint64(0), S::Max);
}

// A composite stored over white never holds a colour sample below Max - alpha;
// one further below than an 8-bit level (what an editor's rounding at 16 bits
// leaves) shows a composite stored as it is, with straight colour. The
// decision covers the whole image.
template<typename S>
inline bool belowMatte(qint64 v, qint64 alpha)
{
    return v + alpha + S::Max / 255 < S::Max;
}

inline bool belowMatte(float v, float alpha)
{
    return v + alpha < 1.0f - 1.0f / 255.0f;
}

// A colour sample composited over white, made premultiplied: v - (Max - alpha),
// which is at most alpha; the rounding that belowMatte allows clamps at 0.
template<typename S>
inline typename S::Out premultipliedOverWhite(qint64 v, qint64 alpha)
{
    const qint64 matte = S::Max - alpha;
    return typename S::Out(v > matte ? v - matte : 0);
}

inline float premultipliedOverWhite(float v, float alpha)
{
    const float p = (alpha + v) - 1.0f;
    return p > alpha ? alpha : (p > 0.0f ? p : 0.0f);
}

// RGB with transparency stored over white, into premultiplied samples; whether
// any colour lies below the matte is added to *unmatted.
template<int Depth>
void convertRgbAlpha(const ChannelRows &in, uchar *outRow, qsizetype width, bool *unmatted)
{
    using S = Samples<Depth>;
    auto *out = reinterpret_cast<typename S::Out *>(outRow);
    // The rows in locals: the stores through out could otherwise alias them.
    const uchar *r = in.row[0];
    const uchar *g = in.row[1];
    const uchar *b = in.row[2];
    const uchar *alpha = in.row[3];
    // The lowest colour sample above the matte, in int so that the loop vectorises:
    // below -Max / 255 the composite was not stored over white (belowMatte).
    int lowest = 0;
    for (qsizetype x = 0; x < width; ++x, out += 4) {
        const int a = int(S::at(alpha, x));
        const int matte = int(S::Max) - a;
        const int d[3] = {int(S::at(r, x)) - matte, int(S::at(g, x)) - matte, int(S::at(b, x)) - matte};
        for (int c = 0; c < 3; ++c) {
            lowest = std::min(lowest, d[c]);
            out[c] = typename S::Out(std::max(d[c], 0));
        }
        out[3] = typename S::Out(a);
    }
    *unmatted |= lowest + int(S::Max / 255) < 0;
}

void convertRgbAlphaFloat(const ChannelRows &in, uchar *outRow, qsizetype width, bool *unmatted)
{
    auto *out = reinterpret_cast<float *>(outRow);
    int below = 0;
    for (qsizetype x = 0; x < width; ++x, out += 4) {
        const float a = beFloat(in.row[3] + 4 * x);
        for (int c = 0; c < 3; ++c) {
            const float v = beFloat(in.row[c] + 4 * x);
            below |= int(belowMatte(v, a));
            out[c] = premultipliedOverWhite(v, a);
        }
        out[3] = a;
    }
    *unmatted |= below != 0;
}

// RGB with transparency not stored over white: the samples as stored.
template<int Depth>
void storeRgbAlpha(const ChannelRows &in, uchar *outRow, qsizetype width)
{
    using S = Samples<Depth>;
    auto *out = reinterpret_cast<typename S::Out *>(outRow);
    for (qsizetype x = 0; x < width; ++x, out += 4) {
        for (int c = 0; c < 4; ++c)
            out[c] = typename S::Out(S::at(in.row[c], x));
    }
}

void storeRgbAlphaFloat(const ChannelRows &in, uchar *outRow, qsizetype width)
{
    auto *out = reinterpret_cast<float *>(outRow);
    for (qsizetype x = 0; x < width; ++x, out += 4) {
        for (int c = 0; c < 4; ++c)
            out[c] = beFloat(in.row[c] + 4 * x);
    }
}

// Grey with alpha, the grey already in red, green and blue of the output row:
// the alpha row completes the straight samples.
template<int Depth>
void storeGreyAlpha(const uchar *alpha, uchar *outRow, qsizetype width, bool *unmatted)
{
    using S = Samples<Depth>;
    auto *out = reinterpret_cast<typename S::Out *>(outRow);
    bool below = false;
    for (qsizetype x = 0; x < width; ++x, out += 4) {
        const qint64 a = S::at(alpha, x);
        below |= belowMatte<S>(out[0], a);
        out[3] = typename S::Out(a);
    }
    *unmatted |= below;
}

void storeGreyAlphaFloat(const uchar *alpha, uchar *outRow, qsizetype width, bool *unmatted)
{
    auto *out = reinterpret_cast<float *>(outRow);
    bool below = false;
    for (qsizetype x = 0; x < width; ++x, out += 4) {
        out[3] = beFloat(alpha + 4 * x);
        below |= belowMatte(out[0], out[3]);
    }
    *unmatted |= below;
}

// The straight samples of a composite stored over white, made premultiplied in place.
template<int Depth>
void premultiplyOverWhite(QImage *image)
{
    using S = Samples<Depth>;
    for (int y = 0; y < image->height(); ++y) {
        auto *p = reinterpret_cast<typename S::Out *>(image->scanLine(y));
        for (int x = 0; x < image->width(); ++x, p += 4) {
            for (int c = 0; c < 3; ++c)
                p[c] = premultipliedOverWhite<S>(p[c], p[3]);
        }
    }
}

void premultiplyOverWhiteFloat(QImage *image)
{
    for (int y = 0; y < image->height(); ++y) {
        auto *p = reinterpret_cast<float *>(image->scanLine(y));
        for (int x = 0; x < image->width(); ++x, p += 4) {
            for (int c = 0; c < 3; ++c)
                p[c] = premultipliedOverWhite(p[c], p[3]);
        }
    }
}

// The premultiplied formats of RGB and grey with alpha, for a composite not
// stored over white: its straight colour as stored.
void useStraightFormat(QImage *image)
{
    switch (image->format()) {
    case QImage::Format_RGBA8888_Premultiplied:
        image->reinterpretAsFormat(QImage::Format_RGBA8888);
        break;
    case QImage::Format_RGBA64_Premultiplied:
        image->reinterpretAsFormat(QImage::Format_RGBA64);
        break;
    case QImage::Format_RGBA32FPx4_Premultiplied:
        image->reinterpretAsFormat(QImage::Format_RGBA32FPx4);
        break;
    default:
        break;
    }
}

// Grey with alpha holds straight samples until the whole composite is seen (a
// pipe cannot be read twice): stored over white they become premultiplied (the
// matte taken out), otherwise they are the straight colour they were stored as.
void finishComposite(QImage *image, bool unmatted)
{
    if (unmatted)
        useStraightFormat(image);
    else if (image->format() == QImage::Format_RGBA8888_Premultiplied)
        premultiplyOverWhite<8>(image);
    else if (image->format() == QImage::Format_RGBA64_Premultiplied)
        premultiplyOverWhite<16>(image);
    else
        premultiplyOverWhiteFloat(image);
}

// The C, M, Y, K and alpha samples of pixel x of CMYK and Multichannel, where
// the file stores Max for no ink; the white matte undone where it applies.
template<typename S>
inline void cmykSamples(const ChannelRows &in, qsizetype x, bool alpha, bool removeMatte, qint64 *v, bool *unmatted)
{
    v[0] = v[1] = v[2] = 0;
    v[3] = v[4] = S::Max;
    for (int c = 0; c < in.count; ++c)
        v[c] = S::at(in.row[c], x);
    if (alpha && removeMatte) {
        for (int c = 0; c < 4; ++c)
            *unmatted |= belowMatte<S>(v[c], v[4]);
        if (v[4] != 0) {
            for (int c = 0; c < 4; ++c)
                v[c] = unmatte<S>(v[c], v[4]);
        }
    }
}

// CMYK and Multichannel to RGB without a profile: the plain ink formulas.
template<int Depth>
void convertCmyk(const ChannelRows &in, uchar *outRow, qsizetype width, int samples, bool alpha, bool removeMatte,
                 bool *unmatted)
{
    using S = Samples<Depth>;
    auto *out = reinterpret_cast<typename S::Out *>(outRow);
    const bool hasBlack = in.count >= 4;
    for (qsizetype x = 0; x < width; ++x, out += samples) {
        qint64 v[5];
        cmykSamples<S>(in, x, alpha, removeMatte, v, unmatted);
        const double k = hasBlack ? 1.0 - double(v[3]) * S::Reciprocal : 0.0;
        for (int c = 0; c < 3; ++c) {
            const double value = double(S::Max) - (k + (1.0 - double(v[c]) * S::Reciprocal) * (1.0 - k)) * double(S::Max) + 0.5;
            out[c] = typename S::Out(value > double(S::Max) ? S::Max : qint64(value));
        }
        if (samples == 4)
            out[3] = typename S::Out(alpha ? v[4] : S::Max);
    }
}

// CMYK as the ink amounts of Format_CMYK8888 (0 for no ink), for a CMYK
// profile to convert; deeper samples are rounded to 8 bits, all that format holds.
template<int Depth>
void convertCmykToInk(const ChannelRows &in, uchar *out, qsizetype width, bool alpha, bool removeMatte, bool *unmatted)
{
    using S = Samples<Depth>;
    for (qsizetype x = 0; x < width; ++x, out += 4) {
        qint64 v[5];
        cmykSamples<S>(in, x, alpha, removeMatte, v, unmatted);
        for (int c = 0; c < 4; ++c)
            out[c] = uchar(255 - (v[c] * 255 + S::Max / 2) / S::Max);
    }
}

// The alpha samples of a CMYK row into a converted output row of 4 samples.
template<int Depth>
void storeAlpha(const uchar *alpha, uchar *outRow, qsizetype width)
{
    using S = Samples<Depth>;
    auto *out = reinterpret_cast<typename S::Out *>(outRow);
    for (qsizetype x = 0; x < width; ++x)
        out[4 * x + 3] = typename S::Out(S::at(alpha, x));
}

// Photoshop's Lab is the profile connection space of ICC: CIELAB relative to
// D50. To sRGB: XYZ under D50, adapted to sRGB's D65 white (Bradford), linear
// sRGB, the sRGB curve, each channel clipped.
using pixo::colour::operator*;
constexpr pixo::colour::Matrix3 XyzD50ToLinearSrgb = pixo::colour::XyzD65ToLinearSrgb * pixo::colour::BradfordD50ToD65;

// CIE Lab (D50 white) to sRGB.
template<int Depth>
void convertLab(const ChannelRows &in, uchar *outRow, qsizetype width, int samples, bool alpha, bool removeMatte,
                bool *unmatted)
{
    using S = Samples<Depth>;
    auto *out = reinterpret_cast<typename S::Out *>(outRow);
    constexpr double r = S::Reciprocal;
    for (qsizetype x = 0; x < width; ++x, out += samples) {
        qint64 L = S::at(in.row[0], x);
        qint64 A = S::at(in.row[1], x);
        qint64 B = S::at(in.row[2], x);
        const qint64 a = alpha ? S::at(in.row[3], x) : S::Max;
        if (alpha && removeMatte)
            *unmatted |= belowMatte<S>(L, a);
        if (alpha && removeMatte && a != 0) {
            L = unmatte<S>(L, a);
            A = unmatteChroma<S>(A, a);
            B = unmatteChroma<S>(B, a);
        }
        // L from 0 to 100; a and b from -128 to 127, 0 at the middle of the range.
        const pixo::colour::Vector3 lab = {double(L) * r * 100.0, double(A) * r * 255.0 - 128.0,
                                           double(B) * r * 255.0 - 128.0};
        const pixo::colour::Vector3 rgb = XyzD50ToLinearSrgb * pixo::colour::labToXyz(lab, pixo::colour::D50);
        for (int c = 0; c < 3; ++c) {
            const double value = pixo::colour::linearToSrgb(rgb[c]) * double(S::Max) + 0.5;
            out[c] = typename S::Out(std::clamp(value, 0.0, double(S::Max)));
        }
        if (samples == 4)
            out[3] = typename S::Out(a);
    }
}

// ---- The plane-by-plane readers, forward through the file.

// Grey with alpha, forward through the planes as they lie (so that a pipe reads
// it too): the grey plane fills red, green and blue, then the alpha rows
// complete the straight samples; only the whole composite tells whether it was
// stored over white.
bool readGreyAlphaPlanes(ChannelRowReader &rows, const PSDFileHeader &h, QImage &image, qsizetype rowBytes)
{
    bool unmatted = false;
    const qsizetype height = h.height;
    for (qsizetype y = 0; y < height; ++y) {
        const uchar *row = rows.readRow(y);
        if (!row) {
            writeRowError(0, y);
            return false;
        }
        for (int c = 0; c < 3; ++c)
            storeChannel(h, image.format(), 4, c, row, image.scanLine(int(y)), rowBytes, image.bytesPerLine());
    }
    for (qsizetype y = 0; y < height; ++y) {
        const uchar *alpha = rows.readRow(height + y);
        if (!alpha) {
            writeRowError(1, y);
            return false;
        }
        uchar *out = image.scanLine(int(y));
        if (h.depth == 32)
            storeGreyAlphaFloat(alpha, out, h.width, &unmatted);
        else if (h.depth == 16)
            storeGreyAlpha<16>(alpha, out, h.width, &unmatted);
        else
            storeGreyAlpha<8>(alpha, out, h.width, &unmatted);
    }
    finishComposite(&image, unmatted);
    return true;
}

bool readPlanes(ChannelRowReader &rows, const PSDFileHeader &h, QImage &image, qsizetype rowBytes)
{
    const OutputLayout layout = layoutOf(image.format());
    if (h.colorMode == Grayscale && layout.alpha)
        return readGreyAlphaPlanes(rows, h, image, rowBytes);
    const int channels = std::min<int>(layout.colorSamples, h.channelCount);
    const qsizetype height = h.height;
    for (int c = 0; c < channels; ++c) {
        for (qsizetype y = 0; y < height; ++y) {
            const uchar *row = rows.readRow(c * height + y);
            if (!row) {
                writeRowError(c, y);
                return false;
            }
            storeChannel(h, image.format(), layout.samples, c, row, image.scanLine(int(y)), rowBytes,
                         image.bytesPerLine());
        }
    }
    return true;
}

struct InterleavedPass
{
    const PSDFileHeader &header;
    QImage &image;
    OutputLayout layout;
    int usedChannels = 0;
    // CMYK with a CMYK profile: a band of ink amounts that Qt converts through it.
    QImage inkBand;
    // Whether the white matte is taken out.
    bool removeMatte = true;
    // Whether a colour sample so far lies below the matte: the composite was
    // not stored over white, and is read again, as stored.
    bool unmatted = false;

    // Converts one row of channel rows into output row y (into row k of the
    // ink band when there is one).
    void convertRow(const ChannelRows &in, qsizetype y, qsizetype k)
    {
        uchar *out = image.scanLine(int(y));
        const qsizetype width = header.width;
        const bool deep = header.depth == 16;
        if (!inkBand.isNull()) {
            if (deep)
                convertCmykToInk<16>(in, inkBand.scanLine(int(k)), width, layout.alpha, removeMatte, &unmatted);
            else
                convertCmykToInk<8>(in, inkBand.scanLine(int(k)), width, layout.alpha, removeMatte, &unmatted);
            return;
        }
        switch (header.colorMode) {
        case RGB:
            if (header.depth == 32)
                removeMatte ? convertRgbAlphaFloat(in, out, width, &unmatted) : storeRgbAlphaFloat(in, out, width);
            else if (deep)
                removeMatte ? convertRgbAlpha<16>(in, out, width, &unmatted) : storeRgbAlpha<16>(in, out, width);
            else
                removeMatte ? convertRgbAlpha<8>(in, out, width, &unmatted) : storeRgbAlpha<8>(in, out, width);
            break;
        case CMYK:
        case Multichannel: {
            if (in.count < 3) {
                qDebug() << "cmykToRgb: image is not a valid CMY/CMYK!";
                break;
            }
            const bool matte = removeMatte && header.colorMode == CMYK;
            if (deep)
                convertCmyk<16>(in, out, width, layout.samples, layout.alpha, matte, &unmatted);
            else
                convertCmyk<8>(in, out, width, layout.samples, layout.alpha, matte, &unmatted);
            break;
        }
        case Lab:
            if (in.count < 3) {
                qDebug() << "labToRgb: image is not a valid LAB!";
                break;
            }
            if (deep)
                convertLab<16>(in, out, width, layout.samples, layout.alpha, removeMatte, &unmatted);
            else
                convertLab<8>(in, out, width, layout.samples, layout.alpha, removeMatte, &unmatted);
            break;
        }
    }
};

// The channels that the interleaving pass reads: colour channels and, where the
// output has it, alpha. Further channels (spot colours, saved selections) are
// not part of the merged image.
int interleavedChannels(const PSDFileHeader &h, const OutputLayout &layout)
{
    int wanted = 4;
    if (h.colorMode == CMYK || h.colorMode == Multichannel)
        wanted = layout.alpha ? 5 : 4;
    else if (h.colorMode == Lab)
        wanted = layout.alpha ? 4 : 3;
    return std::min<int>(wanted, h.channelCount);
}

qsizetype bandRows(const PSDFileHeader &h, qsizetype rowBytes)
{
    const qint64 rows = std::min<qint64>((BandBytesPerChannel + rowBytes - 1) / rowBytes, h.height / BandFraction);
    return qsizetype(std::clamp<qint64>(rows, 1, std::max<qint64>(h.height, 1)));
}

// Converts the first `count` rows of the ink band through its profile into the
// image from row y0, with the alpha rows of the band where the image has alpha.
bool convertInkBand(const QImage &inkBand, qsizetype count, const uchar *alpha, qsizetype rowBytes, QImage &image,
                    qsizetype y0)
{
    const bool deep = image.depth() == 64;
    const QImage::Format format = image.hasAlphaChannel() ? image.format() : (deep ? QImage::Format_RGBX64 : QImage::Format_RGB888);
    const QImage rgb = inkBand.copy(0, 0, inkBand.width(), int(count)).convertedToColorSpace(QColorSpace(QColorSpace::SRgb), format);
    if (rgb.isNull() || rgb.format() != image.format())
        return false;
    const size_t lineBytes = size_t(std::min(rgb.bytesPerLine(), image.bytesPerLine()));
    for (qsizetype k = 0; k < count; ++k) {
        uchar *out = image.scanLine(int(y0 + k));
        std::memcpy(out, rgb.constScanLine(int(k)), lineBytes);
        if (alpha) {
            if (deep)
                storeAlpha<16>(alpha + k * rowBytes, out, image.width());
            else
                storeAlpha<8>(alpha + k * rowBytes, out, image.width());
        }
    }
    return true;
}

enum class PassResult { Failed, Done, Unmatted };

// Reads a band of rows of every channel it needs (each channel's rows lie
// together in the file, so one seek per channel per band), then converts the
// band row by row.
PassResult readInterleaved(pixo::DeviceReader &reader, ChannelRowReader &rows, const PSDFileHeader &h, QImage &image,
                           qsizetype rowBytes, qint64 dataStart, const QColorSpace &cmykSpace, bool removeMatte)
{
    InterleavedPass pass{h, image, layoutOf(image.format()), 0, {}};
    pass.removeMatte = removeMatte;
    pass.usedChannels = interleavedChannels(h, pass.layout);
    const qsizetype height = h.height;
    const qsizetype band = bandRows(h, rowBytes);
    if (cmykSpace.isValid()) {
        pass.inkBand = QImage(int(h.width), int(band), QImage::Format_CMYK8888);
        if (pass.inkBand.isNull())
            return PassResult::Failed;
        pass.inkBand.setColorSpace(cmykSpace);
    }

    // Where the next row of each channel starts.
    std::vector<qint64> next(size_t(pass.usedChannels));
    qint64 offset = dataStart;
    for (int c = 0; c < pass.usedChannels; ++c) {
        next[size_t(c)] = offset;
        for (qsizetype y = 0; y < height; ++y)
            offset += rows.byteCount(c * height + y);
    }

    std::vector<uchar> planes(size_t(qint64(pass.usedChannels) * band * rowBytes));
    for (qsizetype y0 = 0; y0 < height; y0 += band) {
        const qsizetype count = std::min(band, height - y0);
        for (int c = 0; c < pass.usedChannels; ++c) {
            if (!reader.seek(next[size_t(c)])) {
                writeSeekError(c, y0);
                return PassResult::Failed;
            }
            qsizetype failed = 0;
            if (!rows.readRows(c * height + y0, count, planes.data() + qsizetype(c) * band * rowBytes, &failed)) {
                writeRowError(c, y0 + failed);
                return PassResult::Failed;
            }
            for (qsizetype k = 0; k < count; ++k)
                next[size_t(c)] += rows.byteCount(c * height + y0 + k);
        }
        for (qsizetype k = 0; k < count; ++k) {
            ChannelRows in;
            in.count = pass.usedChannels;
            for (int c = 0; c < in.count; ++c)
                in.row[c] = planes.data() + (qsizetype(c) * band + k) * rowBytes;
            pass.convertRow(in, y0 + k, k);
        }
        if (!pass.inkBand.isNull()) {
            const uchar *alpha = pass.layout.alpha ? planes.data() + qsizetype(4) * band * rowBytes : nullptr;
            if (!convertInkBand(pass.inkBand, count, alpha, rowBytes, image, y0))
                return PassResult::Failed;
        }
        if (pass.removeMatte && pass.unmatted)
            return PassResult::Unmatted;
    }
    if (!pass.removeMatte)
        useStraightFormat(&image);
    return PassResult::Done;
}

bool readByteCounts(pixo::DeviceReader &reader, const PSDFileHeader &h, std::vector<quint32> *counts)
{
    const qint64 entries = qint64(h.channelCount) * h.height;
    const int entrySize = h.isPsb() ? 4 : 2;
    if (reader.size() >= 0 && entries * entrySize > reader.size() - reader.pos())
        return false;
    // Grown as the entries arrive, so that a sequential device's header alone allocates little.
    counts->reserve(size_t(std::min<qint64>(entries, 65536)));
    for (qint64 i = 0; i < entries; ++i) {
        const quint32 count = entrySize == 4 ? reader.u32() : reader.u16();
        if (!reader.ok())
            return false;
        counts->push_back(count);
    }
    return true;
}

// The embedded profile of a CMYK document when Qt can convert through it;
// invalid otherwise, and the plain ink formulas apply.
QColorSpace cmykProfile(const PSDDocument &document)
{
    if (document.header.colorMode != CMYK || document.header.channelCount < 4)
        return {};
    const auto icc = document.resources.constFind(IccProfile);
    if (icc == document.resources.cend())
        return {};
    const QColorSpace space = QColorSpace::fromIccProfile(icc->data);
    return space.isValid() && space.colorModel() == QColorSpace::ColorModel::Cmyk ? space : QColorSpace();
}

bool usesInterleavedPass(const PSDFileHeader &h, const OutputLayout &layout)
{
    return h.colorMode == CMYK || h.colorMode == Multichannel || h.colorMode == Lab
        || (h.colorMode == RGB && layout.alpha);
}

} // namespace

QImage::Format psdImageFormat(const PSDFileHeader &h, bool hasTransparency)
{
    const bool alpha = hasTransparency;
    switch (h.colorMode) {
    case Bitmap:
        return h.depth == 1 ? QImage::Format_Mono : QImage::Format_Invalid;
    case Grayscale:
    case Duotone:
        if (h.colorMode == Grayscale && alpha && h.channelCount > 1 && h.depth != 1) {
            if (h.depth == 8)
                return QImage::Format_RGBA8888_Premultiplied;
            if (h.depth == 16)
                return QImage::Format_RGBA64_Premultiplied;
            return QImage::Format_RGBA32FPx4_Premultiplied;
        }
        if (h.depth == 8)
            return QImage::Format_Grayscale8;
        // Depth 1 is Bitmap's alone: its rows are bit-packed.
        return h.depth == 16 || h.depth == 32 ? QImage::Format_Grayscale16 : QImage::Format_Invalid;
    case Indexed:
        return h.depth == 8 ? QImage::Format_Indexed8 : QImage::Format_Invalid;
    case RGB: {
        const bool transparent = alpha && h.channelCount > 3;
        switch (h.depth) {
        case 8:
            return transparent ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGB888;
        case 16:
            return transparent ? QImage::Format_RGBA64_Premultiplied : QImage::Format_RGBX64;
        case 32:
            return transparent ? QImage::Format_RGBA32FPx4_Premultiplied : QImage::Format_RGBX32FPx4;
        }
        return QImage::Format_Invalid;
    }
    case CMYK:
    case Multichannel:
    case Lab: {
        const bool transparent = alpha && h.channelCount > (h.colorMode == Lab ? 3 : 4);
        if (h.depth == 8)
            return transparent ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
        if (h.depth == 16)
            return transparent ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        return QImage::Format_Invalid;
    }
    }
    return QImage::Format_Invalid;
}

qsizetype decodePackBitsRow(const uchar *in, qsizetype inSize, uchar *out, qsizetype outSize)
{
    qsizetype i = 0;
    qsizetype o = 0;
    while (o < outSize && i < inSize) {
        const int header = qint8(in[i]);
        if (header == -128) {
            ++i;
        } else if (header < 0) {
            if (i + 1 >= inSize) {
                ++i;
                continue;
            }
            const qsizetype run = 1 - header;
            if (run > outSize - o)
                break;
            std::memset(out + o, in[i + 1], size_t(run));
            o += run;
            i += 2;
        } else {
            const qsizetype literal = header + 1;
            if (literal > outSize - o)
                break;
            if (literal > inSize - i - 1)
                return -1;
            std::memcpy(out + o, in + i + 1, size_t(literal));
            o += literal;
            i += literal + 1;
        }
    }
    return o;
}

bool readImageData(pixo::DeviceReader &reader, const PSDDocument &document, QImage *image)
{
    const PSDFileHeader &h = document.header;
    const quint16 compression = reader.u16();
    if (!reader.ok() || compression > CompressionPackBits) {
        qDebug() << "Unknown compression type";
        return false;
    }

    const QImage::Format format = psdImageFormat(h, document.hasTransparency);
    if (format == QImage::Format_Invalid) {
        qWarning() << "Unsupported image format. color_mode:" << h.colorMode << "depth:" << h.depth
                   << "channel_count:" << h.channelCount;
        return false;
    }
    const OutputLayout layout = layoutOf(format);
    const bool interleaved = usesInterleavedPass(h, layout);

    const qsizetype rowBytes = qsizetype((qint64(h.width) * h.depth + 7) / 8);
    QImage result = pixo::allocateImageOrWarn(QSize(int(h.width), int(h.height)), format);
    if (result.isNull())
        return false;
    // Opaque black where no channel writes: the X slots, missing colour channels,
    // rows of a document with too few channels to convert. Where every sample is
    // written, a pass over the whole image is saved.
    const bool greyAlpha = h.colorMode == Grayscale && layout.alpha;
    const bool everySampleWritten = interleaved
        ? interleavedChannels(h, layout) >= 3
        : greyAlpha || (format != QImage::Format_Mono && std::min<int>(layout.colorSamples, h.channelCount) == layout.samples);
    if (!everySampleWritten)
        result.fill(0xFF000000u);
    if (format == QImage::Format_Indexed8)
        installPalette(document, &result);

    if (h.height > (MaxRowTableBytes / h.channelCount) / 4) {
        qWarning() << "LoadPSD() header height/channel_count too big" << h.height << h.channelCount;
        return false;
    }

    std::vector<quint32> byteCounts;
    if (compression == CompressionPackBits && !readByteCounts(reader, h, &byteCounts)) {
        writeRowError(0, 0);
        return false;
    }
    const qint64 dataStart = reader.pos();
    ChannelRowReader rows(reader, rowBytes, compression == CompressionPackBits ? &byteCounts : nullptr);

    bool ok = false;
    if (interleaved) {
        // Taken as stored over white until a sample shows otherwise; the
        // composite is then read again, as stored.
        const QColorSpace cmykSpace = cmykProfile(document);
        PassResult pass = readInterleaved(reader, rows, h, result, rowBytes, dataStart, cmykSpace, true);
        if (pass == PassResult::Unmatted)
            pass = readInterleaved(reader, rows, h, result, rowBytes, dataStart, cmykSpace, false);
        ok = pass == PassResult::Done;
    } else {
        ok = readPlanes(rows, h, result, rowBytes);
    }
    if (!ok)
        return false;
    *image = result;
    return true;
}

} // namespace pixo::psd
