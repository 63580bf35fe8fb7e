/*
 * Tests a JPEG XL plug-in for Qt from the outside, through QImageReader, QImageWriter and bare
 * QImageIOHandler objects. Input comes from stored files, from cjxl, or from the encode helpers
 * here, which call libjxl directly for headers and sample types the tools do not give. Decoded
 * pictures are then compared with stored PNGs, with djxl's decode of the same bytes, or with the
 * samples that went into the encoder. The helpers report failure as an empty array or a null
 * image, so a test checks for that before it compares pixels. Random content comes from fixed
 * seeds, which makes a failing case repeatable.
 */
#include "testutil.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFloat16>
#include <QImage>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <jxl/encode.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <sched.h>

using namespace pixotest;

namespace {

QString dataPath(const QString &name)
{
    // PIXO_TEST_DATA must be defined as a string literal by the build, since it is joined to the
    // next literal at compile time.
    return QStringLiteral(PIXO_TEST_DATA "/jxl/") + name;
}

// A file that cannot be opened gives the same empty array as an empty file, so a missing test file
// shows up later as a failed decode or signature check.
QByteArray fileBytes(const QString &name)
{
    QFile file(dataPath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs cjxl or djxl from one file to another in a temporary directory; the
// output's bytes, empty when it fails or cannot be run.
QByteArray runJxlTool(const QString &tool, const QByteArray &input, const QString &inName, const QString &outName,
                      const QStringList &options)
{
    // The directory and both files in it go away when the function returns, which is why the
    // output is handed back as bytes and not as a path.
    QTemporaryDir dir;
    QFile in(dir.filePath(inName));
    // A short write counts as failure, so the tool never runs on a truncated input.
    if (!in.open(QIODevice::WriteOnly) || in.write(input) != input.size())
        return QByteArray();
    // Closing flushes the buffered bytes to disk; the tool opens the file by name and could
    // otherwise see part of it.
    in.close();
    QProcess process;
    // Both tools take the input path and the output path first, and the file extensions tell them
    // the formats. The names passed in therefore matter: in.pfm and in.ppm are parsed differently,
    // and out.png or out.pfm picks what djxl writes.
    process.start(tool, QStringList{in.fileName(), dir.filePath(outName)} + options);
    // The wait, at most 60 seconds, also returns false when the program could not be started, so a
    // missing tool ends up here. The exit status is tested before the exit code because the code
    // means nothing after a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QByteArray();
    QFile out(dir.filePath(outName));
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

// Decodes with libjxl's own djxl; null when it fails or cannot be run.
QImage djxlDecode(const QByteArray &bytes, int bits = 8)
{
    // A failed run yields an empty array, which fromData turns into a null image, so callers need
    // a single null check. With bits at 16 the PNG keeps 16-bit samples; the default of 8 would
    // round them before the comparison.
    return QImage::fromData(runJxlTool(QStringLiteral("djxl"), bytes, QStringLiteral("in.jxl"), QStringLiteral("out.png"),
                                       {QStringLiteral("--bits_per_sample=%1").arg(bits)}),
                            "png");
}

// A small file made with libjxl's encoder, for headers cjxl does not write.
struct Synthetic
{
    // The defaults describe an 8 x 8 still of one frame, so a test sets just the fields it is
    // about.
    int width = 8;
    int height = 8;
    bool animation = false;
    // Frame f is filled with the byte f * 60, so frames 0 to 4 give 0, 60, 120, 180 and 240; a
    // sixth would wrap round.
    int frames = 1;
    // Ticks per second, as a fraction with the next field. A frame lasts duration x denominator /
    // numerator seconds: 40 x 1 / 1000 is 40 ms with these defaults.
    quint32 tpsNumerator = 1000;
    quint32 tpsDenominator = 1;
    quint32 duration = 40;
    // How often the animation plays in all, with 0 for endless. Qt counts the repeats after the
    // first pass instead, so 5 here is expected as a loopCount of 4.
    quint32 loops = 0;
    bool premultiplied = false; // RGBA, every pixel (100, 50, 25, 128): 200, 100, 50 straight
    JxlOrientation orientation = JXL_ORIENT_IDENTITY;
    // With a width of up to 13 the values stay within a byte (12 x 20 = 240). The fill steps three
    // bytes at a time, so it suits the three-channel case; premultiplied pixels overwrite it.
    bool columns = false; // red = 20 x column instead of 60 x frame number
};

// Builds the file in libjxl's required order: basic info, extra channel, colour encoding, frames,
// close, then output. A failure at any checked step skips the rest and leaves the result empty,
// while the encoder is still destroyed at the end.
QByteArray encodeSynthetic(const Synthetic &s)
{
    JxlEncoder *encoder = JxlEncoderCreate(nullptr);
    if (!encoder)
        return QByteArray();
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(s.width);
    info.ysize = uint32_t(s.height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    // Lossless coding needs the samples kept in their original colour space; without this flag
    // libjxl would work in its own internal space and the exact pixel checks could not hold.
    info.uses_original_profile = JXL_TRUE;
    const size_t channels = s.premultiplied ? 4 : 3;
    // The alpha channel is announced in the basic info and described again in the extra channel
    // info below; the two have to agree on depth and premultiplication.
    if (s.premultiplied) {
        info.alpha_bits = 8;
        info.num_extra_channels = 1;
        info.alpha_premultiplied = JXL_TRUE;
    }
    // The tick and loop values below are filled in for a still too, but they count only when this
    // flag is set.
    info.have_animation = s.animation;
    info.orientation = s.orientation;
    info.animation.tps_numerator = s.tpsNumerator;
    info.animation.tps_denominator = s.tpsDenominator;
    info.animation.num_loops = s.loops;
    QByteArray result;
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
    JxlEncoderFrameSettings *settings = nullptr;
    JxlExtraChannelInfo alpha;
    JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &alpha);
    alpha.bits_per_sample = 8;
    alpha.alpha_premultiplied = JXL_TRUE;
    // Each call relies on the one before it, so the chain stops at the first failure and settings
    // stays null. The settings object belongs to the encoder and is released with it, so it is not
    // freed separately.
    if (JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS
        && (!s.premultiplied || JxlEncoderSetExtraChannelInfo(encoder, 0, &alpha) == JXL_ENC_SUCCESS)
        && JxlEncoderSetColorEncoding(encoder, &color) == JXL_ENC_SUCCESS
        && (settings = JxlEncoderFrameSettingsCreate(encoder, nullptr))) {
        JxlEncoderSetFrameLossless(settings, JXL_TRUE);
        // Effort 1 is the fastest setting. In lossless mode it changes the file size and not the
        // pixels.
        JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1);
        const JxlPixelFormat format{uint32_t(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        // One buffer serves all frames. It is refilled on each pass, which works because libjxl
        // copies the samples when a frame is added.
        std::vector<uint8_t> pixels(size_t(s.width) * size_t(s.height) * channels);
        bool ok = true;
        for (int f = 0; f < s.frames && ok; ++f) {
            std::fill(pixels.begin(), pixels.end(), uint8_t(f * 60));
            // i / 3 is the pixel number and its remainder by the width is the column. At width 8,
            // i = 27 is pixel 9, column 1, so red becomes 20; green and blue keep the frame's fill
            // value.
            for (size_t i = 0; s.columns && i < pixels.size(); i += 3)
                pixels[i] = uint8_t((i / 3) % size_t(s.width) * 20);
            // Colour is stored already multiplied by alpha: 200 x 128 / 255 is about 100, 100
            // gives 50 and 50 gives 25.
            for (size_t i = 0; s.premultiplied && i < pixels.size(); i += 4) {
                const uint8_t pixel[4] = {100, 50, 25, 128};
                std::copy(pixel, pixel + 4, pixels.begin() + i);
            }
            JxlFrameHeader header;
            JxlEncoderInitFrameHeader(&header);
            header.duration = s.duration;
            // The header is stored in the settings and applies to the frame added next, so it has
            // to be set first on each pass.
            ok = JxlEncoderSetFrameHeader(settings, &header) == JXL_ENC_SUCCESS
                && JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) == JXL_ENC_SUCCESS;
        }
        // Tells libjxl that no more frames follow, so that it can mark the last one and finish the
        // stream.
        JxlEncoderCloseInput(encoder);
        std::vector<uint8_t> out(1 << 16);
        size_t written = 0;
        JxlEncoderStatus status = JXL_ENC_NEED_MORE_OUTPUT;
        // The buffer starts at 64 KiB and doubles for as long as libjxl asks for more. The write
        // pointer is rebuilt from the count of bytes written on each pass, because resize may move
        // the storage. When adding a frame failed, the loop does not run at all.
        while (ok && status == JXL_ENC_NEED_MORE_OUTPUT) {
            uint8_t *next = out.data() + written;
            size_t avail = out.size() - written;
            status = JxlEncoderProcessOutput(encoder, &next, &avail);
            written = size_t(next - out.data());
            if (status == JXL_ENC_NEED_MORE_OUTPUT)
                out.resize(out.size() * 2);
        }
        // Output is handed over only after libjxl reports success, so a partial stream is never
        // mistaken for a file.
        if (ok && status == JXL_ENC_SUCCESS)
            result = QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(written));
    }
    JxlEncoderDestroy(encoder);
    return result;
}

// A smooth seeded 16-bit picture with the full range in every channel, for
// the wide-gamut and HDR tables (lossy coding is judged on smooth content).
QImage smoothPicture16(int width, int height, quint32 seed)
{
    // Both sides must be at least 2, as the ramps divide by width - 1 and height - 1. The format
    // holds four 16-bit values per pixel, which the pointer steps below depend on.
    QImage image(width, height, QImage::Format_RGBX64);
    QRandomGenerator random(seed);
    // The seed only shifts the blue wave; the red and green ramps are the same for every seed.
    const int phase = int(random.bounded(1000));
    for (int y = 0; y < height; ++y) {
        auto *px = reinterpret_cast<quint16 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x, px += 4) {
            // Red runs from 0 in the first column to exactly 65535 in the last, and green does the
            // same down the rows, so both ends of the range are covered.
            px[0] = quint16(65535 * x / (width - 1));
            px[1] = quint16(65535 * y / (height - 1));
            // The sine is scaled to lie between 0 and 65535: -1 gives 0 and 1 gives 65535. One
            // wave spans about 100 pixels along a row, slow enough for lossy coding to follow.
            px[2] = quint16(32767.5 + 32767.5 * std::sin((x + y + phase) / 16.0));
            px[3] = 65535;
        }
    }
    return image;
}

// The picture as a 16-bit binary PPM, which carries no colour description.
QByteArray ppm16(const QImage &image)
{
    // Samples follow directly after the newline behind 65535, the maximum value, which also tells
    // the reader that each sample takes two bytes.
    QByteArray bytes = QStringLiteral("P6\n%1 %2\n65535\n").arg(image.width()).arg(image.height()).toLatin1();
    for (int y = 0; y < image.height(); ++y) {
        // The image must have four 16-bit channels per pixel, such as RGBX64. Going row by row
        // keeps any padding at the end of a scan line out of the file, and the fourth channel is
        // skipped.
        const auto *px = reinterpret_cast<const quint16 *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x, px += 4) {
            for (int c = 0; c < 3; ++c) {
                // PPM stores the high byte first whatever the host's order is: 0x1234 goes out as
                // 12 34.
                bytes.append(char(px[c] >> 8));
                bytes.append(char(px[c] & 0xFF));
            }
        }
    }
    return bytes;
}

// Encodes with libjxl's own cjxl, the colour description given on its command
// line; empty when it fails or cannot be run.
QByteArray cjxlEncode(const QByteArray &ppm, const QString &colorSpace, const QString &distance)
{
    // Distance 0 is lossless and 1 is the usual high-quality lossy setting. The colour space is
    // passed as a hint because the PPM cannot name one; it labels the samples and does not convert
    // them.
    return runJxlTool(QStringLiteral("cjxl"), ppm, QStringLiteral("in.ppm"), QStringLiteral("out.jxl"),
                      {QStringLiteral("-d"), distance, QStringLiteral("-x"), QStringLiteral("color_space=") + colorSpace});
}

// The default of -2 means that setQuality is not called at all. Other negative values are passed
// on, so a test can check how the plug-in handles them. A failed write returns an empty array even
// if some bytes reached the buffer.
QByteArray writeJxl(const QImage &image, int quality = -2)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jxl");
    if (quality != -2)
        writer.setQuality(quality);
    return writer.write(image) ? bytes : QByteArray();
}

// Seeded random pixels, with alpha 0 under varied colour where there is alpha.
QImage randomImage(int width, int height, QImage::Format format, quint32 seed)
{
    // The samples are drawn in 64-bit RGBA and converted at the end, so one seed gives the same
    // underlying picture whatever the target format.
    QImage image(width, height, QImage::Format_RGBA64);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<quint16 *>(image.scanLine(y));
        for (int i = 0; i < width * 4; ++i)
            row[i] = quint16(random.generate());
        // Sets the alpha of every fifth pixel to one of the extremes: columns 0, 10, 20 become
        // fully transparent and 5, 15, 25 fully opaque. The other pixels keep a random alpha.
        for (int x = 0; x < width; x += 5)
            row[x * 4 + 3] = x % 10 ? 0xFFFF : 0;
    }
    return image.convertToFormat(format);
}

// A 1024 x 1024 canvas of four lossless layers, each 1536 x 1536 and reaching
// past the canvas on every side, blended over one another: a file of a few
// hundred bytes on which libjxl's per-thread buffers add up.
QByteArray encodeLayered()
{
    // The layer sides decide how much the decoder has to hold, while the flat colours keep the
    // file itself small.
    constexpr int Canvas = 1024;
    constexpr int Layer = 1536;
    JxlEncoder *encoder = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = info.ysize = Canvas;
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.alpha_bits = 8;
    info.num_extra_channels = 1;
    info.uses_original_profile = JXL_TRUE;
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, JXL_FALSE);
    JxlExtraChannelInfo alpha;
    JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &alpha);
    alpha.bits_per_sample = 8;
    JxlEncoderFrameSettings *settings = nullptr;
    bool ok = JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS
        && JxlEncoderSetExtraChannelInfo(encoder, 0, &alpha) == JXL_ENC_SUCCESS
        && JxlEncoderSetColorEncoding(encoder, &color) == JXL_ENC_SUCCESS
        && (settings = JxlEncoderFrameSettingsCreate(encoder, nullptr));
    if (ok) {
        JxlEncoderSetFrameLossless(settings, JXL_TRUE);
        JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1);
    }
    const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    for (int layer = 0; layer < 4 && ok; ++layer) {
        // The first layer matches the canvas at 1024 x 1024 and keeps the header's defaults; the
        // other three measure 1536 x 1536.
        const int side = layer == 0 ? Canvas : Layer;
        std::vector<uint8_t> pixels(size_t(side) * size_t(side) * 4);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            // A flat colour for each layer: (0, 100, 200, 255) for the first, then (50, 100, 160,
            // 128), (100, 100, 120, 128) and (150, 100, 80, 128). The half-transparent layers let
            // what lies beneath them affect the result.
            const uint8_t pixel[4] = {uint8_t(50 * layer), 100, uint8_t(200 - 40 * layer), uint8_t(layer ? 128 : 255)};
            std::copy(pixel, pixel + 4, pixels.begin() + qsizetype(i));
        }
        JxlFrameHeader header;
        JxlEncoderInitFrameHeader(&header);
        if (layer > 0) {
            header.layer_info.have_crop = JXL_TRUE;
            // The offset is -(1536 - 1024) / 2 = -256, so a layer covers -256 to 1279 in both
            // directions and passes each canvas edge by 256 pixels.
            header.layer_info.crop_x0 = header.layer_info.crop_y0 = -(Layer - Canvas) / 2;
            header.layer_info.xsize = header.layer_info.ysize = Layer;
            header.layer_info.blend_info.blendmode = JxlBlendMode(layer); // replace, add, blend
        }
        ok = JxlEncoderSetFrameHeader(settings, &header) == JXL_ENC_SUCCESS
            && JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) == JXL_ENC_SUCCESS;
    }
    JxlEncoderCloseInput(encoder);
    std::vector<uint8_t> out(1 << 16);
    uint8_t *next = out.data();
    size_t avail = out.size();
    // A single call with 64 KiB is enough for a file this small. A larger one would report that it
    // needs more output, which makes ok false and the result empty.
    ok = ok && JxlEncoderProcessOutput(encoder, &next, &avail) == JXL_ENC_SUCCESS;
    JxlEncoderDestroy(encoder);
    return ok ? QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(next - out.data())) : QByteArray();
}

// The cores this process may run on, as the plug-ins count them.
struct Affinity
{
    // The mask as it was when the object was made. The destructor puts it back, also when a
    // failing check leaves the test early. Threads started while the mask is narrowed inherit the
    // narrowed one.
    cpu_set_t saved;
    Affinity() { sched_getaffinity(0, sizeof(saved), &saved); }
    ~Affinity() { sched_setaffinity(0, sizeof(saved), &saved); }
    // Counts the saved mask and not the current one, so the answer stays the same after
    // restrictTo.
    int available() const { return CPU_COUNT(&saved); }
    // The first n of the cores this process had.
    bool restrictTo(int n) const
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Picks cores out of the saved mask instead of numbering from 0, as the process may not be
        // allowed core 0. With 2, 3, 6 and 7 saved, n = 2 gives 2 and 3. An n above the saved
        // count gives all of them, and an n of 0 leaves an empty mask, which the system refuses.
        for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu) {
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &set);
                --n;
            }
        }
        return sched_setaffinity(0, sizeof(set), &set) == 0;
    }
};

// Looks at the first eight bytes of the container's signature box. The length is given explicitly
// because the text starts with zero bytes, which would otherwise end it at once.
bool isContainer(const QByteArray &bytes)
{
    return bytes.startsWith(QByteArray("\0\0\0\x0CJXL ", 8));
}


// A seeded float picture as a little-endian PFM (rows bottom first), with
// samples from -2 to 6: below 0 and above 1, as HDR and linear work holds.
QByteArray seededPfm(int width, int height, quint32 seed, bool grey)
{
    // The negative scale in the third line is how PFM says that samples are little-endian. The
    // samples are appended as they lie in memory, so the header is true on a little-endian host.
    QByteArray bytes = QStringLiteral("%1\n%2 %3\n-1.0\n").arg(grey ? "Pf" : "PF").arg(width).arg(height).toLatin1();
    QRandomGenerator random(seed);
    for (int i = 0; i < width * height * (grey ? 1 : 3); ++i) {
        // bounded(8.0) gives 0 up to but not including 8, so the samples lie from -2 to just under
        // 6.
        const float sample = float(random.bounded(8.0) - 2.0);
        bytes.append(reinterpret_cast<const char *>(&sample), sizeof(sample));
    }
    return bytes;
}

// The samples of a PFM (either byte order) as top-down RGB floats, grey
// repeated in each; empty when it is not one.
std::vector<float> pfmSamples(const QByteArray &bytes, QSize *size)
{
    // Only the start is split into lines, since the three header lines are short. Sample bytes may
    // happen to contain newlines as well; they add list entries past the third, which are not
    // used.
    const QList<QByteArray> header = bytes.left(64).split('\n');
    // Four parts mean that three newlines were found, so the header is complete. The size is
    // written only on success; an early return leaves it untouched.
    if (header.size() < 4 || (header[0] != "PF" && header[0] != "Pf"))
        return {};
    const int channels = header[0] == "PF" ? 3 : 1;
    const QList<QByteArray> dims = header[1].split(' ');
    const int width = dims.value(0).toInt(), height = dims.value(1).toInt();
    // The samples start after the three lines and their newlines. For PF, 23 13 and -1.0 that is 2
    // + 5 + 4 + 3 = 14.
    const qsizetype start = header[0].size() + header[1].size() + header[2].size() + 3;
    const qsizetype row = qsizetype(width) * channels;
    const bool little = header[2].toDouble() < 0;
    // The length has to match exactly, which also guards the reads below. A colour picture of 23 x
    // 13 needs 69 x 13 x 4 = 3588 bytes after the header.
    if (width <= 0 || height <= 0 || bytes.size() - start != row * height * 4)
        return {};
    std::vector<float> samples;
    for (int y = 0; y < height; ++y) {
        // PFM stores the bottom row first, so the top row of the result is the last one in the
        // file: with 13 rows, y = 0 reads from row 12.
        const char *in = bytes.constData() + start + (height - 1 - y) * row * 4;
        // One grey sample is inserted three times, so callers can index every result as three
        // floats per pixel.
        for (qsizetype i = 0; i < row; ++i, in += 4)
            samples.insert(samples.end(), channels == 1 ? 3 : 1, little ? qFromLittleEndian<float>(in) : qFromBigEndian<float>(in));
    }
    *size = QSize(width, height);
    return samples;
}

// Half floats with alpha, which cjxl does not write from a PFM: libjxl's own
// encoder, lossless, alpha 0 under varied colour in every third pixel; more
// than one frame makes an animation. The frames' samples go to pixels.
QByteArray encodeHalfFloat(int width, int height, quint32 seed, std::vector<qfloat16> *pixels, int frames = 1)
{
    QRandomGenerator random(seed);
    // Counts samples and not bytes or pixels. Frames lie one after the other in pixels, so frame f
    // begins at frameSamples x f; for 11 x 5 that is 220 samples per frame.
    const size_t frameSamples = size_t(width) * size_t(height) * 4;
    pixels->resize(frameSamples * size_t(frames));
    // Every fourth sample is alpha: 0 for pixels 0, 3, 6 and so on, random between 0 and 1 for the
    // rest. Colour samples run from -2 to 6 whatever the alpha is, so there is colour to lose
    // under transparent pixels.
    for (size_t i = 0; i < pixels->size(); ++i)
        (*pixels)[i] = qfloat16(i % 4 == 3 ? (i / 4 % 3 == 0 ? 0.0 : random.bounded(1.0)) : random.bounded(8.0) - 2.0);
    JxlEncoder *encoder = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(width);
    info.ysize = uint32_t(height);
    // 16 bits with 5 of them for the exponent is the half-float layout. Without the exponent bits
    // libjxl would take the channel as 16-bit integers. The alpha channel needs the same pair,
    // here and in its extra channel info.
    info.bits_per_sample = 16;
    info.exponent_bits_per_sample = 5;
    info.alpha_bits = 16;
    info.alpha_exponent_bits = 5;
    info.num_extra_channels = 1;
    info.uses_original_profile = JXL_TRUE;
    // A single frame is written as a still, and more than one as an animation with 1000 ticks per
    // second, so the duration of 40 below means 40 ms.
    info.have_animation = frames > 1;
    info.animation.tps_numerator = 1000;
    info.animation.tps_denominator = 1;
    JxlColorEncoding color;
    JxlColorEncodingSetToLinearSRGB(&color, JXL_FALSE);
    JxlExtraChannelInfo alpha;
    JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &alpha);
    alpha.bits_per_sample = 16;
    alpha.exponent_bits_per_sample = 5;
    const JxlPixelFormat format{4, JXL_TYPE_FLOAT16, JXL_NATIVE_ENDIAN, 0};
    JxlEncoderFrameSettings *settings = nullptr;
    QByteArray result;
    // The encoder is tested first, so a failed creation skips all the calls that would use it.
    bool ok = encoder && JxlEncoderSetBasicInfo(encoder, &info) == JXL_ENC_SUCCESS
        && JxlEncoderSetExtraChannelInfo(encoder, 0, &alpha) == JXL_ENC_SUCCESS
        && JxlEncoderSetColorEncoding(encoder, &color) == JXL_ENC_SUCCESS
        && (settings = JxlEncoderFrameSettingsCreate(encoder, nullptr))
        && JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS;
    for (int f = 0; f < frames && ok; ++f) {
        JxlFrameHeader header;
        JxlEncoderInitFrameHeader(&header);
        header.duration = 40;
        // The byte count handed over is the frame's samples times two, 440 bytes for an 11 x 5
        // frame.
        ok = JxlEncoderSetFrameHeader(settings, &header) == JXL_ENC_SUCCESS
            && JxlEncoderAddImageFrame(settings, &format, pixels->data() + frameSamples * size_t(f),
                                       frameSamples * sizeof(qfloat16))
                == JXL_ENC_SUCCESS;
    }
    if (ok) {
        JxlEncoderCloseInput(encoder);
        std::vector<uint8_t> out(1 << 16);
        uint8_t *next = out.data();
        size_t avail = out.size();
        // One call with 64 KiB covers the small pictures used here: the raw samples take 2392
        // bytes for the 23 x 13 still and 1320 for the three 11 x 5 frames. Output that does not
        // fit leaves the result empty.
        if (JxlEncoderProcessOutput(encoder, &next, &avail) == JXL_ENC_SUCCESS)
            result = QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(next - out.data()));
    }
    if (encoder)
        JxlEncoderDestroy(encoder);
    return result;
}

} // namespace

// Qt Test finds the private slots by name: initTestCase runs first, and a slot ending in _data
// fills the table for the slot of the same name, which then runs once per row. Apart from the
// plug-in and global settings such as the allocation limit, the tests share nothing through the
// class, so each builds its own readers and devices.
class JxlTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void capabilities_data();
    void capabilities();
    void probe_data();
    void probe();
    void readsCjxlFiles_data();
    void readsCjxlFiles();
    void sequentialDevice_data();
    void sequentialDevice();
    void options();
    void stillReadsAgain();
    void premultipliedAlpha();
    void orientation();
    void rejectsBrokenInput_data();
    void rejectsBrokenInput();
    void limits();
    void endlessPipe();
    void largeImageUnderDefaultLimit();
    void anyThreadCount_data();
    void anyThreadCount();
    void animation_data();
    void animation();
    void randomJumps();
    void syntheticAnimations_data();
    void syntheticAnimations();
    void writeRoundTrip_data();
    void writeRoundTrip();
    void writeColorSpaces();
    void floatSamples_data();
    void floatSamples();
    void floatAnimation();
    void wideAndHdrFromCjxl_data();
    void wideAndHdrFromCjxl();
    void wideAndHdrRoundTrip_data();
    void wideAndHdrRoundTrip();
    void writeLayout();
    void writeFailures();
};

void JxlTest::initTestCase()
{
    // When the plug-in cannot be loaded, a failure here keeps Qt Test from running the remaining
    // tests, which would all fail for the same reason.
    QVERIFY(loadPlugin(QStringLiteral("jxl")));
}

void JxlTest::capabilities_data()
{
    addCapabilityColumns();
    const int rw = QImageIOPlugin::CanRead | QImageIOPlugin::CanWrite;
    // The name is matched exactly: jxl offers reading and writing, while JXL in capitals and the
    // longer jxls offer nothing.
    QTest::newRow("name jxl") << QByteArray("jxl") << int(NoDevice) << rw;
    QTest::newRow("name JXL") << QByteArray("JXL") << int(NoDevice) << 0;
    QTest::newRow("name jxls") << QByteArray("jxls") << int(OwnData) << 0;
    addDeviceCapabilityRows(true);
}

void JxlTest::capabilities()
{
    // Passes one JXL file and the first bytes of a GIF as foreign data. The GIF's length is
    // explicit because it contains zero bytes.
    checkCapabilities(QStringLiteral("jxl"), fileBytes(QStringLiteral("rgb8-lossless.jxl")),
                      QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00", 16), "jxl");
}

void JxlTest::probe_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    const QByteArray codestream = fileBytes(QStringLiteral("rgb8-lossless.jxl"));
    const QByteArray container = fileBytes(QStringLiteral("anim.jxl"));
    // FF 0A opens a bare codestream. Checking the files here makes a missing or replaced one fail
    // at once, not as a confusing probe result.
    QVERIFY(codestream.startsWith("\xFF\x0A"));
    QVERIFY(isContainer(container) || container.startsWith("\xFF\x0A"));
    QTest::newRow("codestream") << codestream << true;
    // A 16-bit picture with alpha is used because the plug-in puts that kind in the container,
    // which writeLayout checks.
    QTest::newRow("container") << writeJxl(randomImage(5, 5, QImage::Format_RGBA64, 1)) << true;
    // Twelve bytes, the length of the container's signature box, are the least that is accepted.
    // The pair of rows pins that limit from both sides, for a codestream too, although its own
    // signature is just two bytes.
    QTest::newRow("codestream 12 bytes") << codestream.left(12) << true;
    QTest::newRow("codestream 11 bytes") << codestream.left(11) << false;
    QTest::newRow("PNG") << fileBytes(QStringLiteral("rgb8-lossless.png")) << false;
    // The full signature box with 88 in place of its 87, followed by a valid codestream: a probe
    // that compared only the first bytes, or searched further on, would wrongly accept it.
    QTest::newRow("container box broken") << QByteArray("\0\0\0\x0CJXL \x0D\x0A\x88\x0A", 12) + codestream << false;
}

void JxlTest::probe()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    QCOMPARE(reader.canRead(), valid);
    // Probing must peek and not read. Qt asks several plug-ins about the same device, and the
    // second reader below also needs it at the start.
    QCOMPARE(buffer.pos(), 0);
    // Without a format name the reader has to recognise the data by its content, which takes the
    // plug-in's device check into account too.
    QImageReader sniff(&buffer);
    QCOMPARE(sniff.format() == "jxl", valid);
}

void JxlTest::readsCjxlFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<int>("bits");      // of the comparison
    QTest::addColumn<int>("tolerance"); // djxl rounds its float output on its own
    QTest::addColumn<bool>("srgb");
    QTest::addColumn<QColorSpace::ColorModel>("model"); // grey arrives as RGB, but where its curve is a table

    QTest::newRow("rgb8 lossless") << "rgb8-lossless" << QImage::Format_RGB32 << 8 << 0 << true << QColorSpace::ColorModel::Rgb;
    QTest::newRow("rgb8 lossy, rounding") << "rgb8-lossy" << QImage::Format_RGB32 << 8 << 1 << true << QColorSpace::ColorModel::Rgb;
    QTest::newRow("rgba8 lossless") << "rgba8-lossless" << QImage::Format_ARGB32 << 8 << 0 << true << QColorSpace::ColorModel::Rgb;
    QTest::newRow("rgba8 lossy, rounding") << "rgba8-lossy" << QImage::Format_ARGB32 << 8 << 1 << true << QColorSpace::ColorModel::Rgb;
    QTest::newRow("grey8 lossless") << "grey8-lossless" << QImage::Format_RGB32 << 8 << 0 << true << QColorSpace::ColorModel::Rgb;
    QTest::newRow("grey8 lossy, rounding") << "grey8-lossy" << QImage::Format_RGB32 << 8 << 1 << true << QColorSpace::ColorModel::Rgb;
    QTest::newRow("grey8 gamma lossless") << "grey8-gamma-lossless" << QImage::Format_RGB32 << 8 << 0 << false << QColorSpace::ColorModel::Rgb;
    QTest::newRow("rgb16 lossless") << "rgb16-lossless" << QImage::Format_RGBX64 << 16 << 0 << true << QColorSpace::ColorModel::Rgb;
    QTest::newRow("grey16 lossless") << "grey16-lossless" << QImage::Format_RGBX64 << 16 << 0 << true << QColorSpace::ColorModel::Rgb;
    QTest::newRow("float, rounding") << "float-lossless" << QImage::Format_RGBX32FPx4 << 16 << 1 << true << QColorSpace::ColorModel::Rgb;
    // A grey profile whose curve is a table, kept as Qt parses it: the samples stay grey.
    QTest::newRow("grey8 table curve icc lossless") << "grey8-table-icc-lossless" << QImage::Format_Grayscale8 << 8 << 0
                                                    << false << QColorSpace::ColorModel::Gray;
    QTest::newRow("wide icc lossless") << "wide-icc-lossless" << QImage::Format_RGB32 << 8 << 0 << false << QColorSpace::ColorModel::Rgb;
    // Rendered by libjxl in the file's own wide space, at 16 bits; djxl's decode beside it has 8.
    QTest::newRow("wide icc lossy, own space") << "wide-icc-lossy" << QImage::Format_RGBX64 << 16 << 1 << false << QColorSpace::ColorModel::Rgb;
}

void JxlTest::readsCjxlFiles()
{
    QFETCH(QString, name);
    QFETCH(QImage::Format, format);
    QFETCH(int, bits);
    QFETCH(int, tolerance);
    QFETCH(bool, srgb);
    QFETCH(QColorSpace::ColorModel, model);

    QImageReader reader(dataPath(name + QStringLiteral(".jxl")));
    QCOMPARE(reader.format(), QByteArray("jxl"));
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.format(), format);
    QVERIFY(image.colorSpace().isValid());
    QCOMPARE(image.colorSpace().colorModel(), model);
    // The flag works in both directions: rows marked false must not be passed off as sRGB.
    QCOMPARE(image.colorSpace() == QColorSpace(QColorSpace::SRgb), srgb);
    if (name == QLatin1String("grey8-gamma-lossless")) {
        // The gamma is compared with a margin because the file holds it in a rounded form.
        QCOMPARE(image.colorSpace().transferFunction(), QColorSpace::TransferFunction::Gamma);
        QCOMPARE_LT(std::abs(image.colorSpace().gamma() - 1.8f), 0.01f);
    }
    QImage expected(dataPath(name + QStringLiteral(".png")));
    QVERIFY(!expected.isNull());
    if (model == QColorSpace::ColorModel::Gray)
        QCOMPARE(image.colorSpace(), expected.colorSpace()); // djxl's PNG carries the profile
    // djxl keeps a lossy file's own profile where the reader delivers sRGB.
    if (expected.colorSpace().isValid() && expected.colorSpace() != image.colorSpace())
        expected.convertToColorSpace(image.colorSpace());
    // One 8-bit step is 65535 / 255 = 257 steps at 16 bits, so a tolerance of 1 allows 257 here
    // and 0 still demands equality.
    if (bits == 16)
        QVERIFY2(maxDifference16(image, expected) <= tolerance * 257, qPrintable(QString::number(maxDifference16(image, expected))));
    else
        QCOMPARE_LE(maxChannelDifference(image, expected), tolerance);
}

void JxlTest::sequentialDevice_data()
{
    // How many bytes the device gives at a time. All three are far below the file's size, and the
    // first two are below the 12 bytes that the probe needs.
    QTest::addColumn<qint64>("piece");
    QTest::newRow("1 byte") << qint64(1);
    QTest::newRow("7 bytes") << qint64(7);
    QTest::newRow("100 bytes") << qint64(100);
}

void JxlTest::sequentialDevice()
{
    QFETCH(qint64, piece);
    // A sequential device cannot seek back, so detecting the format, asking for the size and
    // decoding all have to work on one pass over the bytes.
    SequentialDevice device(fileBytes(QStringLiteral("rgb8-lossless.jxl")), piece);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    QCOMPARE(reader.format(), QByteArray("jxl"));
    QCOMPARE(reader.size(), QSize(61, 37));
    const QImage image = reader.read();
    QCOMPARE(maxChannelDifference(image, QImage(dataPath(QStringLiteral("rgb8-lossless.png")))), 0);
}

void JxlTest::options()
{
    QByteArray data = fileBytes(QStringLiteral("rgba8-lossless.jxl"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    QVERIFY(reader.supportsOption(QImageIOHandler::Size));
    QVERIFY(reader.supportsOption(QImageIOHandler::Quality));
    QVERIFY(reader.supportsOption(QImageIOHandler::Animation));
    QVERIFY(reader.supportsOption(QImageIOHandler::ImageFormat));
    // An option the plug-in does not handle must be denied, otherwise callers would take its
    // setting as effective.
    QVERIFY(!reader.supportsOption(QImageIOHandler::Gamma));
    QCOMPARE(reader.size(), QSize(48, 40));
    QCOMPARE(reader.imageFormat(), QImage::Format_ARGB32);
    QCOMPARE(reader.text(QStringLiteral("ColorSpace")), QStringLiteral("sRGB"));
    // The animation option is supported in the sense that it can be asked; the answer for a still
    // is no, with one image and no loops.
    QVERIFY(!reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), 1);
    QCOMPARE(reader.loopCount(), 0);
    const QImage image = reader.read();
    QCOMPARE(image.format(), QImage::Format_ARGB32);
    // The colour space text is a property of the file as the reader reports it and must not be
    // copied into the decoded picture's own text.
    QVERIFY(!image.textKeys().contains(QStringLiteral("ColorSpace")));
    // The size stays available after the pixels have been read and the device is no longer at the
    // start.
    QCOMPARE(reader.size(), QSize(48, 40));

    // The quality the writer will use: above 100 is 100, below 0 the default.
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "jxl");
    for (auto [set, got] : {std::pair{150, 100}, std::pair{-5, 90}, std::pair{42, 42}}) {
        writer.setQuality(set);
        QVERIFY(writer.write(QImage(2, 2, QImage::Format_RGB32)));
        QCOMPARE(writer.quality(), set); // the writer keeps what it was given; the handler clamps
        Q_UNUSED(got);
    }

    // The handler's own answer, without the writer's copy.
    QBuffer empty;
    empty.open(QIODevice::ReadOnly);
    // create returns a handler that the caller owns, so it goes into a unique_ptr. Its device is
    // declared earlier and therefore outlives it.
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("jxl"));
    std::unique_ptr<QImageIOHandler> handler(plugin->create(&empty, "jxl"));
    // Values above 100 are capped, and negative ones mean the default of 90. Zero is a valid
    // quality, the lowest, and must not be taken for unset.
    for (auto [set, got] : {std::pair{150, 100}, std::pair{-5, 90}, std::pair{0, 0}}) {
        handler->setOption(QImageIOHandler::Quality, set);
        QCOMPARE(handler->option(QImageIOHandler::Quality).toInt(), got);
    }
    QVERIFY(!handler->option(QImageIOHandler::Size).isValid()); // empty device
    QCOMPARE(handler->currentImageNumber(), -1);
}

void JxlTest::stillReadsAgain()
{
    QByteArray data = fileBytes(QStringLiteral("rgb8-lossy.jxl"));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageIOPlugin *plugin = loadPlugin(QStringLiteral("jxl"));
    std::unique_ptr<QImageIOHandler> handler(plugin->create(&buffer, "jxl"));
    // On a still, canRead tells whether the picture has been delivered yet, so that a loop over
    // canRead ends after one picture. A direct read still works afterwards and gives the same
    // pixels, although the buffer is never rewound by the test.
    QVERIFY(handler->canRead());
    QImage first;
    QVERIFY(handler->read(&first));
    QVERIFY(!handler->canRead());
    QImage second;
    QVERIFY(handler->read(&second));
    QCOMPARE(second, first);
    QVERIFY(!handler->canRead());
    QCOMPARE(handler->imageCount(), 1);
    QCOMPARE(handler->nextImageDelay(), 0);
    // A still counts as one image with number 0, so a jump to 0 succeeds and both neighbours are
    // refused.
    QVERIFY(handler->jumpToImage(0));
    QVERIFY(!handler->jumpToImage(1));
    QVERIFY(!handler->jumpToImage(-1));
}

void JxlTest::orientation()
{
    // Stored 8 x 4 with red rising along the row, shown turned a quarter clockwise.
    Synthetic s;
    s.height = 4;
    s.orientation = JXL_ORIENT_ROTATE_90_CW;
    s.columns = true;
    QByteArray bytes = encodeSynthetic(s);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    // The size is asked for before decoding and must already be the turned one, 4 x 8 for a stored
    // 8 x 4.
    QCOMPARE(reader.size(), QSize(4, 8));
    const QImage image = reader.read();
    QCOMPARE(image.size(), QSize(4, 8));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            QCOMPARE(qRed(image.pixel(x, y)), y * 20);
}

void JxlTest::premultipliedAlpha()
{
    Synthetic s;
    s.premultiplied = true;
    const QImage image = readImage(encodeSynthetic(s), "jxl");
    QCOMPARE(image.format(), QImage::Format_ARGB32);
    const QRgb pixel = image.pixel(3, 3);
    QCOMPARE(qAlpha(pixel), 128);
    // Dividing the stored bytes by alpha does not give the round values back exactly: 100 x 255 /
    // 128 is 199.2. One step of difference is therefore allowed.
    QCOMPARE_LE(std::abs(qRed(pixel) - 200), 1);
    QCOMPARE_LE(std::abs(qGreen(pixel) - 100), 1);
    QCOMPARE_LE(std::abs(qBlue(pixel) - 50), 1);
}

void JxlTest::rejectsBrokenInput_data()
{
    QTest::addColumn<QByteArray>("data");
    const QByteArray still = fileBytes(QStringLiteral("rgb8-lossless.jxl"));
    const QByteArray anim = fileBytes(QStringLiteral("anim.jxl"));
    // The cuts run from the bare minimum that passes the probe to a file that lacks just its last
    // byte.
    for (int cut : {12, 20, 40, 200, int(still.size()) - 1})
        QTest::newRow(qPrintable(QStringLiteral("still cut at %1").arg(cut))) << still.left(cut);
    for (int cut : {30, 60, int(anim.size()) - 3})
        QTest::newRow(qPrintable(QStringLiteral("animation cut at %1").arg(cut))) << anim.left(cut);
    QByteArray garbage = still;
    QRandomGenerator random(11);
    // Starts at 2 to keep the signature, so the data passes the probe and the decoder itself has
    // to reject it.
    for (int i = 2; i < garbage.size(); ++i)
        garbage[i] = char(random.generate());
    QTest::newRow("garbage after the signature") << garbage;
    QTest::newRow("signature only") << QByteArray("\xFF\x0A\0\0\0\0\0\0\0\0\0\0", 12);
}

void JxlTest::rejectsBrokenInput()
{
    QFETCH(QByteArray, data);
    // Qt Test fails a row when an expected message does not appear, so this also demands that each
    // broken input produces at least one warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*")));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    // A cut animation may still give its first frames; what matters is a clean end.
    QImage image;
    int frames = 0;
    // The limit of ten lies well above the number of frames in the test files; reaching it means
    // that the reader never reports an end.
    while (frames < 10 && reader.read(&image))
        ++frames;
    QCOMPARE_LT(frames, 10);
    // When nothing could be read, the caller's image must still be null and not a partly filled
    // picture.
    if (frames == 0)
        QVERIFY(image.isNull());
}

void JxlTest::limits()
{
    // 65536 pixels wide is refused at the header.
    Synthetic wide;
    wide.width = 65536;
    wide.height = 1;
    QByteArray bytes = encodeSynthetic(wide);
    QVERIFY(!bytes.isEmpty());
    QTest::ignoreMessage(QtWarningMsg, "JXL image (65536x1) is too large");
    QImageReader reader(new QBuffer(&bytes, this), "jxl");
    reader.device()->open(QIODevice::ReadOnly);
    // The refusal, with its warning, comes from the header alone, when the size is asked for and
    // before any pixels are wanted.
    QVERIFY(!reader.size().isValid());
    QVERIFY(reader.read().isNull());

    // 65535 wide is read.
    wide.width = 65535;
    bytes = encodeSynthetic(wide);
    QCOMPARE(readImage(bytes, "jxl").size(), QSize(65535, 1));

    // The allocation limit is honoured before any pixels are decoded: 2000 x 1000
    // needs 8 MB, past a 4 MB limit and within a 16 MB one.
    Synthetic big;
    big.width = 2000;
    big.height = 1000;
    bytes = encodeSynthetic(big);
    // The limit is global to the process. Both reads are done and the old value is put back before
    // the checks, because a failing check returns at once and would leave the small limit to later
    // tests.
    const int before = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(4);
    QTest::ignoreMessage(QtWarningMsg, "Memory cannot be allocated");
    const QImage refused = readImage(bytes, "jxl");
    QImageReader::setAllocationLimit(16);
    const QImage accepted = readImage(bytes, "jxl");
    QImageReader::setAllocationLimit(before);
    QVERIFY(refused.isNull());
    QCOMPARE(accepted.size(), QSize(2000, 1000));
}

void JxlTest::endlessPipe()
{
    // A valid file followed by gigabytes of zeros on a pipe: the whole-file
    // read stops at its bound, with memory far below what the pipe holds.
    const QByteArray file = writeJxl(photoLike(64, 48, false), 90);
    QVERIFY(!file.isEmpty());
    // The padding is chosen so that file and zeros add up to exactly 3 GiB, the figure that
    // handedOver is compared with below.
    SequentialDevice pipe(file, 1 << 20, -1, (3ll << 30) - file.size());
    pipe.open(QIODevice::ReadOnly);
    resetPeakMemory();
    // The peak is reset and then measured, so the difference belongs to this read and not to
    // earlier tests. The bound of 1024 * 1024 kB is 1 GiB.
    const qint64 before = peakMemoryKb();
    QImageReader reader(&pipe, "jxl");
    QTest::ignoreMessage(QtWarningMsg, "JXL file is larger than the image allocation limit");
    QVERIFY(reader.read().isNull());
    QCOMPARE_LT(pipe.handedOver(), 3ll << 30);
    QCOMPARE_LT(peakMemoryKb() - before, 1024 * 1024);
}

void JxlTest::largeImageUnderDefaultLimit()
{
    // 8192 x 8192 at 8 bits is 256 MiB: the image alone counts against Qt's
    // default limit, which it fits exactly.
    QImage image(8192, 8192, QImage::Format_RGB32);
    image.fill(qRgb(40, 120, 200));
    const QByteArray bytes = writeJxl(image, 80);
    // Gives the source's 256 MiB back before the decode needs the same amount.
    image = QImage();
    QVERIFY(!bytes.isEmpty());
    // The case depends on the default limit, so it is checked first; it also shows that earlier
    // tests restored the value.
    QCOMPARE(QImageReader::allocationLimit(), 256);
    const QImage back = readImage(bytes, "jxl");
    QCOMPARE(back.size(), QSize(8192, 8192));
    QCOMPARE_LE(std::abs(qBlue(back.pixel(4100, 4100)) - 200), 2);
}

void JxlTest::anyThreadCount_data()
{
    QTest::addColumn<int>("cores");
    QTest::newRow("1 core") << 1;
    QTest::newRow("4 cores") << 4;
    // Zero stands for all the cores that the process may use, since their number differs between
    // machines.
    QTest::newRow("every core") << 0;
}

// What libjxl may hold is the same on every machine: a file djxl decodes
// reads whatever the cores, with the same pixels.
void JxlTest::anyThreadCount()
{
    QFETCH(int, cores);
    // Static, so that the file is encoded and the reference decoded once for all rows. Every core
    // count is thereby judged against the same picture.
    static const QByteArray bytes = encodeLayered();
    QVERIFY(!bytes.isEmpty());
    static const QImage expected = djxlDecode(bytes).convertToFormat(QImage::Format_ARGB32);
    if (expected.isNull())
        QSKIP("djxl is not available");
    // Made after the reference decode, so that djxl is not held to the narrowed mask. Going out of
    // scope restores the mask for the next row.
    Affinity affinity;
    // The request is capped at what exists: on a machine with two cores the row for four runs on
    // two instead of failing.
    QVERIFY(affinity.restrictTo(cores == 0 ? affinity.available() : std::min(cores, affinity.available())));
    const QImage image = readImage(bytes, "jxl");
    QCOMPARE(image.size(), QSize(1024, 1024));
    QCOMPARE(maxChannelDifference(image, expected), 0);
}

void JxlTest::animation_data()
{
    QTest::addColumn<QString>("name");
    // Frame durations in milliseconds, one per frame, so the list's length is also the expected
    // image count.
    QTest::addColumn<QList<int>>("delays");
    // In Qt's terms: -1 repeats for ever, 0 plays once.
    QTest::addColumn<int>("loops");
    QTest::newRow("endless") << "anim" << QList<int>{40, 80, 120, 200} << -1;
    QTest::newRow("three frames") << "anim-twice" << QList<int>{100, 50, 30} << -1;
}

void JxlTest::animation()
{
    QFETCH(QString, name);
    QFETCH(QList<int>, delays);
    QFETCH(int, loops);

    QImageReader reader(dataPath(name + QStringLiteral(".jxl")));
    QVERIFY(reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), delays.size());
    QCOMPARE(reader.loopCount(), loops);
    QCOMPARE(reader.currentImageNumber(), 0);
    // The second round starts from a jump back to frame 0 and must give the same frames, delays
    // and numbers as the first.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < delays.size(); ++i) {
            QVERIFY(reader.canRead());
            const QImage frame = reader.read();
            QVERIFY2(!frame.isNull(), qPrintable(QStringLiteral("frame %1").arg(i)));
            QCOMPARE(frame.format(), QImage::Format_ARGB32);
            // The delay belongs to the frame just read, while the current number already points at
            // the frame that comes next.
            QCOMPARE(reader.nextImageDelay(), delays[i]);
            // After the last frame the decoder is rewound: the number is 0 again.
            QCOMPARE(reader.currentImageNumber(), (i + 1) % int(delays.size()));
            const QImage expected(dataPath(name + QStringLiteral("-frame%1.png").arg(i)));
            QCOMPARE(maxChannelDifference(frame, expected), 0);
        }
        // After the last frame: nothing more to read until a jump starts over.
        QVERIFY(!reader.canRead());
        QVERIFY(reader.read().isNull());
        QVERIFY(reader.jumpToImage(0));
    }

    // Reading until a read fails ends after the last frame.
    QImageReader untilEnd(dataPath(name + QStringLiteral(".jxl")));
    QImage image;
    int read = 0;
    // The limit allows one read more than there are frames, so a reader that silently starts over
    // gives a count one too high instead of looping for ever.
    while (read <= delays.size() && untilEnd.read(&image))
        ++read;
    QCOMPARE(read, delays.size());
    QCOMPARE(untilEnd.imageCount(), delays.size());
}

void JxlTest::randomJumps()
{
    // Stored PNGs of the four frames serve as the truth for any order of access.
    QList<QImage> expected;
    for (int i = 0; i < 4; ++i)
        expected.append(QImage(dataPath(QStringLiteral("anim-frame%1.png").arg(i))));
    QFile file(dataPath(QStringLiteral("anim.jxl")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    std::unique_ptr<QImageIOHandler> handler(loadPlugin(QStringLiteral("jxl"))->create(&file, "jxl"));
    // The test keeps a small model, position and finished, and after each random step compares the
    // handler with it. The fixed seed replays the same 80 steps on each run.
    QRandomGenerator random(2024);
    int position = 0;
    bool finished = false; // the last frame was read and no jump came since
    for (int step = 0; step < 80; ++step) {
        const int op = random.bounded(3);
        if (op == 0) {
            // Draws from -1 to 5, so targets on both sides of the valid 0 to 3 occur. A refused
            // jump leaves the model as it is, and the checks at the end of the step confirm that
            // the handler did not move either.
            const int target = random.bounded(-1, 6);
            const bool valid = target >= 0 && target < 4;
            QCOMPARE(handler->jumpToImage(target), valid);
            if (valid) {
                position = target;
                finished = false;
            }
        } else if (op == 1) {
            // Moving on from frame 3 wraps to frame 0 and counts as a jump, so reading is possible
            // again even after the end was reached.
            QVERIFY(handler->jumpToNextImage());
            position = (position + 1) % 4;
            finished = false;
        } else {
            QImage frame;
            // Reading frame 3 sets finished and moves position to 0. From then on reads must fail
            // until a jump, although the number already shows 0.
            QCOMPARE(handler->read(&frame), !finished);
            if (!finished) {
                QVERIFY2(maxChannelDifference(frame, expected[position]) == 0,
                         qPrintable(QStringLiteral("step %1, frame %2").arg(step).arg(position)));
                finished = position == 3;
                position = (position + 1) % 4;
            }
        }
        QCOMPARE(handler->canRead(), !finished);
        QCOMPARE(handler->currentImageNumber(), position);
    }
}

void JxlTest::syntheticAnimations_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<quint32>("numerator");
    QTest::addColumn<quint32>("denominator");
    QTest::addColumn<quint32>("duration");
    QTest::addColumn<quint32>("loops");
    // The last three columns are what Qt should report for the header values in the first five.
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("loopCount");

    // An endless file, stored as 0 loops, is reported as -1.
    QTest::newRow("1000/1 ticks, 40") << 3 << 1000u << 1u << 40u << 0u << 3 << 40 << -1;
    // 3 ticks of 1001 / 30000 seconds are 100.1 ms, reported as 100. Five plays are one pass and
    // four repeats.
    QTest::newRow("30/1001 ticks") << 2 << 30000u << 1001u << 3u << 5u << 2 << 100 << 4;
    // 4294967295 ticks of 1024 seconds each go far past what an int of milliseconds can hold, so
    // the delay stops at INT_MAX. One play means no repeats.
    QTest::newRow("huge delay clamped") << 2 << 1u << 1024u << 0xFFFFFFFFu << 1u << 2 << INT_MAX << 0;
    QTest::newRow("played twice") << 2 << 1000u << 1u << 40u << 2u << 2 << 40 << 1;
    // A lone frame is treated as a still whatever the header says: no delay and no loops.
    QTest::newRow("one frame marked animated") << 1 << 1000u << 1u << 40u << 3u << 1 << 0 << 0;
    // One less than the largest 32-bit count still exceeds an int. It must be capped and not turn
    // negative, since -1 would mean endless.
    QTest::newRow("endless loop count clamped") << 2 << 1000u << 1u << 10u << 0xFFFFFFFFu << 2 << 10 << INT_MAX;
}

void JxlTest::syntheticAnimations()
{
    QFETCH(int, frames);
    QFETCH(quint32, numerator);
    QFETCH(quint32, denominator);
    QFETCH(quint32, duration);
    QFETCH(quint32, loops);
    QFETCH(int, count);
    QFETCH(int, delay);
    QFETCH(int, loopCount);

    Synthetic s;
    s.animation = true;
    s.frames = frames;
    s.tpsNumerator = numerator;
    s.tpsDenominator = denominator;
    s.duration = duration;
    s.loops = loops;
    QByteArray bytes = encodeSynthetic(s);
    QVERIFY(!bytes.isEmpty());
    if (frames == 1)
        QTest::ignoreMessage(QtWarningMsg, "JXL file was marked as animation but it has only one frame.");
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jxl");
    QCOMPARE(reader.imageCount(), count);
    QCOMPARE(reader.loopCount(), loopCount);
    QCOMPARE(reader.supportsAnimation(), frames > 1);
    for (int i = 0; i < count; ++i) {
        const QImage frame = reader.read();
        QVERIFY(!frame.isNull());
        // Each frame has its own red value, 0, 60 and 120, so a skipped, repeated or swapped frame
        // shows up in one pixel.
        QCOMPARE(qRed(frame.pixel(0, 0)), i * 60);
        QCOMPARE(reader.nextImageDelay(), delay);
    }
}

void JxlTest::writeRoundTrip_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("bits");
    QTest::addColumn<double>("meanError"); // 0: lossless, compared exactly

    QTest::newRow("argb32 lossless odd width") << randomImage(37, 11, QImage::Format_ARGB32, 1) << 100 << 8 << 0.0;
    QTest::newRow("rgb32 lossless") << randomImage(16, 9, QImage::Format_RGB32, 2) << 100 << 8 << 0.0;
    // A row of three 24-bit pixels takes 9 bytes and is padded to 12, while four pixels fill 12
    // exactly. The two rows show whether padding leaks into the samples.
    QTest::newRow("rgb888 width 3 lossless") << randomImage(3, 7, QImage::Format_RGB888, 3) << 100 << 8 << 0.0;
    QTest::newRow("rgb888 width 4 lossless") << randomImage(4, 7, QImage::Format_RGB888, 4) << 100 << 8 << 0.0;
    QTest::newRow("rgba64 lossless") << randomImage(13, 5, QImage::Format_RGBA64, 5) << 100 << 16 << 0.0;
    QTest::newRow("rgbx64 lossless") << randomImage(13, 5, QImage::Format_RGBX64, 6) << 100 << 16 << 0.0;
    QTest::newRow("grey16 lossless") << randomImage(9, 9, QImage::Format_Grayscale16, 7) << 100 << 16 << 0.0;
    QTest::newRow("grey8 lossless") << randomImage(9, 9, QImage::Format_Grayscale8, 8) << 100 << 8 << 0.0;
    QTest::newRow("float lossless") << randomImage(7, 6, QImage::Format_RGBA32FPx4, 9) << 100 << 16 << 0.0;
    QTest::newRow("indexed8 lossless")
        << randomImage(11, 6, QImage::Format_RGB32, 10).convertToFormat(QImage::Format_Indexed8) << 100 << 8 << 0.0;
    QTest::newRow("mono lossless") << randomImage(13, 5, QImage::Format_RGB32, 11).convertToFormat(QImage::Format_Mono)
                                   << 100 << 8 << 0.0;
    // Wider than the regions libjxl asks for: the pieces must join up.
    QTest::newRow("rgb32 lossless 2100 wide") << randomImage(2100, 3, QImage::Format_RGB32, 12) << 100 << 8 << 0.0;
    QTest::newRow("rgbx64 lossless 2100 wide") << randomImage(2100, 3, QImage::Format_RGBX64, 13) << 100 << 16 << 0.0;
    QTest::newRow("rgba8888 lossless 2100 wide") << randomImage(2100, 3, QImage::Format_RGBA8888, 14) << 100 << 8 << 0.0;
    // Lossy: a smooth picture, whose error at distance 1 stays small.
    QTest::newRow("photo q90") << photoLike(64, 48, false) << 90 << 8 << 6.0;
    QTest::newRow("photo q0") << photoLike(64, 48, false) << 0 << 8 << 25.0;
}

void JxlTest::writeRoundTrip()
{
    QFETCH(QImage, image);
    QFETCH(int, quality);
    QFETCH(int, bits);
    QFETCH(double, meanError);

    const QByteArray bytes = writeJxl(image, quality);
    QVERIFY(!bytes.isEmpty());
    // djxl judges the file independently of the plug-in, so a mistake that the plug-in makes alike
    // in writing and reading cannot cancel itself out.
    const QImage theirs = djxlDecode(bytes, bits);
    QVERIFY(!theirs.isNull());
    const QImage ours = readImage(bytes, "jxl");
    QVERIFY(!ours.isNull());
    // An opaque picture must not gain an alpha channel on the way, nor a transparent one lose it.
    QCOMPARE(ours.hasAlphaChannel(), image.hasAlphaChannel());
    QImage reference = image;
    // Grey samples are written as RGB, so the reference is widened in the same way before the
    // comparison. The 16-bit target keeps the low byte of 16-bit greys.
    if (image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16)
        reference = image.convertToFormat(bits == 16 ? QImage::Format_RGBX64 : QImage::Format_RGB32);
    if (meanError > 0) {
        // The loss against the original is judged on djxl's decode; the plug-in's own decode then
        // only has to agree with djxl's.
        QCOMPARE_LE(meanDifference(theirs, reference), meanError);
        QCOMPARE_LE(maxChannelDifference(ours, theirs), 1); // djxl rounds its float output on its own
    } else if (bits == 16) {
        QCOMPARE(maxDifference16(theirs, reference), 0);
        QCOMPARE(maxDifference16(ours, reference), 0);
    } else {
        QCOMPARE(maxChannelDifference(theirs, reference), 0);
        QCOMPARE(maxChannelDifference(ours, reference), 0);
    }
}

void JxlTest::writeColorSpaces()
{
    QImage image = photoLike(32, 20, false);
    // Tags the pixels as Display P3 without changing them, so the numbers in the picture are the
    // ones that the writer has to keep.
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));

    // Lossy: kept in P3, read back in P3 at 16 bits.
    const QImage lossy = readImage(writeJxl(image, 90), "jxl");
    QCOMPARE(lossy.colorSpace(), QColorSpace(QColorSpace::DisplayP3));
    QCOMPARE(lossy.format(), QImage::Format_RGBX64);
    QCOMPARE_LE(meanDifference(lossy, image), 6.0);

    // Lossless: the pixels as they were, with their profile.
    const QImage lossless = readImage(writeJxl(image, 100), "jxl");
    QCOMPARE(maxChannelDifference(lossless, image), 0);
    QCOMPARE(lossless.colorSpace().primaries(), QColorSpace::Primaries::DciP3D65);

    // sRGB at 100 carries Qt's sRGB profile and reads back as sRGB.
    QImage srgb = photoLike(8, 8, true);
    srgb.setColorSpace(QColorSpace::SRgb);
    const QByteArray bytes = writeJxl(srgb, 100);
    const QImage back = readImage(bytes, "jxl");
    QCOMPARE(maxChannelDifference(back, srgb), 0);
    QVERIFY(back.colorSpace().isValid());
    QCOMPARE(back.colorSpace().primaries(), QColorSpace::Primaries::SRgb);

    // A grey colour space describes the grey samples, which go out as RGB.
    QImage grey = randomImage(9, 7, QImage::Format_Grayscale8, 12);
    grey.setColorSpace(QColorSpace(QColorSpace(QColorSpace::SRgb).whitePoint(), QColorSpace::TransferFunction::Gamma, 2.2f));
    // The grey picture is compared in sRGB, since its own gamma 2.2 space and the RGB one it comes
    // back in cannot be matched number by number after lossy coding.
    const QImage greyInSRgb = grey.convertedToColorSpace(QColorSpace::SRgb, QImage::Format_RGB32);
    const QImage greyLossy = readImage(writeJxl(grey, 90), "jxl");
    QCOMPARE(greyLossy.colorSpace().transferFunction(), QColorSpace::TransferFunction::Gamma);
    QCOMPARE_LE(meanDifference(greyLossy.convertedToColorSpace(QColorSpace::SRgb), greyInSRgb), 6.0);
    const QImage greyLossless = readImage(writeJxl(grey, 100), "jxl");
    QCOMPARE(maxChannelDifference(greyLossless, grey), 0);
    QCOMPARE(greyLossless.colorSpace().transferFunction(), QColorSpace::TransferFunction::Gamma);
    QCOMPARE_LE(maxChannelDifference(greyLossless.convertedToColorSpace(QColorSpace::SRgb), greyInSRgb), 1);

    // No colour space: written as sRGB.
    QCOMPARE(readImage(writeJxl(photoLike(8, 8, false), 80), "jxl").colorSpace(), QColorSpace(QColorSpace::SRgb));
}

void JxlTest::floatSamples_data()
{
    QTest::addColumn<QString>("colorSpace"); // given to cjxl; empty: the half-float file with alpha
    QTest::addColumn<bool>("grey");    QTest::addColumn<QString>("distance");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QColorSpace>("space");
    QTest::addColumn<double>("tolerance"); // against djxl's float output

    QTest::newRow("float lossless") << QStringLiteral("RGB_D65_SRG_Rel_SRG") << false << QStringLiteral("0")
                                    << QImage::Format_RGBX32FPx4 << QColorSpace(QColorSpace::SRgb) << 0.0;
    QTest::newRow("float linear lossless") << QStringLiteral("RGB_D65_SRG_Rel_Lin") << false << QStringLiteral("0")
                                           << QImage::Format_RGBX32FPx4 << QColorSpace(QColorSpace::SRgbLinear) << 0.0;
    // Grey arrives as RGB, as the integer files do.
    QTest::newRow("grey float lossless") << QStringLiteral("Gra_D65_Rel_SRG") << true << QStringLiteral("0")
                                         << QImage::Format_RGBX32FPx4 << QColorSpace(QColorSpace::SRgb) << 0.0;
    QTest::newRow("half float with alpha lossless") << QString() << false << QStringLiteral("0") << QImage::Format_RGBA16FPx4
                                                    << QColorSpace(QColorSpace::SRgbLinear) << 0.0;
    // A lossy file is rendered from its internal space by each decode on its
    // own (vector paths, thread split): equal here, but free to differ in the
    // last bits of a float, far below what the coding itself changes.
    QTest::newRow("float linear lossy") << QStringLiteral("RGB_D65_SRG_Rel_Lin") << false << QStringLiteral("1")
                                        << QImage::Format_RGBX32FPx4 << QColorSpace(QColorSpace::SRgbLinear) << 1e-4;
}

// Float files keep their samples, below 0 and above 1, in their own space.
void JxlTest::floatSamples()
{
    QFETCH(QString, colorSpace);
    QFETCH(bool, grey);
    QFETCH(QString, distance);
    QFETCH(QImage::Format, format);
    QFETCH(QColorSpace, space);
    QFETCH(double, tolerance);

    const QSize size(23, 13);
    // Filled only for the row without a cjxl colour space. Its alpha values are needed at the end,
    // as djxl's PFM drops them.
    std::vector<qfloat16> half;
    const QByteArray bytes = colorSpace.isEmpty()
        ? encodeHalfFloat(size.width(), size.height(), 4, &half)
        : runJxlTool(QStringLiteral("cjxl"), seededPfm(size.width(), size.height(), 3, grey), QStringLiteral("in.pfm"),
                     QStringLiteral("out.jxl"),
                     {QStringLiteral("-d"), distance, QStringLiteral("-x"), QStringLiteral("color_space=") + colorSpace});
    QVERIFY2(!bytes.isEmpty(), "cjxl or libjxl's encoder failed");

    QImageReader reader;
    QBuffer buffer;
    buffer.setData(bytes);
    // The buffer is not opened here, because QImageReader opens a closed device for reading by
    // itself. No format is named either, so the data is recognised by its content.
    reader.setDevice(&buffer);
    // The format is announced before any pixels are decoded and must match what read then
    // delivers.
    QCOMPARE(reader.imageFormat(), format);
    const QImage ours = reader.read();
    QVERIFY2(!ours.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(ours.format(), format);
    QCOMPARE(ours.colorSpace(), space);

    QSize theirSize;
    const std::vector<float> theirs = pfmSamples(
        runJxlTool(QStringLiteral("djxl"), bytes, QStringLiteral("in.jxl"), QStringLiteral("out.pfm"), {}), &theirSize);
    QVERIFY2(!theirs.empty(), "djxl failed");
    QCOMPARE(theirSize, size);
    // Read as stored: Qt's conversions between float formats go through
    // premultiplied samples, which loses the colour under alpha 0.
    const bool halves = format == QImage::Format_RGBA16FPx4;
    // Both float formats have four samples per pixel and differ only in their size, so one index
    // serves for either. The row pointer is taken anew for each sample, which is slow but fine for
    // a 23 x 13 picture.
    const auto sample = [&](int x, int y, int c) {
        const int at = x * 4 + c;
        return halves ? float(reinterpret_cast<const qfloat16 *>(ours.constScanLine(y))[at])
                      : reinterpret_cast<const float *>(ours.constScanLine(y))[at];
    };
    double worst = 0;
    bool outOfRange = false;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // The pixel's number in reading order, as the vectors have no row padding: x = 2, y =
            // 1 at width 23 is 25. It is multiplied by three for djxl's RGB and by four for the
            // half floats with alpha.
            const size_t at = size_t(y * size.width() + x);
            for (int c = 0; c < 3; ++c) {
                worst = std::max(worst, std::abs(double(sample(x, y, c)) - double(theirs[at * 3 + size_t(c)])));
                outOfRange = outOfRange || sample(x, y, c) < 0 || sample(x, y, c) > 1;
            }
            // djxl's PFM has no alpha: it is compared with what was encoded.
            QCOMPARE(sample(x, y, 3), halves ? float(half[at * 4 + 3]) : 1.0f);
        }
    }
    // Makes sure that the picture really holds samples below 0 or above 1; without them the
    // comparison could not tell a clipping reader from a faithful one.
    QVERIFY(outOfRange);
    QVERIFY2(worst <= tolerance, qPrintable(QString::number(worst)));
}

// Float frames of an animation, read in order and again after a rewind,
// keep their samples exactly, colour under alpha 0 included.
void JxlTest::floatAnimation()
{
    const int width = 11, height = 5, frames = 3;
    std::vector<qfloat16> half;
    const QByteArray bytes = encodeHalfFloat(width, height, 7, &half, frames);
    QVERIFY2(!bytes.isEmpty(), "libjxl's encoder failed");
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer, "jxl");
    QVERIFY(reader.supportsAnimation());
    QCOMPARE(reader.imageCount(), frames);
    QCOMPARE(reader.imageFormat(), QImage::Format_RGBA16FPx4);
    // Reads in order, goes back to the start, then skips over frame 1. The skip matters because a
    // decoder has to pass through the frames between.
    for (int index : {0, 1, 2, 0, 2}) {
        QVERIFY(reader.jumpToImage(index));
        const QImage frame = reader.read();
        QVERIFY2(!frame.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(frame.format(), QImage::Format_RGBA16FPx4);
        for (int y = 0; y < height; ++y) {
            // Finds the frame and the row in the encoder's input. Row 3 of frame 2 starts at (2 x
            // 5 + 3) x 11 x 4 = 572 samples.
            const qfloat16 *expected = half.data() + (size_t(index) * height + size_t(y)) * width * 4;
            // Four half floats take 8 bytes per pixel, 88 per row. Comparing bytes is stricter
            // than comparing values, as it also tells 0 from -0.
            QVERIFY(std::memcmp(frame.constScanLine(y), expected, size_t(width) * 8) == 0);
        }
    }
}

void JxlTest::wideAndHdrFromCjxl_data()
{
    QTest::addColumn<QString>("description");
    QTest::addColumn<QColorSpace>("space");
    QTest::addColumn<QString>("distance");
    QTest::addColumn<int>("tolerance"); // against djxl at 16 bits
    // Both decodes are libjxl's: lossless ones agree exactly; lossy ones are
    // rendered through float by each and rounded to 16 bits on their own.
    const struct
    {
        const char *name;
        const char *description;
        // The description is what cjxl is told and the space is what the reader must report for
        // it; the two name the same primaries and transfer curve.
        QColorSpace space;
    } spaces[] = {
        {"P3", "RGB_D65_DCI_Rel_SRG", QColorSpace(QColorSpace::DisplayP3)},
        {"BT.2020", "RGB_D65_202_Rel_709", QColorSpace(QColorSpace::Bt2020)},
        {"PQ", "RGB_D65_202_Rel_PeQ", QColorSpace(QColorSpace::Bt2100Pq)},
        {"HLG", "RGB_D65_202_Rel_HLG", QColorSpace(QColorSpace::Bt2100Hlg)},
    };
    for (const auto &s : spaces) {
        QTest::newRow(qPrintable(QStringLiteral("%1 lossy").arg(QLatin1String(s.name))))
            << QString::fromLatin1(s.description) << s.space << QStringLiteral("1") << 2;
        QTest::newRow(qPrintable(QStringLiteral("%1 lossless").arg(QLatin1String(s.name))))
            << QString::fromLatin1(s.description) << s.space << QStringLiteral("0") << 0;
    }
}

void JxlTest::wideAndHdrFromCjxl()
{
    QFETCH(QString, description);
    QFETCH(QColorSpace, space);
    QFETCH(QString, distance);
    QFETCH(int, tolerance);

    const QImage source = smoothPicture16(67, 41, 5);
    const QByteArray bytes = cjxlEncode(ppm16(source), description, distance);
    QVERIFY2(!bytes.isEmpty(), "cjxl failed");
    const QImage ours = readImage(bytes, "jxl");
    QVERIFY(!ours.isNull());
    // Wide and HDR files arrive at 16 bits per channel, lossy ones included.
    QCOMPARE(ours.format(), QImage::Format_RGBX64);
    QCOMPARE(ours.colorSpace(), space);
    const QImage theirs = djxlDecode(bytes, 16);
    QVERIFY2(!theirs.isNull(), "djxl failed");
    const int againstDjxl = maxDifference16(ours, theirs);
    QVERIFY2(againstDjxl <= tolerance, qPrintable(QString::number(againstDjxl)));
    // The samples are the file's own (not clipped to sRGB), exact when lossless.
    if (distance == QLatin1String("0"))
        QCOMPARE(maxDifference16(ours, source), 0);
}

void JxlTest::wideAndHdrRoundTrip_data()
{
    QTest::addColumn<QColorSpace>("space");
    QTest::addColumn<QString>("description"); // the same space for cjxl, the measure of its quantisation
    QTest::addColumn<int>("quality");
    const struct
    {
        const char *name;
        QColorSpace space;
        const char *description;
    } spaces[] = {
        {"P3", QColorSpace(QColorSpace::DisplayP3), "RGB_D65_DCI_Rel_SRG"},
        {"BT.2020", QColorSpace(QColorSpace::Bt2020), "RGB_D65_202_Rel_709"},
        {"PQ", QColorSpace(QColorSpace::Bt2100Pq), "RGB_D65_202_Rel_PeQ"},
        {"HLG", QColorSpace(QColorSpace::Bt2100Hlg), "RGB_D65_202_Rel_HLG"},
        {"Adobe RGB", QColorSpace(QColorSpace::AdobeRgb), ""},
    };
    for (const auto &s : spaces) {
        QTest::newRow(qPrintable(QStringLiteral("%1 q90").arg(QLatin1String(s.name))))
            << s.space << QString::fromLatin1(s.description) << 90;
        QTest::newRow(qPrintable(QStringLiteral("%1 lossless").arg(QLatin1String(s.name))))
            << s.space << QString::fromLatin1(s.description) << 100;
    }
}

void JxlTest::wideAndHdrRoundTrip()
{
    QFETCH(QColorSpace, space);
    QFETCH(QString, description);
    QFETCH(int, quality);

    QImage source = smoothPicture16(61, 37, 9);
    // Labels the samples without converting them, so source can still be compared directly with
    // what comes back.
    source.setColorSpace(space);
    const QByteArray bytes = writeJxl(source, quality);
    QVERIFY(!bytes.isEmpty());
    const QImage back = readImage(bytes, "jxl");
    QCOMPARE(back.format(), QImage::Format_RGBX64);
    QVERIFY(back.colorSpace().isValid());
    QCOMPARE(back.colorSpace(), space);
    if (quality == 100) {
        QCOMPARE(maxDifference16(back, source), 0);
    } else {
        // Within the quantisation of distance 1, which cjxl and djxl show on
        // the same picture in the same space: the signal kept as it was.
        double bound = 8.0;
        if (!description.isEmpty()) {
            const QImage reference = djxlDecode(cjxlEncode(ppm16(source), description, QStringLiteral("1")), 16);
            QVERIFY2(!reference.isNull(), "cjxl or djxl failed");
            // The mean error of cjxl and djxl on the same samples at distance 1, with half a step
            // to spare for differences between two encoder runs.
            bound = meanDifference(reference, source) + 0.5;
        }
        const double mean = meanDifference(back, source);
        QVERIFY2(mean <= bound, qPrintable(QStringLiteral("%1 > %2").arg(mean).arg(bound)));
    }
    // djxl reads the same samples.
    const QImage theirs = djxlDecode(bytes, 16);
    QVERIFY2(!theirs.isNull(), "djxl failed");
    const int againstDjxl = maxDifference16(back, theirs);
    QVERIFY2(againstDjxl <= (quality == 100 ? 0 : 2), qPrintable(QString::number(againstDjxl)));
}

void JxlTest::writeLayout()
{
    // 16 bits with alpha go in the container; 8 bits with alpha as a bare codestream.
    QVERIFY(isContainer(writeJxl(randomImage(4, 4, QImage::Format_RGBA64, 1), 80)));
    QVERIFY(writeJxl(randomImage(4, 4, QImage::Format_ARGB32, 1), 80).startsWith("\xFF\x0A"));
    // A quality below 0 is the default 90.
    const QImage photo = photoLike(40, 30, false);
    // Compares whole files byte for byte, which also requires that encoding the same picture twice
    // gives the same output.
    QCOMPARE(writeJxl(photo, -7), writeJxl(photo, 90));
    // Guards the line above: if the quality were ignored altogether, the two files there would
    // match as well.
    QVERIFY(writeJxl(photo, 90) != writeJxl(photo, 50));
    // Premultiplied input is written straight.
    const QImage straight = randomImage(10, 10, QImage::Format_ARGB32, 3);
    const QImage premultiplied = straight.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The reference is the premultiplied picture converted back, not the original, because
    // premultiplying already rounds colours under low alpha and drops them under alpha 0.
    QCOMPARE(maxChannelDifference(readImage(writeJxl(premultiplied, 100), "jxl"),
                                  premultiplied.convertToFormat(QImage::Format_ARGB32)), 0);
}

void JxlTest::writeFailures()
{
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    // The handler is called directly so that its own check for a null image is the one reached,
    // not one in QImageWriter.
    std::unique_ptr<QImageIOHandler> handler(loadPlugin(QStringLiteral("jxl"))->create(&sink, "jxl"));
    QTest::ignoreMessage(QtWarningMsg, "No image data to save");
    QVERIFY(!handler->write(QImage()));
    QTest::ignoreMessage(QtWarningMsg, "Image (65536x1) is too large to save!");
    // One pixel past the 65535 that limits() accepts for reading. A single grey row keeps the test
    // picture at 64 KiB.
    QVERIFY(writeJxl(QImage(65536, 1, QImage::Format_Grayscale8)).isEmpty());

    // Only a complete file counts as written.
    const QImage image = photoLike(16, 16, false);
    // The size of a complete file at the default quality; the devices below are given half of it
    // and then exactly all of it.
    const qint64 full = writeJxl(image).size();
    // Two ways for a device to stop taking data halfway. The negative value must also lead to a
    // write error warning, the zero need not, but in both cases write has to report failure.
    for (qint64 then : {qint64(-1), qint64(0)}) {
        LimitedWriteDevice device(full / 2, then);
        device.open(QIODevice::WriteOnly);
        QImageWriter writer(&device, "jxl");
        if (then < 0)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Write error: ")));
        QVERIFY(!writer.write(image));
    }
    // Room for exactly the whole file must be enough: the write succeeds, and the count shows that
    // nothing was left out or written twice.
    LimitedWriteDevice roomy(full);
    roomy.open(QIODevice::WriteOnly);
    QVERIFY(QImageWriter(&roomy, "jxl").write(image));
    QCOMPARE(roomy.taken, full);
}

// Runs on a QCoreApplication without a GUI, which is enough for QImage and its readers. The moc
// output is included below because the class with Q_OBJECT is defined in a source file and not in
// a header.
QTEST_GUILESS_MAIN(JxlTest)
#include "tst_jxl.moc"
