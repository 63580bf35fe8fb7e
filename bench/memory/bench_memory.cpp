// Peak resident memory of every reader and writer, through QImageReader and
// QImageWriter with the build's plug-ins, at 1024^2, 4096^2 and 8192^2 pixels,
// from (to) a QFile and a QBuffer, beside the size of the image.
//
// Each figure comes from a process of its own (this program, run with
// --measure), so that no earlier read leaves heap behind that a later one
// reuses unseen: the peak (VmHWM) is reset just before the read
// (/proc/self/clear_refs) and read after it; the baseline already holds the
// QBuffer's bytes or the image to write. Input files are made at run time in a
// temporary folder, with our writers where we write the format, else with the
// tools (ImageMagick, cjxl, avifenc) or small generators here.
//
//   bench_memory                 the whole table
//   bench_memory FORMAT...       only those rows (qoi, xcf, "avif write", ...)
//   PIXO_MEMORY_SIDES=1024,4096  other sides
#include "benchutil.h"
#ifdef PIXO_BENCH_ZIP
#include "zipdocument.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <cstdio>
#include <cstring>
#include <functional>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef PIXO_BENCH_AVIF
#include <avif/avif.h>
#endif
#ifdef PIXO_BENCH_JXL
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#endif

using namespace pixobench;

namespace {

// ---- the measure, in the child ----

qint64 statusKb(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    qint64 value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0)
            value = std::atoll(line + n);
    }
    std::fclose(f);
    return value;
}

bool resetPeak()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// What the codec libraries hold themselves: the file decoded by libavif or
// libjxl called directly into 8-bit RGBA, from memory, with their threads.
bool libraryDecode(const QByteArray &format, const QByteArray &bytes, QImage *image)
{
#ifdef PIXO_BENCH_AVIF
    if (format == "avif") {
        avifDecoder *decoder = avifDecoderCreate();
        decoder->maxThreads = QThread::idealThreadCount();
        bool ok = avifDecoderSetIOMemory(decoder, reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()))
                == AVIF_RESULT_OK
            && avifDecoderParse(decoder) == AVIF_RESULT_OK && avifDecoderNextImage(decoder) == AVIF_RESULT_OK;
        if (ok) {
            *image = QImage(int(decoder->image->width), int(decoder->image->height), QImage::Format_RGBA8888);
            avifRGBImage rgb;
            avifRGBImageSetDefaults(&rgb, decoder->image);
            rgb.format = AVIF_RGB_FORMAT_RGBA;
            rgb.depth = 8;
            rgb.pixels = image->bits();
            rgb.rowBytes = uint32_t(image->bytesPerLine());
            ok = avifImageYUVToRGB(decoder->image, &rgb) == AVIF_RESULT_OK;
        }
        avifDecoderDestroy(decoder);
        return ok;
    }
#endif
#ifdef PIXO_BENCH_JXL
    if (format == "jxl") {
        JxlDecoder *decoder = JxlDecoderCreate(nullptr);
        void *runner = JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
        JxlDecoderSetParallelRunner(decoder, JxlThreadParallelRunner, runner);
        JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
        JxlDecoderSetInput(decoder, reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
        JxlDecoderCloseInput(decoder);
        const JxlPixelFormat pixels{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        bool ok = false;
        for (bool going = true; going;) {
            switch (JxlDecoderProcessInput(decoder)) {
            case JXL_DEC_BASIC_INFO: {
                JxlBasicInfo info;
                JxlDecoderGetBasicInfo(decoder, &info);
                *image = QImage(int(info.xsize), int(info.ysize), QImage::Format_RGBA8888);
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
                going = JxlDecoderSetImageOutBuffer(decoder, &pixels, image->bits(), size_t(image->sizeInBytes()))
                    == JXL_DEC_SUCCESS;
                break;
            case JXL_DEC_FULL_IMAGE:
                ok = true;
                going = false;
                break;
            default:
                going = false;
            }
        }
        JxlThreadParallelRunnerDestroy(runner);
        JxlDecoderDestroy(decoder);
        return ok;
    }
#endif
    Q_UNUSED(bytes);
    Q_UNUSED(image);
    return false;
}

// read FORMAT FILE file|buffer, or write FORMAT SIDE file|buffer OUT:
// prints "<peak kB> <image kB> <ms>", or "failed".
int measure(const QStringList &args)
{
    if (args.size() < 4)
        return 2;
    const bool write = args[0] == QLatin1String("write");
    const bool library = args[0] == QLatin1String("library");
    const QByteArray format = args[1].toLatin1();
    const bool buffered = args[3] == QLatin1String("buffer");
    QImageReader::setAllocationLimit(0); // the table measures memory, not the limit (256 MB by default)
    QFile file;
    QBuffer buffer;
    QImage image;
    qint64 peak = -1;
    QElapsedTimer timer;
    // The peak of one call, from a baseline taken just before it.
    auto measured = [&](const std::function<bool()> &call) {
        const bool resettable = resetPeak();
        const qint64 before = statusKb("VmHWM:");
        timer.start();
        const bool ok = call();
        if (resettable)
            peak = statusKb("VmHWM:") - before;
        return ok;
    };
    bool ok = false;
    if (library) {
        file.setFileName(args[2]);
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        const QByteArray bytes = file.readAll();
        ok = measured([&] { return libraryDecode(format, bytes, &image); });
    } else if (!write) {
        file.setFileName(args[2]);
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        if (buffered) {
            buffer.setData(file.readAll());
            file.close();
            buffer.open(QIODevice::ReadOnly);
        }
        QImageReader reader(buffered ? static_cast<QIODevice *>(&buffer) : &file, format);
        reader.canRead(); // loads the plug-in and its libraries before the baseline
        ok = measured([&] { return reader.read(&image); });
    } else {
        const int side = args[2].toInt();
        image = photoLike(side, side, true);
        file.setFileName(args.value(4));
        if (buffered ? !buffer.open(QIODevice::WriteOnly) : !file.open(QIODevice::WriteOnly))
            return 2;
        QImageWriter writer(buffered ? static_cast<QIODevice *>(&buffer) : &file, format);
        writer.canWrite(); // loads the plug-in and its libraries before the baseline
        ok = measured([&] { return writer.write(image); });
    }
    const qint64 ms = timer.elapsed();
    if (!ok || image.isNull()) {
        std::printf("failed\n");
        return 0;
    }
    std::printf("%lld %lld %lld\n", peak, qint64(image.sizeInBytes() / 1024), ms);
    return 0;
}

// ---- input files, in the parent ----

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// RGBA as netpbm's PAM, which ImageMagick and cjxl read fast at any size.
bool writePam(const QString &path, const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QByteArray bytes = QStringLiteral("P7\nWIDTH %1\nHEIGHT %2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n")
                           .arg(rgba.width())
                           .arg(rgba.height())
                           .toLatin1();
    for (int y = 0; y < rgba.height(); ++y)
        bytes.append(reinterpret_cast<const char *>(rgba.constScanLine(y)), qsizetype(rgba.width()) * 4);
    return writeFile(path, bytes);
}

// A fast PNG (no compression): the merged image of the documents, avifenc's input.
QByteArray fastPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(0);
    writer.setQuality(100);
    return writer.write(image) ? bytes : QByteArray();
}

bool run(const QString &program, const QStringList &args)
{
    const QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty())
        return false;
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(found, args);
    return process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void appendBe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

// A one-layer RGBA XCF document (version 0, 32-bit offsets) with uncompressed
// 64 x 64 tiles, the layout GIMP gives a layer.
QByteArray xcfDocument(const QImage &image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    const quint32 w = quint32(rgba.width()), h = quint32(rgba.height());
    QByteArray out("gimp xcf file", 14);
    appendBe32(out, w);
    appendBe32(out, h);
    appendBe32(out, 0); // RGB
    appendBe32(out, 17); // compression: none
    appendBe32(out, 1);
    out.append('\0');
    appendBe32(out, 0); // end of properties
    appendBe32(out, 0);
    const qsizetype layerPointer = out.size();
    appendBe32(out, 0);
    appendBe32(out, 0); // no more layers
    appendBe32(out, 0); // no channels
    qToBigEndian(quint32(out.size()), out.data() + layerPointer);
    appendBe32(out, w);
    appendBe32(out, h);
    appendBe32(out, 1); // RGBA
    appendBe32(out, 6);
    out.append("Layer", 6);
    for (const auto &[id, value] : {std::pair{8u, 1u}, std::pair{6u, 255u}}) { // visible, opacity
        appendBe32(out, id);
        appendBe32(out, 4);
        appendBe32(out, value);
    }
    appendBe32(out, 15); // offsets
    appendBe32(out, 8);
    appendBe32(out, 0);
    appendBe32(out, 0);
    appendBe32(out, 0); // end of properties
    appendBe32(out, 0);
    const qsizetype hierarchyPointer = out.size();
    appendBe32(out, 0);
    appendBe32(out, 0); // no mask
    qToBigEndian(quint32(out.size()), out.data() + hierarchyPointer);
    appendBe32(out, w);
    appendBe32(out, h);
    appendBe32(out, 4);
    appendBe32(out, quint32(out.size() + 8)); // the level follows
    appendBe32(out, 0);
    appendBe32(out, w);
    appendBe32(out, h);
    const quint32 tilesX = (w + 63) / 64, tilesY = (h + 63) / 64;
    const qsizetype tilePointers = out.size();
    out.append(QByteArray(qsizetype(tilesX) * tilesY * 4 + 4, '\0'));
    for (quint32 ty = 0; ty < tilesY; ++ty) {
        for (quint32 tx = 0; tx < tilesX; ++tx) {
            qToBigEndian(quint32(out.size()), out.data() + tilePointers + (qsizetype(ty) * tilesX + tx) * 4);
            const int x0 = int(tx * 64), tw = std::min(64, int(w) - x0);
            for (int y = int(ty * 64); y < std::min(int(h), int(ty * 64) + 64); ++y)
                out.append(reinterpret_cast<const char *>(rgba.constScanLine(y)) + x0 * 4, tw * 4);
        }
    }
    return out;
}

// A Pixar image file: the 512-byte header with the fields readers use, then
// 8-bit RGB rows.
QByteArray pxrFile(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QByteArray out(512, '\0');
    out[0] = char(0x80);
    out[1] = char(0xe8);
    qToLittleEndian(quint16(rgb.height()), out.data() + 416);
    qToLittleEndian(quint16(rgb.width()), out.data() + 418);
    qToLittleEndian(quint16(14), out.data() + 424); // RGB
    qToLittleEndian(quint16(2), out.data() + 426); // 8 bits
    qToLittleEndian(quint16(512), out.data() + 428);
    for (int y = 0; y < rgb.height(); ++y)
        out.append(reinterpret_cast<const char *>(rgb.constScanLine(y)), qsizetype(rgb.width()) * 3);
    return out;
}

struct Row
{
    QByteArray name;    // as the command line picks it
    const char *format; // the name given to QImageReader/QImageWriter
    int largest;        // the largest side measured (slow tools, slow encoders)
    const char *how;    // where the input comes from
    // Makes the input of that picture at that path; false when it cannot.
    std::function<bool(const QImage &, const QString &, const QString &)> make;
    bool write = false;
};

bool viaOurWriter(const QImage &image, const QString &path, const char *format)
{
    QImageWriter writer(path, format);
    return writer.write(image);
}

bool viaMagick(const QString &pam, const QString &path, const QString &prefix)
{
    return run(QStringLiteral("magick"), {pam, prefix + path});
}

QList<Row> rows()
{
    auto ours = [](const char *format) {
        return [format](const QImage &image, const QString &, const QString &path) {
            return viaOurWriter(image, path, format);
        };
    };
    auto magick = [](const char *prefix) {
        return [prefix](const QImage &, const QString &pam, const QString &path) {
            return viaMagick(pam, path, QLatin1String(prefix));
        };
    };
    auto bytes = [](QByteArray (*maker)(const QImage &)) {
        return [maker](const QImage &image, const QString &, const QString &path) {
            return writeFile(path, maker(image));
        };
    };
    QList<Row> list = {
        {"qoi", "qoi", 8192, "our writer", ours("qoi")},
        {"tga", "tga", 8192, "our writer", ours("tga")},
        {"pcx", "pcx", 8192, "our writer", ours("pcx")},
        {"rgb", "rgb", 8192, "our writer", ours("rgb")},
        {"pic", "pic", 8192, "our writer", ours("pic")},
        {"ras", "ras", 8192, "ImageMagick", magick("SUN:")},
        {"psd", "psd", 8192, "ImageMagick", magick("PSD:")},
        {"psb", "psb", 8192, "ImageMagick", magick("PSB:")},
        {"hdr", "hdr", 8192, "ImageMagick", magick("HDR:")},
        {"pfm", "pfm", 8192, "ImageMagick", magick("PFM:")},
        {"pxr", "pxr", 8192, "generator", bytes(pxrFile)},
        {"xcf", "xcf", 8192, "generator", bytes(xcfDocument)},
        {"jxl", "jxl", 8192, "cjxl -e 1 -d 1",
         [](const QImage &, const QString &pam, const QString &path) {
             return run(QStringLiteral("cjxl"), {pam, path, QStringLiteral("-e"), QStringLiteral("1"),
                                                 QStringLiteral("-d"), QStringLiteral("1")});
         }},
        {"avif", "avif", 8192, "avifenc -s 10",
         [](const QImage &image, const QString &, const QString &path) {
             const QString png = path + QStringLiteral(".png");
             const bool ok = writeFile(png, fastPng(image))
                 && run(QStringLiteral("avifenc"), {QStringLiteral("-s"), QStringLiteral("10"), png, path});
             QFile::remove(png);
             return ok;
         }},
        {"eps", "eps", 1024, "our writer", ours("eps")},
#ifdef PIXO_BENCH_ZIP
        {"ora", "ora", 8192, "libzip, stored PNG",
         [](const QImage &image, const QString &, const QString &path) {
             return writeFile(path, zipDocument("image/openraster", fastPng(image), ZIP_CM_STORE));
         }},
        {"mox", "mox", 8192, "libzip, stored PNG",
         [](const QImage &image, const QString &, const QString &path) {
             return writeFile(path, zipDocument("application/x-moxel", fastPng(image), ZIP_CM_STORE));
         }},
#endif
    };
    for (const char *format : {"qoi", "tga", "pcx", "rgb", "pic", "jxl", "avif", "eps", "hdr", "pfm", "ras", "psd", "ora"}) {
        const QByteArrayView f(format);
        const int largest = f == "eps" ? 1024 : 8192;
        list.append({QByteArray(format) + " write", format, largest, "photo-like, RGBA", {}, true});
    }
    return list;
}

QString mb(qint64 kb)
{
    return QString::number(double(kb) / 1024.0, 'f', 1);
}

// One measure in a child process; the figures, or empty.
QStringList measureInChild(const QStringList &args)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--measure")} + args);
    if (!child.waitForFinished(600000)) {
        child.kill();
        child.waitForFinished();
        return {QStringLiteral("timeout")};
    }
    return QString::fromLatin1(child.readAllStandardOutput()).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

int table(const QStringList &only)
{
    QList<int> sides{1024, 4096, 8192};
    const QByteArray env = qgetenv("PIXO_MEMORY_SIDES");
    if (!env.isEmpty()) {
        sides.clear();
        for (const QByteArray &s : env.split(','))
            sides.append(s.toInt());
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    std::printf("Peak resident memory above the baseline (MB), one process per figure; the image is the\n"
                "output of a read (above = peak - image), the input of a write (in the baseline: above = peak;\n"
                "into a QBuffer, the peak holds the encoded bytes).\n\n");
    std::printf("%-11s %6s %9s | %9s %9s %9s | %9s %9s %9s | %s\n", "format", "side", "image", "file peak",
                "above", "ms", "buf peak", "above", "ms", "input");
    for (const int side : sides) {
        QImage picture;
        QString pam;
        for (const Row &row : rows()) {
            if (!only.isEmpty() && !only.contains(QString::fromLatin1(row.name)))
                continue;
            if (side > row.largest) {
                std::printf("%-11s %6d   skipped: its tool or encoder is slow at this size\n", row.name.constData(), side);
                continue;
            }
            QString input = dir.filePath(QStringLiteral("in-%1.%2").arg(side).arg(QLatin1String(row.format)));
            if (!row.write) {
                if (picture.isNull())
                    picture = photoLike(side, side, true);
                if (pam.isEmpty()) {
                    pam = dir.filePath(QStringLiteral("in-%1.pam").arg(side));
                    writePam(pam, picture);
                }
                if (!row.make(picture, pam, input)) {
                    std::printf("%-11s %6d   no input: %s failed or is missing\n", row.name.constData(), side, row.how);
                    continue;
                }
            }
            QStringList figures[2];
            for (int buffered = 0; buffered < 2; ++buffered) {
                const QString device = buffered ? QStringLiteral("buffer") : QStringLiteral("file");
                figures[buffered] = row.write
                    ? measureInChild({QStringLiteral("write"), QLatin1String(row.format), QString::number(side), device,
                                      dir.filePath(QStringLiteral("out-%1.%2").arg(side).arg(QLatin1String(row.format)))})
                    : measureInChild({QStringLiteral("read"), QLatin1String(row.format), input, device});
            }
            // A writer's input image is in the baseline: all of its peak is above it.
            const bool write = row.write;
            auto cell = [write](const QStringList &f, int i, qint64 image) {
                if (f.size() < 3)
                    return f.value(0, QStringLiteral("failed"));
                if (i == 0)
                    return f[0].toLongLong() < 0 ? QStringLiteral("?") : mb(f[0].toLongLong());
                if (i == 1)
                    return f[0].toLongLong() < 0 ? QStringLiteral("?") : mb(f[0].toLongLong() - (write ? 0 : image));
                return f[2];
            };
            const qint64 imageKb = figures[0].size() >= 3 ? figures[0][1].toLongLong()
                                                            : figures[1].value(1, QStringLiteral("-1")).toLongLong();
            std::printf("%-11s %6d %9s | %9s %9s %9s | %9s %9s %9s | %s%s\n", row.name.constData(), side, qPrintable(mb(imageKb)),
                        qPrintable(cell(figures[0], 0, imageKb)), qPrintable(cell(figures[0], 1, imageKb)),
                        qPrintable(cell(figures[0], 2, imageKb)), qPrintable(cell(figures[1], 0, imageKb)),
                        qPrintable(cell(figures[1], 1, imageKb)), qPrintable(cell(figures[1], 2, imageKb)), row.how,
                        row.write ? "" : qPrintable(QStringLiteral(", %1 MB").arg(mb(QFileInfo(input).size() / 1024))));
            if (!row.write && (row.name == "avif" || row.name == "jxl")) {
                // The floor under the plug-in: the library itself, from memory.
                const QStringList f = measureInChild({QStringLiteral("library"), QLatin1String(row.format), input,
                                                      QStringLiteral("buffer")});
                const qint64 kb = f.size() >= 3 ? f[1].toLongLong() : -1;
                std::printf("%-11s %6d %9s | %9s %9s %9s | %9s %9s %9s | libavif/libjxl alone, 8-bit RGBA out\n",
                            (row.name + " lib").constData(), side, qPrintable(mb(kb)), "", "", "",
                            qPrintable(cell(f, 0, kb)), qPrintable(cell(f, 1, kb)), qPrintable(cell(f, 2, kb)));
            }
            std::fflush(stdout);
            QFile::remove(input);
            QFile::remove(dir.filePath(QStringLiteral("out-%1.%2").arg(side).arg(QLatin1String(row.format))));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication::addLibraryPath(QStringLiteral(PIXO_PLUGIN_DIR));
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--measure"))
        return measure(args.mid(1));
    // Google Benchmark's options, passed to every bench program by the bench job, are not ours.
    args.removeIf([](const QString &a) { return a.startsWith(QLatin1String("--")); });
    return table(args);
}
