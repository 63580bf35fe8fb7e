// Softimage PIC decode of 4096 x 4096 mixed run-length images (our writer's
// files) from memory: Pixo through QImageReader against stb_image, and Pixo's
// encode for reference. Pin to one core to compare single-core rates:
// taskset -c 0 bench_pic
#include "benchutil.h"

#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PIC
#include <stb/stb_image.h>

namespace {

// Times PIC decoding and encoding on two pictures, one opaque and one with alpha. sourceImage
// paints each picture once and picBytes encodes it once, so both decoders read identical bytes and
// none of that setup falls inside a timed loop. The static locals live until the program exits,
// which lets the benchmarks hold plain references to them. Each benchmark ends in setRate, so its
// figure counts pixels of the picture, not bytes of the file.
constexpr int Side = 4096;

// Left half photograph-like noise (literal groups), right half flat bands of
// colour (runs).
QImage benchImage(bool alpha)
{
    QImage image = pixobench::photoLike(Side, Side, alpha);
    const QRgb bands[] = {qRgb(250, 250, 250), qRgb(30, 60, 200), qRgb(12, 200, 40), qRgb(0, 0, 0)};
    for (int y = 0; y < Side; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        // Bands are 97 pixels wide and move on by one colour every 13 rows: at y = 0, x = 2048
        // gives 21 % 4 = 1, the blue, which lasts up to x = 2133. qRgb sets alpha to 255, so this
        // half is opaque even in the picture with alpha.
        for (int x = Side / 2; x < Side; ++x)
            row[x] = bands[(x / 97 + y / 13) % 4];
    }
    return image;
}

const QImage &sourceImage(bool alpha)
{
    static const QImage rgb = benchImage(false);
    static const QImage rgba = benchImage(true);
    return alpha ? rgba : rgb;
}

const QByteArray &picBytes(bool alpha)
{
    static const QByteArray rgb = pixobench::encode(sourceImage(false), "pic");
    static const QByteArray rgba = pixobench::encode(sourceImage(true), "pic");
    return alpha ? rgba : rgb;
}

void setRate(benchmark::State &state)
{
    // One image is 16.78 million pixels; the flag multiplies that by the iteration count and
    // divides by the time, so 100 ms an image reads as about 168 MP/s.
    state.counters["MP/s"] = benchmark::Counter(double(Side) * Side / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void PixoDecode(benchmark::State &state, bool alpha)
{
    const QByteArray &bytes = picBytes(alpha);
    for (auto _ : state) {
        const QImage image = pixobench::decode(bytes, "pic");
        if (image.width() != Side)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

// Four channels out, as our reader gives.
void StbDecode(benchmark::State &state, bool alpha)
{
    const QByteArray &bytes = picBytes(alpha);
    for (auto _ : state) {
        int width = 0, height = 0, channels = 0;
        stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()), int(bytes.size()),
                                                &width, &height, &channels, 4);
        if (!pixels || width != Side)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    setRate(state);
}

void PixoEncode(benchmark::State &state, bool alpha)
{
    const QImage &image = sourceImage(alpha);
    QByteArray bytes;
    for (auto _ : state) {
        if (!pixobench::encodeInto(bytes, image, "pic"))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bytes.constData());
    }
    setRate(state);
}

} // namespace

BENCHMARK_CAPTURE(PixoDecode, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StbDecode, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PixoDecode, rgba, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StbDecode, rgba, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PixoEncode, rgb, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PixoEncode, rgba, true)->Unit(benchmark::kMillisecond);
