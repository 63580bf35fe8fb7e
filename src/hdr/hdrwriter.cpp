#include "hdrwriter.h"

#include "devicewriter.h"
#include "rowformatconverter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Run-length scan lines exist only for these widths: the width is stored in 15 bits.
constexpr int MinRunLengthWidth = 8;
constexpr int MaxRunLengthWidth = 0x7FFF;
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
void toRgbe(const float *rgb, uchar *r, uchar *g, uchar *b, uchar *e)
{
    float c[3];
    for (int i = 0; i < 3; ++i)
        c[i] = rgb[i] > 0.0f ? std::min(rgb[i], 3.0e38f) : 0.0f; // NaN fails the test: black
    const float v = std::max({c[0], c[1], c[2]});
    if (v < SmallestValue) {
        *r = *g = *b = *e = 0;
        return;
    }
    const int exponent = std::min(exponentOf(v), 127);
    const float scale = powerOfTwo(8 - exponent);
    *r = uchar(std::min(c[0] * scale, 255.0f));
    *g = uchar(std::min(c[1] * scale, 255.0f));
    *b = uchar(std::min(c[2] * scale, 255.0f));
    *e = uchar(exponent + 128);
}

// How many bytes from x on equal data[x], at most LongestRun.
int runAt(const uchar *data, int x, int width)
{
    int n = 1;
    while (x + n < width && n < LongestRun && data[x + n] == data[x])
        ++n;
    return n;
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
    while (x < width) {
        const int run = runAt(data, x, width);
        if (run < ShortestRun) {
            x += run;
            continue;
        }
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

    pixo::RowFormatConverter rows = pixo::linearFloatRows(image, QImage::Format_RGBX32FPx4);
    const bool runLength = width >= MinRunLengthWidth && width <= MaxRunLengthWidth;
    // The scan line as four planes (R, G, B, E): runs are then searched per component.
    std::vector<uchar> planes(size_t(width) * 4);
    std::vector<uchar> encoded(runLength ? size_t(runLengthCapacity(width)) : 0);
    uchar *r = planes.data();
    uchar *g = r + width;
    uchar *b = g + width;
    uchar *e = b + width;
    for (int y = 0; y < height && out.ok(); ++y) {
        const auto *pixels = reinterpret_cast<const float *>(rows.convertRow(image, y));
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
