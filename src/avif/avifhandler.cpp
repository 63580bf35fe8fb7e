#include "avifhandler.h"

#include "devicereader.h"
#include "imageio.h"

#include <QColorSpace>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QPointF>
#include <QRect>
#include <QSysInfo>
#include <QThread>
#include <QTransform>
#include <QVariant>

#include <avif/avif.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int DefaultQuality = 68;
constexpr int ProbeBytes = 144;
constexpr int MinProbeBytes = 12;
constexpr quint32 MaxSide = 65535;
constexpr quint32 MaxPixels = 268435456; // 2^28: 256 megapixels
constexpr int MaxThreads = 64;
constexpr int EncoderSpeed = 6;

// CICP code points (ITU-T H.273).
constexpr quint16 PrimariesBT709 = 1;
constexpr quint16 PrimariesUnspecified = 2;
constexpr quint16 PrimariesP3D65 = 12;
constexpr quint16 TransferUnspecified = 2;
constexpr quint16 TransferGamma22 = 4;
constexpr quint16 TransferGamma28 = 5;
constexpr quint16 TransferLinear = 8;
constexpr quint16 TransferSRgb = 13;
constexpr quint16 MatrixIdentity = 0;
constexpr quint16 MatrixBT709 = 1;
constexpr quint16 MatrixBT601 = 6;

enum AvifState { Fresh = 0, FrameReady = 1, HeaderRead = 2, Finished = 3, Failed = -1 };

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

int threadCount()
{
    return std::clamp(QThread::idealThreadCount(), 1, MaxThreads);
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
    case 2:
    case 13:
        return QColorSpace::TransferFunction::SRgb;
    case 4:
        *gamma = 2.2f;
        return QColorSpace::TransferFunction::Gamma;
    case 5:
        *gamma = 2.8f;
        return QColorSpace::TransferFunction::Gamma;
    case 8:
        return QColorSpace::TransferFunction::Linear;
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
    if (primaries <= 2) {
        cs = QColorSpace(QColorSpace::Primaries::SRgb, transfer, gamma);
    } else if (primaries == 12) {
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

// Bytes libavif holds for one decoded frame besides our image: the YUV and alpha planes.
qint64 planeBytes(quint32 w, quint32 h, quint32 depth, bool alpha)
{
    const qint64 samples = qint64(w) * h * (alpha ? 4 : 3);
    return samples * (depth > 8 ? 2 : 1);
}

QImage::Format workingFormat(quint32 depth, bool alpha)
{
    if (depth <= 8)
        return alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    return alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
}

} // namespace

struct QAVIFHandler::Private
{
    ~Private()
    {
        if (decoder)
            avifDecoderDestroy(decoder);
    }

    int state = Fresh;
    int quality = DefaultQuality;
    int containerWidth = 0;
    int containerHeight = 0;
    QSize reportedSize = QSize(-1, -1);
    QByteArray rawData;
    avifROData input = {nullptr, 0};
    avifDecoder *decoder = nullptr;
    QImage current;
    bool advancePending = false;

    void destroyDecoder()
    {
        avifDecoderDestroy(decoder);
        decoder = nullptr;
    }
    int count() const { return decoder ? std::max(decoder->imageCount, 0) : 0; }

    bool prepareHeader(QIODevice *device);
    bool ensureFirstFrame(QAVIFHandler *q);
    bool decodedSizeMatches(const char *message) const;
    bool convertFrame();
    bool frameFits() const;
};

bool QAVIFHandler::Private::prepareHeader(QIODevice *device)
{
    if (state == HeaderRead || state == FrameReady || state == Finished)
        return true;
    if (state == Failed)
        return false;
    if (decoder)
        return true;
    if (!device) {
        state = Failed;
        return false;
    }

    pixo::DeviceReader reader(device);
    rawData = reader.readBytes(std::numeric_limits<qint64>::max());
    if (reader.status() == pixo::DeviceReader::DeviceError) {
        state = Failed;
        return false;
    }
    static const char empty[1] = {0};
    input.data = rawData.isEmpty() ? reinterpret_cast<const uint8_t *>(empty)
                                   : reinterpret_cast<const uint8_t *>(rawData.constData());
    input.size = size_t(rawData.size());
    if (!avifPeekCompatibleFileType(&input)) {
        state = Failed;
        return false;
    }

    decoder = avifDecoderCreate();
    if (!decoder) {
        qWarning("Memory cannot be allocated");
        state = Failed;
        return false;
    }
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    decoder->maxThreads = threadCount();
    decoder->imageDimensionLimit = MaxSide;

    avifResult result = avifDecoderSetIOMemory(decoder, input.data, input.size);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: avifDecoderSetIOMemory failed: %s", avifResultToString(result));
        destroyDecoder();
        state = Failed;
        return false;
    }
    result = avifDecoderParse(decoder);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to parse input: %s", avifResultToString(result));
        destroyDecoder();
        state = Failed;
        return false;
    }

    const quint32 w = decoder->image->width;
    const quint32 h = decoder->image->height;
    if (w > MaxSide || h > MaxSide) {
        qWarning("AVIF image (%dx%d) is too large!", int(w), int(h));
        state = Failed;
        return false;
    }
    if (w == 0 || h == 0) {
        qWarning("Empty image, nothing to decode");
        state = Failed;
        return false;
    }
    if (w > MaxPixels / h) {
        qWarning("AVIF image (%dx%d) has more than 256 megapixels!", int(w), int(h));
        state = Failed;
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
    state = HeaderRead;
    return true;
}

bool QAVIFHandler::Private::ensureFirstFrame(QAVIFHandler *q)
{
    if (state == FrameReady || state == Finished)
        return true;
    if (state == Failed)
        return false;
    if (!prepareHeader(q->device()))
        return false;
    if (state != HeaderRead) {
        state = Failed;
        return false;
    }
    if (!q->jumpToNextImage()) {
        state = Failed;
        return false;
    }
    state = FrameReady;
    return true;
}

// Whether the application's allocation limit leaves room for a frame: libavif
// decodes into planes of its own before our image exists, so the check comes first.
bool QAVIFHandler::Private::frameFits() const
{
    const qint64 limit = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    if (limit <= 0)
        return true;
    const avifImage *image = decoder->image;
    const QImage::Format format = workingFormat(image->depth, decoder->alphaPresent);
    const qint64 bytesPerPixel = QImage::toPixelFormat(format).bitsPerPixel() / 8;
    const qint64 frame = qint64(containerWidth) * containerHeight * bytesPerPixel;
    return frame + planeBytes(quint32(containerWidth), quint32(containerHeight), image->depth, decoder->alphaPresent)
        <= limit;
}

bool QAVIFHandler::Private::decodedSizeMatches(const char *message) const
{
    const avifImage *image = decoder->image;
    if (int(image->width) == containerWidth && int(image->height) == containerHeight)
        return true;
    qWarning(message, int(image->width), int(image->height), containerWidth, containerHeight);
    return false;
}

bool QAVIFHandler::Private::convertFrame()
{
    const avifImage *image = decoder->image;
    const bool alpha = image->alphaPlane != nullptr;
    const QImage::Format working = workingFormat(image->depth, alpha);
    QImage result = pixo::allocateImageOrNull(QSize(int(image->width), int(image->height)), working);
    if (result.isNull()) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    result.setColorSpace(colorSpaceOf(image));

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

    QImage::Format final = working;
    if (!alpha && image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400)
        final = image->depth <= 8 ? QImage::Format_Grayscale8 : QImage::Format_Grayscale16;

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

    if (result.format() != final)
        result = result.convertToFormat(final);
    if (result.isNull()) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    current = result;
    reportedSize = result.size();
    advancePending = false;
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
    const QByteArray header = pixo::peekInTransaction(device, ProbeBytes);
    if (header.size() < MinProbeBytes)
        return false;
    const avifROData input = {reinterpret_cast<const uint8_t *>(header.constData()), size_t(header.size())};
    return avifPeekCompatibleFileType(&input);
}

bool QAVIFHandler::canRead() const
{
    if (d->state == Failed)
        return false;
    if (d->state == Fresh && !canRead(device()))
        return false;
    setFormat("avif");
    return d->state != Finished;
}

bool QAVIFHandler::read(QImage *image)
{
    if (!d->ensureFirstFrame(this))
        return false;
    // A frame that fails to decode is a failed read, not the previous frame again.
    if (d->advancePending && !jumpToNextImage()) {
        d->state = Failed;
        return false;
    }
    *image = d->current;
    if (d->count() > 1) {
        d->advancePending = true;
        if (d->decoder->imageIndex < d->count() - 1)
            return true;
    }
    d->state = Finished;
    return true;
}

bool QAVIFHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation;
}

QVariant QAVIFHandler::option(ImageOption option) const
{
    if (option == Quality)
        return d->quality;
    if (option != Size && option != Animation)
        return QVariant();
    if (!d->prepareHeader(device()))
        return QVariant();
    if (option == Size)
        return d->reportedSize;
    return imageCount() > 1;
}

void QAVIFHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        const int quality = value.toInt();
        d->quality = quality > 100 ? 100 : quality < 0 ? DefaultQuality : quality;
        return;
    }
    QImageIOHandler::setOption(option, value);
}

int QAVIFHandler::imageCount() const
{
    if (!d->prepareHeader(device()))
        return 0;
    return d->count();
}

int QAVIFHandler::currentImageNumber() const
{
    switch (d->state) {
    case Fresh:
        return -1;
    case Failed:
        return 0;
    default:
        break;
    }
    if (!d->decoder)
        return 0;
    if (d->state == HeaderRead)
        return d->count() > 1 ? -1 : 0;
    return d->decoder->imageIndex;
}

bool QAVIFHandler::jumpToNextImage()
{
    if (!d->prepareHeader(device()))
        return false;
    avifDecoder *decoder = d->decoder;
    if (decoder->imageIndex >= 0) {
        if (d->count() < 2) {
            d->state = FrameReady;
            return true;
        }
        if (decoder->imageIndex >= d->count() - 1) {
            const avifResult result = avifDecoderReset(decoder);
            if (result != AVIF_RESULT_OK) {
                qWarning("ERROR in avifDecoderReset: %s", avifResultToString(result));
                d->state = Failed;
                return false;
            }
        }
    }
    if (!d->frameFits()) {
        qWarning("Memory cannot be allocated");
        d->state = Failed;
        return false;
    }
    const avifResult result = avifDecoderNextImage(decoder);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to decode Next image in sequence: %s", avifResultToString(result));
        d->state = Failed;
        return false;
    }
    if (!d->decodedSizeMatches("Decoded image sequence size (%dx%d) do not match first image size (%dx%d)!")
        || !d->convertFrame()) {
        d->state = Failed;
        return false;
    }
    d->state = FrameReady;
    return true;
}

bool QAVIFHandler::jumpToImage(int imageNumber)
{
    if (!d->prepareHeader(device()))
        return false;
    const int count = d->count();
    if (count < 2) {
        if (imageNumber == 0 && d->ensureFirstFrame(this)) {
            d->state = FrameReady;
            return true;
        }
        return false;
    }
    if (imageNumber < 0 || imageNumber >= count)
        return false;
    if (imageNumber == d->decoder->imageIndex) {
        d->state = FrameReady;
        d->advancePending = false;
        return true;
    }
    if (!d->frameFits()) {
        qWarning("Memory cannot be allocated");
        d->state = Failed;
        return false;
    }
    const avifResult result = avifDecoderNthImage(d->decoder, uint32_t(imageNumber));
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to decode %d th Image in sequence: %s", imageNumber, avifResultToString(result));
        d->state = Failed;
        return false;
    }
    if (!d->decodedSizeMatches("Decoded image sequence size (%dx%d) do not match declared container size (%dx%d)!")
        || !d->convertFrame()) {
        d->state = Failed;
        return false;
    }
    d->state = FrameReady;
    return true;
}

int QAVIFHandler::nextImageDelay() const
{
    if (!d->ensureFirstFrame(const_cast<QAVIFHandler *>(this)) || d->count() < 2)
        return 0;
    // In double, clamped, before the conversion: a hostile duration is no undefined cast.
    return std::max(clampToInt(d->decoder->imageTiming.duration * 1000.0), 1);
}

int QAVIFHandler::loopCount() const
{
    if (!d->prepareHeader(device()) || d->count() < 2)
        return 0;
    // libavif's endless and undeclared repetition counts are both negative.
    return d->decoder->repetitionCount >= 0 ? d->decoder->repetitionCount : -1;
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
        image->matrixCoefficients = MatrixBT709;
        image->colorPrimaries = PrimariesBT709;
        if (cs.transferFunction() == QColorSpace::TransferFunction::Linear)
            image->transferCharacteristics = TransferLinear;
        else if (cs.transferFunction() == QColorSpace::TransferFunction::SRgb)
            image->transferCharacteristics = TransferSRgb;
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
};

ImagePtr colourImage(const QImage &input, int depth, int quality, bool lossless)
{
    const bool alpha = input.hasAlphaChannel();
    QImage working = input.convertToFormat(depth > 8 ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                                     : (alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888));
    if (working.isNull())
        return nullptr;
    const avifPixelFormat yuvFormat = quality >= 90 ? AVIF_PIXEL_FORMAT_YUV444
        : quality >= 80                             ? AVIF_PIXEL_FORMAT_YUV422
                                                    : AVIF_PIXEL_FORMAT_YUV420;

    ColorChoice choice;
    const QColorSpace cs = working.colorSpace();
    if (!cs.isValid()) {
        choice.icc = cs.iccProfile();
        choice.matrix = choice.icc.isEmpty() ? MatrixBT709 : MatrixBT601;
    } else {
        const bool customPrimaries = cs.primaries() != QColorSpace::Primaries::SRgb
            && cs.primaries() != QColorSpace::Primaries::DciP3D65;
        const quint16 primaries = cs.primaries() == QColorSpace::Primaries::SRgb ? PrimariesBT709
            : cs.primaries() == QColorSpace::Primaries::DciP3D65                 ? PrimariesP3D65
                                                                                 : PrimariesUnspecified;
        quint16 transfer = TransferUnspecified;
        switch (cs.transferFunction()) {
        case QColorSpace::TransferFunction::Linear:
            transfer = TransferLinear;
            break;
        case QColorSpace::TransferFunction::SRgb:
            transfer = TransferSRgb;
            break;
        case QColorSpace::TransferFunction::Gamma:
            if (std::abs(cs.gamma() - 2.2f) < 0.1f)
                transfer = TransferGamma22;
            else if (std::abs(cs.gamma() - 2.8f) < 0.1f)
                transfer = TransferGamma28;
            break;
        default:
            break;
        }
        const bool customTransfer = transfer == TransferUnspecified;

        if (!customPrimaries && !customTransfer) {
            choice = {primaries, transfer, primaries, {}};
        } else if (lossless) {
            choice = {primaries, transfer, primaries, cs.iccProfile()};
        } else {
            // CICP cannot say it: the pixels move to a colour space it can, at 10 bits.
            QColorSpace target;
            if (customPrimaries && !customTransfer) {
                if (transfer == TransferGamma22 || transfer == TransferGamma28)
                    target = QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma, cs.gamma());
                else
                    target = QColorSpace(QColorSpace::Primaries::SRgb, cs.transferFunction());
                choice = {PrimariesBT709, transfer, PrimariesBT709, {}};
            } else if (!customPrimaries) {
                target = cs.withTransferFunction(QColorSpace::TransferFunction::SRgb);
                choice = {primaries, TransferSRgb, primaries, {}};
            } else {
                target = QColorSpace(QColorSpace::SRgb);
                choice = {PrimariesBT709, TransferSRgb, PrimariesBT709, {}};
            }
            if (depth <= 8) {
                working = working.convertToFormat(alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
                depth = 10;
            }
            working.convertToColorSpace(target);
            if (working.isNull())
                return nullptr;
        }
    }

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
    if (depth > 8) {
        rgb.depth = 16;
        rgb.format = AVIF_RGB_FORMAT_RGBA;
        rgb.ignoreAlpha = working.hasAlphaChannel() ? AVIF_FALSE : AVIF_TRUE;
    } else {
        rgb.depth = 8;
        rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    }
    const avifResult result = avifImageRGBToYUV(image.get(), &rgb);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageRGBToYUV: %s", avifResultToString(result));
        return nullptr;
    }
    return image;
}

// The whole file, or false: a device that takes only part of it has not saved the image.
bool writeAll(QIODevice *device, const avifRWData &output)
{
    qint64 done = 0;
    const auto size = qint64(output.size);
    while (done < size) {
        const qint64 n = device->write(reinterpret_cast<const char *>(output.data) + done, size - done);
        if (n < 0) {
            qWarning("Write error: %s", device->errorString().toUtf8().constData());
            return false;
        }
        if (n == 0)
            return false;
        done += n;
    }
    return size > 0;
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
    if (d->quality > 100)
        d->quality = 100;
    else if (d->quality < 0)
        d->quality = DefaultQuality;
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
    encoder->maxThreads = threadCount();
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
    const bool written = writeAll(device(), output);
    avifRWDataFree(&output);
    return written;
}
