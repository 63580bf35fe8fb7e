// Decoding 4096 x 4096 (and 1920 x 1080) TGA images, 24-bit and 32-bit,
// uncompressed and run-length encoded, from memory: Pixo through QImageReader
// against stb_image. Pin to one core to compare single-core rates: taskset -c 0 bench_tga
#include "allocationcounter.h"
#include "benchutil.h"

#include <QBuffer>
#include <QFile>
#include <QImageIOHandler>

#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_TGA
#include <stb/stb_image.h>

#include <array>
#include <map>
#include <memory>

namespace {

// Left half photograph-like noise (literal packets), right half flat bands of
// colour (runs): what screenshots and renders look like to a run-length coder.
QImage benchImage(int width, int height, bool alpha)
{
    QImage image = pixobench::photoLike(width, height, alpha);
    const QRgb bands[] = {qRgb(250, 250, 250), qRgb(30, 60, 200), qRgb(12, 200, 40), qRgb(0, 0, 0)};
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = width / 2; x < width; ++x)
            row[x] = bands[(x / 97 + y / 13) % 4];
    }
    return image;
}

void appendPixel(QByteArray &out, QRgb p, bool alpha)
{
    out.append(char(qBlue(p)));
    out.append(char(qGreen(p)));
    out.append(char(qRed(p)));
    if (alpha)
        out.append(char(qAlpha(p)));
}

// A plain run-length coder: runs of 2 or more equal pixels become run packets,
// the rest literal packets, at most 128 pixels each, none crossing a row.
QByteArray encodeRle(const QImage &image)
{
    const bool alpha = image.hasAlphaChannel();
    const int width = image.width();
    const int height = image.height();
    const char header[18] = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(width & 0xFF), char(width >> 8),
                             char(height & 0xFF), char(height >> 8), char(alpha ? 32 : 24), char(alpha ? 0x28 : 0x20)};
    QByteArray out(header, 18);
    for (int y = 0; y < height; ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        int x = 0;
        while (x < width) {
            int run = 1;
            while (x + run < width && run < 128 && row[x + run] == row[x])
                ++run;
            if (run >= 2) {
                out.append(char(0x80 | (run - 1)));
                appendPixel(out, row[x], alpha);
                x += run;
                continue;
            }
            int literal = 1;
            while (x + literal < width && literal < 128
                   && !(x + literal + 1 < width && row[x + literal] == row[x + literal + 1]))
                ++literal;
            out.append(char(literal - 1));
            for (int i = 0; i < literal; ++i)
                appendPixel(out, row[x + i], alpha);
            x += literal;
        }
    }
    return out;
}

// Our writer's file with a TGA 2.0 footer (no extension or developer area),
// as many writers add; the readers ignore it.
QByteArray rawFile(const QImage &image)
{
    return pixobench::encode(image, "tga") + QByteArray(8, 0) + QByteArray("TRUEVISION-XFILE.", 18);
}

// Benchmark arguments: width, height, 32-bit with alpha (1) or 24-bit (0), run-length encoded (1) or not (0).
const QByteArray &testFile(const benchmark::State &state)
{
    static std::map<std::array<int64_t, 4>, QByteArray> files;
    const std::array<int64_t, 4> key{state.range(0), state.range(1), state.range(2), state.range(3)};
    QByteArray &file = files[key];
    if (file.isEmpty()) {
        const QImage image = benchImage(int(key[0]), int(key[1]), key[2] != 0);
        file = key[3] ? encodeRle(image) : rawFile(image);
    }
    return file;
}

void report(benchmark::State &state, long allocationsBefore)
{
    const double pixels = double(state.range(0)) * double(state.range(1));
    state.counters["MP/s"] = benchmark::Counter(pixels * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["allocs/image"] = double(pixobench::allocations - allocationsBefore) / double(state.iterations());
}

void PixoDecode(benchmark::State &state)
{
    const QByteArray &bytes = testFile(state);
    const long before = pixobench::allocations;
    for (auto _ : state) {
        const QImage image = pixobench::decode(bytes, "tga");
        if (image.width() != state.range(0)) {
            state.SkipWithError("Pixo could not read the image");
            return;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
    report(state, before);
}

void StbDecode(benchmark::State &state)
{
    const QByteArray &bytes = testFile(state);
    const long before = pixobench::allocations;
    for (auto _ : state) {
        int width = 0, height = 0, channels = 0;
        stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.constData()), int(bytes.size()),
                                                &width, &height, &channels, 0);
        if (!pixels || width != state.range(0)) {
            stbi_image_free(pixels);
            state.SkipWithError("stb_image could not read the image");
            return;
        }
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    report(state, before);
}

void cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"w", "h", "alpha", "rle"});
    for (const auto &size : {std::array<int64_t, 2>{4096, 4096}, std::array<int64_t, 2>{1920, 1080}})
        for (int64_t rle : {0, 1})
            for (int64_t alpha : {0, 1})
                b->Args({size[0], size[1], alpha, rle});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(PixoDecode)->Apply(cases);
BENCHMARK(StbDecode)->Apply(cases);
