// AVIF decode and encode of a 4000 x 3000 photograph-like image, at 8 and 10
// bits, and decode of its 10-bit monochrome version, through Qt's loader
// against libavif called directly (avifDecoderRead plus avifImageYUVToRGB;
// avifImageRGBToYUV plus avifEncoderWrite) with the same thread count, and
// against ImageMagick's decode. Times are wall-clock: libavif decodes and
// encodes on worker threads.
#include "benchutil.h"

#include <QThread>

#include <benchmark/benchmark.h>

#include <avif/avif.h>

#ifdef PIXO_BENCH_MAGICK
#include <Magick++.h>
#endif

#include <algorithm>
#include <cstring>

using namespace pixobench;

namespace {

constexpr int Width = 4000;
constexpr int Height = 3000;
constexpr int Quality = 60;

// The plug-in's thread count: every core, at most 64.
int threads()
{
    return std::clamp(QThread::idealThreadCount(), 1, 64);
}

// Both pictures are static and built on the first call. The benchmarks call this, directly or
// through testFile, before their loops, so generating and converting the picture is not timed. The
// 10-bit source is the 8-bit picture widened to 16 bits a channel, so it carries no finer detail.
const QImage &testImage(int depth)
{
    static const QImage eight = photoLike(Width, Height, false);
    static const QImage ten = eight.convertToFormat(QImage::Format_RGBX64);
    return depth > 8 ? ten : eight;
}

// 10-bit monochrome: the plug-in fills grey from the luma plane, libavif's
// own way is its RGB conversion.
const QImage &greyImage()
{
    static const QImage grey = testImage(8).convertToFormat(QImage::Format_Grayscale16);
    return grey;
}

QByteArray encodeAt(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "avif");
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

// Depth 8 or 10 in colour; 400 is 10-bit monochrome (4:0:0).
const QByteArray &testFile(int depth)
{
    // The first call encodes all three files, whatever depth it asks for; later calls only pick
    // one.
    static const QByteArray eight = encodeAt(testImage(8), Quality);
    static const QByteArray ten = encodeAt(testImage(10), Quality);
    static const QByteArray grey = encodeAt(greyImage(), Quality);
    // The test for 400 has to come first: 400 is also greater than 8 and would otherwise select
    // the 10-bit colour file.
    return depth == 400 ? grey : depth > 8 ? ten : eight;
}

void setRate(benchmark::State &state)
{
    // One iteration is one image, 4000 * 3000 / 1e6 = 12 MP. The flag multiplies that by the
    // iteration count and divides by the elapsed time, so 50 ms an image shows as 240 MP/s.
    state.counters["MP/s"] = benchmark::Counter(double(Width) * Height / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void PixoDecode(benchmark::State &state)
{
    const QByteArray &file = testFile(int(state.range(0)));
    for (auto _ : state) {
        QImage image = decode(file, "avif");
        if (image.isNull())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

// The RGB buffer is fresh for every image, as the plug-in's QImage is (arg 1:
// "fresh" 1), or made once and reused (0), the floor for a program that
// decodes many images into one buffer.
void LibavifDecode(benchmark::State &state)
{
    const QByteArray &file = testFile(int(state.range(0)));
    const bool fresh = state.range(1) != 0;
    avifRGBImage reused;
    // A null pixels pointer means that no buffer has been kept yet: the first pass of the reusing
    // variant then allocates one, and with fresh set the final free has nothing to release.
    std::memset(&reused, 0, sizeof(reused));
    for (auto _ : state) {
        avifDecoder *decoder = avifDecoderCreate();
        decoder->maxThreads = threads();
        avifImage *image = avifImageCreateEmpty();
        if (avifDecoderReadMemory(decoder, image, reinterpret_cast<const uint8_t *>(file.constData()),
                                  size_t(file.size()))
            != AVIF_RESULT_OK) {
            state.SkipWithError("decode failed");
        }
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        // Deeper files come out as 16-bit RGBA and 8-bit ones as BGRA, the byte order of QImage's
        // 32-bit RGB formats on a little-endian machine.
        rgb.depth = image->depth > 8 ? 16 : 8;
        rgb.format = image->depth > 8 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_BGRA;
        rgb.maxThreads = threads();
        // The defaults set above leave rgb without a buffer, so the pointer and its row stride are
        // both put back. The kept buffer fits because each pass decodes the same file to the same
        // size and depth.
        if (!fresh && reused.pixels) {
            rgb.pixels = reused.pixels;
            rgb.rowBytes = reused.rowBytes;
        } else if (avifRGBImageAllocatePixels(&rgb) != AVIF_RESULT_OK) {
            state.SkipWithError("allocation failed");
        }
        if (avifImageYUVToRGB(image, &rgb) != AVIF_RESULT_OK)
            state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(rgb.pixels);
        // A fresh buffer is freed inside the timed loop, so its allocation and release count.
        // Otherwise the struct copy hands the pointer to reused, which owns it until the single
        // free after the loop.
        if (fresh)
            avifRGBImageFreePixels(&rgb);
        else
            reused = rgb;
        avifImageDestroy(image);
        avifDecoderDestroy(decoder);
    }
    avifRGBImageFreePixels(&reused);
    setRate(state);
}

#ifdef PIXO_BENCH_MAGICK
void MagickDecode(benchmark::State &state)
{
    // The library calls a benchmark function several times, for each argument and for trial runs;
    // the static initialiser keeps ImageMagick's start-up to one run per process, outside the
    // loop.
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        return true;
    }();
    Q_UNUSED(once);
    const QByteArray &file = testFile(int(state.range(0)));
    // The blob takes its own copy of the file here, before the loop, so that copy is not timed.
    const Magick::Blob blob(file.constData(), size_t(file.size()));
    for (auto _ : state) {
        Magick::Image image;
        image.read(blob);
        benchmark::DoNotOptimize(image.getConstPixels(0, 0, 1, 1));
    }
    setRate(state);
}
#endif

void PixoEncode(benchmark::State &state)
{
    const QImage &image = testImage(int(state.range(0)));
    for (auto _ : state) {
        // Each pass encodes into a new QByteArray, so the growth of the output buffer is part of
        // the time. encodeAt does not return the writer's result; an empty array is what counts as
        // failure here.
        QByteArray bytes = encodeAt(image, Quality);
        if (bytes.isEmpty())
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    setRate(state);
}

// What the plug-in asks of libavif at quality 60: 4:2:0, BT.709 CICP, speed 6.
void LibavifEncode(benchmark::State &state)
{
    const int depth = int(state.range(0));
    // Converted before the loop, so libavif is timed from pixels already in a layout it accepts:
    // packed RGB for 8 bits, four 16-bit channels for 10.
    const QImage source = testImage(depth).convertToFormat(depth > 8 ? QImage::Format_RGBX64 : QImage::Format_RGB888);
    for (auto _ : state) {
        avifImage *image = avifImageCreate(Width, Height, uint32_t(depth), AVIF_PIXEL_FORMAT_YUV420);
        // These have to be set before avifImageRGBToYUV, which takes its conversion coefficients
        // from the image's matrix.
        image->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
        image->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
        image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT709;
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        // This is the depth of the input samples, not of the file: 16-bit samples are scaled to
        // the image's 10 bits, 65535 becoming 1023.
        rgb.depth = depth > 8 ? 16 : 8;
        rgb.format = depth > 8 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
        rgb.ignoreAlpha = AVIF_TRUE;
        // The cast only satisfies the field's type, as the conversion reads the pixels. They still
        // belong to source, so rgb is never freed here.
        rgb.pixels = const_cast<uint8_t *>(source.constBits());
        rgb.rowBytes = uint32_t(source.bytesPerLine());
        avifEncoder *encoder = avifEncoderCreate();
        encoder->quality = Quality;
        encoder->maxThreads = threads();
        encoder->speed = 6;
        avifRWData output = AVIF_DATA_EMPTY;
        // The encoder runs only if the conversion succeeded. Output starts empty, so freeing it
        // below is right on either path.
        if (avifImageRGBToYUV(image, &rgb) != AVIF_RESULT_OK || avifEncoderWrite(encoder, image, &output) != AVIF_RESULT_OK)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(output.data);
        avifRWDataFree(&output);
        avifEncoderDestroy(encoder);
        avifImageDestroy(image);
    }
    setRate(state);
}

} // namespace

// Real time sets both the run length and the rate, as the main thread's CPU time would miss the
// work of the decoder's threads. 400 is testFile's key for the monochrome file, not a bit depth.
BENCHMARK(PixoDecode)->ArgName("depth")->Arg(8)->Arg(10)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
// The product gives six runs: three files, each with a fresh and with a reused buffer.
BENCHMARK(LibavifDecode)->ArgNames({"depth", "fresh"})->ArgsProduct({{8, 10, 400}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
#ifdef PIXO_BENCH_MAGICK
BENCHMARK(MagickDecode)->ArgName("depth")->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
#endif
BENCHMARK(PixoEncode)->ArgName("depth")->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(LibavifEncode)->ArgName("depth")->Arg(8)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
