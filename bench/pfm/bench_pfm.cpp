// Decoding a 4096 x 2048 colour PFM from memory, in the machine's byte order
// and in the other one: Pixo through QImageReader, ImageMagick on one thread,
// and a plain copy of the file's bytes into a fresh buffer, the physical limit
// of any reader that hands out a new image. Pin to one core to compare
// single-core rates: taskset -c 0 bench_pfm
#include "benchutil.h"

#include <QByteArray>
#include <QImage>
#include <QtEndian>

#include <benchmark/benchmark.h>

#ifdef PIXO_BENCH_MAGICK
#include <Magick++.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace {

constexpr int Width = 4096;
constexpr int Height = 2048;

QByteArray makeFile(bool littleEndian)
{
    QByteArray file(littleEndian ? "PF\n4096 2048\n-1.0\n" : "PF\n4096 2048\n1.0\n");
    const qsizetype header = file.size();
    file.resize(header + qsizetype(Width) * Height * 12);
    char *out = file.data() + header;
    quint32 seed = 99;
    for (qsizetype i = 0; i < qsizetype(Width) * Height * 3; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float v = float(seed >> 8) / float(1 << 24) * 4.0f;
        if (littleEndian)
            qToLittleEndian(v, out + 4 * i);
        else
            qToBigEndian(v, out + 4 * i);
    }
    return file;
}

const QByteArray &file(bool littleEndian)
{
    static const QByteArray little = makeFile(true);
    static const QByteArray big = makeFile(false);
    return littleEndian ? little : big;
}

void setRate(benchmark::State &state)
{
    state.counters["MP/s"] = benchmark::Counter(double(Width) * Height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PixoDecode(benchmark::State &state)
{
    const QByteArray &bytes = file(state.range(0));
    for (auto _ : state) {
        QImage image = pixobench::decode(bytes, "pfm");
        if (image.isNull())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

// The copy's buffer is fresh each time, as a decoded image is; with the second
// argument it asks for huge pages, as Pixo's image allocation does.
void BM_CopyBytes(benchmark::State &state)
{
    const QByteArray &bytes = file(state.range(0));
    const size_t size = size_t(bytes.size());
    for (auto _ : state) {
        constexpr size_t HugePage = 2 * 1024 * 1024;
        const size_t capacity = (size + HugePage - 1) / HugePage * HugePage;
        std::unique_ptr<char, decltype(&std::free)> copy(static_cast<char *>(std::aligned_alloc(HugePage, capacity)),
                                                         &std::free);
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
        if (state.range(1))
            madvise(copy.get(), capacity, MADV_HUGEPAGE);
#endif
        std::memcpy(copy.get(), bytes.constData(), size);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    setRate(state);
}

#ifdef PIXO_BENCH_MAGICK
void BM_MagickDecode(benchmark::State &state)
{
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        return true;
    }();
    Q_UNUSED(once);
    const QByteArray &bytes = file(state.range(0));
    const Magick::Blob blob(bytes.constData(), size_t(bytes.size()));
    for (auto _ : state) {
        Magick::Image image;
        image.magick("PFM");
        image.read(blob);
        benchmark::DoNotOptimize(image);
    }
    setRate(state);
}
#endif

} // namespace

// Argument: 1 little-endian (this machine's order), 0 big-endian.
BENCHMARK(BM_PixoDecode)->ArgName("little")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBytes)->ArgNames({"little", "huge"})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
#ifdef PIXO_BENCH_MAGICK
BENCHMARK(BM_MagickDecode)->ArgName("little")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
#endif
