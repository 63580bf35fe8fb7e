// A layered document as painting programs write it, for the ORA and mox
// benchmarks: the MIME type stored first, the merged image and a layer beside
// it, the PNG entries stored or deflated. Written with libzip.
#pragma once

#include <QByteArray>

#include <zip.h>

#include <utility>
#include <vector>

namespace pixobench {

inline QByteArray zipDocument(const QByteArray &mime, const QByteArray &png, zip_int32_t method)
{
    const QByteArray stack("<image><stack><layer src=\"data/layer0.png\"/></stack></image>");
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *zip = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
    zip_source_keep(memory);
    const std::vector<std::pair<const char *, const QByteArray *>> entries = {
        {"mimetype", &mime}, {"stack.xml", &stack}, {"mergedimage.png", &png}, {"data/layer0.png", &png}};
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

} // namespace pixobench
