// SGI decode and encode of 4096 x 4096 and 1920 x 1080 images, RGB and RGBA,
// from memory, through Qt's reader and writer, beside ImageMagick on one thread.
#include "benchutil.h"

#include <QImage>

#include <benchmark/benchmark.h>

#ifdef PIXO_BENCH_MAGICK
#include <Magick++.h>
#endif

namespace {

// Compares SGI reading and writing on pictures picked by a benchmark argument. file gives the
// bytes to decode and imageOf the picture, which the encoders write and the decoders use for its
// pixel count, so the two must agree on size for each number decoded. Pictures and files are
// function-local statics; those a loop needs are built before it starts. toMagick calls
// magickSetUp itself because file can lead to it from the Pixo decode benchmark, before any
// ImageMagick benchmark has run.
constexpr int Side = 4096;

// Horizontal bands of flat colour, a few pixels high: long runs that repeat.
QImage bands(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        // SGI files store each channel as its own plane, so runs form per channel: red changes
        // every 61 columns, green every 131, and blue is constant along a row. The mask wraps red,
        // so step 7 gives 280 & 0xFF = 24. Rows 0 to 2 are identical, and row 3 differs from them
        // only in blue.
        for (int x = 0; x < width; ++x)
            row[x] = qRgb(((x / 61 + y / 5) * 40) & 0xFF, (x / 131) & 0xFF, (y / 3) & 0xFF);
    }
    return image;
}

const QImage &photo()
{
    static const QImage image = pixobench::photoLike(Side, Side, false);
    return image;
}

const QImage &flat()
{
    static const QImage image = bands(Side, Side);
    return image;
}

// Kept apart from photo so that these pixels are made only when argument 3 is run.
const QImage &photoAlpha()
{
    static const QImage image = pixobench::photoLike(Side, Side, true);
    return image;
}

const QImage &hdPhoto(bool alpha)
{
    static const QImage rgb = pixobench::photoLike(1920, 1080, false);
    static const QImage rgba = pixobench::photoLike(1920, 1080, true);
    return alpha ? rgba : rgb;
}

void setRate(benchmark::State &state, const QImage &image)
{
    // The size comes from the image because the cases differ: 16.78 million pixels for the large
    // pictures, 2.07 million for 1920 x 1080.
    state.counters["MP/s"] = benchmark::Counter(double(image.width()) * image.height() / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef PIXO_BENCH_MAGICK
void magickSetUp()
{
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        return true;
    }();
    Q_UNUSED(once);
}

Magick::Image toMagick(const QImage &image)
{
    magickSetUp();
    const bool alpha = image.hasAlphaChannel();
    const int channels = alpha ? 4 : 3;
    const QImage rgb = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    QByteArray packed;
    packed.reserve(qsizetype(rgb.width()) * rgb.height() * channels);
    // QImage pads scan lines to four bytes, while Magick::Image takes rows without gaps, so only
    // the pixel bytes of each row are copied.
    for (int y = 0; y < rgb.height(); ++y)
        packed.append(reinterpret_cast<const char *>(rgb.constScanLine(y)), qsizetype(rgb.width()) * channels);
    return Magick::Image(size_t(rgb.width()), size_t(rgb.height()), alpha ? "RGBA" : "RGB", Magick::CharPixel,
                         packed.constData());
}

QByteArray magickEncode(const QImage &image, Magick::CompressionType compression)
{
    Magick::Image m = toMagick(image);
    m.compressType(compression);
    Magick::Blob blob;
    m.write(&blob, "SGI");
    // The blob ends with this function, so its bytes are copied out.
    return QByteArray(static_cast<const char *>(blob.data()), qsizetype(blob.length()));
}
#endif

// The files decoded: ours are verbatim for the photograph and run-length for
// the bands; the run-length photograph comes from ImageMagick, since our
// writer keeps it verbatim.
const QByteArray &file(int which)
{
    static const QByteArray verbatimPhoto = pixobench::encode(photo(), "rgb");
    static const QByteArray rleBands = pixobench::encode(flat(), "rgb");
    if (which == 0)
        return verbatimPhoto;
    if (which == 1)
        return rleBands;
#ifdef PIXO_BENCH_MAGICK
    // Reached only when which is neither 0 nor 1, so the other two files never wait for this
    // encoding.
    static const QByteArray rlePhoto = magickEncode(photo(), Magick::RLECompression);
    return rlePhoto;
#else
    // In this build argument 2 gives the bands again; they are as large as photo, so the pixel
    // count used for the rate still fits.
    return rleBands;
#endif
}

// 0 photograph, 1 bands, 2 photograph (run-length file), 3 photograph with
// alpha, 4 and 5 the 1920 x 1080 photograph without and with alpha.
const QImage &imageOf(int which)
{
    switch (which) {
    case 1: return flat();
    case 3: return photoAlpha();
    case 4: return hdPhoto(false);
    case 5: return hdPhoto(true);
    default: return photo();
    }
}

void BM_PixoDecode(benchmark::State &state)
{
    const QByteArray &bytes = file(int(state.range(0)));
    for (auto _ : state) {
        QImage image = pixobench::decode(bytes, "rgb");
        if (image.isNull())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image);
    }
    setRate(state, imageOf(int(state.range(0))));
}

void BM_PixoEncode(benchmark::State &state)
{
    const QImage &image = imageOf(int(state.range(0)));
    QByteArray bytes;
    for (auto _ : state) {
        if (!pixobench::encodeInto(bytes, image, "rgb"))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bytes.constData());
    }
    setRate(state, image);
}

#ifdef PIXO_BENCH_MAGICK
void BM_MagickDecode(benchmark::State &state)
{
    magickSetUp();
    const QByteArray &bytes = file(int(state.range(0)));
    // Filled before the loop, so that handing the bytes to ImageMagick is not timed.
    const Magick::Blob blob(bytes.constData(), size_t(bytes.size()));
    for (auto _ : state) {
        Magick::Image image;
        image.magick("SGI");
        image.read(blob);
        benchmark::DoNotOptimize(image);
    }
    setRate(state, imageOf(int(state.range(0))));
}

void BM_MagickEncode(benchmark::State &state)
{
    const QImage &source = imageOf(int(state.range(0)));
    // Converted once, outside the loop, so the timing covers write and its fresh blob but not the
    // change from QImage.
    Magick::Image image = toMagick(source);
    // The storage each side writes for this image: verbatim for the photograph, run-length for the bands.
    image.compressType(state.range(0) == 1 ? Magick::RLECompression : Magick::NoCompression);
    for (auto _ : state) {
        Magick::Blob blob;
        image.write(&blob, "SGI");
        benchmark::DoNotOptimize(blob);
    }
    setRate(state, source);
}
#endif

// Argument: 0 photograph, verbatim; 1 bands, run-length; 2 photograph, run-length.
BENCHMARK(BM_PixoDecode)->ArgName("file")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// 2 is left out because imageOf gives it the same photograph as 0. 3 to 5 are used for encoding
// only, since file holds nothing made from those pictures.
BENCHMARK(BM_PixoEncode)->ArgName("image")->Arg(0)->Arg(1)->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond);
#ifdef PIXO_BENCH_MAGICK
BENCHMARK(BM_MagickDecode)->ArgName("file")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MagickEncode)->ArgName("image")->Arg(0)->Arg(1)->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond);
#endif

} // namespace
