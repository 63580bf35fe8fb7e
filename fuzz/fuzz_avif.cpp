// An AV1 encode of a megapixel takes seconds under the sanitizers; what the
// writer does with size is reached with small images.
#define PIXO_FUZZ_LARGEST_WRITE_BACK (64 * 1024)
#include "fuzzmain.h"
#include "avifhandler.h"

// Beyond the shared body: the frames of a sequence, a jump back and the timing
// calls, since a later frame is where a broken sequence shows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzOneInput<pixo::avif::AvifHandler>(data, size, "avif");

    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    pixo::avif::AvifHandler handler;
    handler.setDevice(&buffer);
    handler.setFormat("avif");
    handler.loopCount();
    QImage image;
    for (int i = 0; i < 4 && handler.canRead(); ++i) {
        if (!handler.read(&image))
            break;
        handler.nextImageDelay();
    }
    if (handler.imageCount() > 1)
        handler.jumpToImage(handler.imageCount() - 1);
    return 0;
}
