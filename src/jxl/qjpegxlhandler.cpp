/*
 * Decodes and encodes JPEG XL through libjxl behind Qt's image handler interface. Reading is lazy
 * and staged: the whole file is loaded and its header parsed, then the colour profile and frame
 * list are read, then the decoder is rewound and single frames are decoded on request. The
 * sequence object records which stage has been reached, and decoderIndex must match the decoder's
 * real position, because seeking relies on it. Writing is independent of that state except for the
 * quality setting: it converts the image to a layout libjxl accepts, encodes it fully in memory
 * and only then touches the device.
 */
#include "qjpegxlhandler.h"

#include "devicereader.h"
#include "imageio.h"
#include "sequence.h"

#include <QColorSpace>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QList>
#include <QThread>
#include <QVariant>

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int DefaultQuality = 90;
// Both reading and writing compare with >=, so the longest side accepted is 65535.
constexpr quint32 MaxSide = 65536;
// 2^26 pixels: what a 32-bit build can address for one frame and its conversion.
constexpr quint32 MaxPixels32Bit = 67108864;
constexpr bool Is32BitBuild = sizeof(void *) < 8;
constexpr qsizetype ProbeSize = 32;
constexpr qsizetype SignatureMinimum = 12;
constexpr size_t FirstOutputSize = 4096;

// Accepts a bare codestream as well as the container form. Too few bytes to decide gives another
// result from libjxl and so counts as no match.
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
    // Adding 0.5 before the cut to int rounds to the nearest millisecond: 1 tick at 24/1 ticks per
    // second is 41.67 + 0.5 = 42.17, so 42. The sum stays in double until it is known to fit,
    // since converting an out-of-range double to int is undefined.
    const double ms = double(frame.duration) * 1000.0 * animation.tps_denominator / animation.tps_numerator + 0.5;
    return ms >= double(INT_MAX) ? INT_MAX : int(ms);
}

// The allocation limit in bytes, 0 when the application switched it off.
qint64 allocationLimitBytes()
{
    // The widening comes before the multiplication because a limit of 2048 MB is already 2^31
    // bytes, too much for an int. A negative limit becomes 0.
    return qint64(std::max(QImageReader::allocationLimit(), 0)) * 1024 * 1024;
}

// Grey samples travel as RGB (libjxl delivers them so, and the writer sends
// three channels), which a grey colour space does not describe; the same white
// point and curve on sRGB primaries describe the replicated grey exactly.
QColorSpace rgbColorSpace(const QColorSpace &space)
{
    // RGB and invalid spaces pass through unchanged, so callers still have to test the result with
    // isValid().
    if (!space.isValid() || space.colorModel() != QColorSpace::ColorModel::Gray)
        return space;
    const QColorSpace rgb(space.whitePoint(), QPointF(0.64, 0.33), QPointF(0.30, 0.60), QPointF(0.15, 0.06),
                          space.transferFunction(), space.gamma());
    return rgb.isValid() ? rgb : QColorSpace();
}

// Output in sRGB, for files whose samples are not kept in their original profile.
void preferSRgb(JxlDecoder *decoder)
{
    // libjxl accepts a preferred profile only once the colour encoding event has been returned and
    // before decoding goes further, so callers must have just received JXL_DEC_COLOR_ENCODING.
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
    JxlDecoderSetPreferredColorProfile(decoder, &color);
}

} // namespace

// Decoder state that outlives single calls. The stages build on each other: prepareHeader() loads
// the file and makes the decoder, ensureFrames() calls it and adds formats, colour and frame list,
// and decodeFrame() needs both done.
struct QJpegXLHandler::Private
{
    // Either pointer may be null here: the decoder is made on first use, and the runner only when
    // at least two threads are available.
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
    bool readColorSpace();
    bool scanFrames();
    bool rewind();
    bool seekDecoder(int index);
    bool decodeFrame();
    // Lets an error path record the failure and return in one statement. Once the sequence is in
    // its Failed state, prepareHeader() refuses to start again.
    bool fail() { return sequence.fail(); }

    pixo::Sequence sequence;
    int quality = DefaultQuality;
    // The frame libjxl decodes next: frames are skipped forwards, rewound backwards.
    int decoderIndex = 0;
    // The decoder reads straight from these bytes and keeps a pointer to them, so they must not be
    // changed or released while it has them as input.
    QByteArray rawData;
    JxlDecoder *decoder = nullptr;
    void *runner = nullptr;
    JxlBasicInfo basicInfo{};
    QImage currentFrame;
    QColorSpace colorSpace;
    // libjxl writes pixels in decodeFormat; decodeFrame() then converts them to finalFormat when
    // the two differ.
    QImage::Format decodeFormat = QImage::Format_Invalid;
    QImage::Format finalFormat = QImage::Format_Invalid;
    JxlPixelFormat pixelFormat{};
    // Bytes of one decoded frame in decodeFormat, compared with libjxl's own figure before any
    // pixel is written.
    size_t bufferSize = 0;
};

// Whole file into memory: libjxl decodes from one buffer and is rewound over it.
// The file counts against the allocation limit with the frame it decodes to, so
// reading stops as soon as it alone passes the limit (an endless pipe included).
bool QJpegXLHandler::Private::readRawData(QIODevice *device)
{
    pixo::DeviceReader reader(device);
    const qint64 limit = allocationLimitBytes();
    const qint64 known = reader.size();
    // A known size allows one allocation of the right length and a refusal before anything is
    // read.
    if (known >= 0) {
        if (limit > 0 && known > limit) {
            qWarning("JXL file is larger than the image allocation limit");
            return false;
        }
        // ensure() first: read() on a reader with no window yet copies from a null pointer.
        if (reader.ensure(1) == 0)
            return reader.status() != pixo::DeviceReader::DeviceError;
        QByteArray bytes(qsizetype(known), Qt::Uninitialized);
        if (!reader.read(bytes.data(), known) && reader.status() == pixo::DeviceReader::DeviceError)
            return false;
        // A read that falls short without a device error is kept, cut to what was delivered.
        // Whether the data suffices is left to the decoder to find out.
        bytes.truncate(qsizetype(reader.pos()));
        rawData = bytes;
        return true;
    }
    QByteArray bytes;
    while (reader.ensure(pixo::DeviceReader::Chunk) > 0) {
        bytes.append(reinterpret_cast<const char *>(reader.begin()), reader.available());
        reader.consume(reader.available());
        // The test follows each append, so the buffer can pass the limit by one window before
        // reading stops.
        if (limit > 0 && bytes.size() > limit) {
            qWarning("JXL file is larger than the image allocation limit");
            return false;
        }
    }
    if (reader.status() == pixo::DeviceReader::DeviceError)
        return false;
    rawData = bytes;
    return true;
}

// Runs up to the basic info event and no further; ensureFrames() continues from that exact decoder
// position. The file is loaded only once, as later calls return at the first check.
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
    // No data is not recorded as a failure, so a later call may try the device again. No decoder
    // exists yet at this point, so a retry cannot leak one.
    if (rawData.isEmpty())
        return false;
    // Checked again here because a caller may read without asking canRead() first.
    if (!isJxlSignature(rawData))
        return fail();

    decoder = JxlDecoderCreate(nullptr);
    if (!decoder) {
        qWarning("ERROR: JxlDecoderCreate failed");
        return fail();
    }
    // Associated alpha would land premultiplied in straight-alpha formats.
    if (JxlDecoderSetUnpremultiplyAlpha(decoder, JXL_TRUE) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSetUnpremultiplyAlpha failed");
        return fail();
    }

    const int threads = pixo::codecThreadCount();
    if (threads >= 2 && !runner) {
        // Without a runner libjxl decodes on the calling thread, which is the
        // fallback when the pool cannot be made.
        runner = JxlThreadParallelRunnerCreate(nullptr, size_t(threads));
        if (runner && JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, runner) != JXL_DEC_SUCCESS) {
            qWarning("ERROR: JxlDecoderSetParallelRunner failed");
            return fail();
        }
    }

    if (JxlDecoderSetInput(decoder, reinterpret_cast<const uint8_t *>(rawData.constData()), size_t(rawData.size()))
        != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSetInput failed");
        return fail();
    }
    // Tells libjxl that no more bytes will follow, so it can tell the end of the file from a gap
    // in the data.
    JxlDecoderCloseInput(decoder);

    // Full image events are left out on purpose: the frame scan can then run from header to header
    // without being asked for a pixel buffer.
    if (JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME)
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
    // This also catches a first event other than basic info, because the call fails as long as the
    // info has not been parsed.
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
    // Dividing avoids a product that could overflow 32 bits. With a height of 10000 the quotient
    // is 6710, so a width of 6710 passes and 6711 is refused. The zero check above must come
    // first, or this would divide by zero.
    if (Is32BitBuild && basicInfo.xsize > MaxPixels32Bit / basicInfo.ysize) {
        qWarning("JXL image (%dx%d) is too large for 32bit build of the plug-in", int(basicInfo.xsize),
                 int(basicInfo.ysize));
        return fail();
    }

    sequence.setState(pixo::Sequence::HeaderRead);
    return true;
}

// Finds the colour space of the samples as libjxl will deliver them, so the sRGB preference must
// be set beforehand. Every path returns true: a missing or unusable profile leaves colorSpace
// invalid and the image is still decoded, only untagged.
bool QJpegXLHandler::Private::readColorSpace()
{
    JxlColorEncoding encoding{};
    // Plain sRGB is recognised from the encoded fields, which spares parsing an ICC profile.
    // Primaries are compared for RGB only, as grey has none.
    if (JxlDecoderGetColorAsEncodedProfile(decoder, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) == JXL_DEC_SUCCESS
        && (encoding.color_space == JXL_COLOR_SPACE_RGB || encoding.color_space == JXL_COLOR_SPACE_GRAY)
        && encoding.white_point == JXL_WHITE_POINT_D65 && encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB
        && (encoding.color_space == JXL_COLOR_SPACE_GRAY || encoding.primaries == JXL_PRIMARIES_SRGB)) {
        // sRGB grey replicated into RGB samples is sRGB.
        colorSpace = QColorSpace(QColorSpace::SRgb);
        return true;
    }
    size_t iccSize = 0;
    if (JxlDecoderGetICCProfileSize(decoder, JXL_COLOR_PROFILE_TARGET_DATA, &iccSize) != JXL_DEC_SUCCESS) {
        qWarning("no ICC, other color profile");
        return true;
    }
    if (iccSize == 0) {
        qWarning("Empty ICC data");
        return true;
    }
    QByteArray icc(qsizetype(iccSize), Qt::Uninitialized);
    if (JxlDecoderGetColorAsICCProfile(decoder, JXL_COLOR_PROFILE_TARGET_DATA, reinterpret_cast<uint8_t *>(icc.data()),
                                       iccSize)
        != JXL_DEC_SUCCESS) {
        qWarning("Failed to obtain data from JPEG XL decoder");
        return true;
    }
    colorSpace = rgbColorSpace(QColorSpace::fromIccProfile(icc));
    // The samples are delivered as RGB, so a profile for another colour model, such as CMYK, would
    // misdescribe them and is dropped.
    if (!colorSpace.isValid() || colorSpace.colorModel() != QColorSpace::ColorModel::Rgb) {
        qWarning("JXL image has Qt-unsupported or invalid ICC profile!");
        colorSpace = QColorSpace();
    }
    return true;
}

// Collects one delay per frame by running the decoder to the end of the file. That leaves it past
// the last frame, which is why ensureFrames() rewinds afterwards.
bool QJpegXLHandler::Private::scanFrames()
{
    QList<int> frameDelays;
    // A still image needs no walk through the file: it is entered as one frame with no delay and
    // no repeats.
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
        } else if (status == JXL_DEC_SUCCESS) {
            if (frameDelays.size() == 1) {
                qWarning("JXL file was marked as animation but it has only one frame.");
                // Clearing the flag makes option(Animation) and loopCount() treat the file as a
                // still image from here on.
                basicInfo.have_animation = JXL_FALSE;
            } else if (frameDelays.isEmpty()) {
                qWarning("no frames loaded by the JXL plug-in");
                return fail();
            }
            const quint32 loops = basicInfo.animation.num_loops;
            // The file counts total plays with 0 for endless, while Qt counts repeats after the
            // first play with -1 for endless. So 0 becomes -1, 1 becomes 0 and 3 becomes 2; larger
            // counts stop at INT_MAX.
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

// On success the decoder stands before frame 0 and is subscribed to pixel output, ready for
// decodeFrame(). Later calls return at the hasFrames() check, so the scan is done once per file.
bool QJpegXLHandler::Private::ensureFrames(QIODevice *device)
{
    if (!prepareHeader(device))
        return false;
    if (sequence.hasFrames())
        return true;
    // The next step expects the colour event directly after the basic info, which holds only in
    // this state.
    if (sequence.state() != pixo::Sequence::HeaderRead)
        return false;

    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    if (status != JXL_DEC_COLOR_ENCODING) {
        qWarning("Unexpected event %d instead of JXL_DEC_COLOR_ENCODING", int(status));
        return fail();
    }
    if (!basicInfo.uses_original_profile)
        preferSRgb(decoder);

    // Alpha is requested even for opaque files. Four samples make a pixel 4 or 8 bytes, so rows
    // need no padding and libjxl can write straight into the QImage.
    pixelFormat.num_channels = 4;
    pixelFormat.endianness = JXL_NATIVE_ENDIAN;
    pixelFormat.align = 0;
    const size_t pixels = size_t(basicInfo.xsize) * size_t(basicInfo.ysize);
    // Depths from 9 bits up, such as 10 or 12, are widened to 16 so that no precision is lost. A
    // 1000 x 500 image then takes 500000 * 8 = 4000000 bytes, against 2000000 at 8 bits.
    if (basicInfo.bits_per_sample >= 9) {
        pixelFormat.data_type = JXL_TYPE_UINT16;
        decodeFormat = QImage::Format_RGBA64;
        bufferSize = pixels * 8;
        finalFormat = basicInfo.alpha_bits ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    } else {
        pixelFormat.data_type = JXL_TYPE_UINT8;
        decodeFormat = QImage::Format_RGBA8888;
        bufferSize = pixels * 4;
        finalFormat = basicInfo.alpha_bits ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    }
    // Refused before libjxl spends memory on the pixels, which a frame scan or
    // a skip to a later frame would do before the first frame buffer is made.
    const qint64 limit = allocationLimitBytes();
    // File and frame are held at the same time, so their sum is what has to fit. A limit of 0
    // turns the check off.
    if (limit > 0 && qint64(bufferSize) + rawData.size() > limit) {
        qWarning("Memory cannot be allocated");
        return fail();
    }

    readColorSpace();
    if (!scanFrames())
        return false;
    return rewind();
}

// Puts the decoder back before frame 0 and switches it from scanning to pixel output. Both
// branches must end at the same point, where the next event is the request for an image buffer,
// because decodeFrame() accepts nothing else.
bool QJpegXLHandler::Private::rewind()
{
    decoderIndex = 0;
    JxlDecoderReleaseInput(decoder);
    JxlDecoderRewind(decoder);
    if (runner && JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, runner) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSetParallelRunner failed");
        return fail();
    }
    // After a rewind the input has to be supplied again from its first byte.
    if (JxlDecoderSetInput(decoder, reinterpret_cast<const uint8_t *>(rawData.constData()), size_t(rawData.size()))
        != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSetInput failed");
        return fail();
    }
    JxlDecoderCloseInput(decoder);

    // These samples stay in the file's own profile, so there is no preference to set and the
    // colour event can be left out.
    if (basicInfo.uses_original_profile) {
        if (JxlDecoderSubscribeEvents(decoder, JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS) {
            qWarning("ERROR: JxlDecoderSubscribeEvents failed");
            return fail();
        }
        return true;
    }
    // Here the sRGB preference has to be given again at the colour event, which is therefore
    // subscribed to and consumed before returning.
    if (JxlDecoderSubscribeEvents(decoder, JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSubscribeEvents failed");
        return fail();
    }
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
    if (status != JXL_DEC_COLOR_ENCODING) {
        qWarning("Unexpected event %d instead of JXL_DEC_COLOR_ENCODING", int(status));
        return fail();
    }
    preferSRgb(decoder);
    return true;
}

// Skipping never decodes pixels: libjxl walks frame headers only.
bool QJpegXLHandler::Private::seekDecoder(int index)
{
    // The decoder only moves forwards. From position 5 to frame 2 it rewinds to 0 and skips 2;
    // from 2 to 5 it skips 3. Reading in order skips nothing, since decodeFrame() has already
    // advanced the index.
    if (index < decoderIndex && !rewind())
        return false;
    if (index > decoderIndex)
        JxlDecoderSkipFrames(decoder, size_t(index - decoderIndex));
    decoderIndex = index;
    return true;
}

// Decodes the sequence's current frame into currentFrame in two steps: libjxl first asks for a
// buffer, then fills it. Each failure after the allocation clears currentFrame, so read() cannot
// hand out a partly filled image.
bool QJpegXLHandler::Private::decodeFrame()
{
    if (!seekDecoder(sequence.current()))
        return false;
    JxlDecoderStatus status = JxlDecoderProcessInput(decoder);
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

    // The rows are contiguous: 4 or 8 bytes a pixel keeps every row a multiple of 4 bytes.
    size_t needed = 0;
    // The size libjxl reports must equal the one computed in ensureFrames() and fit inside the
    // image, or it would write past the pixel data.
    if (JxlDecoderImageOutBufferSize(decoder, &pixelFormat, &needed) != JXL_DEC_SUCCESS || needed != bufferSize
        || qsizetype(bufferSize) > currentFrame.sizeInBytes()
        || JxlDecoderSetImageOutBuffer(decoder, &pixelFormat, currentFrame.bits(), bufferSize) != JXL_DEC_SUCCESS) {
        qWarning("ERROR: JxlDecoderSetImageOutBuffer failed");
        currentFrame = QImage();
        return fail();
    }

    status = JxlDecoderProcessInput(decoder);
    if (status != JXL_DEC_FULL_IMAGE) {
        qWarning("Unexpected event %d instead of JXL_DEC_FULL_IMAGE", int(status));
        currentFrame = QImage();
        return fail();
    }
    // Opaque files drop the alpha channel here, and 8-bit ones also move to Qt's usual 32-bit
    // layout. Only 16-bit images with alpha are kept as decoded.
    if (finalFormat != decodeFormat)
        currentFrame.convertTo(finalFormat);
    // After a full image libjxl stands at the next frame, and the index has to follow or the next
    // seek would be off by one.
    ++decoderIndex;
    return true;
}

QJpegXLHandler::QJpegXLHandler()
    : d(std::make_unique<Private>())
{
}

QJpegXLHandler::~QJpegXLHandler() = default;

// Looks at no more than the first 32 bytes and wants at least 12, so shorter data is refused even
// when it begins like a codestream.
bool QJpegXLHandler::canRead(QIODevice *device)
{
    if (!device)
        return false;
    const QByteArray head = pixo::peekInTransaction(device, ProbeSize);
    return head.size() >= SignatureMinimum && isJxlSignature(head);
}

bool QJpegXLHandler::canRead() const
{
    const pixo::Sequence::State state = d->sequence.state();
    if (state == pixo::Sequence::Failed)
        return false;
    // The device is probed only before loading. Afterwards its data has been consumed, and the
    // sequence state alone gives the answer.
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
    // Comes last, so a failed decode is not recorded as a frame that was read.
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

// Avoids the frame scan where it can: a still image is answered from the header, and only an
// animation has to be walked to count its frames.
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
    // Quality is answered without touching the device. Size and Animation need the header, and
    // getting it loads the whole file.
    if (option == Quality)
        return d->quality;
    if (!d->prepareHeader(device()))
        return QVariant();
    if (option == Animation)
        return bool(d->basicInfo.have_animation);
    return QSize(int(d->basicInfo.xsize), int(d->basicInfo.ysize));
}

// Only Quality is kept here, and it takes effect at the next write(). A value that does not
// convert to a number arrives as 0 before clamping.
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

// These formats are named because depth alone would misjudge them: the 30-bit ones occupy 32 bits
// and Grayscale16 only 16, yet all hold more than 8 bits a channel.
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

// Whole writes only: a device that takes part of the file and then stops has
// not saved it.
bool writeAll(QIODevice *device, const uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const qint64 n = device->write(reinterpret_cast<const char *>(data) + done, qint64(size - done));
        if (n < 0) {
            qWarning("Write error: %s\n", device->errorString().toUtf8().constData());
            return false;
        }
        if (n == 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

// Checks the image, settles depth and colour handling, converts the pixels, encodes into memory
// and then writes everything out. A failure while encoding therefore leaves the device untouched.
bool QJpegXLHandler::write(const QImage &image)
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

    const QImage::Format inputFormat = image.format();
    // Formats in neither list are judged by depth: a 64-bit half-float image is written with 16
    // bits a channel, while Grayscale8 or an indexed image gets 8.
    const bool sixteenBit = isSixteenBitFormat(inputFormat)
        || (!isEightBitFormat(inputFormat) && image.depth() > 32);
    const bool alpha = image.hasAlphaChannel();

    std::unique_ptr<JxlEncoder, EncoderDeleter> encoder(JxlEncoderCreate(nullptr));
    if (!encoder) {
        qWarning("Failed to create Jxl encoder");
        return false;
    }
    d->quality = pixo::clampQuality(d->quality, DefaultQuality);
    const int quality = d->quality;

    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);

    QByteArray icc;
    bool convertToSRgb = false;
    const QColorSpace space = rgbColorSpace(image.colorSpace());
    // Below quality 100 a tagged image is converted to sRGB unless it already is, and no profile
    // is embedded. At 100 the samples must stay as they are, so the profile goes along instead. A
    // Display P3 image is thus converted at 90 but keeps its ICC profile at 100.
    if (space.isValid() && quality < 100) {
        convertToSRgb = !(space.primaries() == QColorSpace::Primaries::SRgb
                          && space.transferFunction() == QColorSpace::TransferFunction::SRgb);
    } else {
        icc = space.iccProfile();
        if (!icc.isEmpty() || quality == 100)
            info.uses_original_profile = JXL_TRUE;
    }

    // Such files are declared as codestream level 10. The level is recorded in a box of the
    // container, so the container has to be switched on as well.
    if (sixteenBit && (alpha || info.uses_original_profile)) {
        info.have_container = JXL_TRUE;
        JxlEncoderUseContainer(encoder.get(), JXL_TRUE);
        JxlEncoderSetCodestreamLevel(encoder.get(), 10);
    }

    std::unique_ptr<void, RunnerDeleter> runner;
    const int threads = pixo::codecThreadCount();
    if (threads >= 2) {
        runner.reset(JxlThreadParallelRunnerCreate(nullptr, size_t(threads)));
        if (!runner || JxlEncoderSetParallelRunner(encoder.get(), JxlThreadParallelRunner, runner.get())
                != JXL_ENC_SUCCESS) {
            qWarning("JxlEncoderSetParallelRunner failed");
            return false;
        }
    }

    QImage::Format workFormat;
    // QImage has no format with three 16-bit channels, so opaque deep images use RGBX64 and lose
    // the filler sample further down. The alpha formats are not premultiplied, matching the
    // default libjxl assumes.
    if (sixteenBit)
        workFormat = alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    else
        workFormat = alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
    QImage work = image.convertToFormat(workFormat);
    // setColorSpace() only labels the pixels, while convertedToColorSpace() changes their values
    // from that label. The label must come first, and it also replaces a grey space that would not
    // fit RGB samples.
    if (!work.isNull())
        work.setColorSpace(space);
    if (convertToSRgb && !work.isNull())
        work = work.convertedToColorSpace(QColorSpace::SRgb);
    if (work.isNull() || work.width() == 0 || work.height() == 0) {
        qWarning("Unable to allocate memory for output image");
        return false;
    }

    const int channels = alpha ? 4 : 3;
    info.xsize = uint32_t(work.width());
    info.ysize = uint32_t(work.height());
    info.bits_per_sample = sixteenBit ? 16 : 8;
    info.num_color_channels = 3;
    info.orientation = JXL_ORIENT_IDENTITY;
    // libjxl treats alpha as an extra channel besides the three colour ones, so its depth and the
    // extra channel count must be set together.
    info.alpha_bits = alpha ? info.bits_per_sample : 0;
    info.num_extra_channels = alpha ? 1 : 0;
    if (JxlEncoderSetBasicInfo(encoder.get(), &info) != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetBasicInfo failed!");
        return false;
    }

    // With no profile to embed, the samples are either converted to sRGB already or are declared
    // as sRGB.
    if (icc.isEmpty() || convertToSRgb) {
        JxlColorEncoding color;
        JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
        if (JxlEncoderSetColorEncoding(encoder.get(), &color) != JXL_ENC_SUCCESS) {
            qWarning("JxlEncoderSetColorEncoding failed!");
            return false;
        }
    } else if (JxlEncoderSetICCProfile(encoder.get(), reinterpret_cast<const uint8_t *>(icc.constData()),
                                       size_t(icc.size()))
               != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderSetICCProfile failed!");
        return false;
    }

    // The settings belong to the encoder and are released with it.
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(encoder.get(), nullptr);
    if (!settings) {
        qWarning("JxlEncoderFrameSettingsCreate failed!");
        return false;
    }
    // Distance runs opposite to quality: 100 gives 0, 90 gives 1.0 and 75 gives 2.5. Quality 100
    // also turns on lossless mode, which depends on uses_original_profile having been set above.
    JxlEncoderSetFrameDistance(settings, float(100 - quality) / 10.0f);
    JxlEncoderSetFrameLossless(settings, quality == 100 ? JXL_TRUE : JXL_FALSE);

    JxlPixelFormat format{uint32_t(channels), sixteenBit ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    const size_t sampleBytes = sixteenBit ? 2 : 1;
    const size_t rowBytes = size_t(work.width()) * size_t(channels) * sampleBytes;
    const size_t bufferSize = rowBytes * size_t(work.height());

    JxlEncoderStatus added;
    // Pixels of 4 or 8 bytes fill their rows exactly. RGB888 does so only when the width divides
    // by 4: 4 pixels are 12 bytes, but 5 are 15 in a 16-byte row and must be repacked. Opaque
    // 16-bit images are always repacked because of their fourth sample.
    if (alpha || (!sixteenBit && work.width() % 4 == 0)) {
        // The rows already lie tightly packed in the layout libjxl reads.
        added = JxlEncoderAddImageFrame(settings, &format, work.constBits(), bufferSize);
    } else {
        // The nothrow form returns null when memory runs out, so the write can fail with a warning
        // instead of an exception.
        std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[bufferSize]);
        if (!packed) {
            qWarning("Memory allocation error");
            return false;
        }
        for (int y = 0; y < work.height(); ++y) {
            uint8_t *out = packed.get() + size_t(y) * rowBytes;
            if (sixteenBit) {
                // RGBX64 pixels: the fourth sample is dropped.
                const auto *in = reinterpret_cast<const quint16 *>(work.constScanLine(y));
                auto *dst = reinterpret_cast<quint16 *>(out);
                for (int x = 0; x < work.width(); ++x) {
                    dst[0] = in[0];
                    dst[1] = in[1];
                    dst[2] = in[2];
                    dst += 3;
                    in += 4;
                }
            } else {
                // RGB888 rows end in fill bytes up to a multiple of 4.
                std::memcpy(out, work.constScanLine(y), rowBytes);
            }
        }
        added = JxlEncoderAddImageFrame(settings, &format, packed.get(), bufferSize);
    }
    if (added != JXL_ENC_SUCCESS) {
        qWarning("JxlEncoderAddImageFrame failed!");
        return false;
    }
    // Marks the frame just added as the last one; without this the encoder could not finish the
    // file.
    JxlEncoderCloseInput(encoder.get());

    std::vector<uint8_t> output(FirstOutputSize);
    size_t written = 0;
    for (;;) {
        uint8_t *next = output.data() + written;
        size_t avail = output.size() - written;
        const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder.get(), &next, &avail);
        // Progress is kept as an offset because the resize below may move the buffer and leave
        // next dangling. Each pass takes a new pointer from output.data().
        written = size_t(next - output.data());
        if (status == JXL_ENC_NEED_MORE_OUTPUT) {
            // Doubling goes 4096, 8192, 16384 and so on, which keeps the number of copies small
            // and always leaves room for the next pass.
            output.resize(output.size() * 2);
        } else if (status == JXL_ENC_ERROR) {
            qWarning("JxlEncoderProcessOutput failed!");
            return false;
        } else {
            break;
        }
    }
    // The encoder and its threads are finished, so their memory is released before the device
    // write, which may be slow.
    runner.reset();
    encoder.reset();
    // Cuts the unused tail: 5000 encoded bytes in a buffer of 8192 must not be followed by 3192
    // zeros in the file.
    output.resize(written);

    if (output.empty())
        return false;
    return writeAll(device(), output.data(), output.size());
}
