// Encoding a 1920 x 1080 picture with our HDR, PFM, PSD, Sun raster and
// OpenRaster writers, through QImageWriter into memory, beside ImageMagick's
// writer of the same format on one thread, in the same run; OpenRaster beside
// Qt's PNG writer alone, whose encoding it is made of.
//
// Pictures: 0 photo-like RGB, 1 photo-like RGBA, 2 the RGB picture as linear floats.
#include "benchutil.h"

#include <QColorSpace>
#include <QImage>

#include <benchmark/benchmark.h>

#ifdef PIXO_BENCH_MAGICK
#include <Magick++.h>
#endif

namespace {

constexpr int Width = 1920;
constexpr int Height = 1080;

// The three pictures are built together on the first call, whichever one is asked for, and live
// until the program ends, so the returned reference stays valid.
const QImage &picture(int which)
{
    static const QImage rgb = pixobench::photoLike(Width, Height, false);
    static const QImage rgba = pixobench::photoLike(Width, Height, true);
    // Made from rgb, so it must stay declared after it.
    static const QImage floats = [] {
        QImage image = rgb.convertToFormat(QImage::Format_RGBX32FPx4);
        // Tagging the floats as sRGB gives the conversion below its source space;
        // convertToColorSpace() leaves an image without a valid one unchanged.
        image.setColorSpace(QColorSpace(QColorSpace::SRgb));
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgbLinear));
        return image;
    }();
    // Values other than 0 and 1 all select the float picture.
    return which == 0 ? rgb : which == 1 ? rgba : floats;
}

void setRate(benchmark::State &state)
{
    // The counter holds the megapixels of one iteration, 1920 * 1080 / 1e6 = 2.0736; the flag
    // multiplies by the iteration count and divides by the time, so 10 ms an iteration reports
    // about 207 MP/s.
    state.counters["MP/s"] = benchmark::Counter(double(Width) * Height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// A negative compression leaves the writer at its default; 0 is a real setting and is passed on.
void encode(benchmark::State &state, const char *format, int which, int compression = -1)
{
    // Fetched before the loop, so that building the pictures is not timed.
    const QImage &image = picture(which);
    QByteArray bytes;
    for (auto _ : state) {
        // Emptied for each pass so that the final size is that of one encode; resize(0) rather
        // than clear() lets later passes reuse the allocation.
        bytes.resize(0);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        if (compression >= 0)
            writer.setCompression(compression);
        if (!writer.write(image))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bytes.constData());
    }
    state.counters["bytes"] = double(bytes.size());
    setRate(state);
}

void PixoHdr(benchmark::State &state) { encode(state, "hdr", int(state.range(0))); }
void PixoPfm(benchmark::State &state) { encode(state, "pfm", int(state.range(0))); }
void PixoPsd(benchmark::State &state) { encode(state, "psd", int(state.range(0))); }
// The second argument, named rle below, goes to setCompression() as 0 or 1.
void PixoRas(benchmark::State &state) { encode(state, "ras", int(state.range(0)), int(state.range(1))); }
void PixoOra(benchmark::State &state) { encode(state, "ora", int(state.range(0))); }
void QtPng(benchmark::State &state) { encode(state, "png", int(state.range(0))); }

BENCHMARK(PixoHdr)->ArgName("picture")->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(PixoPfm)->ArgName("picture")->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(PixoPsd)->ArgName("picture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PixoRas)->ArgNames({"picture", "rle"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(PixoOra)->ArgName("picture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(QtPng)->ArgName("picture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef PIXO_BENCH_MAGICK
// Copies a picture into an ImageMagick image without row padding, keeping floats as floats and
// reducing other formats to 8 bits a channel.
Magick::Image toMagick(const QImage &image)
{
    // Runs once, before the first Magick image is made; the limit to one thread then holds for the
    // whole process.
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        return true;
    }();
    Q_UNUSED(once);
    if (image.format() == QImage::Format_RGBX32FPx4) {
        std::vector<float> rgb;
        rgb.reserve(size_t(image.width()) * image.height() * 3);
        for (int y = 0; y < image.height(); ++y) {
            const auto *p = reinterpret_cast<const float *>(image.constScanLine(y));
            // Takes the first three of each pixel's four floats and drops the filler: x = 2 copies
            // floats 8, 9 and 10.
            for (int x = 0; x < image.width(); ++x)
                rgb.insert(rgb.end(), p + 4 * x, p + 4 * x + 3);
        }
        return Magick::Image(size_t(image.width()), size_t(image.height()), "RGB", Magick::FloatPixel, rgb.data());
    }
    const bool alpha = image.hasAlphaChannel();
    const QImage bytes = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    QByteArray packed;
    const int channels = alpha ? 4 : 3;
    // QImage pads rows to four bytes, while Magick expects none: an RGB row 5 pixels wide has 15
    // bytes of data in a 16-byte stride, so only width * channels bytes are taken.
    for (int y = 0; y < bytes.height(); ++y)
        packed.append(reinterpret_cast<const char *>(bytes.constScanLine(y)), qsizetype(bytes.width()) * channels);
    return Magick::Image(size_t(bytes.width()), size_t(bytes.height()), alpha ? "RGBA" : "RGB", Magick::CharPixel,
                         packed.constData());
}

void magickEncode(benchmark::State &state, const char *format, int which, Magick::CompressionType compression)
{
    // Converted outside the loop, so only Magick's encoding is timed, as encode() times only the
    // Qt writer.
    Magick::Image image = toMagick(picture(which));
    image.compressType(compression);
    size_t size = 0;
    for (auto _ : state) {
        Magick::Blob blob;
        image.write(&blob, format);
        // Kept outside the blob, which is gone when its iteration ends.
        size = blob.length();
        benchmark::DoNotOptimize(blob);
    }
    state.counters["bytes"] = double(size);
    setRate(state);
}

void MagickHdr(benchmark::State &state) { magickEncode(state, "HDR", int(state.range(0)), Magick::RLECompression); }
void MagickPfm(benchmark::State &state) { magickEncode(state, "PFM", int(state.range(0)), Magick::NoCompression); }
void MagickPsd(benchmark::State &state) { magickEncode(state, "PSD", int(state.range(0)), Magick::RLECompression); }
void MagickRas(benchmark::State &state)
{
    magickEncode(state, "SUN", int(state.range(0)), state.range(1) ? Magick::RLECompression : Magick::NoCompression);
}

// The arguments repeat those of the Pixo rows, so each row here has a counterpart with the same
// picture and setting.
BENCHMARK(MagickHdr)->ArgName("picture")->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(MagickPfm)->ArgName("picture")->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(MagickPsd)->ArgName("picture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MagickRas)->ArgNames({"picture", "rle"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);
#endif

} // namespace
