// Reading every frame of an animated cursor of 64 frames of 256 x 256 from
// memory: Pixo's ANI plug-in through QImageReader, and Qt's own ICO reader
// decoding the same 64 frames from their bytes, the work the container adds
// to. Pin to one core to compare single-core rates: taskset -c 0 bench_ani
#include "benchutil.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int Side = 256;
constexpr int Frames = 64;

QByteArray chunk(const char *id, const QByteArray &data)
{
    QByteArray out(id, 4);
    char size[4];
    qToLittleEndian<quint32>(quint32(data.size()), size);
    out.append(size, 4).append(data);
    if (data.size() % 2)
        out.append('\0');
    return out;
}

const std::vector<QByteArray> &frames()
{
    static const std::vector<QByteArray> all = [] {
        std::vector<QByteArray> out;
        for (int i = 0; i < Frames; ++i) {
            const QImage picture = pixobench::photoLike(Side + i, Side, true).copy(i, 0, Side, Side);
            out.push_back(pixobench::encode(picture, "ico"));
        }
        return out;
    }();
    return all;
}

// RIFF "ACON": the header (36 bytes: size, frames, steps, width, height, bit
// count, planes, rate, flags with the icon bit), then the frames' list.
const QByteArray &file()
{
    static const QByteArray bytes = [] {
        QByteArray header(36, '\0');
        const quint32 fields[9] = {36, Frames, Frames, Side, Side, 32, 1, 6, 1};
        for (int i = 0; i < 9; ++i)
            qToLittleEndian(fields[i], header.data() + 4 * i);
        QByteArray icons("fram");
        for (const QByteArray &frame : frames())
            icons += chunk("icon", frame);
        return chunk("RIFF", "ACON" + chunk("anih", header) + chunk("LIST", icons));
    }();
    return bytes;
}

void setRate(benchmark::State &state)
{
    state.counters["frames/s"] = benchmark::Counter(Frames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PixoFrames(benchmark::State &state)
{
    QByteArray bytes = file();
    for (auto _ : state) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "ani");
        int read = 0;
        for (QImage image; reader.read(&image); ++read)
            benchmark::DoNotOptimize(image.constBits());
        if (read != Frames)
            state.SkipWithError("not every frame read");
    }
    setRate(state);
}

void BM_QtIcoFrames(benchmark::State &state)
{
    for (auto _ : state) {
        for (const QByteArray &frame : frames()) {
            QImage image = pixobench::decode(frame, "ico");
            if (image.isNull())
                state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(image.constBits());
        }
    }
    setRate(state);
}

} // namespace

BENCHMARK(BM_PixoFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QtIcoFrames)->Unit(benchmark::kMillisecond);
