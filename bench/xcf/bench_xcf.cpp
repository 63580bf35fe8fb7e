// Flattening a 2048 x 2048 GIMP document of 8 layers in several modes (RLE tiles,
// then zlib tiles), through Qt's loader, against ImageMagick's XCF reader, one core.
#include "allocationcounter.h"
#include "benchutil.h"

#include <benchmark/benchmark.h>

#include <Magick++.h>

#include <QFile>

using namespace pixobench;

namespace {

// The document with RLE tiles (range 0) or zlib tiles (range 1).
const QByteArray &document(int zlib)
{
    static const QByteArray rle = [] {
        QFile file(QStringLiteral(PIXO_XCF_BENCH_DIR "/xcf-bench-2048.xcf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    static const QByteArray deflated = [] {
        QFile file(QStringLiteral(PIXO_XCF_BENCH_DIR "/xcf-bench-2048-zlib.xcf"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return zlib ? deflated : rle;
}

// Resident memory of the process in MB, from /proc: the current figure or its peak.
double residentMB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

void report(benchmark::State &state)
{
    state.counters["MP/s"] = benchmark::Counter(2048.0 * 2048.0 * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

void PixoFlatten(benchmark::State &state)
{
    const QByteArray &bytes = document(int(state.range(0)));
    if (bytes.isEmpty()) {
        state.SkipWithError("no document: run tests/data/xcf/make-fixtures.py");
        return;
    }
    // Run alone (--benchmark_filter=Pixo) for the peak to be the reader's own.
    const double before = residentMB("VmRSS:");
    double output = 0;
    for (auto _ : state) {
        QImage image = decode(bytes, "xcf");
        if (image.isNull()) {
            state.SkipWithError("decode failed");
            return;
        }
        output = double(image.sizeInBytes()) / (1024.0 * 1024.0);
        benchmark::DoNotOptimize(image.constBits());
    }
    report(state);
    state.counters["peakMB"] = residentMB("VmHWM:") - before;
    state.counters["outputMB"] = output;
}

void MagickFlatten(benchmark::State &state)
{
    const QByteArray &bytes = document(int(state.range(0)));
    if (bytes.isEmpty()) {
        state.SkipWithError("no document: run tests/data/xcf/make-fixtures.py");
        return;
    }
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        return true;
    }();
    Q_UNUSED(once);
    for (auto _ : state) {
        // ImageMagick reads the layers as a list; flattening them is its part of the work.
        std::vector<Magick::Image> layers;
        try {
            Magick::readImages(&layers, Magick::Blob(bytes.constData(), size_t(bytes.size())));
        } catch (const Magick::Exception &e) {
            state.SkipWithError(e.what()); // ImageMagick reads no zlib tiles
            return;
        }
        Magick::Image flat;
        Magick::flattenImages(&flat, layers.begin(), layers.end());
        benchmark::DoNotOptimize(flat.columns());
    }
    report(state);
}

} // namespace

BENCHMARK(PixoFlatten)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(MagickFlatten)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
