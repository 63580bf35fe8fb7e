// Opening inputs and reading their frames, with messages that name the file
// and the cause.
#pragma once

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QSize>
#include <QString>

#include <memory>
#include <optional>

namespace pixocmd {

// An input opened for reading: a file by name (so that Qt may use its suffix),
// or standard input held in memory. Orientation stored in the file is applied,
// as viewers apply it.
struct Input
{
    QBuffer buffer;
    std::unique_ptr<QImageReader> reader;
};

enum class OpenFailure { None, Unreadable, NotAnImage };

// Opens path for reading, or says why it cannot be read: each cause its own message.
OpenFailure openInput(const QString &path, Input *input, QString *error);

QString displayName(const QString &path);

// The bytes an image of this size and format takes, saturated rather than
// overflowing for any size a header may claim.
qint64 imageBytes(const QSize &size, QImage::Format format);

// The size as shown: stored rotated by a quarter turn, it is shown turned.
QSize orientedSize(QImageReader &reader);

// Why a read failed: the memory limit by name when the image would pass it.
QString readError(QImageReader &reader, const QString &name, int frame);
// Whether readError() named the memory limit.
bool isLimitMessage(const QString &message);

// Walks the frames of a reader in order. A sequence ends where imageCount()
// says, where canRead() says no more, where the reader wraps round to its
// first frame, or at a fixed count: no reader can keep it going for ever.
class FrameWalker
{
public:
    FrameWalker(QImageReader &reader, const QString &name);

    // The number of frames the header gives, 0 when it does not say.
    int count() const { return m_count; }

    // The next frame, or nothing at the end. A read that fails where a frame
    // was promised leaves *error set.
    std::optional<QImage> next(QString *error);

private:
    bool isSequence() const { return m_reader.supportsAnimation() || m_count > 1; }

    QImageReader &m_reader;
    QString m_name;
    int m_count;
    int m_index = 0;
    int m_firstNumber = 0;
    bool m_numbered = false;
};

// Frame `frame` of a reader: an error naming the frame count when there is no such frame.
bool readFrame(QImageReader &reader, const QString &name, int frame, QImage *image, QString *error);

} // namespace pixocmd
