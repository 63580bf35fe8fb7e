// Decoding 4000 x 3000 RGB documents with alpha, 16-bit raw and 8-bit PackBits
// (and an opaque 8-bit PackBits one), from memory: Pixo through QImageReader,
// stb_image and ImageMagick, in the same run. Besides the rate, each case
// reports the peak of the heap above what was live before the decode, per
// image. Pin to one core to compare single-core rates: taskset -c 0 bench_psd
#include "benchutil.h"

#include <QByteArray>
#include <QImage>

#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#include <stb/stb_image.h>

#ifdef PIXO_BENCH_MAGICK
#include <Magick++.h>
#endif

#include <QtGlobal>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
extern "C" void __libc_free(void *p);

namespace {

// Live heap bytes and their peak, kept by the allocation functions below.
std::atomic<qint64> liveBytes{0};
std::atomic<qint64> peakBytes{0};

void noteAllocated(void *p)
{
    if (!p)
        return;
    const qint64 size = qint64(malloc_usable_size(p));
    const qint64 now = liveBytes.fetch_add(size) + size;
    qint64 peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

void noteFreed(void *p)
{
    if (p)
        liveBytes.fetch_sub(qint64(malloc_usable_size(p)));
}

} // namespace

extern "C" void *malloc(size_t size) noexcept
{
    void *p = __libc_malloc(size);
    noteAllocated(p);
    return p;
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    void *p = __libc_calloc(count, size);
    noteAllocated(p);
    return p;
}

extern "C" void *realloc(void *old, size_t size) noexcept
{
    noteFreed(old);
    void *p = __libc_realloc(old, size);
    noteAllocated(p ? p : (size ? old : nullptr));
    return p;
}

extern "C" void free(void *p) noexcept
{
    noteFreed(p);
    __libc_free(p);
}

namespace {

void be16(QByteArray &b, unsigned v)
{
    b.append(char(v >> 8));
    b.append(char(v));
}

void be32(QByteArray &b, unsigned v)
{
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
}

// A plain PackBits coder: runs of 3 or more equal bytes, literals between.
void packBits(const uchar *row, int size, QByteArray &out)
{
    int i = 0;
    while (i < size) {
        int run = 1;
        while (i + run < size && run < 128 && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            out.append(char(1 - run));
            out.append(char(row[i]));
            i += run;
            continue;
        }
        int literal = 0;
        while (i + literal < size && literal < 128
               && !(i + literal + 2 < size && row[i + literal] == row[i + literal + 1]
                    && row[i + literal] == row[i + literal + 2]))
            ++literal;
        out.append(char(literal - 1));
        out.append(reinterpret_cast<const char *>(row + i), literal);
        i += literal;
    }
}

// An RGB document (4 channels when alpha, with an empty layer section: the
// fourth channel is then alpha), colour stored over white as Photoshop does.
// Left half photograph-like noise, right half flat bands (what runs are made of).
QByteArray makeDocument(int width, int height, int depth, bool alpha, bool rle)
{
    QImage image = pixobench::photoLike(width, height, alpha);
    const QRgb bands[] = {qRgb(250, 250, 250), qRgb(30, 60, 200), qRgb(12, 200, 40), qRgb(0, 0, 0)};
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = width / 2; x < width; ++x)
            row[x] = (bands[(x / 97 + y / 13) % 4] & 0xFFFFFF) | (row[x] & 0xFF000000);
    }
    const int channels = alpha ? 4 : 3;
    const int sampleBytes = depth / 8;
    QByteArray b("8BPS", 4);
    be16(b, 1);
    b.append(QByteArray(6, '\0'));
    be16(b, channels);
    be32(b, height);
    be32(b, width);
    be16(b, depth);
    be16(b, 3);
    be32(b, 0); // colour-mode data
    be32(b, 0); // resources
    be32(b, 0); // layer and mask section
    be16(b, rle ? 1 : 0);

    std::vector<uchar> row(size_t(width) * sampleBytes);
    QByteArray counts;
    QByteArray data;
    for (int c = 0; c < channels; ++c) {
        for (int y = 0; y < height; ++y) {
            const auto *px = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                const int a = qAlpha(px[x]);
                int v = c == 0 ? qRed(px[x]) : c == 1 ? qGreen(px[x]) : c == 2 ? qBlue(px[x]) : a;
                if (c < 3)
                    v = (v * a + 255 * (255 - a) + 127) / 255;
                if (sampleBytes == 1) {
                    row[size_t(x)] = uchar(v);
                } else {
                    row[size_t(x) * 2] = uchar(v);
                    row[size_t(x) * 2 + 1] = uchar(v);
                }
            }
            if (rle) {
                const qsizetype before = data.size();
                packBits(row.data(), int(row.size()), data);
                be16(counts, unsigned(data.size() - before));
            } else {
                data.append(reinterpret_cast<const char *>(row.data()), qsizetype(row.size()));
            }
        }
    }
    return b + counts + data;
}

// Benchmark arguments: width, height, depth, alpha (1) or not (0), PackBits (1) or raw (0).
const QByteArray &testFile(const benchmark::State &state)
{
    static std::map<std::array<int64_t, 5>, QByteArray> files;
    const std::array<int64_t, 5> key{state.range(0), state.range(1), state.range(2), state.range(3), state.range(4)};
    QByteArray &file = files[key];
    if (file.isEmpty())
        file = makeDocument(int(key[0]), int(key[1]), int(key[2]), key[3] != 0, key[4] != 0);
    return file;
}

void report(benchmark::State &state, qint64 peak)
{
    const double pixels = double(state.range(0)) * double(state.range(1));
    state.counters["MP/s"] = benchmark::Counter(pixels * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["peakMB"] = double(peak) / (1024.0 * 1024.0);
}

// Runs decode once per iteration and keeps the largest heap peak above the live bytes before it.
template<typename Decode>
void run(benchmark::State &state, Decode decode)
{
    const QByteArray &bytes = testFile(state);
    qint64 peak = 0;
    for (auto _ : state) {
        const qint64 before = liveBytes.load();
        peakBytes.store(before);
        if (!decode(bytes)) {
            state.SkipWithError("the decoder could not read the document");
            return;
        }
        peak = std::max(peak, peakBytes.load() - before);
    }
    report(state, peak);
}

void PixoDecode(benchmark::State &state)
{
    const int width = int(state.range(0));
    run(state, [width](const QByteArray &bytes) {
        const QImage image = pixobench::decode(bytes, "psd");
        benchmark::DoNotOptimize(image.constBits());
        return image.width() == width;
    });
}

void StbDecode(benchmark::State &state)
{
    const int width = int(state.range(0));
    const bool deep = state.range(2) == 16;
    run(state, [width, deep](const QByteArray &bytes) {
        int w = 0, h = 0, channels = 0;
        const auto *data = reinterpret_cast<const stbi_uc *>(bytes.constData());
        // Four channels out, at the document's depth: what stb does for PSD itself.
        void *pixels = deep ? static_cast<void *>(stbi_load_16_from_memory(data, int(bytes.size()), &w, &h, &channels, 4))
                            : static_cast<void *>(stbi_load_from_memory(data, int(bytes.size()), &w, &h, &channels, 4));
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
        return pixels && w == width;
    });
}

#ifdef PIXO_BENCH_MAGICK
void MagickDecode(benchmark::State &state)
{
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        return true;
    }();
    Q_UNUSED(once);
    const size_t width = size_t(state.range(0));
    run(state, [width](const QByteArray &bytes) {
        Magick::Image image;
        image.magick("PSD");
        image.read(Magick::Blob(bytes.constData(), size_t(bytes.size())));
        return image.columns() == width;
    });
}
#endif

void cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"w", "h", "depth", "alpha", "rle"});
    b->Args({4000, 3000, 16, 1, 0});
    b->Args({4000, 3000, 8, 1, 1});
    b->Args({4000, 3000, 8, 0, 1});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(PixoDecode)->Apply(cases);
BENCHMARK(StbDecode)->Apply(cases);
#ifdef PIXO_BENCH_MAGICK
BENCHMARK(MagickDecode)->Apply(cases);
#endif
