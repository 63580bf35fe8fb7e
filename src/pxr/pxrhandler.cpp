/*
 * Decodes PXR images whose rows are 8-bit RGB or greyscale, described by a 512-byte little-endian
 * header. canRead() and option() peek at that header and leave the device where it was, whereas
 * read() consumes it, seeks to the data offset and copies the rows. All of them rely on PxrHeader,
 * whose format() decides what is supported. read() and option() share the header kept in Private,
 * so option() peeks only while no valid one is held.
 */
#include "pxrhandler.h"

#include "devicereader.h"
#include "imageio.h"

#include <QByteArray>
#include <QImage>
#include <QLoggingCategory>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(LOG_PXRPLUGIN, "nv.imageformats.plugins.pxr", QtWarningMsg)

namespace {

constexpr qsizetype PxrHeaderSize = 512;
constexpr uchar PxrMagic[4] = {0x80, 0xE8, 0x00, 0x00};

constexpr int PxrHeightOffset = 416;
constexpr int PxrWidthOffset = 418;
constexpr int PxrLayoutOffset = 424;
constexpr int PxrStorageOffset = 426;
constexpr int PxrDataOffset = 428;

constexpr quint16 PxrLayoutRgb = 14;
constexpr quint16 PxrLayoutGrey = 8;
constexpr quint16 PxrStorage8Bit = 2;

// The header block as read; its fields answer 0 unless it holds.
struct PxrHeader
{
    uchar bytes[PxrHeaderSize] = {};
    qsizetype size = 0;

    // Input shorter than 512 bytes leaves size below PxrHeaderSize, which is what makes holds()
    // fail; longer input is cut.
    void assign(const uchar *data, qsizetype n)
    {
        size = std::min(n, PxrHeaderSize);
        std::memcpy(bytes, data, size_t(size));
    }
    void assign(const QByteArray &data) { assign(reinterpret_cast<const uchar *>(data.constData()), data.size()); }

    bool holds() const { return size == PxrHeaderSize && std::memcmp(bytes, PxrMagic, sizeof(PxrMagic)) == 0; }
    // The offset is not checked here: it must lie inside the block, as the largest one in use,
    // 428, does.
    quint16 field(int offset) const { return holds() ? qFromLittleEndian<quint16>(bytes + offset) : 0; }
    int width() const { return field(PxrWidthOffset); }
    int height() const { return field(PxrHeightOffset); }
    qint64 dataOffset() const { return field(PxrDataOffset); }

    // A header that does not hold gives storage 0 rather than 2, so it ends as Format_Invalid
    // without a test of its own.
    QImage::Format format() const
    {
        if (field(PxrStorageOffset) != PxrStorage8Bit)
            return QImage::Format_Invalid;
        switch (field(PxrLayoutOffset)) {
        case PxrLayoutRgb:
            return QImage::Format_RGB888;
        case PxrLayoutGrey:
            return QImage::Format_Grayscale8;
        default:
            return QImage::Format_Invalid;
        }
    }

    // Length of a row in the file, which has no padding: 100 pixels take 300 bytes in RGB and 100
    // in grey.
    qint64 rowBytes() const
    {
        switch (format()) {
        case QImage::Format_RGB888:
            return qint64(width()) * 3;
        case QImage::Format_Grayscale8:
            return width();
        default:
            return 0;
        }
    }
};

} // namespace

struct PXRHandler::Private
{
    PxrHeader header;
};

PXRHandler::PXRHandler()
    : d(std::make_unique<Private>())
{
}

PXRHandler::~PXRHandler() = default;

bool PXRHandler::canRead() const
{
    if (!canRead(device()))
        return false;
    setFormat("pxr");
    return true;
}

bool PXRHandler::canRead(QIODevice *device)
{
    if (!device) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::canRead() called with no device";
        return false;
    }
    PxrHeader h;
    h.assign(pixo::peekInTransaction(device, PxrHeaderSize));
    return h.holds() && h.format() != QImage::Format_Invalid;
}

bool PXRHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    // Positions, the data offset among them, count from where the file starts.
    pixo::DeviceReader in(dev);
    const qsizetype got = in.ensure(PxrHeaderSize);
    // Copies the bytes, so the header stays usable by option() after the reader is gone.
    d->header.assign(in.begin(), got);
    in.consume(got);
    const PxrHeader &h = d->header;
    if (!h.holds()) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() invalid header";
        return false;
    }
    const QSize size(h.width(), h.height());
    // The dimensions are unsigned 16-bit values, so only a zero makes the size empty.
    if (h.format() == QImage::Format_Invalid || size.isEmpty()) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while allocating the image";
        return false;
    }

    // The header block stays in the reader's window, so an offset inside it is
    // reached on a sequential device as on a random-access one.
    if (!in.seek(h.dataOffset())) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while seeking image data";
        return false;
    }
    const qint64 rowBytes = h.rowBytes();
    const qint64 fileSize = in.size();
    // Refuses truncated data before allocating. A negative size skips the test, leaving the row
    // loop to notice missing bytes. The product needs 64 bits: 65535 x 65535 in RGB is over 12
    // billion bytes.
    if (fileSize >= 0 && fileSize - in.pos() < rowBytes * size.height()) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while reading image scanline";
        return false;
    }

    QImage result = pixo::allocateImageOrNull(size, h.format());
    if (result.isNull()) {
        qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while allocating the image";
        return false;
    }
    // QImage pads its rows to 4 bytes, the file does not: 5 RGB pixels are 15 bytes there and 16
    // in memory, so 15 are copied.
    const qint64 copy = std::min<qint64>(rowBytes, result.bytesPerLine());
    // A failing row returns before *image is assigned, so the caller never gets a partly filled
    // picture.
    for (int y = 0; y < size.height(); ++y) {
        if (!in.read(result.scanLine(y), copy) || !in.skip(rowBytes - copy)) {
            qCWarning(LOG_PXRPLUGIN) << "PXRHandler::read() error while reading image scanline";
            return false;
        }
    }
    in.giveBack();
    *image = result;
    return true;
}

bool PXRHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat;
}

QVariant PXRHandler::option(ImageOption option) const
{
    if (!supportsOption(option))
        return {};
    // After read() the device has moved past the header, so the stored one must be used; a failed
    // peek is simply tried again on the next call.
    if (!d->header.holds()) {
        QIODevice *dev = device();
        if (!dev)
            return {};
        d->header.assign(pixo::peekInTransaction(dev, PxrHeaderSize));
        if (!d->header.holds())
            return {};
    }
    if (option == Size)
        return QSize(d->header.width(), d->header.height());
    return QVariant::fromValue(d->header.format());
}
