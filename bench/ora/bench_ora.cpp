// Opening a 4096 x 4096 OpenRaster document through Qt's loader against
// decoding its merged image with Qt's PNG reader from memory, the limit the
// archive layer can approach. One core.
#include "benchutil.h"

#include <benchmark/benchmark.h>

#include <zip.h>

#include <cstdio>
#include <vector>

using namespace pixobench;

namespace {

constexpr int Side = 4096;

const QByteArray &mergedPng()
{
    static const QByteArray png = encode(photoLike(Side, Side, true), "png");
    return png;
}

// A document as painting programs write it: the MIME type stored first, the
// merged image and a layer beside it, entries stored or deflated.
QByteArray document(zip_int32_t method)
{
    const QByteArray mime("image/openraster");
    const QByteArray stack("<image w=\"4096\" h=\"4096\"><stack><layer src=\"data/layer0.png\"/></stack></image>");
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *zip = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
    zip_source_keep(memory);
    const std::vector<std::pair<const char *, const QByteArray *>> entries = {
        {"mimetype", &mime}, {"stack.xml", &stack}, {"mergedimage.png", &mergedPng()}, {"data/layer0.png", &mergedPng()}};
    for (const auto &[name, data] : entries) {
        zip_source_t *source = zip_source_buffer(zip, data->constData(), zip_uint64_t(data->size()), 0);
        const zip_int64_t index = zip_file_add(zip, name, source, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(zip, zip_uint64_t(index), data == &mime ? ZIP_CM_STORE : method, 0);
    }
    zip_close(zip);
    QByteArray bytes;
    zip_source_open(memory);
    zip_source_seek(memory, 0, SEEK_END);
    bytes.resize(zip_source_tell(memory));
    zip_source_seek(memory, 0, SEEK_SET);
    zip_source_read(memory, bytes.data(), zip_uint64_t(bytes.size()));
    zip_source_close(memory);
    zip_source_free(memory);
    zip_error_fini(&error);
    return bytes;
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
