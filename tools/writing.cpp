#include "writing.h"

#include "interrupt.h"

#include <QColorSpace>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>

#include <unistd.h>

namespace pixocmd {

namespace {

bool isFloatFormat(QImage::Format format)
{
    switch (format) {
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return true;
    default:
        return false;
    }
}

// Writers that keep float samples and their colour space.
bool keepsFloatSamples(const QByteArray &format)
{
    static const QList<QByteArray> deep = {"avif", "avifs", "jxl", "tif", "tiff", "hdr", "pfm"};
    return deep.contains(format);
}

// Writers that store the image's colour space (an ICC profile or CICP), or
// convert to the linear light their format holds: elsewhere samples of any
// other space would be read as sRGB.
bool keepsColorSpace(const QByteArray &format)
{
    static const QList<QByteArray> tagged = {"png",  "jpg", "jpeg", "webp", "avif", "avifs",
                                             "jxl",  "tif", "tiff", "hdr",  "pfm"};
    return tagged.contains(format);
}

bool isGrey(QImage::Format format)
{
    return format == QImage::Format_Grayscale16 || format == QImage::Format_Grayscale8;
}

// The image in sRGB, converted in place. Float samples without a colour space
// are taken as linear light.
QImage toSrgb(QImage image)
{
    if (!image.colorSpace().isValid() && isFloatFormat(image.format()))
        image.setColorSpace(QColorSpace::SRgbLinear);
    const QColorSpace space = image.colorSpace();
    if (!space.isValid() || space == QColorSpace(QColorSpace::SRgb))
        return image;
    if (space.colorModel() == QColorSpace::ColorModel::Rgb && !isGrey(image.format())) {
        if (image.depth() < 32)
            image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        image.convertToColorSpace(QColorSpace::SRgb);
        return image;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    const QImage::Format rgb = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    image = image.convertedToColorSpace(QColorSpace::SRgb, rgb);
#endif
    return image;
}

// A float image bound for a format that does not keep float samples, and any
// image of another colour space bound for a format that cannot say so, is
// brought to sRGB first: its samples would otherwise be shown as if they were
// sRGB. Qt's PNG writer stores float images in 8 bits, 16-bit ones in 16:
// float images become 16-bit sRGB there.
QImage prepareForWriting(QImage image, const QByteArray &format)
{
    if (isFloatFormat(image.format()) && !keepsFloatSamples(format)) {
        if (format != "png")
            return toEightBitSrgb(std::move(image));
        const QImage::Format deep = image.hasAlphaChannel() ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        image = toSrgb(std::move(image));
        image.convertTo(deep);
        return image;
    }
    // Grey samples stay grey: a grey space is not converted to RGB for a writer
    // that would store it as grey.
    if (!keepsColorSpace(format) && !isGrey(image.format()))
        return toSrgb(std::move(image));
    return image;
}

bool encode(QIODevice *device, const QImage &image, const QByteArray &format, int quality, QString *reason)
{
    QImageWriter writer(device, format);
    if (quality >= 0)
        writer.setQuality(quality);
    if (writer.write(image))
        return true;
    *reason = writer.errorString();
    return false;
}

// A QSaveFile that remembers a failed write: the device's error state may be
// cleared again by the writer's later calls.
class OutputFile : public QSaveFile
{
public:
    using QSaveFile::QSaveFile;

    bool writeFailed() const { return m_writeFailed; }

protected:
    qint64 writeData(const char *data, qint64 len) override
    {
        const qint64 written = QSaveFile::writeData(data, len);
        if (written != len)
            m_writeFailed = true;
        return written;
    }

private:
    bool m_writeFailed = false;
};

// The device's own complaint beats the writer's, which may only say that the
// write failed. A device that took only part of a write (a full disk, a
// file-size limit) may have no word of its own for it.
QString writeReason(const QFileDevice &file, bool writeFailed, const QString &writerReason)
{
    if (!writeFailed && file.error() == QFileDevice::NoError)
        return writerReason;
    if (file.error() == QFileDevice::NoError || file.errorString().isEmpty() ||
        file.errorString() == QLatin1String("Unknown error"))
        return QStringLiteral("the file system took only part of the data (is the disk full?)");
    return file.errorString();
}

// Writes into standard output, a device or a pipe, where there is no file to
// replace: every write, the flush and the close are checked.
bool writeDirect(QFile &out, const QString &name, const QImage &image, const QByteArray &format, int quality,
                 QString *error)
{
    QString reason;
    const bool encoded = encode(&out, image, format, quality, &reason);
    // Flushed even after a failure: the device then says what went wrong.
    bool ok = out.flush() && encoded && out.error() == QFile::NoError;
    out.close();
    ok = ok && out.error() == QFile::NoError;
    if (!ok)
        *error = QStringLiteral("cannot write %1: %2").arg(name, writeReason(out, false, reason));
    return ok;
}

QString openFailure(const QString &path, const QFileInfo &info, const QSaveFile &out)
{
    const QFileInfo dir(info.absolutePath());
    if ((info.exists() && !info.isWritable()) || (dir.exists() && !dir.isWritable()))
        return QStringLiteral("cannot write %1: permission denied").arg(path);
    if (!dir.exists())
        return QStringLiteral("cannot write %1: no such directory %2").arg(path, info.path());
    return QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
}

} // namespace

QImage toEightBitSrgb(QImage image)
{
    const bool grey = isGrey(image.format());
    image = toSrgb(std::move(image));
    const QImage::Format f = image.format();
    const bool deep = image.depth() > 32 || f == QImage::Format_Grayscale16 || f == QImage::Format_A2RGB30_Premultiplied ||
                      f == QImage::Format_A2BGR30_Premultiplied || f == QImage::Format_RGB30 || f == QImage::Format_BGR30;
    if (deep)
        image.convertTo(grey && isGrey(f)          ? QImage::Format_Grayscale8
                        : image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                  : QImage::Format_RGB32);
    return image;
}

bool writeOutput(QImage source, const QString &path, const QByteArray &format, int quality, QString *error)
{
    const QImage image = prepareForWriting(std::move(source), format);
    if (path == QLatin1String("-")) {
        QFile out;
        if (!out.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
            *error = QStringLiteral("cannot write standard output: %1").arg(out.errorString());
            return false;
        }
        return writeDirect(out, QStringLiteral("standard output"), image, format, quality, error);
    }
    const QFileInfo info(path);
    if (info.isDir()) {
        *error = QStringLiteral("cannot write %1: it is a directory").arg(path);
        return false;
    }
    if (info.exists() && !info.isFile()) {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
            return false;
        }
        return writeDirect(out, path, image, format, quality, error);
    }
    QString reason;
    OutputFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = openFailure(path, info, out);
        return false;
    }
    if (!encode(&out, image, format, quality, &reason)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, writeReason(out, out.writeFailed(), reason));
        out.cancelWriting();
        return false;
    }
    if (interruptSignal()) {
        *error = QStringLiteral("%1 not written: interrupted").arg(path);
        out.cancelWriting();
        return false;
    }
    if (!out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

bool canWriteFormat(const QByteArray &format)
{
    return QImageWriter::supportedImageFormats().contains(format);
}

QString writableFormats()
{
    QStringList names;
    for (const QByteArray &name : QImageWriter::supportedImageFormats())
        names << QString::fromLatin1(name);
    return names.join(u' ');
}

} // namespace pixocmd
