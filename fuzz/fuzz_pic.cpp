#include "fuzzmain.h"
#include "pichandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzOneInput<SoftimagePICHandler>(data, size, "pic");
    // The handler reads its file strictly forward: an option asked first
    // consumes the header, so the image is also read straight away, and the
    // options asked after it.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    SoftimagePICHandler handler;
    handler.setDevice(&buffer);
    handler.setFormat("pic");
    if (handler.canRead()) {
        QImage image;
        while (handler.read(&image)) {
        }
        handler.option(QImageIOHandler::ImageFormat);
        handler.option(QImageIOHandler::Description);
    }
    return 0;
}
