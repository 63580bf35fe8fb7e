#include "raswriter.h"

#include "devicewriter.h"
#include "rashandler.h"
#include "rowformatconverter.h"

#include <QColorSpace>
#include <QSysInfo>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using namespace pixo::ras;

constexpr qint64 LengthField = 16; // where the header gives the data's length
constexpr int RasLongestRun = 256;
// 24-bit rows are laid out eight bytes at a time, two past the last pixel.
constexpr qint64 RowSlack = 2;

// How the image's rows become file rows.
struct RasLayout
{
    quint32 depth = 24;
    QImage::Format rowFormat = QImage::Format_RGB32;
    QList<QRgb> colorMap;     // written as a map when not empty
    bool invertBits = false;  // 1-bit rows: the file's set bit is black
};

bool isBlackAndWhite(const QList<QRgb> &table)
{
    return table.size() == 2
        && ((table[0] == 0xFF000000u && table[1] == 0xFFFFFFFFu) || (table[0] == 0xFFFFFFFFu && table[1] == 0xFF000000u));
}

RasLayout layoutFor(const QImage &image)
{
    RasLayout layout;
    switch (image.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        if (isBlackAndWhite(image.colorTable())) {
            layout.depth = 1;
            layout.rowFormat = QImage::Format_Mono;
            layout.invertBits = image.colorTable().at(0) == 0xFF000000u;
            return layout;
        }
        Q_FALLTHROUGH();
    case QImage::Format_Indexed8:
        layout.depth = 8;
        layout.rowFormat = QImage::Format_Indexed8;
        layout.colorMap = image.colorTable();
        if (layout.colorMap.isEmpty())
            layout.colorMap.append(0xFF000000u);
        return layout;
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        layout.depth = 8;
        layout.rowFormat = QImage::Format_Grayscale8;
        return layout;
    default:
        break;
    }
    if (image.hasAlphaChannel()) {
        layout.depth = 32;
        layout.rowFormat = QImage::Format_ARGB32;
    }
    return layout;
}

// File rows are padded to 16 bits.
qint64 rowBytes(int width, quint32 depth)
{
    const qint64 bytes = (qint64(width) * depth + 7) / 8;
    return bytes + (bytes & 1);
}

// One file row from a converted row: pixels in the file's byte order (blue,
// green, red; alpha before them at 32 bits), bits with set meaning black.
void fileRow(const RasLayout &layout, const uchar *row, int width, uchar *out, qint64 bytes)
{
    uchar *const start = out;
    const auto *words = reinterpret_cast<const QRgb *>(row);
    switch (layout.depth) {
    case 1: {
        const qsizetype n = (qsizetype(width) + 7) / 8;
        for (qsizetype i = 0; i < n; ++i)
            out[i] = layout.invertBits ? uchar(~row[i]) : row[i];
        // Bits past the last pixel stay clear.
        if (width % 8)
            out[n - 1] &= uchar(0xFF << (8 - width % 8));
        break;
    }
    case 8:
        std::memcpy(out, row, size_t(width));
        break;
    case 24: {
        int x = 0;
        // Two pixels in a 64-bit word lie blue, green, red, alpha in memory:
        // without their alpha bytes they are the file's six, stored with two
        // more that the next store overwrites (the row has room past its end).
        if constexpr (QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
            for (; x + 2 <= width; x += 2, out += 6) {
                quint64 v;
                std::memcpy(&v, words + x, sizeof v);
                v = (v & 0xFFFFFFu) | ((v >> 8) & 0xFFFFFF000000u);
                std::memcpy(out, &v, sizeof v);
            }
        }
        for (; x < width; ++x, out += 3) {
            out[0] = uchar(qBlue(words[x]));
            out[1] = uchar(qGreen(words[x]));
            out[2] = uchar(qRed(words[x]));
        }
        break;
    }
    default:
        for (int x = 0; x < width; ++x, out += 4) {
            out[0] = uchar(qAlpha(words[x]));
            out[1] = uchar(qBlue(words[x]));
            out[2] = uchar(qGreen(words[x]));
            out[3] = uchar(qRed(words[x]));
        }
        break;
    }
    // The pad byte is cleared last: the 24-bit layout stores past its pixels.
    const qint64 pixelBytes = (qint64(width) * layout.depth + 7) / 8;
    std::memset(start + pixelBytes, 0, size_t(bytes - pixelBytes));
}

// The byte-encoded form of one row; runs stay within the row, so that readers
// that decode row by row and those that decode the whole stream agree.
// Needs room for twice the row: every byte may be an escaped 0x80.
qsizetype encodeRunLengthRow(const uchar *in, qsizetype n, uchar *out)
{
    uchar *o = out;
    qsizetype i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen bytes at a time stay literal where none is the escape byte
        // or starts three equal bytes. All sixteen are stored, the plain ones
        // kept: the output has room for twice what is left of the row. A
        // plain piece goes on without waiting for the next one's look.
        bool special = false;
        while (i + 18 <= n) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 2));
            const int found = _mm_movemask_epi8(_mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)),
                                                             _mm_cmpeq_epi8(a, _mm_set1_epi8(char(RasEscape)))));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), a);
            if (found == 0) {
                o += 16;
                i += 16;
                continue;
            }
            const int plain = std::countr_zero(unsigned(found));
            o += plain;
            i += plain;
            special = true;
            break;
        }
        if (!special && i >= n)
            break;
#endif
        const uchar v = in[i];
        int run = 1;
        while (i + run < n && run < RasLongestRun && in[i + run] == v)
            ++run;
        if (v == RasEscape && run == 1) {
            *o++ = RasEscape;
            *o++ = 0;
        } else if (run >= 3 || v == RasEscape) {
            *o++ = RasEscape;
            *o++ = uchar(run - 1);
            *o++ = v;
        } else {
            for (int k = 0; k < run; ++k)
                *o++ = v;
        }
        i += run;
    }
    return o - out;
}

void writeColorMap(pixo::DeviceWriter &out, const QList<QRgb> &map)
{
    for (QRgb c : map)
        out.u8(uchar(qRed(c)));
    for (QRgb c : map)
        out.u8(uchar(qGreen(c)));
    for (QRgb c : map)
        out.u8(uchar(qBlue(c)));
}

// Converts and lays out every row in turn, handing each to sink.
template<typename RowSink>
bool forEachRow(const QImage &image, const RasLayout &layout, qint64 lineBytes, std::vector<uchar> &line, RowSink sink)
{
    pixo::RowFormatConverter rows(layout.rowFormat);
    if (layout.depth >= 24)
        rows.setOutputColorSpace(QColorSpace(QColorSpace::SRgb));
    for (int y = 0; y < image.height(); ++y) {
        const uchar *row = rows.convertRow(image, y);
        if (!row)
            return false;
        fileRow(layout, row, image.width(), line.data(), lineBytes);
        if (!sink(line.data(), qsizetype(lineBytes)))
            return false;
    }
    return true;
}

} // namespace

bool writeRasImage(QIODevice *device, const QImage &image, bool runLength)
{
    if (!device || image.isNull())
        return false;
    const RasLayout layout = layoutFor(image);
    const qint64 lineBytes = rowBytes(image.width(), layout.depth);
    std::vector<uchar> line(static_cast<size_t>(lineBytes + RowSlack));
    std::vector<uchar> encoded(runLength ? size_t(lineBytes) * 2 : 0);

    // The header gives the data's length: where the device can be rewritten
    // it is filled in after the rows; elsewhere the encoded rows are counted
    // in a first pass, so that no more than a row is held at any time.
    pixo::DeviceWriter out(device);
    const bool fillInLength = runLength && out.canRewrite();
    qint64 length = lineBytes * image.height();
    if (runLength && !fillInLength) {
        length = 0;
        const bool counted = forEachRow(image, layout, lineBytes, line, [&](const uchar *row, qsizetype n) {
            length += encodeRunLengthRow(row, n, encoded.data());
            return true;
        });
        if (!counted)
            return false;
    }
    if (length > std::numeric_limits<quint32>::max())
        return false;

    out.u32(RasMagic);
    out.u32(quint32(image.width()));
    out.u32(quint32(image.height()));
    out.u32(layout.depth);
    out.u32(quint32(length));
    out.u32(runLength ? RasRunLength : RasStandard);
    out.u32(layout.colorMap.isEmpty() ? RasNoColorMap : RasRgbColorMap);
    out.u32(quint32(layout.colorMap.size() * 3));
    writeColorMap(out, layout.colorMap);

    const qint64 dataStart = out.pos();
    const bool written = forEachRow(image, layout, lineBytes, line, [&](const uchar *row, qsizetype n) {
        if (!runLength)
            return out.write(row, n);
        // Encoded straight into the writer's buffer where a row's worst case fits.
        if (uchar *room = 2 * n <= pixo::DeviceWriter::Chunk ? out.space(2 * n) : nullptr) {
            out.advance(encodeRunLengthRow(row, n, room));
            return true;
        }
        return out.write(encoded.data(), encodeRunLengthRow(row, n, encoded.data()));
    });
    if (!written)
        return false;
    if (fillInLength) {
        length = out.pos() - dataStart;
        if (length > std::numeric_limits<quint32>::max())
            return false;
        const quint32 field = qToBigEndian(quint32(length));
        out.patch(LengthField, &field, sizeof field);
    }
    return out.flush();
}
