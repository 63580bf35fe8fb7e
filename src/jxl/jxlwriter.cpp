// The JPEG XL writer: one still frame, handed to libjxl region by region and
// its output streamed to the device.
#include "jxlwriter.h"

#include "devicewriter.h"
#include "jxlcolour.h"
#include "jxllimits.h"
#include "sequence.h"

#include <QColorSpace>
#include <QDebug>
#include <QIODevice>
#include <QImage>

#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace pixo::jxl {

namespace {

// PQ signals are absolute up to 10000 cd/m2; HLG's nominal peak is 1000.
constexpr float PqIntensityTarget = 10000.0f;
constexpr float HlgIntensityTarget = 1000.0f;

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
        : sixteenBit(hasDeepSamples(image))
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
        auto *writer = static_cast<DeviceWriter *>(opaque);
        const qsizetype n = *size == 0 ? DeviceWriter::Chunk
                                       : qsizetype(std::min<size_t>(*size, size_t(DeviceWriter::Chunk)));
        uchar *space = writer->space(n);
        *size = space ? size_t(n) : 0;
        return space;
    }
    static void release(void *opaque, size_t written)
    {
        static_cast<DeviceWriter *>(opaque)->advance(qsizetype(written));
    }
    static void finalized(void *, uint64_t) { }

    static JxlEncoderOutputProcessor processor(DeviceWriter *writer)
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
    const int threads = codecThreadCount();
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
void warnEncodeFailure(const DeviceWriter &writer, QIODevice *device, const char *libraryMessage)
{
    if (writer.ok())
        qWarning("%s", libraryMessage);
    else
        warnWriteError(device);
}

// The one frame, handed over region by region, its output into the writer.
bool encodeFrame(JxlEncoder *encoder, JxlEncoderFrameSettings *settings, const QImage &image,
                 const SampleLayout &layout, const QColorSpace &space, bool convertToSRgb, DeviceWriter *writer,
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

bool writeImage(QIODevice *device, const QImage &image, int quality)
{
    if (!checkWritable(image))
        return false;

    DeviceWriter writer(device);
    EncoderPtr encoder(JxlEncoderCreate(nullptr));
    if (!encoder) {
        qWarning("Failed to create Jxl encoder");
        return false;
    }

    const SampleLayout layout(image);
    const QColorSpace space = rgbColorSpace(image.colorSpace());
    const ColorChoice color = chooseColor(space, quality);
    RunnerPtr runner;
    if (!attachRunner(encoder.get(), &runner) || !setUpEncoder(encoder.get(), image, layout, color))
        return false;
    JxlEncoderFrameSettings *settings = frameSettings(encoder.get(), quality);
    if (!settings)
        return false;

    if (!encodeFrame(encoder.get(), settings, image, layout, space, color.convertToSRgb, &writer, device))
        return false;
    if (!writer.flush()) {
        warnWriteError(device);
        return false;
    }
    return writer.pos() > 0;
}

} // namespace pixo::jxl
