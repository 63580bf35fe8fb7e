// Decoding a 4096 x 2048 PXR from memory, colour and grey: Pixo through
// QImageReader, and a plain copy of the file's bytes into a fresh buffer, the
// limit of any reader that hands out a new image. Pin to one core to compare
// single-core rates: taskset -c 0 bench_pxr
#include "benchutil.h"

#include <QByteArray>
#include <QImage>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

constexpr int Width = 4096;
constexpr int Height = 2048;
constexpr int HeaderBytes = 512;

// The header fields the format keeps (magic, height, width, layout, 8-bit
// storage, data offset), the rows after the header block.
QByteArray makeFile(bool colour)
{
    const int channels = colour ? 3 : 1;
    QByteArray file(HeaderBytes + qsizetype(Width) * Height * channels, '\0');
    char *out = file.data();
    std::memcpy(out, "\x80\xe8\x00\x00", 4);
    qToLittleEndian<quint16>(Height, out + 416);
    qToLittleEndian<quint16>(Width, out + 418);
    qToLittleEndian<quint16>(colour ? 14 : 8, out + 424);
    qToLittleEndian<quint16>(2, out + 426);
    qToLittleEndian<quint16>(HeaderBytes, out + 428);
    const QImage picture = pixobench::photoLike(Width, Height, false);
    for (int y = 0; y < Height; ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
        uchar *dst = reinterpret_cast<uchar *>(out) + HeaderBytes + qsizetype(y) * Width * channels;
        for (int x = 0; x < Width; ++x) {
            if (colour) {
                dst[3 * x] = uchar(qRed(row[x]));
                dst[3 * x + 1] = uchar(qGreen(row[x]));
                dst[3 * x + 2] = uchar(qBlue(row[x]));
            } else {
                dst[x] = uchar(qGray(row[x]));
            }
        }
    }
    return file;
}

const QByteArray &file(bool colour)
{
    static const QByteArray rgb = makeFile(true);
    static const QByteArray grey = makeFile(false);
    return colour ? rgb : grey;
}

void setRate(benchmark::State &state)
{
    state.counters["MP/s"] = benchmark::Counter(double(Width) * Height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PixoDecode(benchmark::State &state)
{
    const QByteArray &bytes = file(state.range(0));
    for (auto _ : state) {
        QImage image = pixobench::decode(bytes, "pxr");
        if (image.isNull())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

// The copy's buffer is fresh each time, as a decoded image is.
void BM_CopyBytes(benchmark::State &state)
{
    const QByteArray &bytes = file(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<char[]> copy(new char[size_t(bytes.size())]);
        std::memcpy(copy.get(), bytes.constData(), size_t(bytes.size()));
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    setRate(state);
}

} // namespace

// Argument: 1 colour, 0 grey.
BENCHMARK(BM_PixoDecode)->ArgName("colour")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBytes)->ArgName("colour")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
