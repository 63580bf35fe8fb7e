#include "jxlhandler.h"

#include "devicereader.h"
#include "devicewriter.h"
#include "imageio.h"
#include "sequence.h"

#include <QColorSpace>
#include <QDebug>
#include <QImage>
#include <QList>
#include <QVariant>

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

constexpr int DefaultQuality = 90;
constexpr quint32 MaxSide = 65536;
// 2^26 pixels: what a 32-bit build can address for one frame and its conversion.
constexpr quint32 MaxPixels32Bit = 67108864;
constexpr bool Is32BitBuild = sizeof(void *) < 8;
constexpr qsizetype ProbeSize = 32;
constexpr qsizetype SignatureMinimum = 12;

// libjxl's own working memory while decoding, as a multiple of the image it
// decodes to: lossless frames are held as 32-bit planes, four bytes a sample
// (about 4x an 8-bit image, measured), with room for the transforms beside
// them; animations also keep up to four earlier frames as float planes to
// blend with. Each worker also holds rows of the frame's width (about 4.5 MB
// a worker measured at 65535 columns). Before the header tells the image
// size, the header alone is parsed within the floor.
constexpr qint64 DecoderMemoryShare = 8;
constexpr qint64 AnimationMemoryShare = 24;
constexpr qint64 WorkerBytesPerColumn = 256;
constexpr qint64 DecoderMemoryFloor = 64ll * 1024 * 1024;

// PQ signals are absolute up to 10000 cd/m2; HLG's nominal peak is 1000.
constexpr float PqIntensityTarget = 10000.0f;
constexpr float HlgIntensityTarget = 1000.0f;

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

// Grey samples travel as RGB (libjxl delivers them so, and the writer sends
// three channels), which a grey colour space does not describe; the same white
// point and curve on sRGB primaries describe the replicated grey exactly.
QColorSpace rgbColorSpace(const QColorSpace &space)
{
    if (!space.isValid() || space.colorModel() != QColorSpace::ColorModel::Gray)
        return space;
    const QColorSpace rgb(space.whitePoint(), QPointF(0.64, 0.33), QPointF(0.30, 0.60), QPointF(0.15, 0.06),
                          space.transferFunction(), space.gamma());
    return rgb.isValid() ? rgb : QColorSpace();
}

// ---- Colour encodings: libjxl's description of a colour space and Qt's ----

constexpr QPointF D65(0.3127, 0.3290);
constexpr QPointF AdobeRed(0.64, 0.33);
constexpr QPointF AdobeGreen(0.21, 0.71);
constexpr QPointF AdobeBlue(0.15, 0.06);

QPointF point(const double xy[2])
{
    return QPointF(xy[0], xy[1]);
}

// Qt's curve for a JPEG XL transfer function; false where Qt has none.
bool transferFromEncoding(const JxlColorEncoding &e, QColorSpace::TransferFunction *transfer, float *gamma)
{
    *gamma = 0.0f;
    switch (e.transfer_function) {
    case JXL_TRANSFER_FUNCTION_SRGB:
        *transfer = QColorSpace::TransferFunction::SRgb;
        return true;
    case JXL_TRANSFER_FUNCTION_LINEAR:
        *transfer = QColorSpace::TransferFunction::Linear;
        return true;
    case JXL_TRANSFER_FUNCTION_709:
        // BT.2020's curve is BT.709's.
        *transfer = QColorSpace::TransferFunction::Bt2020;
        return true;
    case JXL_TRANSFER_FUNCTION_PQ:
        *transfer = QColorSpace::TransferFunction::St2084;
        return true;
    case JXL_TRANSFER_FUNCTION_HLG:
        *transfer = QColorSpace::TransferFunction::Hlg;
        return true;
    case JXL_TRANSFER_FUNCTION_DCI:
        *transfer = QColorSpace::TransferFunction::Gamma;
        *gamma = 2.6f;
        return true;
    case JXL_TRANSFER_FUNCTION_GAMMA:
        // libjxl keeps the encoding exponent, Qt the decoding one.
        if (!(e.gamma > 0.0 && e.gamma <= 1.0))
            return false;
        *transfer = QColorSpace::TransferFunction::Gamma;
        *gamma = float(1.0 / e.gamma);
        return true;
    default:
        return false;
    }
}

bool whitePointFromEncoding(const JxlColorEncoding &e, QPointF *white)
{
    switch (e.white_point) {
    case JXL_WHITE_POINT_D65:
        *white = D65;
        return true;
    case JXL_WHITE_POINT_E:
        *white = QPointF(1.0 / 3, 1.0 / 3);
        return true;
    case JXL_WHITE_POINT_DCI:
        *white = QPointF(0.314, 0.351);
        return true;
    case JXL_WHITE_POINT_CUSTOM:
        *white = point(e.white_point_xy);
        return true;
    default:
        return false;
    }
}

// The Qt colour space of a JPEG XL colour encoding; invalid where Qt has no
// curve for the transfer. Grey comes out as RGB, as the samples do.
QColorSpace colorSpaceFromEncoding(const JxlColorEncoding &e)
{
    if (e.color_space != JXL_COLOR_SPACE_RGB && e.color_space != JXL_COLOR_SPACE_GRAY)
        return QColorSpace();
    QColorSpace::TransferFunction transfer;
    float gamma;
    QPointF white;
    if (!transferFromEncoding(e, &transfer, &gamma) || !whitePointFromEncoding(e, &white))
        return QColorSpace();

    // The named primaries' points, for a white point other than D65.
    QColorSpace::Primaries named;
    QPointF red, green, blue;
    if (e.color_space == JXL_COLOR_SPACE_GRAY || e.primaries == JXL_PRIMARIES_SRGB) {
        named = QColorSpace::Primaries::SRgb;
        red = QPointF(0.64, 0.33), green = QPointF(0.30, 0.60), blue = QPointF(0.15, 0.06);
    } else if (e.primaries == JXL_PRIMARIES_P3) {
        named = QColorSpace::Primaries::DciP3D65;
        red = QPointF(0.680, 0.320), green = QPointF(0.265, 0.690), blue = QPointF(0.150, 0.060);
    } else if (e.primaries == JXL_PRIMARIES_2100) {
        named = QColorSpace::Primaries::Bt2020;
        red = QPointF(0.708, 0.292), green = QPointF(0.170, 0.797), blue = QPointF(0.131, 0.046);
    } else if (e.primaries == JXL_PRIMARIES_CUSTOM) {
        named = QColorSpace::Primaries::Custom;
        red = point(e.primaries_red_xy), green = point(e.primaries_green_xy), blue = point(e.primaries_blue_xy);
    } else {
        return QColorSpace();
    }
    if (named != QColorSpace::Primaries::Custom && e.white_point == JXL_WHITE_POINT_D65)
        return QColorSpace(named, transfer, gamma);
    const QColorSpace space(white, red, green, blue, transfer, gamma);
    return space.isValid() ? space : QColorSpace();
}

void setPoint(double xy[2], QPointF p)
{
    xy[0] = p.x();
    xy[1] = p.y();
}

// The JPEG XL colour encoding of a Qt colour space, where one describes it
// (named primaries on D65, and the curves libjxl knows); false otherwise.
bool encodingFromColorSpace(const QColorSpace &space, JxlColorEncoding *e)
{
    if (!space.isValid() || space.colorModel() != QColorSpace::ColorModel::Rgb)
        return false;
    *e = JxlColorEncoding{};
    e->color_space = JXL_COLOR_SPACE_RGB;
    e->white_point = JXL_WHITE_POINT_D65;
    e->rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
    switch (space.transferFunction()) {
    case QColorSpace::TransferFunction::SRgb:
        e->transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
        break;
    case QColorSpace::TransferFunction::Linear:
        e->transfer_function = JXL_TRANSFER_FUNCTION_LINEAR;
        break;
    case QColorSpace::TransferFunction::Gamma:
        if (!(space.gamma() >= 1.0f))
            return false;
        e->transfer_function = JXL_TRANSFER_FUNCTION_GAMMA;
        e->gamma = 1.0 / space.gamma();
        break;
    case QColorSpace::TransferFunction::Bt2020:
        e->transfer_function = JXL_TRANSFER_FUNCTION_709;
        break;
    case QColorSpace::TransferFunction::St2084:
        e->transfer_function = JXL_TRANSFER_FUNCTION_PQ;
        break;
    case QColorSpace::TransferFunction::Hlg:
        e->transfer_function = JXL_TRANSFER_FUNCTION_HLG;
        break;
    default:
        return false;
    }
    switch (space.primaries()) {
    case QColorSpace::Primaries::SRgb:
        e->primaries = JXL_PRIMARIES_SRGB;
        break;
    case QColorSpace::Primaries::DciP3D65:
        e->primaries = JXL_PRIMARIES_P3;
        break;
    case QColorSpace::Primaries::Bt2020:
        e->primaries = JXL_PRIMARIES_2100;
        break;
    case QColorSpace::Primaries::AdobeRgb:
        e->primaries = JXL_PRIMARIES_CUSTOM;
        setPoint(e->primaries_red_xy, AdobeRed);
        setPoint(e->primaries_green_xy, AdobeGreen);
        setPoint(e->primaries_blue_xy, AdobeBlue);
        break;
    default:
        return false;
    }
    return true;
}

// Spaces whose colours or signal go past what 8-bit sRGB-like samples hold:
// decoded into 16 bits.
bool isWideOrHdr(const JxlColorEncoding &e)
{
    const bool srgbPrimaries = e.color_space == JXL_COLOR_SPACE_GRAY || e.primaries == JXL_PRIMARIES_SRGB;
    return !srgbPrimaries || e.transfer_function == JXL_TRANSFER_FUNCTION_PQ
        || e.transfer_function == JXL_TRANSFER_FUNCTION_HLG || e.transfer_function == JXL_TRANSFER_FUNCTION_LINEAR;
}

// ---- libjxl's memory, bounded ----

// Counts what libjxl allocates (from its worker threads too) and refuses past
// a budget, so that no header makes the library take what the image could not.
struct LibraryMemory
{
    // Each block carries its size in front, aligned as malloc aligns.
    static constexpr size_t Header = alignof(std::max_align_t);

    std::atomic<qint64> used{0};
    std::atomic<qint64> budget{DecoderMemoryFloor};

    static void *alloc(void *opaque, size_t size)
    {
        auto *self = static_cast<LibraryMemory *>(opaque);
        if (size > size_t(std::numeric_limits<qint64>::max()) - Header)
            return nullptr;
        const qint64 total = self->used.fetch_add(qint64(size)) + qint64(size);
        if (total > self->budget.load()) {
            self->used.fetch_sub(qint64(size));
            return nullptr;
        }
        auto *block = static_cast<unsigned char *>(std::malloc(size + Header));
        if (!block) {
            self->used.fetch_sub(qint64(size));
            return nullptr;
        }
        std::memcpy(block, &size, sizeof(size));
        return block + Header;
    }
    static void free(void *opaque, void *address)
    {
        if (!address)
            return;
        auto *block = static_cast<unsigned char *>(address) - Header;
        size_t size;
        std::memcpy(&size, block, sizeof(size));
        static_cast<LibraryMemory *>(opaque)->used.fetch_sub(qint64(size));
        std::free(block);
    }
    JxlMemoryManager manager() { return JxlMemoryManager{this, alloc, free}; }
};

} // namespace

struct QJpegXLHandler::Private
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
    bool ensureFrames(QIODevice *device);
    void chooseOutputColor();
    void readColorSpace();
    bool scanFrames();
    bool feedDecoder();
    bool nextEventIs(JxlDecoderStatus wanted, const char *name);
    bool rewind();
    bool seekDecoder(int index);
    bool decodeFrame();
    bool fail() { return sequence.fail(); }

    pixo::Sequence sequence;
    int quality = DefaultQuality;
    // The frame libjxl decodes next: frames are skipped forwards, rewound backwards.
    int decoderIndex = 0;
    QByteArray rawData;
    LibraryMemory memory;
    JxlDecoder *decoder = nullptr;
    void *runner = nullptr;
    JxlBasicInfo basicInfo{};
    QImage currentFrame;
    QColorSpace colorSpace;
    // XYB files are rendered by libjxl into the space asked for.
    bool hasOutputColor = false;
    JxlColorEncoding outputColor{};
    QImage::Format decodeFormat = QImage::Format_Invalid;
    JxlPixelFormat pixelFormat{};
    size_t bufferSize = 0;
};

// Whole file into memory: libjxl decodes from one buffer and is rewound over it.
bool QJpegXLHandler::Private::readRawData(QIODevice *device)
{
    pixo::DeviceReader reader(device);
    if (reader.readToEnd(&rawData, pixo::wholeFileLimit()))
        return true;
    rawData.clear();
    if (reader.status() == pixo::DeviceReader::TooLarge)
        qWarning("JXL file is larger than the image allocation limit");
    return false;
}

bool QJpegXLHandler::Private::prepareHeader(QIODevice *device)
{
    if (sequence.hasHeader())
        return true;
    if (sequence.state() == pixo::Sequence::Failed)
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

    // Without a runner libjxl decodes on the calling thread, which is the
    // fallback when the pool cannot be made.
    const int threads = pixo::codecThreadCount();
    if (threads >= 2 && !runner)
        runner = JxlThreadParallelRunnerCreate(nullptr, size_t(threads));
    if (!feedDecoder())
        return fail();

    // A still image decodes on from its header, so the pixels are asked for
    // from the start; the frame scan of an animation skips them.
    if (JxlDecoderSubscribeEvents(decoder,
                                  JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE)
        == JXL_DEC_ERROR) {
        qWarning("ERROR: JxlDecoderSubscribeEvents failed");
        return fail();
    }

    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    if (status == JXL_DEC_NEED_MORE_INPUT) {
        qWarning("ERROR: JXL data incomplete");
        return fail();
    }
    if (status == JXL_DEC_ERROR) {
        qWarning("ERROR: JXL decoding failed");
        return fail();
    }
    if (JxlDecoderGetBasicInfo(decoder, &basicInfo) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JXL basic info not available");
        return fail();
    }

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

    sequence.setState(pixo::Sequence::HeaderRead);
    return true;
}

// Lossless files hold their samples in their own space. XYB files (lossy) are
// rendered into the file's own encoding where Qt can describe it, into sRGB
// otherwise (a file described by an ICC profile alone).
void QJpegXLHandler::Private::chooseOutputColor()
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

void QJpegXLHandler::Private::readColorSpace()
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
    if (!colorSpace.isValid() || colorSpace.colorModel() != QColorSpace::ColorModel::Rgb) {
        qWarning("JXL image has Qt-unsupported or invalid ICC profile!");
        colorSpace = QColorSpace();
    }
}

bool QJpegXLHandler::Private::scanFrames()
{
    QList<int> frameDelays;
    if (!basicInfo.have_animation) {
        sequence.setFrames({0}, 0);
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
            sequence.setFrames(frameDelays, loops == 0 ? -1 : int(std::min<quint32>(loops - 1, INT_MAX)));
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

bool QJpegXLHandler::Private::ensureFrames(QIODevice *device)
{
    if (!prepareHeader(device))
        return false;
    if (sequence.hasFrames())
        return true;
    if (sequence.state() != pixo::Sequence::HeaderRead)
        return false;

    if (!nextEventIs(JXL_DEC_COLOR_ENCODING, "JXL_DEC_COLOR_ENCODING"))
        return fail();
    chooseOutputColor();
    if (hasOutputColor)
        JxlDecoderSetPreferredColorProfile(decoder, &outputColor);

    pixelFormat.num_channels = 4;
    pixelFormat.endianness = JXL_NATIVE_ENDIAN;
    pixelFormat.align = 0;
    const size_t pixels = size_t(basicInfo.xsize) * size_t(basicInfo.ysize);
    // Wide-gamut and HDR renderings of lossy files need more than 8 bits.
    // libjxl fills the fourth sample of an image without alpha as opaque,
    // which is what RGBX64 and RGB32 hold there.
    if (basicInfo.bits_per_sample >= 9 || (hasOutputColor && isWideOrHdr(outputColor))) {
        pixelFormat.data_type = JXL_TYPE_UINT16;
        bufferSize = pixels * 8;
        decodeFormat = basicInfo.alpha_bits ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    } else {
        pixelFormat.data_type = JXL_TYPE_UINT8;
        bufferSize = pixels * 4;
        decodeFormat = basicInfo.alpha_bits ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    }
    // Refused before libjxl spends memory on the pixels, which a frame scan or
    // a skip to a later frame would do before the first frame buffer is made.
    const QSize size(int(basicInfo.xsize), int(basicInfo.ysize));
    if (!pixo::fitsAllocationLimit(size, decodeFormat)) {
        qWarning("Memory cannot be allocated");
        return fail();
    }
    const qint64 share = basicInfo.have_animation ? AnimationMemoryShare : DecoderMemoryShare;
    const qint64 workers = qint64(pixo::codecThreadCount()) + 1;
    memory.budget = DecoderMemoryFloor + share * qint64(bufferSize)
        + workers * WorkerBytesPerColumn * qint64(basicInfo.xsize);

    readColorSpace();
    // A still image decodes on from here; the scan of an animation walks the
    // decoder to its end.
    const bool scanned = basicInfo.have_animation;
    if (!scanFrames())
        return false;
    return !scanned || rewind();
}

// Gives the decoder its thread pool, where there is one, and the whole file.
bool QJpegXLHandler::Private::feedDecoder()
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
bool QJpegXLHandler::Private::nextEventIs(JxlDecoderStatus wanted, const char *name)
{
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    if (status == wanted)
        return true;
    qWarning("Unexpected event %d instead of %s", int(status), name);
    return false;
}

bool QJpegXLHandler::Private::rewind()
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
bool QJpegXLHandler::Private::seekDecoder(int index)
{
    if (index < decoderIndex && !rewind())
        return false;
    if (index > decoderIndex)
        JxlDecoderSkipFrames(decoder, size_t(index - decoderIndex));
    decoderIndex = index;
    return true;
}

namespace {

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

bool QJpegXLHandler::Private::decodeFrame()
{
    if (!seekDecoder(sequence.current()))
        return false;
    JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    // A still image decodes on from its header: its frame header comes first.
    while (status == JXL_DEC_FRAME)
        status = JxlDecoderProcessInput(decoder);
    if (status != JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
        qWarning("Unexpected event %d instead of JXL_DEC_NEED_IMAGE_OUT_BUFFER", int(status));
        return fail();
    }

    currentFrame = pixo::allocateImageOrNull(QSize(int(basicInfo.xsize), int(basicInfo.ysize)), decodeFormat);
    if (currentFrame.isNull()) {
        qWarning("Memory cannot be allocated");
        return fail();
    }
    currentFrame.setColorSpace(colorSpace);

    // 16-bit samples land in the image as they are (its rows are contiguous:
    // 8 bytes a pixel); 8-bit ones are stored as words on the way.
    size_t needed = 0;
    bool accepted;
    Argb32Rows rows{currentFrame.bits(), currentFrame.bytesPerLine()};
    if (pixelFormat.data_type == JXL_TYPE_UINT8) {
        accepted = JxlDecoderSetImageOutCallback(decoder, &pixelFormat, storeArgb32, &rows) == JXL_DEC_SUCCESS;
    } else {
        accepted = JxlDecoderImageOutBufferSize(decoder, &pixelFormat, &needed) == JXL_DEC_SUCCESS
            && needed == bufferSize && qsizetype(bufferSize) <= currentFrame.sizeInBytes()
            && JxlDecoderSetImageOutBuffer(decoder, &pixelFormat, currentFrame.bits(), bufferSize) == JXL_DEC_SUCCESS;
    }
    if (!accepted) {
        qWarning("ERROR: JxlDecoderSetImageOutBuffer failed");
        currentFrame = QImage();
        return fail();
    }

    if (!nextEventIs(JXL_DEC_FULL_IMAGE, "JXL_DEC_FULL_IMAGE")) {
        currentFrame = QImage();
        return fail();
    }
    ++decoderIndex;
    return true;
}

QJpegXLHandler::QJpegXLHandler()
    : d(std::make_unique<Private>())
{
}

QJpegXLHandler::~QJpegXLHandler() = default;

bool QJpegXLHandler::canRead(QIODevice *device)
{
    if (!device)
        return false;
    const QByteArray head = pixo::peekBytes(device, ProbeSize);
    return head.size() >= SignatureMinimum && isJxlSignature(head);
}

bool QJpegXLHandler::canRead() const
{
    const pixo::Sequence::State state = d->sequence.state();
    if (state == pixo::Sequence::Failed)
        return false;
    if (state == pixo::Sequence::Fresh && !canRead(device()))
        return false;
    setFormat("jxl");
    return state != pixo::Sequence::Finished;
}

bool QJpegXLHandler::read(QImage *image)
{
    if (!d->ensureFrames(device()))
        return false;
    // Past the last frame of an animation there is nothing more to read, as
    // Qt promises callers that read until a null image; a jump starts over.
    if (d->sequence.atEnd())
        return false;
    // The frame wanted may be the one held (a still image read again).
    if (d->sequence.current() != d->sequence.held() || d->currentFrame.isNull()) {
        if (!d->decodeFrame())
            return false;
    }
    *image = d->currentFrame;
    d->sequence.frameRead();
    return true;
}

bool QJpegXLHandler::jumpToNextImage()
{
    if (!d->ensureFrames(device()))
        return false;
    d->sequence.next();
    return true;
}

bool QJpegXLHandler::jumpToImage(int imageNumber)
{
    if (!d->ensureFrames(device()))
        return false;
    return d->sequence.jumpTo(imageNumber);
}

int QJpegXLHandler::imageCount() const
{
    if (!d->prepareHeader(device()))
        return 0;
    // A still image is one frame without a scan.
    if (!d->sequence.hasFrames() && !d->basicInfo.have_animation)
        return 1;
    if (!d->ensureFrames(device()))
        return 0;
    return d->sequence.imageCount();
}

int QJpegXLHandler::currentImageNumber() const
{
    return d->sequence.currentImageNumber();
}

int QJpegXLHandler::nextImageDelay() const
{
    if (!d->ensureFrames(device()))
        return 0;
    return d->sequence.nextImageDelay();
}

int QJpegXLHandler::loopCount() const
{
    if (!d->prepareHeader(device()))
        return 0;
    // The frame scan settles whether an animation holds more than one frame.
    if (d->basicInfo.have_animation && !d->ensureFrames(device()))
        return 0;
    return d->sequence.loopCount();
}

bool QJpegXLHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation;
}

QVariant QJpegXLHandler::option(ImageOption option) const
{
    if (!supportsOption(option))
        return QVariant();
    if (option == Quality)
        return d->quality;
    if (!d->prepareHeader(device()))
        return QVariant();
    if (option == Animation)
        return bool(d->basicInfo.have_animation);
    return QSize(int(d->basicInfo.xsize), int(d->basicInfo.ysize));
}

void QJpegXLHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        d->quality = pixo::clampQuality(value.toInt(), DefaultQuality);
        return;
    }
    QImageIOHandler::setOption(option, value);
}

// ---- Writing ----

namespace {

bool isEightBitFormat(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return true;
    default:
        return false;
    }
}

bool isSixteenBitFormat(QImage::Format format)
{
    switch (format) {
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_Grayscale16:
        return true;
    default:
        return false;
    }
}

struct EncoderDeleter
{
    void operator()(JxlEncoder *encoder) const { JxlEncoderDestroy(encoder); }
};
struct RunnerDeleter
{
    void operator()(void *runner) const { JxlThreadParallelRunnerDestroy(runner); }
};
using EncoderPtr = std::unique_ptr<JxlEncoder, EncoderDeleter>;
using RunnerPtr = std::unique_ptr<void, RunnerDeleter>;

bool checkWritable(const QImage &image)
{
    if (image.format() == QImage::Format_Invalid) {
        qWarning("No image data to save");
        return false;
    }
    if (image.width() < 1 || image.height() < 1) {
        qWarning("Image has zero dimension!");
        return false;
    }
    if (quint32(image.width()) >= MaxSide || quint32(image.height()) >= MaxSide) {
        qWarning("Image (%dx%d) is too large to save!", image.width(), image.height());
        return false;
    }
    if (Is32BitBuild && quint32(image.width()) > MaxPixels32Bit / quint32(image.height())) {
        qWarning("Image (%dx%d) is too large save via 32bit build of JXL plug-in", image.width(), image.height());
        return false;
    }
    return true;
}

// How the samples are laid out for libjxl: 8 or 16 bits, with or without
// alpha, always three colour channels.
struct SampleLayout
{
    bool sixteenBit = false;
    bool alpha = false;

    explicit SampleLayout(const QImage &image)
        : sixteenBit(isSixteenBitFormat(image.format())
                     || (!isEightBitFormat(image.format()) && image.depth() > 32))
        , alpha(image.hasAlphaChannel())
    {
    }
    int channels() const { return alpha ? 4 : 3; }
    int bits() const { return sixteenBit ? 16 : 8; }
    // The Qt format whose rows are exactly libjxl's packed rows, where one exists.
    QImage::Format packedFormat() const
    {
        if (sixteenBit)
            return alpha ? QImage::Format_RGBA64 : QImage::Format_Invalid;
        return alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    }
    // The format a region is converted to before packing.
    QImage::Format workFormat() const
    {
        if (sixteenBit)
            return alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        return alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    }
    JxlPixelFormat pixelFormat() const
    {
        return JxlPixelFormat{uint32_t(channels()), sixteenBit ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                              JXL_NATIVE_ENDIAN, 0};
    }
};

// What the file says about colour, and whether the pixels must first be
// converted to sRGB (only for a space that neither a libjxl colour encoding
// nor an ICC profile expresses).
struct ColorChoice
{
    bool useEncoding = true;
    JxlColorEncoding encoding{};
    QByteArray icc;
    bool convertToSRgb = false;
    bool originalProfile = false;
};

// Lossy files keep the image's space as a colour encoding where one
// describes it, as its ICC profile otherwise. Lossless files carry the ICC
// profile, which holds the samples exactly, except for the BT.2100 curves and
// primaries, which libjxl's encoding names exactly.
ColorChoice chooseColor(const QColorSpace &space, int quality)
{
    ColorChoice choice;
    JxlColorEncodingSetToSRGB(&choice.encoding, JXL_FALSE);
    choice.originalProfile = quality == 100;
    if (!space.isValid())
        return choice;
    JxlColorEncoding encoding;
    const bool encodable = encodingFromColorSpace(space, &encoding);
    const bool bt2100 = space.primaries() == QColorSpace::Primaries::Bt2020
        || space.transferFunction() == QColorSpace::TransferFunction::Bt2020
        || space.transferFunction() == QColorSpace::TransferFunction::St2084
        || space.transferFunction() == QColorSpace::TransferFunction::Hlg;
    if (encodable && (quality < 100 || bt2100)) {
        choice.encoding = encoding;
        return choice;
    }
    choice.icc = space.iccProfile();
    if (!choice.icc.isEmpty()) {
        choice.useEncoding = false;
        choice.originalProfile = true;
        return choice;
    }
    choice.convertToSRgb = true;
    return choice;
}

// The image handed to libjxl region by region: rows already in libjxl's
// layout are passed in place; others are converted a region at a time, so
// that no whole converted copy of the image is ever held.
struct ChunkedSource
{
    const QImage *image = nullptr;
    SampleLayout layout{QImage()};
    QColorSpace sourceSpace;
    bool convertToSRgb = false;
    std::mutex mutex;
    std::unordered_map<const void *, QImage> regions;

    bool direct() const { return !convertToSRgb && image->format() == layout.packedFormat(); }

    static void colorFormat(void *opaque, JxlPixelFormat *format)
    {
        *format = static_cast<ChunkedSource *>(opaque)->layout.pixelFormat();
    }
    static const void *colorData(void *opaque, size_t x, size_t y, size_t width, size_t height, size_t *rowOffset)
    {
        return static_cast<ChunkedSource *>(opaque)->region(int(x), int(y), int(width), int(height), rowOffset);
    }
    static void extraFormat(void *, size_t, JxlPixelFormat *) { }
    // Alpha travels interleaved with the colour samples.
    static const void *extraData(void *, size_t, size_t, size_t, size_t, size_t, size_t *) { return nullptr; }
    static void release(void *opaque, const void *buffer)
    {
        auto *self = static_cast<ChunkedSource *>(opaque);
        const std::lock_guard<std::mutex> lock(self->mutex);
        self->regions.erase(buffer);
    }

    const void *region(int x, int y, int width, int height, size_t *rowOffset);
    JxlChunkedFrameInputSource source()
    {
        return JxlChunkedFrameInputSource{this, colorFormat, colorData, extraFormat, extraData, release};
    }
};

const void *ChunkedSource::region(int x, int y, int width, int height, size_t *rowOffset)
{
    const int bytesPerPixel = layout.channels() * (layout.sixteenBit ? 2 : 1);
    if (direct()) {
        *rowOffset = size_t(image->bytesPerLine());
        return image->constScanLine(y) + qsizetype(x) * bytesPerPixel;
    }
    // A view of the region in the image's own format, converted whole.
    const int depth = image->depth();
    const QImage view(image->constScanLine(y) + qsizetype(x) * depth / 8, width, height, image->bytesPerLine(),
                      image->format());
    QImage work = view.convertToFormat(layout.workFormat());
    if (work.isNull())
        return nullptr;
    if (convertToSRgb) {
        work.setColorSpace(sourceSpace);
        work.convertToColorSpace(QColorSpace::SRgb);
    }
    if (layout.sixteenBit && !layout.alpha) {
        // RGBX64 pixels: the fourth sample is dropped, in place.
        for (int row = 0; row < height; ++row) {
            auto *samples = reinterpret_cast<quint16 *>(work.scanLine(row));
            for (int i = 0; i < width; ++i) {
                samples[3 * i] = samples[4 * i];
                samples[3 * i + 1] = samples[4 * i + 1];
                samples[3 * i + 2] = samples[4 * i + 2];
            }
        }
    }
    *rowOffset = size_t(work.bytesPerLine());
    const void *data = work.constBits();
    const std::lock_guard<std::mutex> lock(mutex);
    regions.emplace(data, std::move(work));
    return data;
}

// libjxl's output goes straight into the device writer's buffer; the writer
// is the opaque pointer, and outlives the encoder.
struct OutputSink
{
    static void *buffer(void *opaque, size_t *size)
    {
        auto *writer = static_cast<pixo::DeviceWriter *>(opaque);
        const qsizetype n = *size == 0 ? pixo::DeviceWriter::Chunk
                                       : qsizetype(std::min<size_t>(*size, size_t(pixo::DeviceWriter::Chunk)));
        uchar *space = writer->space(n);
        *size = space ? size_t(n) : 0;
        return space;
    }
    static void release(void *opaque, size_t written)
    {
        static_cast<pixo::DeviceWriter *>(opaque)->advance(qsizetype(written));
    }
    static void finalized(void *, uint64_t) { }

    static JxlEncoderOutputProcessor processor(pixo::DeviceWriter *writer)
    {
        // No seek: libjxl keeps what it must still change until it is final.
        return JxlEncoderOutputProcessor{writer, buffer, release, nullptr, finalized};
    }
};

bool setUpEncoder(JxlEncoder *encoder, const QImage &image, const SampleLayout &layout, const ColorChoice &color)
{
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(image.width());
    info.ysize = uint32_t(image.height());
    info.bits_per_sample = uint32_t(layout.bits());
    info.num_color_channels = 3;
    info.orientation = JXL_ORIENT_IDENTITY;
    info.alpha_bits = layout.alpha ? info.bits_per_sample : 0;
    info.num_extra_channels = layout.alpha ? 1 : 0;
    info.uses_original_profile = color.originalProfile ? JXL_TRUE : JXL_FALSE;
    if (color.useEncoding && color.encoding.transfer_function == JXL_TRANSFER_FUNCTION_PQ)
        info.intensity_target = PqIntensityTarget;
    else if (color.useEncoding && color.encoding.transfer_function == JXL_TRANSFER_FUNCTION_HLG)
        info.intensity_target = HlgIntensityTarget;

    if (layout.sixteenBit && (layout.alpha || info.uses_original_profile)) {
        info.have_container = JXL_TRUE;
        JxlEncoderUseContainer(encoder, JXL_TRUE);
        JxlEncoderSetCodestreamLevel(encoder, 10);
    }
    if (JxlEncoderSetBasicInfo(encoder, &info) != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetBasicInfo failed!");
        return false;
    }
    if (color.useEncoding) {
        if (JxlEncoderSetColorEncoding(encoder, &color.encoding) != JXL_ENC_SUCCESS) {
            qWarning("JxlEncoderSetColorEncoding failed!");
            return false;
        }
    } else if (JxlEncoderSetICCProfile(encoder, reinterpret_cast<const uint8_t *>(color.icc.constData()),
                                       size_t(color.icc.size()))
               != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetICCProfile failed!");
        return false;
    }
    return true;
}

bool attachRunner(JxlEncoder *encoder, RunnerPtr *runner)
{
    const int threads = pixo::codecThreadCount();
    if (threads < 2)
        return true;
    runner->reset(JxlThreadParallelRunnerCreate(nullptr, size_t(threads)));
    if (!*runner || JxlEncoderSetParallelRunner(encoder, JxlThreadParallelRunner, runner->get()) != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetParallelRunner failed");
        return false;
    }
    return true;
}

// Quality 100 is lossless; below, the distance falls from 10 at 0 to 1 at 90.
JxlEncoderFrameSettings *frameSettings(JxlEncoder *encoder, int quality)
{
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
    if (!settings) {
        qWarning("JxlEncoderFrameSettingsCreate failed!");
        return nullptr;
    }
    JxlEncoderSetFrameDistance(settings, float(100 - quality) / 10.0f);
    JxlEncoderSetFrameLossless(settings, quality == 100 ? JXL_TRUE : JXL_FALSE);
    return settings;
}

void warnWriteError(QIODevice *device)
{
    qWarning("Write error: %s\n", device->errorString().toUtf8().constData());
}

// libjxl fails a step also when the device stops taking bytes: that is a
// write error, not the library's.
void warnEncodeFailure(const pixo::DeviceWriter &writer, QIODevice *device, const char *libraryMessage)
{
    if (writer.ok())
        qWarning("%s", libraryMessage);
    else
        warnWriteError(device);
}

// The one frame, handed over region by region, its output into the writer.
bool encodeFrame(JxlEncoder *encoder, JxlEncoderFrameSettings *settings, const QImage &image,
                 const SampleLayout &layout, const QColorSpace &space, bool convertToSRgb, pixo::DeviceWriter *writer,
                 QIODevice *device)
{
    if (JxlEncoderSetOutputProcessor(encoder, OutputSink::processor(writer)) != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderProcessOutput failed!");
        return false;
    }
    // Formats below a byte a pixel are widened once (a region of them does
    // not start on a byte), as are indexed ones (a region has no colour table).
    const bool widen = image.depth() < 8 || image.format() == QImage::Format_Indexed8;
    const QImage widened = widen ? image.convertToFormat(layout.workFormat()) : QImage();
    ChunkedSource source;
    source.image = widen ? &widened : &image;
    source.layout = layout;
    source.sourceSpace = space;
    source.convertToSRgb = convertToSRgb;
    if (source.image->isNull()) {
        qWarning("Unable to allocate memory for output image");
        return false;
    }
    if (JxlEncoderAddChunkedFrame(settings, JXL_TRUE, source.source()) != JXL_ENC_SUCCESS) {
        warnEncodeFailure(*writer, device, "JxlEncoderAddImageFrame failed!");
        return false;
    }
    JxlEncoderCloseInput(encoder);
    if (JxlEncoderFlushInput(encoder) != JXL_ENC_SUCCESS) {
        warnEncodeFailure(*writer, device, "JxlEncoderProcessOutput failed!");
        return false;
    }
    return true;
}

} // namespace

bool QJpegXLHandler::write(const QImage &image)
{
    if (!checkWritable(image))
        return false;

    pixo::DeviceWriter writer(device());
    EncoderPtr encoder(JxlEncoderCreate(nullptr));
    if (!encoder) {
        qWarning("Failed to create Jxl encoder");
        return false;
    }
    d->quality = pixo::clampQuality(d->quality, DefaultQuality);
    const int quality = d->quality;

    const SampleLayout layout(image);
    const QColorSpace space = rgbColorSpace(image.colorSpace());
    const ColorChoice color = chooseColor(space, quality);
    RunnerPtr runner;
    if (!attachRunner(encoder.get(), &runner) || !setUpEncoder(encoder.get(), image, layout, color))
        return false;
    JxlEncoderFrameSettings *settings = frameSettings(encoder.get(), quality);
    if (!settings)
        return false;

    if (!encodeFrame(encoder.get(), settings, image, layout, space, color.convertToSRgb, &writer, device()))
        return false;
    if (!writer.flush()) {
        warnWriteError(device());
        return false;
    }
    return writer.pos() > 0;
}
