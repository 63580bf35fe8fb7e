/*
 * Opens a file or standard input as a Qt image reader, reads its frames in order and puts failures
 * into words. openInput comes first and fills an Input, whose reader then goes to readFrame for
 * one frame or to a FrameWalker for a sequence; readFrame is itself a loop over a walker. The
 * memory limit in settings bounds what is taken from standard input and helps readError tell an
 * image that is too large from a damaged one. Functions that can fail leave their message in the
 * caller's error string.
 */
#include "reading.h"

#include "console.h"

#include <QFile>
#include <QFileInfo>
#include <QImageIOHandler>

#include <limits>
#include <unistd.h>

namespace pixocmd {

namespace {

// A sequence whose reader never says it has ended stops here.
constexpr int maxFrames = 100000;

// No limit becomes the largest number, so callers can compare without a special case. The widening
// comes before the multiplication: 4096 MB is 4294967296 bytes, too many for an int.
qint64 memoryLimitBytes()
{
    return settings.maxMemoryMB > 0 ? qint64(settings.maxMemoryMB) * 1024 * 1024 : std::numeric_limits<qint64>::max();
}

// Standard input, read to its end within the memory limit.
bool readStandardInput(QByteArray *data, QString *error)
{
    // DontCloseHandle leaves the process's standard input open when this object goes.
    QFile in;
    if (!in.open(STDIN_FILENO, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        *error = QStringLiteral("cannot read standard input: %1").arg(in.errorString());
        return false;
    }
    const qint64 limit = memoryLimitBytes();
    char chunk[65536];
    for (;;) {
        const qint64 got = in.read(chunk, sizeof chunk);
        if (got == 0 || (got < 0 && in.atEnd()))
            return true;
        if (got < 0) {
            *error = QStringLiteral("cannot read standard input: %1").arg(in.errorString());
            return false;
        }
        // Subtracting from the limit cannot overflow, while adding to the size could when there is
        // no limit. Data of exactly the limit is accepted; one byte more is refused before it is
        // appended.
        if (data->size() > limit - got) {
            *error = QStringLiteral("cannot read standard input: it is larger than the limit of %1 MB "
                                    "(--max-memory)")
                         .arg(settings.maxMemoryMB);
            return false;
        }
        data->append(chunk, got);
    }
}

// Frames count from 0, so with a count of 3 the last one is frame 2.
QString frameCountMessage(const QString &name, int count, int frame)
{
    return QStringLiteral("%1 has %2 %3; there is no frame %4")
        .arg(displayName(name))
        .arg(count)
        .arg(count == 1 ? QStringLiteral("frame") : QStringLiteral("frames"))
        .arg(frame);
}

// The size (and format) the header gives, asked of a fresh reader: one whose
// read failed may no longer answer.
QSize headerSize(const QImageReader &failed, QImage::Format *format)
{
    QBuffer copy; // outlives the reader that reads it
    QImageReader fresh;
    // A file is opened again by name; for standard input the bytes are still in the buffer, so a
    // second buffer reads them from the start. With neither, the size comes back invalid.
    if (!failed.fileName().isEmpty()) {
        fresh.setFileName(failed.fileName());
    } else if (const auto *buffer = qobject_cast<const QBuffer *>(failed.device())) {
        copy.setData(buffer->data());
        copy.open(QIODevice::ReadOnly);
        fresh.setDevice(&copy);
    }
    fresh.setFormat(failed.format());
    *format = fresh.imageFormat();
    return fresh.size();
}

} // namespace

// For messages only; the path itself stays "-", which other code compares with.
QString displayName(const QString &path)
{
    return path == QLatin1String("-") ? QStringLiteral("standard input") : path;
}

// On success input holds a reader that has recognised its format. NotAnImage is kept apart from
// Unreadable, so a caller can tell a file of another kind from one it could not open.
OpenFailure openInput(const QString &path, Input *input, QString *error)
{
    if (path == QLatin1String("-")) {
        QByteArray data;
        if (!readStandardInput(&data, error))
            return OpenFailure::Unreadable;
        // The reader only points to this buffer, so the Input has to outlive its use.
        input->buffer.setData(data);
        input->buffer.open(QIODevice::ReadOnly);
        input->reader = std::make_unique<QImageReader>(&input->buffer);
    } else {
        const QFileInfo info(path);
        if (!info.exists()) {
            *error = QStringLiteral("cannot read %1: no such file").arg(path);
            return OpenFailure::Unreadable;
        }
        if (info.isDir()) {
            *error = QStringLiteral("cannot read %1: it is a directory").arg(path);
            return OpenFailure::Unreadable;
        }
        // Opened just to learn whether and why it fails. The reader gets the path instead, which
        // gives it the file name that headerSize relies on.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = !info.isReadable() ? QStringLiteral("cannot read %1: permission denied").arg(path)
                                        : QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return OpenFailure::Unreadable;
        }
        input->reader = std::make_unique<QImageReader>(path);
    }
    // Frames come out already turned, while size() still gives the stored size; orientedSize makes
    // up the difference.
    input->reader->setAutoTransform(true);
    if (input->reader->format().isEmpty()) {
        *error = QStringLiteral("cannot read %1: not an image in any format that Qt reads").arg(displayName(path));
        return OpenFailure::NotAnImage;
    }
    return OpenFailure::None;
}

// An estimate without row padding, at 32 bits a pixel when the format is unknown: 20000 x 20000
// gives 1600000000 bytes. A product that overflows counts as the largest number, and so as over
// any limit.
qint64 imageBytes(const QSize &size, QImage::Format format)
{
    const qint64 depth = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    qint64 pixels = 0;
    qint64 bits = 0;
    if (qMulOverflow(qint64(qMax(size.width(), 0)), qint64(qMax(size.height(), 0)), &pixels) ||
        qMulOverflow(pixels, depth, &bits))
        return std::numeric_limits<qint64>::max();
    return bits / 8;
}

QSize orientedSize(QImageReader &reader)
{
    const QSize size = reader.size();
    if (size.isValid() && (reader.transformation() & QImageIOHandler::TransformationRotate90))
        return size.transposed();
    return size;
}

// Call it right after the failed read, while the limit flag and the reader's error still belong to
// it.
QString readError(QImageReader &reader, const QString &name, int frame)
{
    const QString what = frame > 0 ? QStringLiteral("frame %1 of %2").arg(frame).arg(displayName(name))
                                   : displayName(name);
    QImage::Format format = QImage::Format_Invalid;
    // With a scaled size set, that is what was to be allocated, not the full picture.
    const QSize size = reader.scaledSize().isValid() ? reader.scaledSize() : headerSize(reader, &format);
    const bool tooLarge = settings.maxMemoryMB > 0 && size.isValid() && imageBytes(size, format) > memoryLimitBytes();
    if (allocationLimitHit() || tooLarge) {
        const QString dimensions = size.isValid() ? QStringLiteral(" (%1 x %2)").arg(size.width()).arg(size.height())
                                                  : QString();
        return QStringLiteral("cannot read %1: the image%2 needs more memory than the limit of %3 MB; "
                              "raise it with --max-memory")
            .arg(what, dimensions)
            .arg(settings.maxMemoryMB);
    }
    return QStringLiteral("cannot read %1: %2").arg(what, reader.errorString());
}

// Goes by the ending that readError writes, so the two texts must change together. The message for
// too much standard input ends differently and does not match.
bool isLimitMessage(const QString &message)
{
    return message.endsWith(QLatin1String("raise it with --max-memory"));
}

// The count is 0 when the reader cannot tell it, and next then finds the end by reading.
FrameWalker::FrameWalker(QImageReader &reader, const QString &name)
    : m_reader(reader), m_name(name), m_count(reader.imageCount())
{
}

// No image with error untouched means the end of the sequence; with error set, a failure.
std::optional<QImage> FrameWalker::next(QString *error)
{
    const int index = m_index;
    if (index > 0) {
        if (!isSequence() || (m_count > 0 && index >= m_count) || !m_reader.canRead())
            return std::nullopt;
        if (index >= maxFrames) {
            *error = QStringLiteral("%1: the sequence does not end; stopped after %2 frames")
                         .arg(displayName(m_name))
                         .arg(maxFrames);
            return std::nullopt;
        }
    }
    clearAllocationLimitHit();
    QImage image;
    if (!m_reader.read(&image)) {
        // With 5 frames announced, a failure at index 3 is an error; with no count it is taken for
        // the end, after three frames.
        if (index == 0 || (m_count > 0 && index < m_count))
            *error = readError(m_reader, m_name, index);
        return std::nullopt;
    }
    // A handler that numbers its frames and gives the first frame's number
    // again has wrapped round to the start.
    const int number = m_reader.currentImageNumber();
    // Numbers 0, 1, 2, 0 end the walk at the second 0, and that image is not returned. A handler
    // that answers 0 each time never sets m_numbered, so its frames are not mistaken for a wrap.
    if (index == 0)
        m_firstNumber = number;
    else if (number != m_firstNumber)
        m_numbered = true;
    else if (m_numbered)
        return std::nullopt;
    ++m_index;
    return image;
}

// Reads every frame up to the wanted one, as the walker only goes forward. The error string must
// be empty on entry, since an empty one is how the end of the sequence is told from a failure.
bool readFrame(QImageReader &reader, const QString &name, int frame, QImage *image, QString *error)
{
    FrameWalker walker(reader, name);
    if (frame > 0 && walker.count() > 0 && frame >= walker.count()) {
        *error = frameCountMessage(name, walker.count(), frame);
        return false;
    }
    for (int i = 0; i <= frame; ++i) {
        std::optional<QImage> next = walker.next(error);
        if (!next) {
            // The sequence ended after i frames, so i is the count to report.
            if (error->isEmpty())
                *error = frameCountMessage(name, i, frame);
            return false;
        }
        *image = std::move(*next);
    }
    return true;
}

} // namespace pixocmd
