// The AVIF writer: one still image, its colour space told by CICP where CICP
// can tell it, by the ICC profile of a lossless file, or by converting the
// pixels to a space CICP can tell.
#include "avifwriter.h"

#include "cicp.h"
#include "devicewriter.h"
#include "sequence.h"

#include <QColorSpace>
#include <QDebug>
#include <QIODevice>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace pixo::avif {

namespace {

using namespace pixo::cicp;

// The handler starts its own stored quality from a separate constant of the same value, so a
// change to one needs the other.
constexpr int DefaultQuality = 68;
// libavif's scale runs from 0, the slowest and most thorough, to 10, the fastest.
constexpr int EncoderSpeed = 6;
// CICP matrix codes. Identity keeps the three colour channels as planes with no luma or chroma
// arithmetic, and libavif takes it only with 4:4:4 planes.
constexpr quint16 MatrixIdentity = 0;
constexpr quint16 MatrixBT709 = 1;
constexpr quint16 MatrixBT601 = 6;

// Through these deleters an early return still releases libavif's objects with libavif's own
// destroy functions.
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

// A 1-bit or indexed image is grey only when every entry of its colour table
// is; Qt's isGrayscale() answers false for every 1-bit image.
bool isMonochromeCandidate(const QImage &image)
{
    // Decided by format and colour table alone: an RGB image whose pixels all happen to be grey is
    // still written as colour. An empty table passes as grey. qIsGray() ignores alpha, so a
    // transparent grey entry passes too, and writeImage() tests for an alpha channel separately.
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

// Unspecified stands for every set of primaries without a case here, Adobe RGB and ProPhoto RGB
// among them. chooseColour() takes that answer as the sign that an ICC profile or a conversion is
// needed.
quint16 primariesCode(QColorSpace::Primaries primaries)
{
    switch (primaries) {
    case QColorSpace::Primaries::SRgb:
        return PrimariesBt709;
    case QColorSpace::Primaries::DciP3D65:
        return PrimariesP3D65;
    case QColorSpace::Primaries::Bt2020:
        return PrimariesBt2020;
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
        // Both windows are open intervals of 0.1 to either side: 2.19921875 is told as gamma 2.2,
        // while 1.8 matches neither and comes back unspecified.
        if (std::abs(cs.gamma() - 2.2f) < 0.1f)
            return TransferGamma22;
        if (std::abs(cs.gamma() - 2.8f) < 0.1f)
            return TransferGamma28;
        return TransferUnspecified;
    case QColorSpace::TransferFunction::Bt2020:
        // BT.709's curve; named after BT.2020 where its primaries go with it.
        return cs.primaries() == QColorSpace::Primaries::Bt2020 ? TransferBt2020TenBit : TransferBt709;
    case QColorSpace::TransferFunction::St2084:
        return TransferPq;
    case QColorSpace::TransferFunction::Hlg:
        return TransferHlg;
    default:
        return TransferUnspecified;
    }
}

// Fills the Y plane directly, with full-range grey levels and no RGB conversion. The depth must be
// 8 or 10, as the deep branch scales to 10 bits. No alpha plane is made, so the caller keeps
// images with alpha away from here. Null when an allocation fails.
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
    // Without a valid colour space the three codes stay as avifImageCreate() set them,
    // unspecified.
    if (cs.isValid()) {
        // Grey needs only the white point, which every primaries CICP names share.
        const quint16 primaries = primariesCode(cs.primaries());
        image->matrixCoefficients = MatrixBT709;
        image->colorPrimaries = avifColorPrimaries(primaries == PrimariesUnspecified ? PrimariesBt709 : primaries);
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
                // Rounds to the nearest of 1024 levels: 65535 gives 1023.5 and is cut to 1023,
                // 32768 gives about 512.01 and becomes 512. Both 1023s belong to a depth of 10.
                const float v = 0.5f + float(in[x]) / 65535.0f * 1023.0f;
                samples[x] = uint16_t(std::clamp(int(v), 0, 1023));
            }
        }
    }
    return image;
}

// What colourImage() writes into the file and whether it must move the pixels first. A valid
// target comes with codes that describe the target, not the source, and with no ICC profile.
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
    // A space Qt could not interpret may still carry the ICC profile it was read from; those bytes
    // are passed on unchanged and the pixels stay as they are.
    if (!cs.isValid()) {
        choice.icc = cs.iccProfile();
        choice.matrix = choice.icc.isEmpty() ? MatrixBT709 : MatrixBT601;
        return choice;
    }
    const quint16 primaries = primariesCode(cs.primaries());
    const quint16 transfer = transferCode(cs);
    const bool customPrimaries = primaries == PrimariesUnspecified;
    const bool customTransfer = transfer == TransferUnspecified;
    // The primaries code doubles as the matrix code. CICP numbers BT.709 as 1 and BT.2020 as 9 in
    // both lists, and P3's 12 names, as a matrix, the one derived from the primaries'
    // chromaticities.
    if (!customPrimaries && !customTransfer)
        return {primaries, transfer, primaries, {}, {}};
    // Has to come before the conversions below, which would change the pixel values. The matrix
    // given here goes unused, since colourImage() puts identity in its place for a lossless file.
    if (lossless)
        return {primaries, transfer, primaries, cs.iccProfile(), {}};
    // Only what CICP cannot name is replaced. Adobe RGB keeps its gamma and moves to BT.709
    // primaries; P3 with a gamma of 1.8 keeps its primaries and takes the sRGB curve; ProPhoto
    // RGB, with neither part nameable, becomes plain sRGB.
    if (!customTransfer) {
        choice = {PrimariesBt709, transfer, PrimariesBt709, {}, {}};
        choice.target = QColorSpace(QColorSpace::Primaries::SRgb, cs.transferFunction(), cs.gamma());
    } else if (!customPrimaries) {
        choice = {primaries, TransferSRgb, primaries, {}, {}};
        choice.target = cs.withTransferFunction(QColorSpace::TransferFunction::SRgb);
    } else {
        choice = {PrimariesBt709, TransferSRgb, PrimariesBt709, {}, {}};
        choice.target = QColorSpace(QColorSpace::SRgb);
    }
    return choice;
}

// The layout in which libavif reads a format's pixels as they are, or
// AVIF_RGB_FORMAT_COUNT where the image is converted first.
avifRGBFormat directLayout(QImage::Format format, int depth)
{
    // Premultiplied formats are in neither list, as libavif is handed the samples as straight
    // alpha. Each format colourImage() converts to must have a layout here, because it asks again
    // for the converted image.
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

// Settles the colour space first, then brings the pixels into a layout libavif reads, and last
// lets libavif make the YUV planes. The passed depth can be raised on the way: an 8-bit Adobe RGB
// image that is not lossless ends as a 10-bit file.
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
    // Chroma is kept whole from 90, halved across from 80 to 89, and halved both ways below that,
    // which includes the default of 68. Lossless is asked for at 100 and so lands on the 4:4:4
    // that the identity matrix needs.
    const avifPixelFormat yuvFormat = quality >= 90 ? AVIF_PIXEL_FORMAT_YUV444
        : quality >= 80                             ? AVIF_PIXEL_FORMAT_YUV422
                                                    : AVIF_PIXEL_FORMAT_YUV420;

    ImagePtr image(avifImageCreate(uint32_t(working.width()), uint32_t(working.height()), uint32_t(depth), yuvFormat));
    if (!image)
        return nullptr;
    // Must be set before avifImageRGBToYUV(), which computes the planes with this matrix.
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
    // The defaults take size and depth from the image, so a 10-bit image would have its RGB
    // samples read as 10-bit ones. Qt's 64-bit formats span 16 bits, hence the depth set below;
    // libavif scales them down.
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.rowBytes = uint32_t(working.bytesPerLine());
    // The struct's pointer is not const, but this direction only reads the pixels. constBits()
    // also spares the deep copy that bits() would make of shared data.
    rgb.pixels = const_cast<uint8_t *>(working.constBits());
    rgb.depth = depth > 8 ? 16 : 8;
    rgb.format = directLayout(working.format(), depth);
    // Padding bytes (RGB32's, RGBX64's) are no alpha channel.
    rgb.ignoreAlpha = working.hasAlphaChannel() ? AVIF_FALSE : AVIF_TRUE;
    rgb.maxThreads = codecThreadCount();
    // Allocates the planes itself, so there is no separate call for it as in monochromeImage().
    const avifResult result = avifImageRGBToYUV(image.get(), &rgb);
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR in avifImageRGBToYUV: %s", avifResultToString(result));
        return nullptr;
    }
    return image;
}

} // namespace

// Checks run from cheap to costly, and nothing reaches the device until the encoder has succeeded.
// The quality behind the pointer is left at its clamped value for the caller.
bool writeImage(QIODevice *device, const QImage &image, int *storedQuality)
{
    if (!device)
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
    // Dividing avoids a product that int cannot hold: 65535 x 65535 is 4294836225. The zero check
    // above keeps the divisor valid.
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
    // Read from the quality as the caller stored it, before the clamp. Without libaom the flag
    // stays false and the save goes on with the usual matrix. Greyscale images take no notice of
    // it.
    bool lossless = false;
    if (*storedQuality >= 100) {
        lossless = avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr;
        if (!lossless)
            qWarning("You are using %s encoder. It is recommended to enable libAOM encoder in libavif to use lossless "
                     "compression.",
                     encoderName);
    }
    *storedQuality = clampQuality(*storedQuality, DefaultQuality);
    const int quality = *storedQuality;

    const int depth = hasDeepSamples(image) ? 10 : 8;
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
    encoder->maxThreads = codecThreadCount();
    // Alpha is kept finer than colour: full quality from 49 or so upwards, then about half a step
    // down for each step of quality. Quality 50 gives 100 - 1 / 2 = 100, 30 gives 100 - 21 / 2 =
    // 90, and 0 gives 75.
    if (image.hasAlphaChannel())
        encoder->qualityAlpha = quality > 50 ? 100 : 100 - (51 - quality) / 2;
    encoder->speed = EncoderSpeed;

    avifRWData output = AVIF_DATA_EMPTY;
    const avifResult result = avifEncoderWrite(encoder.get(), avif.get(), &output);
    // The encoded bytes stand on their own in the output buffer, so the planes and the encoder's
    // memory can go before the device is written.
    encoder.reset();
    avif.reset();
    if (result != AVIF_RESULT_OK) {
        qWarning("ERROR: Failed to encode: %s", avifResultToString(result));
        // The buffer belongs to this function even when encoding failed, so both ways out free it.
        avifRWDataFree(&output);
        return false;
    }
    DeviceWriter writer(device);
    writer.write(output.data, qint64(output.size));
    avifRWDataFree(&output);
    return writer.flush();
}

} // namespace pixo::avif
