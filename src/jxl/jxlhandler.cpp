// The JPEG XL reader: the decoder's state over the whole file, frames counted
// by one walk over their headers, skipped forwards and rewound backwards.
#include "jxlhandler.h"

#include "devicereader.h"
#include "headerfacts.h"
#include "imageio.h"
#include "jxlcolour.h"
#include "jxllimits.h"
#include "jxlmemory.h"
#include "jxlwriter.h"

#include <QColorSpace>
#include <QDebug>
#include <QImage>
#include <QList>
#include <QVariant>

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <climits>

namespace pixo::jxl {

namespace {

constexpr int DefaultQuality = 90;
constexpr qsizetype ProbeSize = 32;
constexpr qsizetype SignatureMinimum = 12;

bool isJxlSignature(const QByteArray &bytes)
{
    const JxlSignature sig = JxlSignatureCheck(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    return sig == JXL_SIG_CODESTREAM || sig == JXL_SIG_CONTAINER;
}

// Ticks to milliseconds; a hostile tick rate must not overflow the int.
int frameDelay(const JxlFrameHeader &frame, const JxlAnimationHeader &animation)
{
    if (animation.tps_numerator == 0 || animation.tps_denominator == 0)
        return 0;
    const double ms = double(frame.duration) * 1000.0 * animation.tps_denominator / animation.tps_numerator + 0.5;
    return ms >= double(INT_MAX) ? INT_MAX : int(ms);
}

// libjxl hands out RGBA bytes; the 32-bit formats hold 0xAARRGGBB words.
// Called from libjxl's worker threads, for disjoint runs of a row.
struct Argb32Rows
{
    uchar *bits;
    qsizetype bytesPerLine;
};

void storeArgb32(void *opaque, size_t x, size_t y, size_t count, const void *pixels)
{
    const auto *rows = static_cast<const Argb32Rows *>(opaque);
    const auto *in = static_cast<const uchar *>(pixels);
    auto *out = reinterpret_cast<QRgb *>(rows->bits + qsizetype(y) * rows->bytesPerLine) + x;
    for (size_t i = 0; i < count; ++i, in += 4)
        out[i] = qRgba(in[0], in[1], in[2], in[3]);
}

} // namespace

struct JxlHandler::Private
{
    ~Private()
    {
        if (runner)
            JxlThreadParallelRunnerDestroy(runner);
        if (decoder)
            JxlDecoderDestroy(decoder);
    }

    bool readRawData(QIODevice *device);
    bool prepareHeader(QIODevice *device);
    bool readBasicInfo();
    bool attachRunner();
    bool prepareColor(QIODevice *device);
    bool ensureFrames(QIODevice *device);
    void chooseOutputColor();
    void choosePixelFormat();
    void chooseFloatFormat(size_t pixels);
    void readColorSpace();
    bool scanFrames();
    bool feedDecoder();
    bool nextEventIs(JxlDecoderStatus wanted, const char *name);
    bool rewind();
    bool seekDecoder(int index);
    bool decodeFrame(int index, QImage *frame);
    bool setOutput(QImage *frame, Argb32Rows *rows);
    QString description() const;
    bool fail() { return sequence->fail(); }

    Sequence *sequence = nullptr;
    int quality = DefaultQuality;
    // The frame libjxl decodes next: frames are skipped forwards, rewound backwards.
    int decoderIndex = 0;
    QByteArray rawData;
    LibraryMemory memory;
    JxlDecoder *decoder = nullptr;
    void *runner = nullptr;
    JxlBasicInfo basicInfo{};
    QColorSpace colorSpace;
    // XYB files are rendered by libjxl into the space asked for.
    bool hasOutputColor = false;
    JxlColorEncoding outputColor{};
    QImage::Format decodeFormat = QImage::Format_Invalid;
    JxlPixelFormat pixelFormat{};
    size_t bufferSize = 0;
};

// Whole file into memory: libjxl decodes from one buffer and is rewound over it.
bool JxlHandler::Private::readRawData(QIODevice *device)
{
    DeviceReader reader(device);
    if (reader.readToEnd(&rawData, wholeFileLimit()))
        return true;
    rawData.clear();
    if (reader.status() == DeviceReader::TooLarge)
        qWarning("JXL file is larger than the image allocation limit");
    return false;
}

bool JxlHandler::Private::prepareHeader(QIODevice *device)
{
    if (sequence->hasHeader())
        return true;
    if (sequence->state() == Sequence::Failed)
        return false;
    if (!device)
        return false;

    if (!readRawData(device))
        return fail();
    if (rawData.isEmpty())
        return false;
    if (!isJxlSignature(rawData))
        return fail();

    const JxlMemoryManager manager = memory.manager();
    decoder = JxlDecoderCreate(&manager);
    if (!decoder) {
        qWarning("ERROR: JxlDecoderCreate failed");
        return fail();
    }
    // Associated alpha would land premultiplied in straight-alpha formats.
    if (JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSetUnpremultiplyAlpha failed");
        return fail();
    }
    if (!readBasicInfo())
        return fail();

    if (basicInfo.xsize == 0 || basicInfo.ysize == 0) {
        qWarning("ERROR: JXL image has zero dimensions");
        return fail();
    }
    if (basicInfo.xsize >= MaxSide || basicInfo.ysize >= MaxSide) {
        qWarning("JXL image (%dx%d) is too large", int(basicInfo.xsize), int(basicInfo.ysize));
        return fail();
    }
    if (Is32BitBuild && basicInfo.xsize > MaxPixels32Bit / basicInfo.ysize) {
        qWarning("JXL image (%dx%d) is too large for 32bit build of the plug-in", int(basicInfo.xsize),
                 int(basicInfo.ysize));
        return fail();
    }
    if (!attachRunner())
        return fail();
    sequence->setState(Sequence::HeaderRead);
    return true;
}

// Feeds the whole file and runs the decoder to its basic info. A still image
// decodes on from there, so the pixels are asked for from the start; the
// frame scan of an animation skips them.
bool JxlHandler::Private::readBasicInfo()
{
    if (!feedDecoder())
        return false;
    if (JxlDecoderSubscribeEvents(decoder,
                                  JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE)
        == JXL_DEC_ERROR) {
        qWarning("ERROR: JxlDecoderSubscribeEvents failed");
        return false;
    }
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    if (status == JXL_DEC_NEED_MORE_INPUT) {
        qWarning("ERROR: JXL data incomplete");
        return false;
    }
    if (status == JXL_DEC_ERROR) {
        qWarning("ERROR: JXL decoding failed");
        return false;
    }
    if (JxlDecoderGetBasicInfo(decoder, &basicInfo) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JXL basic info not available");
        return false;
    }
    return true;
}

// The thread pool is sized from the image, which only the header tells; libjxl
// takes a pool before it starts, so the decoder starts again with it. Without
// a pool libjxl decodes on the calling thread, which is also the fallback when
// the pool cannot be made.
bool JxlHandler::Private::attachRunner()
{
    const int threads = decoderThreads(basicInfo);
    if (threads < 2 || runner)
        return true;
    runner = JxlThreadParallelRunnerCreate(nullptr, size_t(threads));
    if (!runner)
        return true;
    JxlDecoderReleaseInput(decoder);
    JxlDecoderRewind(decoder);
    return readBasicInfo();
}

// Lossless files hold their samples in their own space. XYB files (lossy) are
// rendered into the file's own encoding where Qt can describe it, into sRGB
// otherwise (a file described by an ICC profile alone).
void JxlHandler::Private::chooseOutputColor()
{
    hasOutputColor = false;
    if (basicInfo.uses_original_profile)
        return;
    JxlColorEncoding original{};
    if (JxlDecoderGetColorAsEncodedProfile(decoder, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &original) == JXL_DEC_SUCCESS
        && colorSpaceFromEncoding(original).isValid()) {
        outputColor = original;
    } else {
        JxlColorEncodingSetToSRGB(&outputColor, basicInfo.num_color_channels == 1 ? JXL_TRUE : JXL_FALSE);
    }
    hasOutputColor = true;
}

void JxlHandler::Private::readColorSpace()
{
    JxlColorEncoding encoding{};
    if (JxlDecoderGetColorAsEncodedProfile(decoder, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) == JXL_DEC_SUCCESS) {
        colorSpace = colorSpaceFromEncoding(encoding);
        if (colorSpace.isValid())
            return;
    }
    size_t iccSize = 0;
    if (JxlDecoderGetICCProfileSize(decoder, JXL_COLOR_PROFILE_TARGET_DATA, &iccSize) != JXL_DEC_SUCCESS) {
        qWarning("no ICC, other color profile");
        return;
    }
    if (iccSize == 0) {
        qWarning("Empty ICC data");
        return;
    }
    QByteArray icc(qsizetype(iccSize), Qt::Uninitialized);
    if (JxlDecoderGetColorAsICCProfile(decoder, JXL_COLOR_PROFILE_TARGET_DATA, reinterpret_cast<uint8_t *>(icc.data()),
                                       iccSize)
        != JXL_DEC_SUCCESS) {
        qWarning("Failed to obtain data from JPEG XL decoder");
        return;
    }
    colorSpace = rgbColorSpace(QColorSpace::fromIccProfile(icc));
    // A grey profile whose curve is a table stays as Qt parsed it; its
    // samples are then delivered as grey (choosePixelFormat).
    const bool greyAsParsed = colorSpace.colorModel() == QColorSpace::ColorModel::Gray
        && basicInfo.num_color_channels == 1 && !basicInfo.alpha_bits;
    if (!colorSpace.isValid() || (colorSpace.colorModel() != QColorSpace::ColorModel::Rgb && !greyAsParsed)) {
        qWarning("JXL image has Qt-unsupported or invalid ICC profile!");
        colorSpace = QColorSpace();
    }
}

// Wide-gamut and HDR renderings of lossy files need more than 8 bits. libjxl
// fills the fourth sample of an image without alpha as opaque, which is what
// RGBX64, RGBX16FPx4, RGBX32FPx4 and RGB32 hold there. Grey under a grey
// space that Qt cannot see as RGB is delivered as grey, rows as Qt lays them
// out (aligned to 4 bytes); Qt has no float grey, so float grey goes to 16 bits.
void JxlHandler::Private::choosePixelFormat()
{
    const bool deep = basicInfo.bits_per_sample >= 9 || (hasOutputColor && isWideOrHdr(outputColor));
    const bool grey = colorSpace.colorModel() == QColorSpace::ColorModel::Gray;
    const size_t pixels = size_t(basicInfo.xsize) * size_t(basicInfo.ysize);
    pixelFormat.endianness = JXL_NATIVE_ENDIAN;
    pixelFormat.data_type = deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
    if (grey) {
        pixelFormat.num_channels = 1;
        pixelFormat.align = 4;
        decodeFormat = deep ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8;
        const size_t rowBytes = (size_t(basicInfo.xsize) * (deep ? 2 : 1) + 3) / 4 * 4;
        bufferSize = rowBytes * size_t(basicInfo.ysize);
        return;
    }
    pixelFormat.num_channels = 4;
    pixelFormat.align = 0;
    if (basicInfo.exponent_bits_per_sample > 0) {
        chooseFloatFormat(pixels);
    } else if (deep) {
        bufferSize = pixels * 8;
        decodeFormat = basicInfo.alpha_bits ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    } else {
        bufferSize = pixels * 4;
        decodeFormat = basicInfo.alpha_bits ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    }
}

// Float samples stay float, above 1 and below 0 too: half floats where they
// fit in 16 bits, single floats beyond.
void JxlHandler::Private::chooseFloatFormat(size_t pixels)
{
    const bool alpha = basicInfo.alpha_bits > 0;
    if (basicInfo.bits_per_sample <= 16) {
        pixelFormat.data_type = JXL_TYPE_FLOAT16;
        bufferSize = pixels * 8;
        decodeFormat = alpha ? QImage::Format_RGBA16FPx4 : QImage::Format_RGBX16FPx4;
    } else {
        pixelFormat.data_type = JXL_TYPE_FLOAT;
        bufferSize = pixels * 16;
        decodeFormat = alpha ? QImage::Format_RGBA32FPx4 : QImage::Format_RGBX32FPx4;
    }
}

bool JxlHandler::Private::scanFrames()
{
    QList<int> frameDelays;
    if (!basicInfo.have_animation) {
        sequence->setFrames({0}, 0);
        return true;
    }
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
        if (status == JXL_DEC_FRAME) {
            JxlFrameHeader header;
            if (JxlDecoderGetFrameHeader(decoder, &header) != JXL_DEC_SUCCESS) {
                qWarning("ERROR: JxlDecoderGetFrameHeader failed");
                return fail();
            }
            frameDelays.append(frameDelay(header, basicInfo.animation));
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            if (JxlDecoderSkipCurrentFrame(decoder) != JXL_DEC_SUCCESS) {
                qWarning("ERROR: JXL decoding failed");
                return fail();
            }
        } else if (status == JXL_DEC_SUCCESS) {
            if (frameDelays.size() == 1) {
                qWarning("JXL file was marked as animation but it has only one frame.");
                basicInfo.have_animation = JXL_FALSE;
            } else if (frameDelays.isEmpty()) {
                qWarning("no frames loaded by the JXL plug-in");
                return fail();
            }
            const quint32 loops = basicInfo.animation.num_loops;
            sequence->setFrames(frameDelays, loops == 0 ? -1 : int(std::min<quint32>(loops - 1, INT_MAX)));
            return true;
        } else if (status == JXL_DEC_NEED_MORE_INPUT) {
            qWarning("ERROR: JXL data incomplete");
            return fail();
        } else if (status == JXL_DEC_ERROR) {
            qWarning("ERROR: JXL decoding failed");
            return fail();
        } else {
            qWarning("Unexpected event %d instead of JXL_DEC_FRAME", int(status));
            return fail();
        }
    }
}

// The colour encoding after the basic info: the space and the pixel format
// the frames are delivered in, before any frame is looked at.
bool JxlHandler::Private::prepareColor(QIODevice *device)
{
    if (!prepareHeader(device))
        return false;
    if (decodeFormat != QImage::Format_Invalid)
        return true;
    if (sequence->state() != Sequence::HeaderRead)
        return false;
    if (!nextEventIs(JXL_DEC_COLOR_ENCODING, "JXL_DEC_COLOR_ENCODING"))
        return fail();
    chooseOutputColor();
    if (hasOutputColor)
        JxlDecoderSetPreferredColorProfile(decoder, &outputColor);
    readColorSpace();
    choosePixelFormat();
    return true;
}

QString JxlHandler::Private::description() const
{
    QString text;
    addHeaderFact(&text, ColorSpaceKey, colorSpaceWords(colorSpace));
    addHeaderFact(&text, BitDepthKey, bitDepthWords(int(basicInfo.bits_per_sample), basicInfo.exponent_bits_per_sample > 0));
    return text;
}

bool JxlHandler::Private::ensureFrames(QIODevice *device)
{
    if (!prepareHeader(device))
        return false;
    if (sequence->hasFrames())
        return true;
    if (sequence->state() != Sequence::HeaderRead)
        return false;

    if (!prepareColor(device))
        return false;

    // Refused before libjxl spends memory on the pixels, which a frame scan or
    // a skip to a later frame would do before the first frame buffer is made.
    const QSize size(int(basicInfo.xsize), int(basicInfo.ysize));
    if (!fitsAllocationLimit(size, decodeFormat)) {
        qWarning("Memory cannot be allocated");
        return fail();
    }
    // libjxl works on at least four bytes a pixel, whatever it hands out.
    const qint64 frameBytes = std::max<qint64>(qint64(bufferSize), qint64(size.width()) * size.height() * 4);
    memory.setBudget(decoderBudget(basicInfo, frameBytes));

    // A still image decodes on from here; the scan of an animation walks the
    // decoder to its end.
    const bool scanned = basicInfo.have_animation;
    if (!scanFrames())
        return false;
    return !scanned || rewind();
}

// Gives the decoder its thread pool, where there is one, and the whole file.
bool JxlHandler::Private::feedDecoder()
{
    if (runner && JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, runner) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSetParallelRunner failed");
        return false;
    }
    if (JxlDecoderSetInput(decoder, reinterpret_cast<const uint8_t *>(rawData.constData()), size_t(rawData.size()))
        != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSetInput failed");
        return false;
    }
    JxlDecoderCloseInput(decoder);
    return true;
}

// Runs the decoder on to its next event, which must be `wanted` (named for the warning).
bool JxlHandler::Private::nextEventIs(JxlDecoderStatus wanted, const char *name)
{
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    if (status == wanted)
        return true;
    qWarning("Unexpected event %d instead of %s", int(status), name);
    return false;
}

bool JxlHandler::Private::rewind()
{
    decoderIndex = 0;
    JxlDecoderReleaseInput(decoder);
    JxlDecoderRewind(decoder);
    if (!feedDecoder())
        return fail();

    // A rewind forgets the colour asked for: a rendered file asks again.
    const int events = hasOutputColor ? JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE : JXL_DEC_FULL_IMAGE;
    if (JxlDecoderSubscribeEvents(decoder, events) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSubscribeEvents failed");
        return fail();
    }
    if (!hasOutputColor)
        return true;
    if (!nextEventIs(JXL_DEC_COLOR_ENCODING, "JXL_DEC_COLOR_ENCODING"))
        return fail();
    JxlDecoderSetPreferredColorProfile(decoder, &outputColor);
    return true;
}

// Skipping never decodes pixels: libjxl walks frame headers only.
bool JxlHandler::Private::seekDecoder(int index)
{
    if (index < decoderIndex && !rewind())
        return false;
    if (index > decoderIndex)
        JxlDecoderSkipFrames(decoder, size_t(index - decoderIndex));
    decoderIndex = index;
    return true;
}

// 16-bit, float and grey samples land in the image as they are (its rows are
// contiguous, or aligned as libjxl is told); 8-bit RGBA is stored as words
// on the way.
bool JxlHandler::Private::setOutput(QImage *frame, Argb32Rows *rows)
{
    if (pixelFormat.data_type == JXL_TYPE_UINT8 && pixelFormat.num_channels == 4) {
        *rows = Argb32Rows{frame->bits(), frame->bytesPerLine()};
        return JxlDecoderSetImageOutCallback(decoder, &pixelFormat, storeArgb32, rows) == JXL_DEC_SUCCESS;
    }
    size_t needed = 0;
    return JxlDecoderImageOutBufferSize(decoder, &pixelFormat, &needed) == JXL_DEC_SUCCESS && needed <= bufferSize
        && qsizetype(needed) <= frame->sizeInBytes()
        && JxlDecoderSetImageOutBuffer(decoder, &pixelFormat, frame->bits(), needed) == JXL_DEC_SUCCESS;
}

bool JxlHandler::Private::decodeFrame(int index, QImage *frame)
{
    if (!seekDecoder(index))
        return false;
    JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    // A still image decodes on from its header: its frame header comes first.
    while (status == JXL_DEC_FRAME)
        status = JxlDecoderProcessInput(decoder);
    if (status != JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        qWarning("Unexpected event %d instead of JXL_DEC_NEED_IMAGE_OUT_BUFFER", int(status));
        return fail();
    }

    *frame = allocateImageOrNull(QSize(int(basicInfo.xsize), int(basicInfo.ysize)), decodeFormat);
    if (frame->isNull()) {
        qWarning("Memory cannot be allocated");
        return fail();
    }
    frame->setColorSpace(colorSpace);

    Argb32Rows rows{};
    if (!setOutput(frame, &rows)) {
        qWarning("ERROR: JxlDecoderSetImageOutBuffer failed");
        return fail();
    }
    if (!nextEventIs(JXL_DEC_FULL_IMAGE, "JXL_DEC_FULL_IMAGE"))
        return fail();
    ++decoderIndex;
    return true;
}

JxlHandler::JxlHandler()
    : SequenceHandler("jxl", &JxlHandler::canRead)
    , d(std::make_unique<Private>())
{
    d->sequence = &sequence();
}

JxlHandler::~JxlHandler() = default;

bool JxlHandler::canRead(QIODevice *device)
{
    if (!device)
        return false;
    const QByteArray head = peekBytes(device, ProbeSize);
    return head.size() >= SignatureMinimum && isJxlSignature(head);
}

bool JxlHandler::prepareFrames() const
{
    return d->ensureFrames(device());
}

bool JxlHandler::decodeFrame(int index, QImage *image)
{
    return d->decodeFrame(index, image);
}

int JxlHandler::imageCount() const
{
    if (!d->prepareHeader(device()))
        return 0;
    // A still image is one frame without a scan.
    if (!sequence().hasFrames() && !d->basicInfo.have_animation)
        return 1;
    return SequenceHandler::imageCount();
}

bool JxlHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation || option == ImageFormat || option == Description;
}

QVariant JxlHandler::option(ImageOption option) const
{
    if (!supportsOption(option))
        return QVariant();
    if (option == Quality)
        return d->quality;
    if (!d->prepareHeader(device()))
        return QVariant();
    if (option == Animation)
        return bool(d->basicInfo.have_animation);
    if (option == ImageFormat || option == Description) {
        if (!d->prepareColor(device()))
            return QVariant();
        if (option == ImageFormat)
            return QVariant::fromValue(d->decodeFormat);
        return d->description();
    }
    return QSize(int(d->basicInfo.xsize), int(d->basicInfo.ysize));
}

void JxlHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        d->quality = clampQuality(value.toInt(), DefaultQuality);
        return;
    }
    QImageIOHandler::setOption(option, value);
}

bool JxlHandler::write(const QImage &image)
{
    d->quality = clampQuality(d->quality, DefaultQuality);
    return writeImage(device(), image, d->quality);
}

} // namespace pixo::jxl
