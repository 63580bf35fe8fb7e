// Shared body of the fuzz targets: the input goes through a QBuffer into one
// handler, as Qt would hand it a file, under a modest allocation limit.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <cstddef>
#include <cstdint>

template<typename Handler>
int fuzzOneInput(const uint8_t *data, size_t size, const char *format)
{
    static const bool once = [] {
        QImageReader::setAllocationLimit(32); // megabytes: keeps runs fast, still far past any seed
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
    handler.option(QImageIOHandler::Size);
    if (handler.canRead()) {
        QImage image;
        handler.read(&image);
    }
    return 0;
}
