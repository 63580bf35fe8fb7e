// Shared body of the fuzz targets. The input goes through QImageReader to the
// build's own plug-in module, as an application reads it: the format's name,
// the options QImageReader asks before read(), each image of a sequence read
// and jumped over, on a QBuffer or on a pipe that hands the data over in
// pieces. A handler made by the same plug-in then answers every option it
// supports, before and after a read, and every image that decodes is written
// back through QImageWriter and read again.
//
// fuzz/CMakeLists.txt names the plug-in (PIXO_FUZZ_PLUGIN) and the build's
// plug-in folder (PIXO_FUZZ_PLUGIN_DIR; the environment variable of that name
// overrides it). The module is loaded before fuzzing starts, so that libFuzzer
// counts its coverage. Without the module the target drives its Handler class
// directly, the same way.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QImageWriter>
#include <QPluginLoader>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pixofuzz {

// A pipe: no seeking, data handed over at most `piece` bytes a read, and -1
// at its end, as a finished QProcess or a closed socket answers.
class PieceDevice : public QIODevice
{
public:
    PieceDevice(const QByteArray &data, qint64 piece)
        : m_data(data)
        , m_piece(piece)
    {
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() - m_pos + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *out, qint64 maxSize) override
    {
        if (m_pos == m_data.size())
            return -1;
        const qint64 n = std::min({maxSize, m_piece, qint64(m_data.size() - m_pos)});
        if (n > 0)
            std::memcpy(out, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_piece;
    qint64 m_pos = 0;
};

constexpr QImageIOHandler::ImageOption OptionsAsked[] = {
    QImageIOHandler::Size,           QImageIOHandler::ImageFormat,   QImageIOHandler::Description,
    QImageIOHandler::Name,           QImageIOHandler::Animation,     QImageIOHandler::ImageTransformation,
    QImageIOHandler::Endianness,     QImageIOHandler::Quality,       QImageIOHandler::CompressionRatio,
    QImageIOHandler::SubType,        QImageIOHandler::SupportedSubTypes,
};

// What a written-back image is converted to first (the control byte's high
// nibble picks one; 0 keeps the decoded format): the writers get every kind
// of pixel an application may hand them.
constexpr QImage::Format WriteFormats[] = {
    QImage::Format_Invalid,     QImage::Format_Mono,         QImage::Format_MonoLSB,   QImage::Format_Indexed8,
    QImage::Format_RGB32,       QImage::Format_ARGB32,       QImage::Format_RGB16,     QImage::Format_RGB888,
    QImage::Format_RGBA8888,    QImage::Format_Grayscale8,   QImage::Format_Grayscale16, QImage::Format_RGBA64,
    QImage::Format_RGBX64,      QImage::Format_RGBA32FPx4,   QImage::Format_RGBA16FPx4, QImage::Format_ARGB32_Premultiplied,
};

// Sequences are read a few images deep, with a jump back to the first; a
// device that holds more after an image (PIC allows several) is read on, as
// an animation reader does, while canRead() says yes.
constexpr int ImagesRead = 6;
// Write-backs of larger images cost time without reaching new code.
// A target whose encoder is slow (AV1, JPEG XL) sets a smaller bound before
// including this file.
#ifndef PIXO_FUZZ_LARGEST_WRITE_BACK
#define PIXO_FUZZ_LARGEST_WRITE_BACK (1024 * 1024)
#endif
constexpr qint64 LargestWriteBack = PIXO_FUZZ_LARGEST_WRITE_BACK;

// The build's plug-in module, when it loaded.
inline QImageIOPlugin *&module()
{
    static QImageIOPlugin *plugin = nullptr;
    return plugin;
}

inline void loadModule()
{
#if defined(PIXO_FUZZ_PLUGIN) && defined(PIXO_FUZZ_PLUGIN_DIR)
    static bool tried = false;
    if (tried)
        return;
    tried = true;
    QString dir = QString::fromLocal8Bit(qgetenv("PIXO_FUZZ_PLUGIN_DIR"));
    if (dir.isEmpty())
        dir = QStringLiteral(PIXO_FUZZ_PLUGIN_DIR);
    const QString name = QStringLiteral("/imageformats/libpixo_" PIXO_FUZZ_PLUGIN ".so");
    QString file = dir + name;
    // QImageReader and QImageWriter see this one plug-in only: no installed
    // one may answer for the format, and QImageWriter's search, which asks
    // every plug-in in turn, loads no other. The folder is only needed
    // while Qt looks for plug-ins, here, once.
    QTemporaryDir own(QDir::tempPath() + QStringLiteral("/pixo-fuzz-XXXXXX"));
    if (own.isValid() && QDir(own.path()).mkdir(QStringLiteral("imageformats"))
        && QFile::link(file, own.path() + name)) {
        dir = own.path();
        file = dir + name;
    }
    QCoreApplication::setLibraryPaths({dir});
    QPluginLoader loader(file);
    module() = qobject_cast<QImageIOPlugin *>(loader.instance());
    if (module()) {
        QImageReader::supportedImageFormats();
        std::fprintf(stderr, "fuzz: reading through QImageReader with %s\n", qPrintable(loader.fileName()));
    } else {
        std::fprintf(stderr, "fuzz: %s: %s; driving the handler directly\n", qPrintable(file),
                     qPrintable(loader.errorString()));
    }
#endif
}

// Whether QImageReader reaches the module under the name the target reads.
inline bool moduleServes(const char *format)
{
    static const bool serves = [format] {
        QImageIOPlugin *plugin = module();
        if (!plugin)
            return false;
        QBuffer empty;
        empty.open(QIODevice::ReadOnly);
        QImageReader probe(&empty, format);
        probe.setAutoDetectImageFormat(false);
        probe.canRead();
        if (!(plugin->capabilities(nullptr, format) & QImageIOPlugin::CanRead)
            || probe.error() == QImageReader::UnsupportedFormatError) {
            std::fprintf(stderr, "fuzz: QImageReader does not know \"%s\"; driving the handler directly\n", format);
            return false;
        }
        return true;
    }();
    return serves;
}

inline QImage writeFormatFor(const QImage &image, uint8_t control)
{
    const QImage::Format target = WriteFormats[control >> 4];
    if (target == QImage::Format_Invalid || target == image.format())
        return image;
    return image.convertToFormat(target);
}

// The handler's direct drive, for targets run without their module.
// True when the handler took the device (canRead() said yes).
template<typename Handler>
bool readAll(QIODevice *device, const char *format, bool writeBack)
{
    Handler handler;
    handler.setDevice(device);
    handler.setFormat(format);
    for (auto option : OptionsAsked) {
        if (handler.supportsOption(option))
            handler.option(option);
    }
    if (!handler.canRead())
        return false;
    const int count = handler.imageCount();
    handler.loopCount();
    for (int i = 0; i < ImagesRead; ++i) {
        QImage image;
        if (!handler.read(&image))
            break;
        handler.nextImageDelay();
        handler.currentImageNumber();
        if (writeBack && !image.isNull() && qint64(image.width()) * image.height() <= LargestWriteBack) {
            QByteArray written;
            QBuffer out(&written);
            out.open(QIODevice::WriteOnly);
            Handler writer;
            writer.setDevice(&out);
            writer.setFormat(format);
            if (writer.write(image)) {
                QBuffer in(&written);
                in.open(QIODevice::ReadOnly);
                readAll<Handler>(&in, format, false);
            }
            writeBack = false;
        }
        if (count > 1 && i == 2)
            handler.jumpToImage(0);
        else if (!handler.jumpToNextImage() && count <= 1 && !handler.canRead())
            break;
    }
    return true;
}

inline bool readWithReader(QIODevice *device, const char *format, uint8_t control, bool writeBack);

inline void writeBackWithWriter(const QImage &decoded, const QMap<QString, QString> &texts, const char *format,
                                uint8_t control)
{
    const QImage image = writeFormatFor(decoded, control);
    if (image.isNull())
        return;
    QByteArray written;
    QBuffer out(&written);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, format);
    const QList<QByteArray> subTypes = writer.supportedSubTypes();
    if (!subTypes.isEmpty())
        writer.setSubType(subTypes.at((control >> 4) % subTypes.size()));
    if (control & 0x40)
        writer.setCompression(0);
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        writer.setText(it.key(), it.value());
    if (!writer.write(image))
        return;
    out.close();
    QBuffer in(&written);
    in.open(QIODevice::ReadOnly);
    readWithReader(&in, format, 1, false);
}

// As an application reads: QImageReader with the format's name, no guessing.
// True when the reader took the device (canRead() said yes).
inline bool readWithReader(QIODevice *device, const char *format, uint8_t control, bool writeBack)
{
    QImageReader reader(device, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(control & 4);
    reader.size();
    reader.imageFormat();
    reader.transformation();
    reader.subType();
    reader.supportedSubTypes();
    reader.supportsAnimation();
    QMap<QString, QString> texts;
    for (const QString &key : reader.textKeys())
        texts.insert(key, reader.text(key));
    if (!reader.canRead())
        return false;
    const int count = reader.imageCount();
    reader.loopCount();
    for (int i = 0; i < ImagesRead; ++i) {
        QImage image;
        if (!reader.read(&image))
            break;
        reader.nextImageDelay();
        reader.currentImageNumber();
        if (writeBack && !image.isNull() && qint64(image.width()) * image.height() <= LargestWriteBack) {
            writeBackWithWriter(image, texts, format, control);
            writeBack = false;
        }
        if (count > 1 && i == 2)
            reader.jumpToImage(0);
        else if (!reader.jumpToNextImage() && count <= 1 && !reader.canRead())
            break;
    }
    return true;
}

// The options QImageReader never asks (and those it does, after a read too),
// from a handler of the module, or of the target's own class without it.
template<typename Handler>
void askHandler(const QByteArray &bytes, const char *format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    std::unique_ptr<QImageIOHandler> handler;
    if (module()) {
        handler.reset(module()->create(&buffer, format));
    } else {
        handler = std::make_unique<Handler>();
        handler->setDevice(&buffer);
        handler->setFormat(format);
    }
    if (!handler)
        return;
    for (auto option : OptionsAsked) {
        if (handler->supportsOption(option))
            handler->option(option);
    }
    if (!handler->canRead())
        return;
    QImage image;
    handler->read(&image);
    for (auto option : OptionsAsked) {
        if (handler->supportsOption(option))
            handler->option(option);
    }
}

} // namespace pixofuzz

#if defined(PIXO_FUZZ_PLUGIN) && !defined(PIXO_FUZZ_OWN_INITIALIZE)
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pixofuzz::loadModule();
    return 0;
}
#endif

template<typename Handler>
int fuzzOneInput(const uint8_t *data, size_t size, const char *format)
{
    static const bool once = [] {
        QImageReader::setAllocationLimit(256); // megabytes
        pixofuzz::loadModule();
        return true;
    }();
    Q_UNUSED(once);
    if (size == 0)
        return 0;
    const bool throughReader = pixofuzz::moduleServes(format);
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    // The last byte also picks the device and the write-back's options, so
    // the seeds stay whole files. A reader that needs a device that seeks
    // (XCF, ANI, PSD in its interleaved modes) refuses the pipe: the pipe then
    // only checks that refusal, and the data is read from a buffer as well,
    // or such files would barely be decoded (most XCF files end in 0x00).
    const uint8_t control = data[size - 1];
    bool tookPipe = false;
    if ((control & 3) == 0) {
        constexpr qint64 pieces[] = {1, 7, 100, 65536};
        pixofuzz::PieceDevice pipe(bytes, pieces[(control >> 2) & 3]);
        pipe.open(QIODevice::ReadOnly);
        if (throughReader)
            tookPipe = pixofuzz::readWithReader(&pipe, format, control, true);
        else
            tookPipe = pixofuzz::readAll<Handler>(&pipe, format, true);
    }
    if (!tookPipe) {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        if (throughReader)
            pixofuzz::readWithReader(&buffer, format, control, true);
        else
            pixofuzz::readAll<Handler>(&buffer, format, true);
        pixofuzz::askHandler<Handler>(bytes, format);
    }
    return 0;
}
