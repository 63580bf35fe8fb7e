// PCX decode and encode of 4096 x 4096 images from memory, Pixo through
// QImageReader/QImageWriter against ImageMagick's Magick++, both on one core.
#include "benchutil.h"

#include <Magick++.h>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

constexpr int Side = 4096;

// Called first in each benchmark below, ahead of any image work. The static's initialiser runs on
// the first call and later calls cost a check, so the benchmarks can run in any order or be
// filtered.
void useOneCore()
{
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        return true;
    }();
    (void)once;
}

// A photograph-like 8-bit image: a 256-entry colour ramp indexed by gradients with noise.
QImage makeIndexed()
{
    QImage image(Side, Side, QImage::Format_Indexed8);
    QList<QRgb> colors(256);
    // Every uchar value has an entry, so no pixel can index past the table. Entry 100 is (100, 44,
    // 155), as 300 & 0xFF is 44.
    for (int i = 0; i < 256; ++i)
        colors[i] = qRgb(i, (i * 3) & 0xFF, 255 - i);
    image.setColorTable(colors);
    // A fixed seed gives the same pixels in every run, which keeps timings comparable.
    uint32_t seed = 12345;
    for (int y = 0; y < Side; ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < Side; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The diagonal ramp runs from 0 to 254 (8190 * 255 / 8192 at the last pixel), and the
            // top two bits of the seed add 0 to 3.
            row[x] = uchar((x + y) * 255 / (2 * Side) + int(seed >> 30));
        }
    }
    return image;
}

// The images: 24-bit and 8-bit 4096 x 4096, and 24-bit 1920 x 1080.
enum Kind { Rgb, Indexed, RgbHd };

// The first call builds all three images, whichever kind is asked for. A kind other than Indexed
// or RgbHd gets the 24-bit image.
const QImage &sourceImage(int kind)
{
    static const QImage rgb = pixobench::photoLike(Side, Side, false);
    static const QImage palette = makeIndexed();
    static const QImage hd = pixobench::photoLike(1920, 1080, false);
    return kind == Indexed ? palette : kind == RgbHd ? hd : rgb;
}

// Both decoders read these same bytes, written by pixobench::encode. The first call encodes all
// three images, so callers fetch the reference before their timed loop.
const QByteArray &pcxBytes(int kind)
{
    static const QByteArray rgb = pixobench::encode(sourceImage(Rgb), "pcx");
    static const QByteArray palette = pixobench::encode(sourceImage(Indexed), "pcx");
    static const QByteArray hd = pixobench::encode(sourceImage(RgbHd), "pcx");
    return kind == Indexed ? palette : kind == RgbHd ? hd : rgb;
}

void setRate(benchmark::State &state, int kind)
{
    const QImage &image = sourceImage(kind);
    // The counter takes the megapixels of one iteration, and the library multiplies by the
    // iteration count and divides by the time. 4096 x 4096 is 16.78 MP, so 50 ms per iteration
    // reports about 336 MP/s.
    state.counters["MP/s"] = benchmark::Counter(double(image.width()) * image.height() / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Despite its name, indexed carries a Kind, so it can also be RgbHd.
void PixoDecode(benchmark::State &state, int indexed)
{
    useOneCore();
    const QByteArray &bytes = pcxBytes(indexed);
    for (auto _ : state) {
        const QImage image = pixobench::decode(bytes, "pcx");
        // A null QImage has width 0, so this comparison catches a failed decode too.
        if (image.width() != sourceImage(indexed).width())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state, indexed);
}

void MagickDecode(benchmark::State &state, int indexed)
{
    useOneCore();
    const QByteArray &bytes = pcxBytes(indexed);
    // Built before the loop, so filling the blob stays out of the timing.
    const Magick::Blob blob(bytes.constData(), size_t(bytes.size()));
    for (auto _ : state) {
        Magick::Image image;
        image.magick("PCX");
        image.read(blob);
        if (int(image.columns()) != sourceImage(indexed).width())
            state.SkipWithError("decode failed");
    }
    setRate(state, indexed);
}

void PixoEncode(benchmark::State &state, int indexed)
{
    useOneCore();
    const QImage &image = sourceImage(indexed);
    // Declared outside the loop, so every iteration encodes into the same array.
    QByteArray bytes;
    for (auto _ : state) {
        if (!pixobench::encodeInto(bytes, image, "pcx"))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bytes.constData());
    }
    setRate(state, indexed);
}

void MagickEncode(benchmark::State &state, int indexed)
{
    useOneCore();
    // ImageMagick's own decode of the same file: a palette image for 8 bits, direct colour for 24.
    const QByteArray &bytes = pcxBytes(indexed);
    Magick::Image image;
    // The format set here also selects PCX for the write in the loop.
    image.magick("PCX");
    image.read(Magick::Blob(bytes.constData(), size_t(bytes.size())));
    for (auto _ : state) {
        // Unlike the array in PixoEncode, the output blob is new in each iteration, so its
        // allocation and release are timed.
        Magick::Blob out;
        image.write(&out);
        if (out.length() == 0)
            state.SkipWithError("encode failed");
    }
    setRate(state, indexed);
}

} // namespace

BENCHMARK_CAPTURE(PixoDecode, rgb24, Rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MagickDecode, rgb24, Rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PixoDecode, indexed8, Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MagickDecode, indexed8, Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PixoEncode, rgb24, Rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MagickEncode, rgb24, Rgb)->Unit(benchmark::kMillisecond);
// The 1920 x 1080 image is measured for encoding only.
BENCHMARK_CAPTURE(PixoEncode, rgb24_1920x1080, RgbHd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MagickEncode, rgb24_1920x1080, RgbHd)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PixoEncode, indexed8, Indexed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MagickEncode, indexed8, Indexed)->Unit(benchmark::kMillisecond);
