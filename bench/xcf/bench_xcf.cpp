// Flattening a 2048 x 2048 GIMP document of 8 layers in several modes (RLE tiles,
// then zlib tiles), through Qt's loader, against ImageMagick's XCF reader, one core;
// and a 4096 x 4096 document of 8 layers on one core and on eight, beside
// ImageMagick on one, in one closing row.
#include "allocationcounter.h"
#include "benchutil.h"

#include <benchmark/benchmark.h>

#include <Magick++.h>

#include <QElapsedTimer>
#include <QFile>

#include <sched.h>

using namespace pixobench;

namespace {

// The document with RLE tiles (range 0) or zlib tiles (range 1).
const QByteArray &document(int zlib)
{
    // Both files are read on the first call, whichever one is asked for, and kept until the
    // process ends. A file that cannot be opened leaves an empty array, which the benchmarks test
    // for before timing.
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
        // A line such as "VmRSS:   204800 kB" loses its field name and padding; the first word
        // left, 204800, divided by 1024 gives 200 MB.
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Call it after the timing loop, when iterations() holds the full count. One pass is 2048 x 2048 =
// 4.19 MP, so 100 passes in 2 s show as about 210 MP/s.
void report(benchmark::State &state)
{
    state.counters["MP/s"] = benchmark::Counter(2048.0 * 2048.0 * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

void PixoFlatten(benchmark::State &state)
{
    // Fetched ahead of the memory reading and the loop, so loading the file counts in neither the
    // time nor the peak.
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
    // VmHWM is the high-water mark of the whole process, so the difference covers the worst moment
    // of all iterations, not an average.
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
    // Set up once and outside the loop, so start-up is not timed; the limit of one thread keeps
    // the comparison to one core.
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        return true;
    }();
    Q_UNUSED(once);
    for (auto _ : state) {
        // ImageMagick reads the layers as a list; flattening them is its part of the work.
        std::vector<Magick::Image> layers;
        // Magick++ reports failure by throwing, and an exception leaving the benchmark would end
        // the whole run.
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

// A document of our own, written here: RGBA layers of blocky seeded content
// (RLE tiles), for sizes GIMP's fixtures do not reach.
struct BenchLayer
{
    quint32 width, height, mode;
    // Offset of the layer on the canvas; negative values put its corner outside.
    qint32 x, y;
    // Varies the colours from layer to layer; 0 also makes the layer fully opaque.
    int seed;
};

// Appends big-endian, whatever the host's byte order: 2048 becomes 00 00 08 00.
void put32(std::vector<uchar> &out, quint32 v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uchar(v >> s));
}

void put64(std::vector<uchar> &out, quint64 v)
{
    put32(out, quint32(v >> 32));
    put32(out, quint32(v));
}

// Overwrites eight bytes that are already in the buffer, for offsets known only later; at + 8 must
// not exceed out.size().
void patch64(std::vector<uchar> &out, size_t at, quint64 v)
{
    for (int k = 0; k < 8; ++k)
        out[at + size_t(k)] = uchar(v >> (56 - 8 * k));
}

// Appends one tile as four separately packed planes, R, G, B, then alpha. tx and ty are the tile's
// corner in layer pixels, not tile indices.
void rleTile(std::vector<uchar> &out, const BenchLayer &l, quint32 tx, quint32 ty, int w, int h)
{
    std::vector<uchar> plane(size_t(w) * size_t(h));
    for (int c = 0; c < 4; ++c) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Layer coordinates, not tile ones, so the pattern runs on across tile borders.
                const quint32 gx = tx + quint32(x), gy = ty + quint32(y);
                // Alpha steps through 96, 136, 176 and 216 in 32-pixel blocks unless the seed is
                // 0. Colours are flat over 16-pixel blocks and wrap at 256: gx 16, gy 0, channel
                // 1, seed 2 gives (7 + 71 + 58) * 37 = 5032, stored as 168.
                plane[size_t(y * w + x)] = c == 3 ? uchar(l.seed == 0 ? 255 : 96 + ((gx / 32 + gy / 32) % 4) * 40)
                                                  : uchar(((gx / 16) * 7 + (gy / 16) * 13 + quint32(c * 71 + l.seed * 29)) * 37);
            }
        for (size_t i = 0; i < plane.size();) {
            size_t run = 1;
            // The plane is one flat sequence, so a run may cross row ends. The bounds test comes
            // first to keep the index inside the plane, and the cap is what the two-byte count can
            // hold.
            while (i + run < plane.size() && plane[i + run] == plane[i] && run < 65535)
                ++run;
            // Short runs store their length less one, so 16 becomes 15 and the largest is 126.
            // That leaves 127 free to announce a two-byte count: an opaque 64 x 64 alpha plane,
            // 4096 equal bytes, becomes 127, 16, 0, 255.
            if (run <= 127) {
                out.push_back(uchar(run - 1));
            } else {
                out.push_back(127);
                out.push_back(uchar(run >> 8));
                out.push_back(uchar(run));
            }
            out.push_back(plane[i]);
            i += run;
        }
    }
}

// Writes the file front to back in one buffer. Offsets of layers and tiles are unknown when their
// tables are due, so the tables go out as zeros and each slot is patched just before its target is
// appended.
QByteArray benchDocument(quint32 width, quint32 height, const std::vector<BenchLayer> &layers)
{
    std::vector<uchar> out;
    const char tag[] = "gimp xcf v011";
    // 13 characters and the terminating NUL. Version 11 files hold 64-bit offsets, hence put64 for
    // every pointer below.
    out.insert(out.end(), tag, tag + 14);
    put32(out, width);
    put32(out, height);
    put32(out, 0);
    put32(out, 150);
    // Properties are an id, a payload length and the payload; id 0 with length 0 ends the list.
    put32(out, 17); // RLE tiles
    put32(out, 1);
    out.push_back(1);
    put32(out, 0);
    put32(out, 0);
    const size_t list = out.size();
    // Two more slots than layers stay zero: one ends the layer list, the other is the empty
    // channel list.
    for (size_t i = 0; i <= layers.size() + 1; ++i)
        put64(out, 0);
    for (size_t i = 0; i < layers.size(); ++i) {
        const BenchLayer &l = layers[i];
        patch64(out, list + 8 * i, out.size());
        put32(out, l.width);
        put32(out, l.height);
        put32(out, 1);
        // The name's length counts its NUL.
        put32(out, 5);
        out.insert(out.end(), {'l', 'a', 'y', 'r', 0});
        const quint32 props[][3] = {{6, 4, 255}, {7, 4, l.mode}, {8, 4, 1}};
        for (const auto &p : props)
            for (quint32 v : p)
                put32(out, v);
        put32(out, 15);
        put32(out, 8);
        // The cast keeps the two's complement bits, so -100 is written as FFFFFF9C.
        put32(out, quint32(l.x));
        put32(out, quint32(l.y));
        put32(out, 0);
        put32(out, 0);
        // Points just past this pointer and the zero mask pointer after it, 16 bytes in all:
        // written at 1000, it holds 1016. The level pointer below works the same way, with a zero
        // ending its list.
        put64(out, out.size() + 16);
        put64(out, 0);
        put32(out, l.width);
        put32(out, l.height);
        put32(out, 4);
        put64(out, out.size() + 16);
        put64(out, 0);
        put32(out, l.width);
        put32(out, l.height);
        // Rounds up so that a partial tile counts: 100 pixels need 2 columns, 4096 need exactly
        // 64.
        const quint32 columns = (l.width + 63) / 64, rows = (l.height + 63) / 64;
        const size_t table = out.size();
        // The <= adds a zero slot that ends the tile table; the 64-bit product cannot overflow.
        for (quint64 t = 0; t <= quint64(columns) * rows; ++t)
            put64(out, 0);
        for (quint32 ty = 0; ty < rows; ++ty)
            for (quint32 tx = 0; tx < columns; ++tx) {
                patch64(out, table + 8 * (size_t(ty) * columns + tx), out.size());
                // Tiles on the right and bottom edges are cut to the layer: at width 100 the
                // second column is 36 pixels wide.
                rleTile(out, l, tx * 64, ty * 64, int(std::min<quint32>(64, l.width - tx * 64)),
                        int(std::min<quint32>(64, l.height - ty * 64)));
            }
    }
    return QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(out.size()));
}

QByteArray eightLayers(const quint32 (&modes)[8])
{
    std::vector<BenchLayer> layers;
    // A file lists its layers from the top down, so the modes, given bottom first, are written in
    // reverse. modes[0] goes last with seed 0, which makes the bottom layer opaque.
    for (int k = 0; k < 8; ++k)
        layers.push_back({4096, 4096, modes[7 - k], 0, 0, 7 - k});
    return benchDocument(4096, 4096, layers);
}

// Range 0: 4096 x 4096 with eight full-size layers in several modes; range 1:
// a 64 x 64 canvas with one 8192 x 8192 layer; range 2: as 0, all in normal mode.
const QByteArray &largeDocument(int which)
{
    static const QByteArray mixed = eightLayers({28, 30, 31, 0, 21, 37, 32, 28});
    // The canvas shows layer pixels 100 to 163 each way, which touch only 4 of the layer's 128 x
    // 128 tiles.
    static const QByteArray huge = benchDocument(64, 64, {{8192, 8192, 28, -100, -100, 0}});
    static const QByteArray normal = eightLayers({28, 28, 28, 28, 28, 28, 28, 28});
    return which == 0 ? mixed : which == 1 ? huge : normal;
}

qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLongLong();
    return 0;
}

// Peak resident memory of one read above what was resident before it, with
// the peak reset just before the read, beside the output image's size.
void PixoLargeMemory(benchmark::State &state)
{
    // The first call builds all three documents, before any reading is taken, so their memory is
    // part of the baseline.
    const QByteArray &bytes = largeDocument(int(state.range(0)));
    double peak = 0, output = 0;
    for (auto _ : state) {
        // On Linux, writing 5 here lowers VmHWM to the current resident size.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1) {
            state.SkipWithError("cannot reset the peak");
            return;
        }
        // QFile buffers the write, so closing is what gets the byte to the kernel before the
        // baseline and the read.
        clear.close();
        const qint64 before = statusKb("VmRSS:");
        QImage image = decode(bytes, "xcf");
        if (image.isNull()) {
            state.SkipWithError("decode failed");
            return;
        }
        // The first read shows the working buffers; later ones may reuse what
        // the allocator kept resident, so the largest figure is the one.
        peak = std::max(peak, double(statusKb("VmHWM:") - before) / 1024.0);
        output = double(image.sizeInBytes()) / (1024.0 * 1024.0);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["peakAboveMB"] = peak;
    state.counters["outputMB"] = output;
    // What the read needed beyond its result: a peak of 100 MB for a 64 MB image leaves 36.
    state.counters["extraMB"] = peak - output;
}

// Reports time only; the documents are those of PixoLargeMemory.
void MagickLarge(benchmark::State &state)
{
    const QByteArray &bytes = largeDocument(int(state.range(0)));
    Magick::InitializeMagick(nullptr);
    Magick::ResourceLimits::thread(1);
    for (auto _ : state) {
        std::vector<Magick::Image> layers;
        Magick::readImages(&layers, Magick::Blob(bytes.constData(), size_t(bytes.size())));
        Magick::Image flat;
        Magick::flattenImages(&flat, layers.begin(), layers.end());
        benchmark::DoNotOptimize(flat.columns());
    }
}

// Runs fn with the thread (and the threads it starts) on the first `cores` cores
// the process may use; the best time of `runs`, in milliseconds.
template<typename Fn>
double bestOn(int cores, int runs, Fn fn)
{
    cpu_set_t all, some;
    sched_getaffinity(0, sizeof(all), &all);
    CPU_ZERO(&some);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < cores; ++cpu)
        if (CPU_ISSET(cpu, &all) && ++n)
            CPU_SET(cpu, &some);
    sched_setaffinity(0, sizeof(some), &some);
    double best = 1e300;
    for (int k = 0; k < runs; ++k) {
        QElapsedTimer timer;
        timer.start();
        fn();
        best = std::min(best, double(timer.nsecsElapsed()) / 1e6);
    }
    sched_setaffinity(0, sizeof(all), &all);
    return best;
}

// The closing note: the eight-layer 4096 x 4096 document flattened by Pixo on
// one core and on eight, and by ImageMagick on one, in the same run.
void XcfCores(benchmark::State &state)
{
    const QByteArray &bytes = largeDocument(0);
    cpu_set_t all;
    sched_getaffinity(0, sizeof(all), &all);
    if (CPU_COUNT(&all) < 8) {
        // dev.sh bench pins the process to one core; the note asks for eight.
        cpu_set_t eight;
        CPU_ZERO(&eight);
        for (int cpu = 0; cpu < 8; ++cpu)
            CPU_SET(cpu, &eight);
        if (sched_setaffinity(0, sizeof(eight), &eight) != 0) {
            state.SkipWithError("eight cores are not available");
            return;
        }
    }
    Magick::InitializeMagick(nullptr);
    Magick::ResourceLimits::thread(1);
    const auto pixo = [&bytes] { benchmark::DoNotOptimize(decode(bytes, "xcf").constBits()); };
    double one = 0, eight = 0, magick = 0;
    for (auto _ : state) {
        one = bestOn(1, 3, pixo);
        eight = bestOn(8, 5, pixo);
        magick = bestOn(1, 2, [&bytes] {
            std::vector<Magick::Image> layers;
            Magick::readImages(&layers, Magick::Blob(bytes.constData(), size_t(bytes.size())));
            Magick::Image flat;
            Magick::flattenImages(&flat, layers.begin(), layers.end());
            benchmark::DoNotOptimize(flat.columns());
        });
    }
    sched_setaffinity(0, sizeof(all), &all);
    state.counters["oneCoreMs"] = one;
    state.counters["eightCoresMs"] = eight;
    state.counters["magickMs"] = magick;
    state.counters["speedUp8"] = one / eight;
    state.counters["oneCoreVsMagick"] = magick / one;
}

} // namespace

BENCHMARK(PixoLargeMemory)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(MagickLarge)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PixoFlatten)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(MagickFlatten)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(XcfCores)->Unit(benchmark::kMillisecond)->Iterations(1);
