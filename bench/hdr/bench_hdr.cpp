// Decoding a 4096 x 2048 Radiance file from memory, run-length scan lines (as
// every current writer makes them) and flat ones: Pixo through QImageReader,
// stb_image's HDR reader, and ImageMagick on one thread. Pin to one core to
// compare single-core rates: taskset -c 0 bench_hdr
#include "benchutil.h"

#include <QByteArray>
#include <QImage>

#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_HDR
#include <stb/stb_image.h>

#ifdef PIXO_BENCH_MAGICK
#include <Magick++.h>
#endif

#include <algorithm>
#include <cmath>

namespace {

constexpr int Width = 4096;
constexpr int Height = 2048;

// Radiance's encoding of one pixel: the largest component's exponent, shared.
void appendRgbe(QByteArray &out, float r, float g, float b)
{
    const float v = std::max({r, g, b});
    // Near-black becomes four zero bytes, which also keeps a zero v out of the division below.
    if (v < 1e-32f) {
        out.append(4, '\0');
        return;
    }
    int e = 0;
    // frexp returns a fraction from 0.5 up to but not including 1, so the largest component lands
    // in 128..255. For (4, 6, 9) the fraction is 0.5625 and e is 4, the scale is 16, and the bytes
    // are 64, 96, 144 and 132.
    const float scale = std::frexp(v, &e) * 256.0f / v;
    out.append(char(int(r * scale)));
    out.append(char(int(g * scale)));
    out.append(char(int(b * scale)));
    out.append(char(e + 128));
}

// New-style packets of one component: runs of 3 or more equal bytes, else literals.
void appendComponent(QByteArray &out, const char *values, int stride, int width)
{
    int i = 0;
    while (i < width) {
        int run = 1;
        // A run's count byte is 128 plus its length, so 127 is the longest that fits in a byte.
        // Longer stretches become several packets.
        while (i + run < width && run < 127 && values[(i + run) * stride] == values[i * stride])
            ++run;
        if (run >= 3) {
            out.append(char(128 + run));
            out.append(values[i * stride]);
            i += run;
            continue;
        }
        const int start = i;
        // Literals stop at 128 bytes or where three equal bytes begin. With run below 3 that
        // cannot be true at the start, so at least one byte is taken and no zero count is written.
        // The values 5 5 7 7 7 become 2 5 5, then 131 7.
        while (i < width && i - start < 128
               && !(i + 2 < width && values[i * stride] == values[(i + 1) * stride]
                    && values[i * stride] == values[(i + 2) * stride]))
            ++i;
        out.append(char(i - start));
        for (int k = start; k < i; ++k)
            out.append(values[k * stride]);
    }
}

// A photograph-like picture spread over several stops, with a flat sky band
// at the top (long runs) above noisy ground (literals).
QByteArray makeFile(bool runLength)
{
    const QImage photo = pixobench::photoLike(Width, Height, false);
    // The header spells out the size, so it has to change together with Width and Height.
    QByteArray file("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2048 +X 4096\n");
    QByteArray row;
    for (int y = 0; y < Height; ++y) {
        row.resize(0);
        const auto *p = reinterpret_cast<const QRgb *>(photo.constScanLine(y));
        for (int x = 0; x < Width; ++x) {
            if (y < Height / 4) {
                // Blue steps from 9 to 16 across the row. The last step, at x = 3584, raises the
                // shared exponent, so red's byte falls from 64 to 32 though red itself stays 4.
                appendRgbe(row, 4.0f, 6.0f, 9.0f + float(x / 512));
                continue;
            }
            // The factor climbs from 1/8 to almost 16 and starts again every 700 pixels, so the
            // exponent byte varies along the row too.
            const float stops = std::exp2(float(x % 700) / 100.0f - 3.0f);
            appendRgbe(row, qRed(p[x]) / 255.0f * stops, qGreen(p[x]) / 255.0f * stops, qBlue(p[x]) / 255.0f * stops);
        }
        if (!runLength) {
            file += row;
            continue;
        }
        // Two bytes of 2 and the width, high byte first, announce a run-length line; 4096 gives 16
        // and 0.
        const char marker[] = {2, 2, char(Width >> 8), char(Width & 0xFF)};
        file.append(marker, 4);
        // The four components are packed one after another, each picked out of the interleaved row
        // by its offset and a stride of 4.
        for (int c = 0; c < 4; ++c)
            appendComponent(file, row.constData() + c, 4, Width);
    }
    return file;
}

const QByteArray &file(bool runLength)
{
    // Both files are made on the first call, before the caller's loop starts.
    static const QByteArray rle = makeFile(true);
    static const QByteArray flat = makeFile(false);
    return runLength ? rle : flat;
}

void setRate(benchmark::State &state)
{
    state.counters["MP/s"] = benchmark::Counter(double(Width) * Height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PixoDecode(benchmark::State &state)
{
    const QByteArray &bytes = file(state.range(0));
    for (auto _ : state) {
        QImage image = pixobench::decode(bytes, "hdr");
        if (image.isNull())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

void BM_StbDecode(benchmark::State &state)
{
    const QByteArray &bytes = file(state.range(0));
    for (auto _ : state) {
        int w = 0, h = 0, n = 0;
        // The last argument, 0, keeps the file's own channel count. The result is float samples,
        // and its allocation and release are both inside the timed loop.
        float *pixels = stbi_loadf_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()), int(bytes.size()),
                                               &w, &h, &n, 0);
        if (!pixels)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    setRate(state);
}

#ifdef PIXO_BENCH_MAGICK
void BM_MagickDecode(benchmark::State &state)
{
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        // Without UseRealTime the rates rest on the main thread's CPU time, which would leave out
        // work done on other threads.
        Magick::ResourceLimits::thread(1);
        return true;
    }();
    Q_UNUSED(once);
    const QByteArray &bytes = file(state.range(0));
    const Magick::Blob blob(bytes.constData(), size_t(bytes.size()));
    for (auto _ : state) {
        Magick::Image image;
        // A blob has no file name to tell the format by, so it is named before the read.
        image.magick("HDR");
        image.read(blob);
        benchmark::DoNotOptimize(image);
    }
    setRate(state);
}
#endif

} // namespace

// Argument: 1 run-length scan lines, 0 flat.
BENCHMARK(BM_PixoDecode)->ArgName("rle")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StbDecode)->ArgName("rle")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
#ifdef PIXO_BENCH_MAGICK
BENCHMARK(BM_MagickDecode)->ArgName("rle")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
#endif
