// JPEG XL decode (lossy at distance 1, and lossless) and encode at quality 90
// of a 4000 x 3000 photograph-like image: through Qt's loader against libjxl
// called directly, with libjxl's thread-pool runner and the same worker count
// on both sides (the plug-in's: every core). WriterPeakMemory writes 4096^2
// and 8192^2 images and reports the resident peak above the input, with the
// peak reset (/proc/self/clear_refs) before the write, as a multiple of the
// input's bytes.
#include "benchutil.h"

#include <QFile>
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

// The plug-in's worker count, to decode and to encode: every core, at most
// 64, none below 2.
size_t workerCount()
{
    const int ideal = std::clamp(QThread::idealThreadCount(), 1, 64);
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
        if (const size_t threads = workerCount()) {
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

// Packed RGB bytes of an image, as a program holding its own pixels has them.
std::vector<uint8_t> packedRgb(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    std::vector<uint8_t> pixels(size_t(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y)
        std::copy_n(rgb.constScanLine(y), size_t(rgb.width()) * 3, pixels.data() + size_t(y) * rgb.width() * 3);
    return pixels;
}

// libjxl as a program holding the whole frame calls it: packed RGB bytes,
// JxlEncoderAddImageFrame, the output grown by doubling.
bool libjxlEncode(const std::vector<uint8_t> &pixels, int width, int height, int quality, QByteArray &bytes)
{
    JxlEncoder *encoder = JxlEncoderCreate(nullptr);
    Runner runner;
    if (const size_t threads = workerCount()) {
        runner.reset(JxlThreadParallelRunnerCreate(nullptr, threads));
        JxlEncoderSetParallelRunner(encoder, JxlThreadParallelRunner, runner.get());
    }
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(width);
    info.ysize = uint32_t(height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.uses_original_profile = quality == 100 ? JXL_TRUE : JXL_FALSE;
    JxlEncoderSetBasicInfo(encoder, &info);
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
    JxlEncoderSetColorEncoding(encoder, &color);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    JxlEncoderSetFrameDistance(settings, float(100 - quality) / 10.0f);
    JxlEncoderSetFrameLossless(settings, quality == 100 ? JXL_TRUE : JXL_FALSE);
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size());
    JxlEncoderCloseInput(encoder);
    bytes.resize(4096);
    size_t written = 0;
    JxlEncoderStatus status = JXL_ENC_NEED_MORE_OUTPUT;
    while (status == JXL_ENC_NEED_MORE_OUTPUT) {
        uint8_t *next = reinterpret_cast<uint8_t *>(bytes.data()) + written;
        size_t avail = size_t(bytes.size()) - written;
        status = JxlEncoderProcessOutput(encoder, &next, &avail);
        written = size_t(next - reinterpret_cast<uint8_t *>(bytes.data()));
        if (status == JXL_ENC_NEED_MORE_OUTPUT)
            bytes.resize(bytes.size() * 2);
    }
    bytes.resize(qsizetype(written));
    runner.reset();
    JxlEncoderDestroy(encoder);
    return status == JXL_ENC_SUCCESS;
}

// libjxl at distance 1 from packed RGB bytes prepared beforehand.
void LibjxlEncode(benchmark::State &state)
{
    const std::vector<uint8_t> pixels = packedRgb(testImage());
    QByteArray bytes;
    for (auto _ : state) {
        if (!libjxlEncode(pixels, Width, Height, 90, bytes)) {
            state.SkipWithError("libjxl encode failed");
            return;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = double(bytes.size());
    report(state);
}

// Resident peak in kB (VmHWM), after resetting it to the current size.
qint64 residentKb(const char *key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

bool resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

bool pixoWrite(QByteArray &bytes, const QImage &image, int quality)
{
    bytes.resize(0);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jxl");
    writer.setQuality(quality);
    return writer.write(image);
}

// The whole-frame program's write: its packed pixels are part of what it holds.
bool libjxlWrite(QByteArray &bytes, const QImage &image, int quality)
{
    return libjxlEncode(packedRgb(image), image.width(), image.height(), quality, bytes);
}

// A write of a side x side image at quality 90 (0) or 100 (1) into a buffer
// reserved beforehand; the peak is what the writer adds. The first write in
// a process also pays, once, for the memory arenas of the pool's threads: a
// write before the measured one takes that away.
template<bool (*Write)(QByteArray &, const QImage &, int)>
void PeakMemory(benchmark::State &state)
{
    const int side = int(state.range(0));
    const int quality = state.range(1) ? 100 : 90;
    const QImage image = photoLike(side, side, false);
    QByteArray bytes;
    bytes.reserve(qsizetype(side) * side * 4);
    bytes.fill('\0', bytes.capacity());
    double ratio = 0;
    for (auto _ : state) {
        if (!Write(bytes, image, quality)) {
            state.SkipWithError("encode failed");
            return;
        }
        if (!resetPeak()) {
            state.SkipWithError("the resident peak cannot be reset here");
            return;
        }
        const qint64 before = residentKb("VmRSS:");
        if (!Write(bytes, image, quality)) {
            state.SkipWithError("encode failed");
            return;
        }
        const qint64 peak = residentKb("VmHWM:");
        ratio = double(peak - before) * 1024.0 / double(image.sizeInBytes());
    }
    state.counters["peak/input"] = ratio;
    state.counters["inputMB"] = double(image.sizeInBytes()) / (1024.0 * 1024.0);
}

void PixoWriterPeakMemory(benchmark::State &state)
{
    PeakMemory<pixoWrite>(state);
}

void LibjxlWriterPeakMemory(benchmark::State &state)
{
    PeakMemory<libjxlWrite>(state);
}

} // namespace

BENCHMARK(PixoDecode)->ArgName("lossless")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LibjxlDecode)->ArgName("lossless")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(PixoEncode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LibjxlEncode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(PixoWriterPeakMemory)
    ->ArgNames({"side", "lossless"})
    ->Args({4096, 0})
    ->Args({8192, 0})
    ->Args({4096, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(LibjxlWriterPeakMemory)
    ->ArgNames({"side", "lossless"})
    ->Args({4096, 0})
    ->Args({8192, 0})
    ->Args({4096, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
