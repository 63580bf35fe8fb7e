// QOI decode and encode through Qt's loader against the reference qoi.h, on a
// 1920 x 1080 photograph-like image, one core.
#include "allocationcounter.h"
#include "benchutil.h"

#include <benchmark/benchmark.h>

#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <cstdlib>

using namespace pixobench;

namespace {

// Measures speed and allocations for QOI in both directions, with the benchmark argument choosing
// the opaque (0) or translucent (1) picture. Each benchmark prepares its input, then copies the
// global allocations counter, then loops; report subtracts that copy, so this order keeps the
// setup out of the allocation figure. Both decoders get a file made by encode, while the reference
// encoder gets raw pixels from packed.
constexpr int Width = 1920;
constexpr int Height = 1080;

const QImage &testImage(bool alpha)
{
    static const QImage opaque = photoLike(Width, Height, false);
    static const QImage translucent = photoLike(Width, Height, true);
    return alpha ? translucent : opaque;
}

QByteArray packed(const QImage &image, int channels)
{
    const QImage rgba = image.convertToFormat(channels == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    QByteArray bytes;
    // Rows are copied one at a time because QImage pads scan lines to four bytes: an RGB888 row 5
    // pixels wide has 15 bytes of pixels in a 16-byte line. qoi_encode expects pixels without such
    // gaps.
    for (int y = 0; y < rgba.height(); ++y)
        bytes.append(reinterpret_cast<const char *>(rgba.constScanLine(y)), qsizetype(rgba.width()) * channels);
    return bytes;
}

void report(benchmark::State &state, long allocationsBefore)
{
    // kIsRate only divides by the time, so the iterations are multiplied in here.
    state.counters["MP/s"] = benchmark::Counter(double(Width) * Height * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["allocs/image"] = double(allocations - allocationsBefore) / double(state.iterations());
}

void PixoDecode(benchmark::State &state)
{
    const QByteArray file = encode(testImage(state.range(0)), "qoi");
    const long before = allocations;
    for (auto _ : state) {
        QImage image = decode(file, "qoi");
        benchmark::DoNotOptimize(image.constBits());
    }
    report(state, before);
}

void ReferenceDecode(benchmark::State &state)
{
    const QByteArray file = encode(testImage(state.range(0)), "qoi");
    const int channels = state.range(0) ? 4 : 3;
    const long before = allocations;
    for (auto _ : state) {
        qoi_desc desc;
        void *pixels = qoi_decode(file.constData(), int(file.size()), &desc, channels);
        benchmark::DoNotOptimize(pixels);
        std::free(pixels);
    }
    report(state, before);
}

void PixoEncode(benchmark::State &state)
{
    const QImage &image = testImage(state.range(0));
    QByteArray bytes;
    // Room for five bytes a pixel, the size of QOI's largest chunk, is taken before the counter is
    // read, so this 10,368,000-byte allocation is not charged to the images.
    bytes.reserve(qsizetype(Width) * Height * 5);
    const long before = allocations;
    for (auto _ : state) {
        // Empties the array but keeps its capacity, so later rounds write into the same memory.
        bytes.resize(0);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "qoi");
        writer.write(image);
        benchmark::DoNotOptimize(bytes.data());
    }
    report(state, before);
}

void ReferenceEncode(benchmark::State &state)
{
    const int channels = state.range(0) ? 4 : 3;
    const QByteArray pixels = packed(testImage(state.range(0)), channels);
    // The channel count must match how packed laid out the pixels, since qoi_encode steps through
    // them by it.
    const qoi_desc desc{Width, Height, uchar(channels), QOI_SRGB};
    const long before = allocations;
    for (auto _ : state) {
        int size = 0;
        void *file = qoi_encode(pixels.constData(), &desc, &size);
        benchmark::DoNotOptimize(file);
        std::free(file);
    }
    report(state, before);
}

} // namespace

BENCHMARK(PixoDecode)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceDecode)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PixoEncode)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceEncode)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
