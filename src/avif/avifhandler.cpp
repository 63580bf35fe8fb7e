#include "avifhandler.h"

#include "devicereader.h"
#include "devicewriter.h"
#include "imageio.h"
#include "sequence.h"

#include <QColorSpace>
#include <QDebug>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QSysInfo>
#include <QTransform>
#include <QVariant>

#include <avif/avif.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr int DefaultQuality = 68;
constexpr int ProbeBytes = 144;
constexpr int MinProbeBytes = 12;
constexpr quint32 MaxSide = 65535;
constexpr quint32 MaxPixels = 268435456; // 2^28: 256 megapixels
constexpr int EncoderSpeed = 6;

// CICP code points (ITU-T H.273).
constexpr quint16 PrimariesBT709 = 1;
constexpr quint16 PrimariesUnspecified = 2;
constexpr quint16 PrimariesBT2020 = 9;
constexpr quint16 PrimariesP3D65 = 12;
constexpr quint16 TransferBT709 = 1;
constexpr quint16 TransferUnspecified = 2;
constexpr quint16 TransferGamma22 = 4;
constexpr quint16 TransferGamma28 = 5;
constexpr quint16 TransferBT601 = 6;
constexpr quint16 TransferLinear = 8;
constexpr quint16 TransferSRgb = 13;
constexpr quint16 TransferBT2020TenBit = 14;
constexpr quint16 TransferBT2020TwelveBit = 15;
constexpr quint16 TransferPQ = 16;
constexpr quint16 TransferHLG = 18;
constexpr quint16 MatrixIdentity = 0;
constexpr quint16 MatrixBT709 = 1;
constexpr quint16 MatrixBT601 = 6;

struct CodecAvailability
{
    bool decodingAvailable = false;
    bool encodingAvailable = false;
};

const CodecAvailability &codecs()
{
    // A function-local static: initialised once, also when threads race to it.
    static const CodecAvailability flags = [] {
        CodecAvailability c;
        c.decodingAvailable = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE) != nullptr;
        c.encodingAvailable = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr;
        return c;
    }();
    return flags;
}

// The 8-bit Qt formats hold 0xAARRGGBB words, so their byte order follows the host's.
avifRGBFormat argb32ByteOrder()
{
    return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? AVIF_RGB_FORMAT_BGRA : AVIF_RGB_FORMAT_ARGB;
}

// Converts a double to int without undefined behaviour for values out of range or NaN.
int clampToInt(double value)
{
    if (!(value > double(INT_MIN)))
        return INT_MIN;
    if (value >= double(INT_MAX))
        return INT_MAX;
    return int(value);
}

// The clean aperture as a rectangle of a w x h image; false when the box is
// not valid for that image (libavif's own check) or crops nothing.
bool cleanApertureRect(const avifImage *image, quint32 w, quint32 h, QRect *rect)
{
    if (!(image->transformFlags & AVIF_TRANSFORM_CLAP))
        return false;
    const avifCleanApertureBox &clap = image->clap;
    if (clap.widthD == 0 || clap.heightD == 0 || clap.horizOffD == 0 || clap.vertOffD == 0) {
        qWarning("ERROR: Wrong values in avifCleanApertureBox");
        return false;
    }
    avifCropRect crop;
    avifDiagnostics diag;
    if (!avifCropRectFromCleanApertureBox(&crop, &clap, w, h, &diag)) {
        qWarning("ERROR: Wrong values in avifCleanApertureBox");
        return false;
    }
    if (crop.width < 1 || crop.height < 1 || (crop.width >= w && crop.height >= h))
        return false;
    *rect = QRect(int(crop.x), int(crop.y), int(crop.width), int(crop.height));
    return true;
}

QColorSpace::TransferFunction transferFromCicp(int primaries, int transfer, float *gamma)
{
    *gamma = 0.0f;
    switch (transfer) {
    case 0:
    case TransferUnspecified:
    case TransferSRgb:
        return QColorSpace::TransferFunction::SRgb;
    case TransferBT709:
    case TransferBT601:
    case TransferBT2020TenBit:
    case TransferBT2020TwelveBit:
        // One curve under four names: BT.2020 repeats BT.709's, as BT.601 does.
        return QColorSpace::TransferFunction::Bt2020;
    case TransferGamma22:
        *gamma = 2.2f;
        return QColorSpace::TransferFunction::Gamma;
    case TransferGamma28:
        *gamma = 2.8f;
        return QColorSpace::TransferFunction::Gamma;
    case TransferLinear:
        return QColorSpace::TransferFunction::Linear;
    case TransferPQ:
        return QColorSpace::TransferFunction::St2084;
    case TransferHLG:
        return QColorSpace::TransferFunction::Hlg;
    default:
        qWarning("CICP colorPrimaries: %d, transferCharacteristics: %d\nThe colorspace is unsupported by this plug-in yet.",
                 primaries, transfer);
        return QColorSpace::TransferFunction::SRgb;
    }
}

QColorSpace colorSpaceOf(const avifImage *image)
{
    if (image->icc.data && image->icc.size) {
        const QColorSpace cs = QColorSpace::fromIccProfile(
            QByteArray::fromRawData(reinterpret_cast<const char *>(image->icc.data), qsizetype(image->icc.size)));
        if (!cs.isValid())
            qWarning("AVIF image has Qt-unsupported or invalid ICC profile!");
        return cs;
    }

    const int primaries = image->colorPrimaries;
    float gamma = 0.0f;
    const QColorSpace::TransferFunction transfer = transferFromCicp(primaries, image->transferCharacteristics, &gamma);
    QColorSpace cs;
    if (primaries <= PrimariesUnspecified) {
        cs = QColorSpace(QColorSpace::Primaries::SRgb, transfer, gamma);
    } else if (primaries == PrimariesBT2020) {
        cs = QColorSpace(QColorSpace::Primaries::Bt2020, transfer, gamma);
    } else if (primaries == PrimariesP3D65) {
        cs = QColorSpace(QColorSpace::Primaries::DciP3D65, transfer, gamma);
    } else {
        float xy[8] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f};
        avifColorPrimariesGetValues(avifColorPrimaries(primaries), xy);
        QPointF points[4];
        for (int i = 0; i < 4; ++i) {
            double x = std::clamp(double(xy[2 * i]), 0.0, 1.0);
            const double y = std::clamp(double(xy[2 * i + 1]), DBL_MIN, 1.0);
            if (x + y > 1.0)
                x = 1.0 - y;
            points[i] = QPointF(x, y);
        }
        cs = QColorSpace(points[3], points[0], points[1], points[2], transfer, gamma);
    }
    if (!cs.isValid())
        qWarning("AVIF plugin created invalid QColorSpace from NCLX/CICP!");
    return cs;
}

// The format a frame is decoded into: monochrome without alpha straight into
// grey, everything else through libavif's RGB conversion.
QImage::Format frameFormat(const avifImage *image, bool alpha)
{
    const bool deep = image->depth > 8;
    if (!alpha && image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400)
        return deep ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8;
    if (deep)
        return alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
    return alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

// The Y plane as grey levels, with libavif's own mapping of a code value
// (limited range puts black at 16 and white at 235, scaled to the depth), so
// that the grey is what its RGB conversion gives in each channel.
void fillGrey(const avifImage *image, QImage *grey)
{
    const int depth = int(image->depth);
    const int maxCode = (1 << depth) - 1;
    const bool limited = image->yuvRange == AVIF_RANGE_LIMITED;
    const float bias = limited ? float(16 << (depth - 8)) : 0.0f;
    const float range = limited ? float(219 << (depth - 8)) : float(maxCode);
    const float white = grey->format() == QImage::Format_Grayscale16 ? 65535.0f : 255.0f;
    std::vector<quint16> levels(size_t(maxCode) + 1);
    for (int code = 0; code <= maxCode; ++code)
        levels[size_t(code)] = quint16(0.5f + std::clamp((float(code) - bias) / range, 0.0f, 1.0f) * white);

    const int width = grey->width();
    for (int y = 0; y < grey->height(); ++y) {
        const uint8_t *in = image->yuvPlanes[AVIF_CHAN_Y] + qsizetype(y) * image->yuvRowBytes[AVIF_CHAN_Y];
        if (depth > 8) {
            const auto *codes = reinterpret_cast<const uint16_t *>(in);
            auto *out = reinterpret_cast<quint16 *>(grey->scanLine(y));
            for (int x = 0; x < width; ++x)
                out[x] = levels[std::min<size_t>(codes[x], size_t(maxCode))];
        } else {
            uchar *out = grey->scanLine(y);
            for (int x = 0; x < width; ++x)
                out[x] = uchar(levels[in[x]]);
        }
    }
}

} // namespace

struct QAVIFHandler::Private
{
    ~Private()
    {
        if (decoder)
            avifDecoderDestroy(decoder);
    }

    pixo::Sequence sequence;
    int quality = DefaultQuality;
    int containerWidth = 0;
    int containerHeight = 0;
    QSize reportedSize = QSize(-1, -1);
    QByteArray rawData;
    avifDecoder *decoder = nullptr;
    // The frame libavif decoded last (decoder->imageIndex), in its final form.
    QImage current;

    bool fail() { return sequence.fail(); }
    void destroyDecoder()
    {
        avifDecoderDestroy(decoder);
        decoder = nullptr;
    }

    bool readRawData(QIODevice *device);
    bool prepareHeader(QIODevice *device);
    bool checkSize();
    bool decodeFrame(int index);
    bool decodedSizeMatches(const char *message) const;
    bool convertFrame();
};

// The whole file: libavif decodes from one buffer, and a sequence seeks in it.
bool QAVIFHandler::Private::readRawData(QIODevice *device)
{
    pixo::DeviceReader reader(device);
    // Not AVIF is known from the first bytes; nothing more is read for it.
    reader.ensure(ProbeBytes);
    const avifROData head = {reader.begin(), size_t(reader.available())};
    if (reader.available() < MinProbeBytes || !avifPeekCompatibleFileType(&head))
        return false;
    if (reader.readToEnd(&rawData, pixo::wholeFileLimit()))
        return true;
    rawData.clear();
    if (reader.status() == pixo::DeviceReader::TooLarge)
        qWarning("AVIF file is larger than the image allocation limit");
    return false;
}

bool QAVIFHandler::Private::prepareHeader(QIODevice *device)
{
    if (sequence.hasHeader())
        return true;
    if (sequence.state() == pixo::Sequence::Failed || !device || !readRawData(device))
        return fail();
    const avifROData input = {reinterpret_cast<const uint8_t *>(rawData.constData()), size_t(rawData.size())};
    if (!avifPeekCompatibleFileType(&input))
        return fail();

    decoder = avifDecoderCreate();
    if (!decoder) {
        qWarning("Memory cannot be allocated");
        return fail();
    }
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    decoder->maxThreads = pixo::codecThreadCount();
    decoder->imageDimensionLimit = MaxSide;

    avifResult result = avifDecoderSetIOMemory(decoder, input.data, input.size);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: avifDecoderSetIOMemory failed: %s", avifResultToString(result));
        destroyDecoder();
        return fail();
    }
    result = avifDecoderParse(decoder);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to parse input: %s", avifResultToString(result));
        destroyDecoder();
        return fail();
    }
    if (!checkSize() || decoder->imageCount < 1)
        return fail();

    // The sequence gets the frame count; each delay is asked of libavif when it
    // is wanted (nextImageDelay), since libavif walks its sample table from the
    // start for every frame's timing: all of them up front would cost the
    // square of the frame count.
    const int count = decoder->imageCount;
    const int loops = count < 2 ? 0 : decoder->repetitionCount >= 0 ? decoder->repetitionCount : -1;
    sequence.setFrames(QList<int>(count, 0), loops);
    return true;
}

bool QAVIFHandler::Private::checkSize()
{
    const quint32 w = decoder->image->width;
    const quint32 h = decoder->image->height;
    if (w > MaxSide || h > MaxSide) {
        qWarning("AVIF image (%dx%d) is too large!", int(w), int(h));
        return false;
    }
    if (w == 0 || h == 0) {
        qWarning("Empty image, nothing to decode");
        return false;
    }
    if (w > MaxPixels / h) {
        qWarning("AVIF image (%dx%d) has more than 256 megapixels!", int(w), int(h));
        return false;
    }
    containerWidth = int(w);
    containerHeight = int(h);

    QSize size(containerWidth, containerHeight);
    QRect crop;
    if (cleanApertureRect(decoder->image, w, h, &crop))
        size = crop.size();
    if ((decoder->image->transformFlags & AVIF_TRANSFORM_IROT)
        && (decoder->image->irot.angle == 1 || decoder->image->irot.angle == 3))
        size.transpose();
    reportedSize = size;
    return true;
}

bool QAVIFHandler::Private::decodedSizeMatches(const char *message) const
{
    const avifImage *image = decoder->image;
    if (int(image->width) == containerWidth && int(image->height) == containerHeight)
        return true;
    qWarning(message, int(image->width), int(image->height), containerWidth, containerHeight);
    return false;
}

// Makes frame `index` the current one, decoding it unless it is already held.
bool QAVIFHandler::Private::decodeFrame(int index)
{
    if (index == decoder->imageIndex && !current.isNull())
        return true;
    // The image alone is held against the limit; libavif's planes of the frame
    // are never larger than the image made from them (at most 4 samples of 1 or
    // 2 bytes a pixel, as ARGB32 and RGBA64 hold), so they are bounded by it.
    const QImage::Format format = frameFormat(decoder->image, decoder->alphaPresent);
    if (!pixo::fitsAllocationLimit(QSize(containerWidth, containerHeight), format)) {
        qWarning("Memory cannot be allocated");
        return fail();
    }
    avifResult result;
    if (index == decoder->imageIndex + 1 || (index == 0 && decoder->imageIndex > 0)) {
        // The next frame, or the first again after the last: played forwards.
        if (index == 0 && decoder->imageIndex >= 0) {
            result = avifDecoderReset(decoder);
            if (result != AVIF_RESULT_OK) {
                qWarning("ERROR in avifDecoderReset: %s", avifResultToString(result));
                return fail();
            }
        }
        result = avifDecoderNextImage(decoder);
        if (result != AVIF_RESULT_OK) {
            qWarning("ERROR: Failed to decode Next image in sequence: %s", avifResultToString(result));
            return fail();
        }
        if (!decodedSizeMatches("Decoded image sequence size (%dx%d) do not match first image size (%dx%d)!"))
            return fail();
    } else {
        result = avifDecoderNthImage(decoder, uint32_t(index));
        if (result != AVIF_RESULT_OK) {
            qWarning("ERROR: Failed to decode %d th Image in sequence: %s", index, avifResultToString(result));
            return fail();
        }
        if (!decodedSizeMatches("Decoded image sequence size (%dx%d) do not match declared container size (%dx%d)!"))
            return fail();
    }
    return convertFrame() || fail();
}

bool QAVIFHandler::Private::convertFrame()
{
    const avifImage *image = decoder->image;
    const bool alpha = image->alphaPlane != nullptr;
    const QImage::Format format = frameFormat(image, alpha);
    QImage result = pixo::allocateImageOrNull(QSize(int(image->width), int(image->height)), format);
    if (result.isNull()) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    result.setColorSpace(colorSpaceOf(image));

    if (format == QImage::Format_Grayscale8 || format == QImage::Format_Grayscale16) {
        fillGrey(image, &result);
    } else {
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        if (image->depth <= 8) {
            rgb.depth = 8;
            rgb.format = argb32ByteOrder();
            if (decoder->imageCount >= 2)
                rgb.chromaUpsampling = AVIF_CHROMA_UPSAMPLING_FASTEST;
        } else {
            rgb.depth = 16;
            rgb.format = AVIF_RGB_FORMAT_RGBA;
        }
        rgb.maxThreads = decoder->maxThreads;
        rgb.pixels = result.bits();
        rgb.rowBytes = uint32_t(result.bytesPerLine());
        const avifResult res = avifImageYUVToRGB(image, &rgb);
        if (res != AVIF_RESULT_OK) {
            qWarning("ERROR in avifImageYUVToRGB: %s", avifResultToString(res));
            return false;
        }
    }

    QRect crop;
    if (cleanApertureRect(image, image->width, image->height, &crop))
        result = result.copy(crop);

    if (image->transformFlags & AVIF_TRANSFORM_IROT) {
        // The angle counts quarter turns anti-clockwise; Qt's y axis points down.
        QTransform rotation;
        switch (image->irot.angle) {
        case 1:
            rotation.rotate(-90);
            break;
        case 2:
            rotation.rotate(180);
            break;
        case 3:
            rotation.rotate(90);
            break;
        default:
            break;
        }
        if (!rotation.isIdentity())
            result = result.transformed(rotation, Qt::FastTransformation);
    }

    if (image->transformFlags & AVIF_TRANSFORM_IMIR) {
        if (image->imir.axis == 0)
            result = result.mirrored(false, true);
        else if (image->imir.axis == 1)
            result = result.mirrored(true, false);
    }

    if (result.isNull()) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    current = result;
    reportedSize = result.size();
    return true;
}

QAVIFHandler::QAVIFHandler()
    : d(std::make_unique<Private>())
{
}

QAVIFHandler::~QAVIFHandler() = default;

QImageIOPlugin::Capabilities QAVIFHandler::capabilities(QIODevice *device, const QByteArray &format)
{
    const CodecAvailability &c = codecs();
    QImageIOPlugin::Capabilities caps;
    if (format == "avif") {
        if (c.decodingAvailable)
            caps |= QImageIOPlugin::CanRead;
        if (c.encodingAvailable)
            caps |= QImageIOPlugin::CanWrite;
        return caps;
    }
    if (format == "avifs")
        return c.decodingAvailable ? QImageIOPlugin::CanRead : caps;
    if (!format.isEmpty() || !device || !device->isOpen())
        return caps;
    if (device->isReadable() && c.decodingAvailable && canRead(device))
        caps |= QImageIOPlugin::CanRead;
    if (device->isWritable() && c.encodingAvailable)
        caps |= QImageIOPlugin::CanWrite;
    return caps;
}

bool QAVIFHandler::canRead(QIODevice *device)
{
    if (!device)
        return false;
    const QByteArray header = pixo::peekBytes(device, ProbeBytes);
    if (header.size() < MinProbeBytes)
        return false;
    const avifROData input = {reinterpret_cast<const uint8_t *>(header.constData()), size_t(header.size())};
    return avifPeekCompatibleFileType(&input);
}

bool QAVIFHandler::canRead() const
{
    const pixo::Sequence::State state = d->sequence.state();
    if (state == pixo::Sequence::Failed)
        return false;
    if (state == pixo::Sequence::Fresh && !canRead(device()))
        return false;
    setFormat("avif");
    return state != pixo::Sequence::Finished;
}

bool QAVIFHandler::read(QImage *image)
{
    if (!d->prepareHeader(device()))
        return false;
    // Past the last frame of a sequence there is nothing more to read, so that
    // reading until a failure ends; a jump starts over.
    if (d->sequence.atEnd() || !d->decodeFrame(d->sequence.current()))
        return false;
    *image = d->current;
    d->sequence.frameRead();
    return true;
}

bool QAVIFHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation || option == ImageFormat;
}

QVariant QAVIFHandler::option(ImageOption option) const
{
    if (option == Quality)
        return d->quality;
    if (option != Size && option != Animation && option != ImageFormat)
        return QVariant();
    if (!d->prepareHeader(device()))
        return QVariant();
    if (option == Size)
        return d->reportedSize;
    if (option == ImageFormat)
        return QVariant::fromValue(frameFormat(d->decoder->image, d->decoder->alphaPresent));
    return d->sequence.isAnimation();
}

void QAVIFHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        d->quality = pixo::clampQuality(value.toInt(), DefaultQuality);
        return;
    }
    QImageIOHandler::setOption(option, value);
}

int QAVIFHandler::imageCount() const
{
    if (!d->prepareHeader(device()))
        return 0;
    return d->sequence.imageCount();
}

int QAVIFHandler::currentImageNumber() const
{
    return d->sequence.currentImageNumber();
}

// Jumps decode the frame they go to, so that a frame that cannot be decoded
// fails the jump, not a later read.
bool QAVIFHandler::jumpToNextImage()
{
    if (!d->prepareHeader(device()))
        return false;
    d->sequence.next();
    return d->decodeFrame(d->sequence.current());
}

bool QAVIFHandler::jumpToImage(int imageNumber)
{
    if (!d->prepareHeader(device()) || !d->sequence.jumpTo(imageNumber))
        return false;
    return d->decodeFrame(imageNumber);
}

int QAVIFHandler::nextImageDelay() const
{
    if (!d->prepareHeader(device()) || !d->sequence.isAnimation())
        return 0;
    // The frame handed out last (before any, the first); libavif keeps the
    // timing of the frame it decoded last.
    const int frame = std::max(d->sequence.held(), 0);
    avifImageTiming timing = d->decoder->imageTiming;
    if (frame != d->decoder->imageIndex && avifDecoderNthImageTiming(d->decoder, uint32_t(frame), &timing) != AVIF_RESULT_OK)
        return 0;
    // In double, clamped, before the conversion: a hostile duration is no undefined cast.
    return std::max(clampToInt(timing.duration * 1000.0), 1);
}

int QAVIFHandler::loopCount() const
{
    if (!d->prepareHeader(device()))
        return 0;
    // libavif's endless and undeclared repetition counts are both negative.
    return d->sequence.loopCount();
}

// ---------------------------------------------------------------------------
// Writing

namespace {

struct ImageDeleter
{
    void operator()(avifImage *image) const { avifImageDestroy(image); }
};
struct EncoderDeleter
{
    void operator()(avifEncoder *encoder) const { avifEncoderDestroy(encoder); }
};
using ImagePtr = std::unique_ptr<avifImage, ImageDeleter>;
using EncoderPtr = std::unique_ptr<avifEncoder, EncoderDeleter>;

bool isTenBitFormat(const QImage &image)
{
    switch (image.format()) {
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
        return image.depth() > 32;
    }
}

// A 1-bit or indexed image is grey only when every entry of its colour table
// is; Qt's isGrayscale() answers false for every 1-bit image.
bool isMonochromeCandidate(const QImage &image)
{
    switch (image.format()) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
        return true;
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Indexed8: {
        const QList<QRgb> table = image.colorTable();
        return std::all_of(table.begin(), table.end(), [](QRgb c) { return qIsGray(c); });
    }
    default:
        return false;
    }
}

quint16 primariesCode(QColorSpace::Primaries primaries)
{
    switch (primaries) {
    case QColorSpace::Primaries::SRgb:
        return PrimariesBT709;
    case QColorSpace::Primaries::DciP3D65:
        return PrimariesP3D65;
    case QColorSpace::Primaries::Bt2020:
        return PrimariesBT2020;
    default:
        return PrimariesUnspecified;
    }
}

// The CICP transfer of a colour space; unspecified where CICP has none.
quint16 transferCode(const QColorSpace &cs)
{
    switch (cs.transferFunction()) {
    case QColorSpace::TransferFunction::Linear:
        return TransferLinear;
    case QColorSpace::TransferFunction::SRgb:
        return TransferSRgb;
    case QColorSpace::TransferFunction::Gamma:
        if (std::abs(cs.gamma() - 2.2f) < 0.1f)
            return TransferGamma22;
        if (std::abs(cs.gamma() - 2.8f) < 0.1f)
            return TransferGamma28;
        return TransferUnspecified;
    case QColorSpace::TransferFunction::Bt2020:
        // BT.709's curve; named after BT.2020 where its primaries go with it.
        return cs.primaries() == QColorSpace::Primaries::Bt2020 ? TransferBT2020TenBit : TransferBT709;
    case QColorSpace::TransferFunction::St2084:
        return TransferPQ;
    case QColorSpace::TransferFunction::Hlg:
        return TransferHLG;
    default:
        return TransferUnspecified;
    }
}

ImagePtr monochromeImage(const QImage &input, int depth)
{
    const QImage working = input.convertToFormat(depth > 8 ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8);
    if (working.isNull())
        return nullptr;
    ImagePtr image(avifImageCreate(uint32_t(working.width()), uint32_t(working.height()), uint32_t(depth),
                                   AVIF_PIXEL_FORMAT_YUV400));
    if (!image)
        return nullptr;
    const avifResult result = avifImageAllocatePlanes(image.get(), AVIF_PLANES_YUV);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageAllocatePlanes: %s", avifResultToString(result));
        return nullptr;
    }

    const QColorSpace cs = working.colorSpace();
    if (cs.isValid()) {
        // Grey needs only the white point, which every primaries CICP names share.
        const quint16 primaries = primariesCode(cs.primaries());
        image->matrixCoefficients = MatrixBT709;
        image->colorPrimaries = avifColorPrimaries(primaries == PrimariesUnspecified ? PrimariesBT709 : primaries);
        if (const quint16 transfer = transferCode(cs); transfer != TransferUnspecified)
            image->transferCharacteristics = avifTransferCharacteristics(transfer);
    }

    const int width = working.width();
    for (int y = 0; y < working.height(); ++y) {
        uint8_t *out = image->yuvPlanes[AVIF_CHAN_Y] + qsizetype(y) * image->yuvRowBytes[AVIF_CHAN_Y];
        if (depth <= 8) {
            // The row's pixels only: the plane's stride can be narrower than Qt's.
            std::memcpy(out, working.constScanLine(y), size_t(width));
        } else {
            const auto *in = reinterpret_cast<const quint16 *>(working.constScanLine(y));
            auto *samples = reinterpret_cast<uint16_t *>(out);
            for (int x = 0; x < width; ++x) {
                const float v = 0.5f + float(in[x]) / 65535.0f * 1023.0f;
                samples[x] = uint16_t(std::clamp(int(v), 0, 1023));
            }
        }
    }
    return image;
}

struct ColorChoice
{
    quint16 primaries = PrimariesUnspecified;
    quint16 transfer = TransferUnspecified;
    quint16 matrix = MatrixBT709;
    QByteArray icc;
    // Where CICP cannot say the image's space, the space its pixels move to.
    QColorSpace target;
};

// How the file tells the colour space: CICP where it can say it (BT.709, P3
// and BT.2020 primaries; the sRGB, BT.709, gamma, linear, PQ and HLG curves),
// the ICC profile of a lossless file, otherwise a space CICP can say.
ColorChoice chooseColour(const QColorSpace &cs, bool lossless)
{
    ColorChoice choice;
    if (!cs.isValid()) {
        choice.icc = cs.iccProfile();
        choice.matrix = choice.icc.isEmpty() ? MatrixBT709 : MatrixBT601;
        return choice;
    }
    const quint16 primaries = primariesCode(cs.primaries());
    const quint16 transfer = transferCode(cs);
    const bool customPrimaries = primaries == PrimariesUnspecified;
    const bool customTransfer = transfer == TransferUnspecified;
    if (!customPrimaries && !customTransfer)
        return {primaries, transfer, primaries, {}, {}};
    if (lossless)
        return {primaries, transfer, primaries, cs.iccProfile(), {}};
    if (!customTransfer) {
        choice = {PrimariesBT709, transfer, PrimariesBT709, {}, {}};
        choice.target = QColorSpace(QColorSpace::Primaries::SRgb, cs.transferFunction(), cs.gamma());
    } else if (!customPrimaries) {
        choice = {primaries, TransferSRgb, primaries, {}, {}};
        choice.target = cs.withTransferFunction(QColorSpace::TransferFunction::SRgb);
    } else {
        choice = {PrimariesBT709, TransferSRgb, PrimariesBT709, {}, {}};
        choice.target = QColorSpace(QColorSpace::SRgb);
    }
    return choice;
}

// The layout in which libavif reads a format's pixels as they are, or
// AVIF_RGB_FORMAT_COUNT where the image is converted first.
avifRGBFormat directLayout(QImage::Format format, int depth)
{
    if (depth > 8)
        return format == QImage::Format_RGBX64 || format == QImage::Format_RGBA64 ? AVIF_RGB_FORMAT_RGBA
                                                                                  : AVIF_RGB_FORMAT_COUNT;
    switch (format) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        return argb32ByteOrder();
    case QImage::Format_RGB888:
        return AVIF_RGB_FORMAT_RGB;
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888:
        return AVIF_RGB_FORMAT_RGBA;
    default:
        return AVIF_RGB_FORMAT_COUNT;
    }
}

ImagePtr colourImage(const QImage &input, int depth, int quality, bool lossless)
{
    const bool alpha = input.hasAlphaChannel();
    const ColorChoice choice = chooseColour(input.colorSpace(), lossless);
    QImage working = input;
    if (choice.target.isValid()) {
        // The conversion keeps its precision at 16 bits; the file gets 10.
        depth = 10;
        working = input.convertToFormat(alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
        working.convertToColorSpace(choice.target);
    } else if (directLayout(input.format(), depth) == AVIF_RGB_FORMAT_COUNT) {
        working = input.convertToFormat(depth > 8 ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                                  : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32));
    }
    if (working.isNull())
        return nullptr;
    const avifPixelFormat yuvFormat = quality >= 90 ? AVIF_PIXEL_FORMAT_YUV444
        : quality >= 80                             ? AVIF_PIXEL_FORMAT_YUV422
                                                    : AVIF_PIXEL_FORMAT_YUV420;

    ImagePtr image(avifImageCreate(uint32_t(working.width()), uint32_t(working.height()), uint32_t(depth), yuvFormat));
    if (!image)
        return nullptr;
    image->matrixCoefficients = avifMatrixCoefficients(lossless ? MatrixIdentity : choice.matrix);
    image->transferCharacteristics = avifTransferCharacteristics(choice.transfer);
    image->colorPrimaries = avifColorPrimaries(choice.primaries);
    if (!choice.icc.isEmpty()) {
        const avifResult result = avifImageSetProfileICC(
            image.get(), reinterpret_cast<const uint8_t *>(choice.icc.constData()), size_t(choice.icc.size()));
        if (result != AVIF_RESULT_OK) {
            qWarning("ERROR in avifImageSetProfileICC: %s", avifResultToString(result));
            return nullptr;
        }
    }

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.rowBytes = uint32_t(working.bytesPerLine());
    rgb.pixels = const_cast<uint8_t *>(working.constBits());
    rgb.depth = depth > 8 ? 16 : 8;
    rgb.format = directLayout(working.format(), depth);
    // Padding bytes (RGB32's, RGBX64's) are no alpha channel.
    rgb.ignoreAlpha = working.hasAlphaChannel() ? AVIF_FALSE : AVIF_TRUE;
    rgb.maxThreads = pixo::codecThreadCount();
    const avifResult result = avifImageRGBToYUV(image.get(), &rgb);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageRGBToYUV: %s", avifResultToString(result));
        return nullptr;
    }
    return image;
}

} // namespace

bool QAVIFHandler::write(const QImage &image)
{
    if (!device())
        return false;
    if (image.format() == QImage::Format_Invalid) {
        qWarning("No image data to save!");
        return false;
    }
    const int width = image.width();
    const int height = image.height();
    if (width < 1 || height < 1) {
        qWarning("Image has zero dimension!");
        return false;
    }
    if (width >= 65536 || height >= 65536) {
        qWarning("Image (%dx%d) is too large to save!", width, height);
        return false;
    }
    if (quint32(width) > MaxPixels / quint32(height)) {
        qWarning("Image (%dx%d) will not be saved because it has more than 256 megapixels!", width, height);
        return false;
    }
    if (width > 32768 || height > 32768)
        qWarning("Image (%dx%d) has a dimension above 32768 pixels, saved AVIF may not work in other software!", width,
                 height);

    const char *encoderName = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE);
    if (!encoderName) {
        qWarning("Cannot save AVIF images because libavif was built without AV1 encoders!");
        return false;
    }
    bool lossless = false;
    if (d->quality >= 100) {
        lossless = avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr;
        if (!lossless)
            qWarning("You are using %s encoder. It is recommended to enable libAOM encoder in libavif to use lossless "
                     "compression.",
                     encoderName);
    }
    d->quality = pixo::clampQuality(d->quality, DefaultQuality);
    const int quality = d->quality;

    const int depth = isTenBitFormat(image) ? 10 : 8;
    ImagePtr avif = isMonochromeCandidate(image) && !image.hasAlphaChannel()
        ? monochromeImage(image, depth)
        : colourImage(image, depth, quality, lossless);
    if (!avif)
        return false;

    EncoderPtr encoder(avifEncoderCreate());
    if (!encoder) {
        qWarning("ERROR: Failed to encode: %s", avifResultToString(AVIF_RESULT_OUT_OF_MEMORY));
        return false;
    }
    encoder->quality = quality;
    encoder->maxThreads = pixo::codecThreadCount();
    if (image.hasAlphaChannel())
        encoder->qualityAlpha = quality > 50 ? 100 : 100 - (51 - quality) / 2;
    encoder->speed = EncoderSpeed;

    avifRWData output = AVIF_DATA_EMPTY;
    const avifResult result = avifEncoderWrite(encoder.get(), avif.get(), &output);
    encoder.reset();
    avif.reset();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to encode: %s", avifResultToString(result));
        avifRWDataFree(&output);
        return false;
    }
    pixo::DeviceWriter writer(device());
    writer.write(output.data, qint64(output.size));
    avifRWDataFree(&output);
    return writer.flush();
}
