// A JPEG XL encode of a megapixel takes seconds under the sanitizers; what the
// writer does with size is reached with small images.
#define PIXO_FUZZ_LARGEST_WRITE_BACK (64 * 1024)
#include "fuzzmain.h"
#include "jxlhandler.h"

// Besides the shared single read: the sequence operations of an animation,
// forwards, backwards and past the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzOneInput<pixo::jxl::JxlHandler>(data, size, "jxl");

    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    pixo::jxl::JxlHandler handler;
    handler.setDevice(&buffer);
    const int count = handler.imageCount();
    handler.loopCount();
    QImage image;
    for (int i = 0; i < std::min(count, 4) + 1; ++i) {
        if (!handler.read(&image))
            break;
        handler.nextImageDelay();
    }
    if (count > 1 && handler.jumpToImage(count - 1))
        handler.read(&image);
    if (handler.jumpToImage(0))
        handler.read(&image);
    handler.jumpToNextImage();
    return 0;
}
