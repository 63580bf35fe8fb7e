#include "pfmhandler.h"

#include "devicereader.h"
#include "imageio.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDataStream>
#include <QImage>
#include <QLoggingCategory>
#include <QStringList>
#include <QVariant>
#include <QtEndian>

#include <cstring>

namespace {

Q_LOGGING_CATEGORY(lcPfm, "nv.imageformats.plugins.pfm", QtWarningMsg)

// Header lines are read in pieces of at most this many bytes (a line feed included).
constexpr qsizetype LinePiece = 127;
// The signature and at most three lines: all a header parse can read.
constexpr qsizetype HeaderLimit = 3 + 3 * LinePiece;

struct PfmHeader
{
    bool grey = false;
    bool topDown = false;
    int width = 0;
    int height = 0;
    QDataStream::ByteOrder byteOrder = QDataStream::BigEndian;

    bool isValid() const { return width > 0 && height > 0; }
    int channels() const { return grey ? 1 : 3; }
};

// One line as QIODevice::readLine with a limit of 128 gives it: up to and
// including the line feed, or LinePiece bytes of a longer line.
QString readLinePiece(pixo::DeviceReader &in)
{
    const qsizetype n = in.ensure(LinePiece);
    const auto *begin = reinterpret_cast<const char *>(in.begin());
    const auto *lf = static_cast<const char *>(std::memchr(begin, '\n', size_t(n)));
    const qsizetype length = lf ? lf - begin + 1 : n;
    const QString line = QString::fromLatin1(begin, length);
    in.consume(length);
    return line;
}

// Signature, size and scale: true for a header with a positive size.
bool parseHeader(pixo::DeviceReader &in, PfmHeader &header)
{
    char signature[3];
    if (!in.read(signature, 3) || signature[0] != 'P' || signature[2] != '\n')
        return false;
    if (signature[1] == 'F')
        header.grey = false;
    else if (signature[1] == 'f')
        header.grey = true;
    else
        return false;

    QStringList size = readLinePiece(in).split(QLatin1Char(' '));
    if (size.size() == 1) {
        // Width and height on lines of their own: the rows run top to bottom.
        size.append(readLinePiece(in));
        header.topDown = true;
    }
    if (size.size() != 2)
        return false;
    bool scaleOk = false;
    bool widthOk = false;
    bool heightOk = false;
    const double scale = readLinePiece(in).toDouble(&scaleOk);
    const int width = size.at(0).toInt(&widthOk);
    const int height = size.at(1).toInt(&heightOk);
    if (!scaleOk || !widthOk || !heightOk || scale == 0)
        return false;
    header.width = width;
    header.height = height;
    // The sign of the scale is the byte order; a scale that is not a number counts as negative.
    header.byteOrder = scale > 0 ? QDataStream::BigEndian : QDataStream::LittleEndian;
    return header.isValid();
}

// Parses a header from the device without consuming anything.
bool peekHeader(QIODevice *device, PfmHeader &header)
{
    QByteArray bytes = pixo::peekInTransaction(device, HeaderLimit);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    pixo::DeviceReader in(&buffer);
    return parseHeader(in, header);
}

// Widens one row in place: the file's floats were read into the end of the
// scan line, so each output pixel is written over bytes already used.
void expandRow(float *row, int width, int channels, bool swap)
{
    const qsizetype rawOffset = qsizetype(width) * (4 - channels);
    const auto *raw = reinterpret_cast<const quint32 *>(row + rawOffset);
    auto *out = reinterpret_cast<quint32 *>(row);
    constexpr quint32 One = 0x3F800000; // 1.0f
    if (channels == 3) {
        for (int x = 0; x < width; ++x, raw += 3, out += 4) {
            quint32 r = raw[0], g = raw[1], b = raw[2];
            if (swap) {
                r = qbswap(r);
                g = qbswap(g);
                b = qbswap(b);
            }
            out[0] = r;
            out[1] = g;
            out[2] = b;
            out[3] = One;
        }
    } else {
        for (int x = 0; x < width; ++x, ++raw, out += 4) {
            const quint32 v = swap ? qbswap(raw[0]) : raw[0];
            out[0] = out[1] = out[2] = v;
            out[3] = One;
        }
    }
}

} // namespace

struct PFMHandler::Private
{
    PfmHeader header;
};

PFMHandler::PFMHandler()
    : d(std::make_unique<Private>())
{
}

PFMHandler::~PFMHandler() = default;

bool PFMHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("pfm");
    return true;
}

bool PFMHandler::canRead(QIODevice *device)
{
    if (!device) {
        qCWarning(lcPfm, "PFMHandler::canRead() called with no device");
        return false;
    }
    PfmHeader scratch;
    return peekHeader(device, scratch);
}

bool PFMHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    pixo::DeviceReader in(dev);
    PfmHeader h;
    const bool ok = parseHeader(in, h);
    d->header = h;
    if (!ok) {
        qCWarning(lcPfm, "PFMHandler::read() invalid header");
        return false;
    }

    QImage result = pixo::allocateImageOrNull(QSize(h.width, h.height), QImage::Format_RGBX32FPx4);
    if (result.isNull()) {
        qCWarning(lcPfm, "PFMHandler::read() error while allocating the image");
        return false;
    }

    const bool swap = (h.byteOrder == QDataStream::BigEndian) != (QSysInfo::ByteOrder == QSysInfo::BigEndian);
    const int channels = h.channels();
    const qint64 rowBytes = qint64(h.width) * channels * 4;
    for (int i = 0; i < h.height; ++i) {
        auto *row = reinterpret_cast<float *>(result.scanLine(h.topDown ? i : h.height - 1 - i));
        if (!in.read(row + qsizetype(h.width) * (4 - channels), rowBytes)) {
            qCWarning(lcPfm, "PFMHandler::read() detected corrupted data");
            return false;
        }
        expandRow(row, h.width, channels, swap);
    }
    in.giveBack();

    result.setColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    *image = result;
    return true;
}

bool PFMHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == Endianness || option == ImageFormat;
}

QVariant PFMHandler::option(ImageOption option) const
{
    if (!supportsOption(option))
        return {};
    if (!d->header.isValid()) {
        QIODevice *dev = device();
        PfmHeader h;
        if (!dev || !peekHeader(dev, h))
            return {};
        d->header = h;
    }
    if (option == Size)
        return QSize(d->header.width, d->header.height);
    if (option == Endianness)
        return QVariant::fromValue(d->header.byteOrder);
    return QVariant::fromValue(QImage::Format_RGBX32FPx4);
}
