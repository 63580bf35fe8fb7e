#include "hdrwriter.h"

#include "devicewriter.h"
#include "hdrhandler.h"
#include "rowformatconverter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using namespace pixo::hdr;

// A run code is 128 plus the count; a literal code is the count itself.
constexpr int LongestRun = 127;
constexpr int LongestLiteral = 128;
// Shorter repeats cost no less as literals.
constexpr int ShortestRun = 4;
// Values below this are black: the exponent byte could not hold them.
constexpr float SmallestValue = 1e-32f;

// frexp's exponent of a positive normal float: v = f * 2^e with f in [0.5, 1).
int exponentOf(float v)
{
    return int(std::bit_cast<quint32>(v) >> 23 & 0xFF) - 126;
}

float powerOfTwo(int e)
{
    return std::bit_cast<float>(quint32(e + 127) << 23);
}

// One pixel as a shared exponent and three mantissas, each the channel times
// 2^(8 - e) truncated, as Radiance's own writer does. Negative values and NaN
// are black; values past the largest exponent saturate.
inline void toRgbe(const float *rgb, uchar *r, uchar *g, uchar *b, uchar *e)
{
    // NaN fails each test: black.
    const float cr = rgb[0] > 0.0f ? rgb[0] : 0.0f;
    const float cg = rgb[1] > 0.0f ? rgb[1] : 0.0f;
    const float cb = rgb[2] > 0.0f ? rgb[2] : 0.0f;
    const float v = std::max(cr, std::max(cg, cb));
    if (v < SmallestValue) {
        *r = *g = *b = *e = 0;
        return;
    }
    // Infinity has the largest exponent too, and saturates below.
    const int exponent = std::min(exponentOf(v), 127);
    const float scale = powerOfTwo(8 - exponent);
    *r = uchar(std::min(cr * scale, 255.0f));
    *g = uchar(std::min(cg * scale, 255.0f));
    *b = uchar(std::min(cb * scale, 255.0f));
    *e = uchar(exponent + 128);
}

uchar *writeLiterals(uchar *out, const uchar *data, int from, int to)
{
    while (from < to) {
        const int n = std::min(LongestLiteral, to - from);
        *out++ = uchar(n);
        std::memcpy(out, data + from, size_t(n));
        out += n;
        from += n;
    }
    return out;
}

// One component of a run-length scan line: literals up to each run of at
// least ShortestRun equal bytes, then the run.
uchar *encodeComponent(uchar *out, const uchar *data, int width)
{
    int literalStart = 0;
    int x = 0;
    while (x + ShortestRun <= width) {
#if defined(__SSE2__)
        // Sixteen starts at a time: where none begins four equal bytes, all
        // sixteen stay literal.
        if (x + 19 <= width) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + x + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + x + 2));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + x + 3));
            const int starts = _mm_movemask_epi8(
                _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)), _mm_cmpeq_epi8(c, d)));
            if (starts == 0) {
                x += 16;
                continue;
            }
            x += std::countr_zero(unsigned(starts));
        }
#endif
        const uchar v = data[x];
        if (data[x + 1] != v || data[x + 2] != v || data[x + 3] != v) {
            ++x;
            continue;
        }
        int run = ShortestRun;
        while (x + run < width && run < LongestRun && data[x + run] == v)
            ++run;
        out = writeLiterals(out, data, literalStart, x);
        *out++ = uchar(128 + run);
        *out++ = data[x];
        x += run;
        literalStart = x;
    }
    return writeLiterals(out, data, literalStart, width);
}

// The most a run-length scan line takes: its four-byte mark, then per
// component every byte as a literal and a code byte per 128.
qsizetype runLengthCapacity(int width)
{
    return 4 + 4 * (qsizetype(width) + (width + LongestLiteral - 1) / LongestLiteral);
}

} // namespace

bool writeHdrImage(QIODevice *device, const QImage &image)
{
    if (!device || image.isNull())
        return false;
    const int width = image.width();
    const int height = image.height();

    pixo::DeviceWriter out(device);
    QByteArray header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n";
    // The one text the format carries, on one line.
    const QString software = image.text(QStringLiteral("Software")).simplified();
    if (!software.isEmpty())
        header += "SOFTWARE=" + software.toUtf8() + '\n';
    header += "\n-Y " + QByteArray::number(height) + " +X " + QByteArray::number(width) + '\n';
    out.write(header.constData(), header.size());

    pixo::LinearFloatRows rows(image, QImage::Format_RGBX32FPx4);
    const bool runLength = width >= MinRunLengthWidth && width <= MaxRunLengthWidth;
    // The scan line as four planes (R, G, B, E): runs are then searched per component.
    std::vector<uchar> planes(size_t(width) * 4);
    std::vector<uchar> encoded(runLength ? size_t(runLengthCapacity(width)) : 0);
    uchar *r = planes.data();
    uchar *g = r + width;
    uchar *b = g + width;
    uchar *e = b + width;
    for (int y = 0; y < height && out.ok(); ++y) {
        const float *pixels = rows.row(y);
        if (!pixels)
            return false;
        for (int x = 0; x < width; ++x)
            toRgbe(pixels + qsizetype(x) * 4, r + x, g + x, b + x, e + x);
        if (!runLength) {
            // Flat: four bytes a pixel, R G B E.
            for (int x = 0; x < width; ++x) {
                const uchar pixel[4] = {r[x], g[x], b[x], e[x]};
                out.write(pixel, 4);
            }
            continue;
        }
        uchar *o = encoded.data();
        *o++ = 2;
        *o++ = 2;
        *o++ = uchar(width >> 8);
        *o++ = uchar(width & 0xFF);
        for (int c = 0; c < 4; ++c)
            o = encodeComponent(o, planes.data() + qsizetype(c) * width, width);
        out.write(encoded.data(), o - encoded.data());
    }
    return out.flush();
}
