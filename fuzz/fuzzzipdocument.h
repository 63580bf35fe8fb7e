// The body of the ORA and mox targets.
// A ZIP archive ends with its comment length, almost always 0, and begins with
// "PK": the shared body's device pick by the last byte would send every seed
// down the pipe, which the reader refuses at once. The archive goes into a
// buffer every time instead, and is read with the format forced, as read()
// also takes documents the probe does not recognise.
#pragma once

#include "fuzzmain.h"
#include "zipdocumenthandler.h"

template<typename Handler>
int fuzzZipDocument(const uint8_t *data, size_t size, const char *format)
{
    static const bool once = [] {
        QImageReader::setAllocationLimit(256); // megabytes
        return true;
    }();
    Q_UNUSED(once);
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    Handler handler;
    handler.setDevice(&buffer);
    handler.setFormat(format);
    handler.canRead();
    QImage image;
    handler.read(&image);
    pixofuzz::PieceDevice pipe(bytes, 7);
    pipe.open(QIODevice::ReadOnly);
    handler.setDevice(&pipe);
    handler.canRead();
    handler.read(&image);
    return 0;
}
