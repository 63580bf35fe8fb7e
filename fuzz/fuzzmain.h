// Shared body of the fuzz targets: the input goes into one handler the way
// QImageReader drives it (options asked before read(), each image of a
// sequence read and jumped over), on a QBuffer or on a pipe that hands the
// data over in pieces. Every image that decodes is written back with the same
// plug-in, where it writes, and read again.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pixofuzz {

// A pipe: no seeking, data handed over at most `piece` bytes a read.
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

// Sequences are read a few images deep, with a jump back to the first.
constexpr int ImagesRead = 6;
// Write-backs of larger images cost time without reaching new code.
constexpr qint64 LargestWriteBack = 1024 * 1024;

template<typename Handler>
void readAll(QIODevice *device, const char *format, bool writeBack)
{
    Handler handler;
    handler.setDevice(device);
    handler.setFormat(format);
    for (auto option : OptionsAsked) {
        if (handler.supportsOption(option))
            handler.option(option);
    }
    if (!handler.canRead())
        return;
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
        else if (!handler.jumpToNextImage() && count <= 1)
            break;
    }
}

} // namespace pixofuzz

template<typename Handler>
int fuzzOneInput(const uint8_t *data, size_t size, const char *format)
{
    static const bool once = [] {
        QImageReader::setAllocationLimit(256); // megabytes
        return true;
    }();
    Q_UNUSED(once);
    if (size == 0)
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    // The last byte also picks the device, so the seeds stay whole files.
    const uint8_t control = data[size - 1];
    if ((control & 3) == 0) {
        constexpr qint64 pieces[] = {1, 7, 100, 65536};
        pixofuzz::PieceDevice pipe(bytes, pieces[(control >> 2) & 3]);
        pipe.open(QIODevice::ReadOnly);
        pixofuzz::readAll<Handler>(&pipe, format, true);
    } else {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        pixofuzz::readAll<Handler>(&buffer, format, true);
    }
    return 0;
}
