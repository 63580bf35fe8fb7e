// Sun raster decode of 4096 x 4096 images from memory, Pixo through
// QImageReader against ImageMagick's Magick++, both on one core: 24 bits
// uncompressed, 24 bits run-length encoded, and 8 bits with a colour map
// run-length encoded (what netpbm writes for images of few colours).
#include "benchutil.h"

#include <Magick++.h>
#include <QThreadPool>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

// Builds three Sun raster files in memory and times Pixo and Magick++ on the same bytes. rasBytes
// joins header, optional colour map and pixel data; run-length data is encoded first because the
// header carries its encoded length. All three files are made on the first call, whichever kind is
// asked for, and before the timed loop. useOneCore comes first in each benchmark, so that
// ImageMagick is initialised and both thread limits hold before any decoding.
constexpr int Side = 4096;

void useOneCore()
{
    static const bool once = [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::thread(1);
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        return true;
    }();
    (void)once;
}

QByteArray header(int depth, int type, int mapLength, qsizetype length)
{
    QByteArray b(32, 0);
    // Eight 32-bit words, stored big-endian below. A mapLength of 0 also makes the map type 0, and
    // 768 makes it 1.
    const quint32 fields[] = {0x59A66A95, Side, Side, quint32(depth), quint32(length), quint32(type),
                              quint32(mapLength ? 1 : 0), quint32(mapLength)};
    for (int i = 0; i < 8; ++i)
        qToBigEndian(fields[i], b.data() + 4 * i);
    return b;
}

// The format's byte run-length code: runs of 3 or more as 0x80 count-1 value,
// 0x80 itself as 0x80 0x00.
QByteArray runLengthEncode(const QByteArray &data)
{
    QByteArray out;
    out.reserve(data.size());
    qsizetype i = 0;
    while (i < data.size()) {
        qsizetype run = 1;
        // The count byte holds run - 1, so a run stops at 256. Runs may cross row ends, since the
        // rows arrive as one array.
        while (i + run < data.size() && run < 256 && data[i + run] == data[i])
            ++run;
        // Five bytes of 7 become 80 04 07. The count byte of a run is at least 2, so it cannot be
        // mistaken for the 80 00 that stands for a single 0x80.
        if (run >= 3) {
            out.append(char(0x80)).append(char(run - 1)).append(data[i]);
        } else {
            for (qsizetype k = 0; k < run; ++k) {
                out.append(data[i]);
                if (uchar(data[i]) == 0x80)
                    out.append(char(0));
            }
        }
        i += run;
    }
    return out;
}

// Left half photograph-like noise, right half flat bands of grey levels, whose
// bytes repeat: what a byte run-length coder gains on.
QByteArray rows24()
{
    const QImage photo = pixobench::photoLike(Side, Side, false);
    // A row is 12,288 bytes, an even number, so the format's padding of rows to 16 bits adds
    // nothing.
    QByteArray rows(qsizetype(Side) * Side * 3, 0);
    uchar *o = reinterpret_cast<uchar *>(rows.data());
    for (int y = 0; y < Side; ++y) {
        const auto *src = reinterpret_cast<const QRgb *>(photo.constScanLine(y));
        for (int x = 0; x < Side; ++x) {
            // The factor is 0, 80, 160 or 240, and multiplying 0x010101 by it puts that value in
            // all three channels with no carry between them: x = 2048, y = 0 gives 21 % 4 = 1, so
            // grey 80. Equal channels let a byte run continue from one pixel to the next.
            const QRgb p = x < Side / 2 ? src[x] : qRgb(0, 0, 0) + 0x010101u * uint(((x / 97 + y / 13) % 4) * 80);
            *o++ = uchar(qBlue(p));
            *o++ = uchar(qGreen(p));
            *o++ = uchar(qRed(p));
        }
    }
    return rows;
}

QByteArray rows8()
{
    QByteArray rows(qsizetype(Side) * Side, 0);
    uint32_t seed = 12345;
    for (int y = 0; y < Side; ++y) {
        char *row = rows.data() + qsizetype(y) * Side;
        for (int x = 0; x < Side; ++x) {
            // The fixed seed gives the same noise in each run. The top four bits of the wrapping
            // 32-bit value lie in 0 to 15, like the bands, so only 16 colours of the map are used.
            seed = seed * 1664525u + 1013904223u;
            row[x] = char(x < Side / 2 ? int(seed >> 28) : (x / 97 + y / 13) % 16);
        }
    }
    return rows;
}

enum Kind { Raw24, Rle24, Rle8 };

const QByteArray &rasBytes(Kind kind)
{
    static const QByteArray raw24 = [] {
        const QByteArray rows = rows24();
        return header(24, 1, 0, rows.size()) + rows;
    }();
    static const QByteArray rle24 = [] {
        const QByteArray data = runLengthEncode(rows24());
        return header(24, 2, 0, data.size()) + data;
    }();
    static const QByteArray rle8 = [] {
        QByteArray map(768, 0);
        // Only the low byte of i * 7 is kept. As 256 * 7 is a multiple of 256, the map's three
        // planes of 256 bytes come out equal, and index 15, for example, is grey 105.
        for (int i = 0; i < 768; ++i)
            map[i] = char(i * 7);
        const QByteArray data = runLengthEncode(rows8());
        return header(8, 2, 768, data.size()) + map + data;
    }();
    return kind == Raw24 ? raw24 : kind == Rle24 ? rle24 : rle8;
}

void setRate(benchmark::State &state)
{
    state.counters["MP/s"] = benchmark::Counter(double(Side) * Side / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void PixoDecode(benchmark::State &state, Kind kind)
{
    useOneCore();
    const QByteArray &bytes = rasBytes(kind);
    for (auto _ : state) {
        const QImage image = pixobench::decode(bytes, "ras");
        if (image.width() != Side)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image.constBits());
    }
    setRate(state);
}

void MagickDecode(benchmark::State &state, Kind kind)
{
    useOneCore();
    const QByteArray &bytes = rasBytes(kind);
    const Magick::Blob blob(bytes.constData(), size_t(bytes.size()));
    for (auto _ : state) {
        Magick::Image image;
        image.magick("SUN");
        image.read(blob);
        if (image.columns() != Side)
            state.SkipWithError("decode failed");
    }
    setRate(state);
}

} // namespace

BENCHMARK_CAPTURE(PixoDecode, raw24, Raw24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MagickDecode, raw24, Raw24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PixoDecode, rle24, Rle24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MagickDecode, rle24, Rle24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PixoDecode, rle8_cmap, Rle8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(MagickDecode, rle8_cmap, Rle8)->Unit(benchmark::kMillisecond);
