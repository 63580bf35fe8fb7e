// JPEG XL decode (lossy at distance 1, and lossless) and encode at quality 90
// of a 4000 x 3000 photograph-like image: through Qt's loader against libjxl
// called directly, with libjxl's thread-pool runner and the same worker count
// on both sides (the plug-in's: half the ideal thread count to decode, all of
// them to encode).
#include "benchutil.h"

#include <QThread>

#include <benchmark/benchmark.h>

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace pixobench;

namespace {

constexpr int Width = 4000;
constexpr int Height = 3000;

const QImage &testImage()
{
    static const QImage image = photoLike(Width, Height, false);
    return image;
}

QByteArray encodedAt(int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jxl");
    writer.setQuality(quality);
    writer.write(testImage());
    return bytes;
}

// The two files, encoded once: 0 lossy (distance 1), 1 lossless.
const QByteArray &file(int lossless)
{
    static const QByteArray lossy = encodedAt(90);
    static const QByteArray exact = encodedAt(100);
    return lossless ? exact : lossy;
}

size_t decodeThreads()
{
    const int ideal = QThread::idealThreadCount();
    return ideal >= 4 ? size_t(std::clamp(ideal / 2, 2, 64)) : 0;
}

size_t encodeThreads()
{
    const int ideal = std::min(QThread::idealThreadCount(), 64);
    return ideal >= 2 ? size_t(ideal) : 0;
}

struct RunnerDeleter
{
    void operator()(void *runner) const { JxlThreadParallelRunnerDestroy(runner); }
};
using Runner = std::unique_ptr<void, RunnerDeleter>;

void report(benchmark::State &state)
{
    state.counters["MP/s"] = benchmark::Counter(double(Width) * Height * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
}

void PixoDecode(benchmark::State &state)
{
    const QByteArray &bytes = file(int(state.range(0)));
    if (bytes.isEmpty()) {
        state.SkipWithError("encoding the test file failed");
        return;
    }
    for (auto _ : state) {
        QImage image = decode(bytes, "jxl");
        if (image.isNull()) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
    report(state);
}

// libjxl into an RGBA buffer of its own.
void LibjxlDecode(benchmark::State &state)
{
    const QByteArray &bytes = file(int(state.range(0)));
    if (bytes.isEmpty()) {
        state.SkipWithError("encoding the test file failed");
        return;
    }
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    for (auto _ : state) {
        JxlDecoder *decoder = JxlDecoderCreate(nullptr);
        Runner runner;
        if (const size_t threads = decodeThreads()) {
            runner.reset(JxlThreadParallelRunnerCreate(nullptr, threads));
            JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, runner.get());
        }
        JxlDecoderSubscribeEvents(decoder, JXL_DEC_FULL_IMAGE);
        JxlDecoderSetInput(decoder, reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
        JxlDecoderCloseInput(decoder);
        std::unique_ptr<uint8_t[]> pixels;
        bool done = false;
        while (!done) {
            switch (JxlDecoderProcessInput(decoder)) {
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                size_t size = 0;
                JxlDecoderImageOutBufferSize(decoder, &format, &size);
                pixels.reset(new uint8_t[size]);
                JxlDecoderSetImageOutBuffer(decoder, &format, pixels.get(), size);
                break;
            }
            case JXL_DEC_FULL_IMAGE:
                done = true;
                break;
            default:
                state.SkipWithError("libjxl decode failed");
                done = true;
                break;
            }
        }
        benchmark::DoNotOptimize(pixels.get());
        runner.reset();
        JxlDecoderDestroy(decoder);
    }
    report(state);
}

void PixoEncode(benchmark::State &state)
{
    const QImage &image = testImage();
    QByteArray bytes;
    for (auto _ : state) {
        bytes.resize(0);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jxl");
        writer.setQuality(90);
        if (!writer.write(image)) {
            state.SkipWithError("encode failed");
            return;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = double(bytes.size());
    report(state);
}

// libjxl at distance 1 from packed RGB bytes prepared beforehand.
void LibjxlEncode(benchmark::State &state)
{
    const QImage rgb = testImage().convertToFormat(QImage::Format_RGB888);
    std::vector<uint8_t> pixels(size_t(Width) * Height * 3);
    for (int y = 0; y < Height; ++y)
        std::copy_n(rgb.constScanLine(y), size_t(Width) * 3, pixels.data() + size_t(y) * Width * 3);
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    size_t written = 0;
    for (auto _ : state) {
        JxlEncoder *encoder = JxlEncoderCreate(nullptr);
        Runner runner;
        if (const size_t threads = encodeThreads()) {
            runner.reset(JxlThreadParallelRunnerCreate(nullptr, threads));
            JxlEncoderSetParallelRunner(encoder, JxlThreadParallelRunner, runner.get());
        }
        JxlBasicInfo info;
        JxlEncoderInitBasicInfo(&info);
        info.xsize = Width;
        info.ysize = Height;
        info.bits_per_sample = 8;
        info.num_color_channels = 3;
        JxlEncoderSetBasicInfo(encoder, &info);
        JxlColorEncoding color;
        JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
        JxlEncoderSetColorEncoding(encoder, &color);
        JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
        JxlEncoderSetFrameDistance(settings, 1.0f);
        JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size());
        JxlEncoderCloseInput(encoder);
        std::vector<uint8_t> out(4096);
        written = 0;
        JxlEncoderStatus status = JXL_ENC_NEED_MORE_OUTPUT;
        while (status == JXL_ENC_NEED_MORE_OUTPUT) {
            uint8_t *next = out.data() + written;
            size_t avail = out.size() - written;
            status = JxlEncoderProcessOutput(encoder, &next, &avail);
            written = size_t(next - out.data());
            if (status == JXL_ENC_NEED_MORE_OUTPUT)
                out.resize(out.size() * 2);
        }
        if (status != JXL_ENC_SUCCESS)
            state.SkipWithError("libjxl encode failed");
        benchmark::DoNotOptimize(out.data());
        runner.reset();
        JxlEncoderDestroy(encoder);
    }
    state.counters["bytes"] = double(written);
    report(state);
}

} // namespace

BENCHMARK(PixoDecode)->ArgName("lossless")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibjxlDecode)->ArgName("lossless")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PixoEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibjxlEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
