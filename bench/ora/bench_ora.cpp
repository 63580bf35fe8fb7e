// Opening a 4096 x 4096 OpenRaster document through Qt's loader against
// decoding its merged image with Qt's PNG reader from memory, the limit the
// archive layer can approach. One core.
#include "benchutil.h"
#include "zipdocument.h"

#include <benchmark/benchmark.h>

using namespace pixobench;

namespace {

constexpr int Side = 4096;

const QByteArray &mergedPng()
{
    static const QByteArray png = encode(photoLike(Side, Side, true), "png");
    return png;
}

QByteArray document(zip_int32_t method)
{
    return zipDocument("image/openraster", mergedPng(), method);
}

void report(benchmark::State &state)
{
    state.counters["MP/s"] = benchmark::Counter(double(Side) * Side * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
}

void PngFromMemory(benchmark::State &state)
{
    const QByteArray &png = mergedPng();
    for (auto _ : state) {
        QImage image = decode(png, "png");
        benchmark::DoNotOptimize(image.constBits());
    }
    report(state);
}

void OraOpen(benchmark::State &state)
{
    const QByteArray file = document(state.range(0) ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
    if (decode(file, "ora").isNull())
        state.SkipWithError("the document does not open");
    for (auto _ : state) {
        QImage image = decode(file, "ora");
        benchmark::DoNotOptimize(image.constBits());
    }
    report(state);
}

} // namespace

BENCHMARK(PngFromMemory)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(OraOpen)->ArgName("deflated")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);
