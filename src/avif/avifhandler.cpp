// The AVIF reader: the whole file handed to libavif once its boxes are
// counted, frames decoded on demand, their timing read once from the track.
#include "avifhandler.h"

#include "avifboxes.h"
#include "avifwriter.h"
#include "cicp.h"
#include "devicereader.h"
#include "headerfacts.h"
#include "imageio.h"

#include <QColorSpace>
#include <QDebug>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QTransform>
#include <QVariant>

#include <algorithm>
#include <climits>
#include <vector>

namespace pixo::avif {

namespace {

constexpr int DefaultQuality = 68;
constexpr int ProbeBytes = 144;
constexpr int MinProbeBytes = 12;
constexpr quint32 MaxSide = 65535;

// Below these sizes libavif's threads cost more to start than they save on
// the YUV-to-RGB step (measured: about 4 ms to start them against 0.2 ms to
// convert a megapixel of 8-bit samples alone, 3.5 ms of 10-bit ones), so a
// sequence of small frames converts each on the calling thread.
constexpr qint64 ThreadedConversionPixels = 4 * 1024 * 1024;
constexpr qint64 ThreadedDeepConversionPixels = 1024 * 1024;
// The AV1 decoder's threads do not pay below a megapixel either (measured:
// 12.3 ms for a 1024 x 1024 frame alone, 13.8 ms on 15 threads; 1.2 against
// 4.2 ms at 256 x 256), and a long sequence of small frames pays for them on
// every frame.
constexpr qint64 ThreadedDecodePixels = 1024 * 1024;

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
        // A null name means that this build of libavif has no codec for the direction;
        // capabilities() then leaves out CanRead or CanWrite.
        c.decodingAvailable = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_DECODE) != nullptr;
        c.encodingAvailable = avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr;
        return c;
    }();
    return flags;
}


// Converts a double to int without undefined behaviour for values out of range or NaN.
int clampToInt(double value)
{
    // Written as a negated comparison because NaN compares false with everything: NaN ends up here
    // and gives INT_MIN, and what reaches the cast below lies inside int.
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
    // The decoder runs with its strict checks off, so a box with a zero denominator can get this
    // far.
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
    // A box that covers the whole image counts as no crop, which spares the caller a copy: for a
    // 100 x 80 image, 100 x 80 gives false and 100 x 60 gives true.
    if (crop.width < 1 || crop.height < 1 || (crop.width >= w && crop.height >= h))
        return false;
    *rect = QRect(int(crop.x), int(crop.y), int(crop.width), int(crop.height));
    return true;
}

// Transfer codes 0 and 2 (reserved, unspecified) read as sRGB, as do the
// ones Qt has no curve for, with a warning.
QColorSpace::TransferFunction transferFromCicp(int primaries, int transfer, float *gamma)
{
    QColorSpace::TransferFunction function = QColorSpace::TransferFunction::SRgb;
    if (transfer == 0 || transfer == cicp::TransferUnspecified || transfer == cicp::TransferDci
        || !cicp::transferFunction(transfer, &function, gamma)) {
        if (transfer != 0 && transfer != cicp::TransferUnspecified)
            qWarning("CICP colorPrimaries: %d, transferCharacteristics: %d\nThe colorspace is unsupported by this "
                     "plug-in yet.",
                     primaries, transfer);
        *gamma = 0.0f;
        return QColorSpace::TransferFunction::SRgb;
    }
    return function;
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
    // Reserved and unspecified primaries read as sRGB's; DCI-P3 on its own
    // white is not Qt's P3 and goes by its points.
    const QColorSpace::Primaries named = primaries <= cicp::PrimariesUnspecified
        ? QColorSpace::Primaries::SRgb
        : primaries == cicp::PrimariesDciP3 ? QColorSpace::Primaries::Custom : cicp::namedPrimaries(primaries);
    QColorSpace cs;
    if (named != QColorSpace::Primaries::Custom) {
        cs = QColorSpace(named, transfer, gamma);
    } else {
        float xy[8] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f, 0.3127f, 0.329f};
        avifColorPrimariesGetValues(avifColorPrimaries(primaries), xy);
        cs = cicp::fromChromaticities(QPointF(xy[6], xy[7]), QPointF(xy[0], xy[1]), QPointF(xy[2], xy[3]),
                                      QPointF(xy[4], xy[5]), transfer, gamma);
    }
    if (!cs.isValid())
        qWarning("AVIF plugin created invalid QColorSpace from NCLX/CICP!");
    return cs;
}

// The format a frame is decoded into: monochrome without alpha straight into
// grey, everything else through libavif's RGB conversion.
QImage::Format frameFormat(const avifImage *image, bool alpha)
{
    // Depths of 10 and 12 bits both take 16 bits a channel. decodeFrame() asks before decoding,
    // with the alpha flag from the parse, and convertFrame() afterwards, by the alpha plane that
    // is really there.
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
    // At 10 bits, limited range has a bias of 16 << 2 = 64 and a range of 219 << 2 = 876, so code
    // 64 becomes black and code 940 white. Codes outside that span are clamped in the table.
    const float bias = limited ? float(16 << (depth - 8)) : 0.0f;
    const float range = limited ? float(219 << (depth - 8)) : float(maxCode);
    const float white = grey->format() == QImage::Format_Grayscale16 ? 65535.0f : 255.0f;
    // A table does the float arithmetic once for each code value, not for each pixel: 256 entries
    // at 8 bits, 1024 at 10, 4096 at 12.
    std::vector<quint16> levels(size_t(maxCode) + 1);
    for (int code = 0; code <= maxCode; ++code)
        levels[size_t(code)] = quint16(0.5f + std::clamp((float(code) - bias) / range, 0.0f, 1.0f) * white);

    const int width = grey->width();
    for (int y = 0; y < grey->height(); ++y) {
        // yuvRowBytes counts bytes even when the samples are 16 bits wide, so the row is found on
        // the byte pointer and cast afterwards.
        const uint8_t *in = image->yuvPlanes[AVIF_CHAN_Y] + qsizetype(y) * image->yuvRowBytes[AVIF_CHAN_Y];
        if (depth > 8) {
            const auto *codes = reinterpret_cast<const uint16_t *>(in);
            auto *out = reinterpret_cast<quint16 *>(grey->scanLine(y));
            // A 16-bit sample can hold more than maxCode, which is 1023 at 10 bits; the min keeps
            // it inside the table. The 8-bit branch needs none, as its table covers all 256
            // values.
            for (int x = 0; x < width; ++x)
                out[x] = levels[std::min<size_t>(codes[x], size_t(maxCode))];
        } else {
            uchar *out = grey->scanLine(y);
            for (int x = 0; x < width; ++x)
                out[x] = uchar(levels[in[x]]);
        }
    }
}


// Worker threads for the YUV-to-RGB step of one frame.
int conversionThreads(const avifImage *image, int threads)
{
    const qint64 pixels = qint64(image->width) * image->height;
    return pixels < (image->depth > 8 ? ThreadedDeepConversionPixels : ThreadedConversionPixels) ? 1 : threads;
}

// Milliseconds of a duration in the track's time scale; never 0 for a frame
// of a sequence.
int delayOf(quint64 duration, quint64 timescale)
{
    return timescale ? std::max(clampToInt(double(duration) * 1000.0 / double(timescale)), 1) : 1;
}

// One delay a frame from the track's time-to-sample table, as scanned: libavif
// walks the table from its start for every frame it is asked about. Samples
// past the table's end take its last duration. Empty when no track of that
// many frames was scanned.
QList<int> scannedDelays(const Structure &structure, int frames, quint64 timescale)
{
    QList<int> delays;
    for (const Track &track : structure.tracks) {
        if (track.samples != quint64(frames) || track.timing.isEmpty())
            continue;
        delays.reserve(frames);
        for (const TimeToSample &entry : track.timing) {
            const int ms = delayOf(entry.delta, timescale);
            for (quint32 i = 0; i < entry.count && delays.size() < frames; ++i)
                delays.append(ms);
        }
        const int last = delayOf(track.timing.last().delta, timescale);
        while (delays.size() < frames)
            delays.append(last);
        break;
    }
    return delays;
}

// Where no track of the frames was scanned, libavif's own timing, for as many
// frames as its walk stays cheap for; the rest take the last one asked.
QList<int> libraryDelays(avifDecoder *decoder, int frames)
{
    constexpr int AskedFrames = 1000;
    QList<int> delays;
    delays.reserve(frames);
    int last = 1;
    for (int i = 0; i < frames; ++i) {
        avifImageTiming timing;
        if (i < AskedFrames && avifDecoderNthImageTiming(decoder, uint32_t(i), &timing) == AVIF_RESULT_OK)
            last = std::max(clampToInt(timing.duration * 1000.0), 1);
        delays.append(last);
    }
    return delays;
}

// The clean aperture, rotation and mirror the file asks for, in that order.
QImage transformed(const avifImage *image, QImage result)
{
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
    return result;
}

} // namespace

struct AvifHandler::Private
{
    ~Private()
    {
        if (decoder)
            avifDecoderDestroy(decoder);
    }

    Sequence *sequence = nullptr;
    int quality = DefaultQuality;
    int containerWidth = 0;
    int containerHeight = 0;
    QSize reportedSize = QSize(-1, -1);
    QByteArray rawData;
    Structure structure;
    avifDecoder *decoder = nullptr;

    bool fail() { return sequence->fail(); }
    void destroyDecoder()
    {
        avifDecoderDestroy(decoder);
        decoder = nullptr;
    }

    bool readRawData(QIODevice *device);
    bool prepareHeader(QIODevice *device);
    bool parse();
    bool checkSize();
    bool chooseThreads();
    bool decodeFrame(int index, QImage *frame);
    bool decodedSizeMatches(const char *message) const;
    bool convertFrame(QImage *frame);
};

// The whole file: libavif decodes from one buffer, and a sequence seeks in it.
bool AvifHandler::Private::readRawData(QIODevice *device)
{
    DeviceReader reader(device);
    // Not AVIF is known from the first bytes; nothing more is read for it.
    reader.ensure(ProbeBytes);
    const avifROData head = {reader.begin(), size_t(reader.available())};
    if (reader.available() < MinProbeBytes || !avifPeekCompatibleFileType(&head))
        return false;
    if (reader.readToEnd(&rawData, wholeFileLimit()))
        return true;
    rawData.clear();
    if (reader.status() == DeviceReader::TooLarge)
        qWarning("AVIF file is larger than the image allocation limit");
    return false;
}

bool AvifHandler::Private::prepareHeader(QIODevice *device)
{
    if (sequence->hasHeader())
        return true;
    if (sequence->state() == Sequence::Failed || !device || !readRawData(device))
        return fail();
    const avifROData input = {reinterpret_cast<const uint8_t *>(rawData.constData()), size_t(rawData.size())};
    if (!avifPeekCompatibleFileType(&input))
        return fail();
    // Counted before libavif sees them: what no real file holds is refused
    // at the cost of one walk over the boxes.
    // A walk that stops early (a box past its parent's end) still counted
    // what came before it, which libavif reads too.
    scanStructure(rawData, &structure);
    if (const char *reason = refusal(structure)) {
        qWarning("%s", reason);
        return fail();
    }
    compactTimeTables(&rawData, structure);
    if (!parse() || !checkSize() || decoder->imageCount < 1 || !chooseThreads())
        return fail();

    const int count = decoder->imageCount;
    const int loops = count < 2 ? 0 : decoder->repetitionCount >= 0 ? decoder->repetitionCount : -1;
    QList<int> delays = count < 2 ? QList<int>{0} : scannedDelays(structure, count, decoder->timescale);
    if (delays.isEmpty())
        delays = libraryDelays(decoder, count);
    sequence->setFrames(delays, loops);
    structure = Structure();
    return true;
}

bool AvifHandler::Private::parse()
{
    decoder = avifDecoderCreate();
    if (!decoder) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    decoder->maxThreads = codecThreadCount();
    decoder->imageDimensionLimit = MaxSide;
    decoder->imageCountLimit = uint32_t(MaxFrames);

    avifResult result = avifDecoderSetIOMemory(decoder, reinterpret_cast<const uint8_t *>(rawData.constData()),
                                               size_t(rawData.size()));
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: avifDecoderSetIOMemory failed: %s", avifResultToString(result));
        destroyDecoder();
        return false;
    }
    result = avifDecoderParse(decoder);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to parse input: %s", avifResultToString(result));
        destroyDecoder();
        return false;
    }
    return true;
}

bool AvifHandler::Private::checkSize()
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

// The decoder was made with every core; small frames start over with one.
bool AvifHandler::Private::chooseThreads()
{
    if (qint64(containerWidth) * containerHeight >= ThreadedDecodePixels || decoder->maxThreads == 1)
        return true;
    decoder->maxThreads = 1;
    const avifResult result = avifDecoderReset(decoder);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifDecoderReset: %s", avifResultToString(result));
        return false;
    }
    return true;
}

bool AvifHandler::Private::decodedSizeMatches(const char *message) const
{
    const avifImage *image = decoder->image;
    if (int(image->width) == containerWidth && int(image->height) == containerHeight)
        return true;
    qWarning(message, int(image->width), int(image->height), containerWidth, containerHeight);
    return false;
}

// Decodes frame `index`: the next one (or the first again after the last) is
// played forwards, any other is sought.
bool AvifHandler::Private::decodeFrame(int index, QImage *frame)
{
    // The image alone is held against the limit; libavif's planes of the frame
    // are never larger than the image made from them (at most 4 samples of 1 or
    // 2 bytes a pixel, as ARGB32 and RGBA64 hold), so they are bounded by it.
    const QImage::Format format = frameFormat(decoder->image, decoder->alphaPresent);
    if (!fitsAllocationLimit(QSize(containerWidth, containerHeight), format)) {
        qWarning("Memory cannot be allocated");
        return fail();
    }
    avifResult result;
    if (index == decoder->imageIndex + 1 || (index == 0 && decoder->imageIndex > 0)) {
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
    return convertFrame(frame) || fail();
}

bool AvifHandler::Private::convertFrame(QImage *frame)
{
    const avifImage *image = decoder->image;
    const bool alpha = image->alphaPlane != nullptr;
    const QImage::Format format = frameFormat(image, alpha);
    QImage result = allocateImageOrNull(QSize(int(image->width), int(image->height)), format);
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
        rgb.maxThreads = conversionThreads(image, decoder->maxThreads);
        rgb.pixels = result.bits();
        rgb.rowBytes = uint32_t(result.bytesPerLine());
        const avifResult res = avifImageYUVToRGB(image, &rgb);
        if (res != AVIF_RESULT_OK) {
            qWarning("ERROR in avifImageYUVToRGB: %s", avifResultToString(res));
            return false;
        }
    }
    result = transformed(image, result);
    if (result.isNull()) {
        qWarning("Memory cannot be allocated");
        return false;
    }
    *frame = result;
    reportedSize = result.size();
    return true;
}

AvifHandler::AvifHandler()
    : SequenceHandler("avif", &AvifHandler::canRead)
    , d(std::make_unique<Private>())
{
    d->sequence = &sequence();
}

AvifHandler::~AvifHandler() = default;

QImageIOPlugin::Capabilities AvifHandler::capabilities(QIODevice *device, const QByteArray &format)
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

bool AvifHandler::canRead(QIODevice *device)
{
    if (!device)
        return false;
    const QByteArray header = peekBytes(device, ProbeBytes);
    if (header.size() < MinProbeBytes)
        return false;
    const avifROData input = {reinterpret_cast<const uint8_t *>(header.constData()), size_t(header.size())};
    return avifPeekCompatibleFileType(&input);
}

bool AvifHandler::prepareFrames() const
{
    return d->prepareHeader(device());
}

bool AvifHandler::decodeFrame(int index, QImage *image)
{
    return d->decodeFrame(index, image);
}

bool AvifHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Quality || option == Animation || option == ImageFormat || option == Description;
}

QVariant AvifHandler::option(ImageOption option) const
{
    if (option == Quality)
        return d->quality;
    if (option != Size && option != Animation && option != ImageFormat && option != Description)
        return QVariant();
    if (!d->prepareHeader(device()))
        return QVariant();
    if (option == Size)
        return d->reportedSize;
    if (option == ImageFormat)
        return QVariant::fromValue(frameFormat(d->decoder->image, d->decoder->alphaPresent));
    if (option == Description) {
        // The container's colour properties, which the parse has read.
        QString description;
        addHeaderFact(&description, ColorSpaceKey, colorSpaceWords(colorSpaceOf(d->decoder->image)));
        addHeaderFact(&description, BitDepthKey, bitDepthWords(int(d->decoder->image->depth)));
        return description;
    }
    return sequence().isAnimation();
}

void AvifHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == Quality) {
        d->quality = clampQuality(value.toInt(), DefaultQuality);
        return;
    }
    QImageIOHandler::setOption(option, value);
}

bool AvifHandler::write(const QImage &image)
{
    return writeImage(device(), image, &d->quality);
}

} // namespace pixo::avif
