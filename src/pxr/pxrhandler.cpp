/*
 * Decodes uncompressed 8-bit RGB or grey pictures whose fields sit at fixed offsets in a header
 * block. parseHeader() fills the fields and checks the magic but not the layout; imageFormat()
 * decides which layouts are supported, and accepts(), rowBytes() and read() follow it. read()
 * takes the header, seeks to the data offset and copies the rows from top to bottom, handing over
 * the image only once every row has arrived.
 */
#include "pxrhandler.h"

#include "devicereader.h"
#include "imageio.h"
#include "logging.h"

#include <QImage>
#include <QVariant>

#include <algorithm>
#include <cstring>

namespace pixo::pxr {

namespace {

// The messages: fixed texts, which logs and tests match.
constexpr char InvalidHeader[] = "PXRHandler::read() invalid header";
constexpr char AllocationFailed[] = "PXRHandler::read() error while allocating the image";
constexpr char SeekFailed[] = "PXRHandler::read() error while seeking image data";
constexpr char ScanLineFailed[] = "PXRHandler::read() error while reading image scanline";

constexpr quint32 PxrMagic = 0x0000E880; // the bytes 80 E8 00 00
constexpr qint64 PxrSizeOffset = 416; // height, then width
constexpr qint64 PxrFieldsEnd = 430;

constexpr quint16 PxrLayoutRgb = 14;
constexpr quint16 PxrLayoutGrey = 8;
constexpr quint16 PxrStorage8Bit = 2;

QImage::Format imageFormat(const PxrHeader &h)
{
    if (h.storage != PxrStorage8Bit)
        return QImage::Format_Invalid;
    switch (h.layout) {
    case PxrLayoutRgb:
        return QImage::Format_RGB888;
    case PxrLayoutGrey:
        return QImage::Format_Grayscale8;
    default:
        return QImage::Format_Invalid;
    }
}

// Bytes of one row in the file, without padding: width 5 gives 15 in RGB and 5 in grey. The 64-bit
// result lets read() multiply it by the height, at most 65535 * 3 * 65535, without overflow.
qint64 rowBytes(const PxrHeader &h)
{
    switch (imageFormat(h)) {
    case QImage::Format_RGB888:
        return qint64(h.width) * 3;
    case QImage::Format_Grayscale8:
        return h.width;
    default:
        return 0;
    }
}

} // namespace

// The header block, its fields by their offsets. It is taken into the reader's
// window whole first, so that a data offset inside it is reached on a
// sequential device as on a random-access one.
bool PXRHandler::parseHeader(DeviceReader &in, PxrHeader *header)
{
    PxrHeader &h = *header;
    if (in.ensure(Info.headerLimit) < Info.headerLimit)
        return false;
    const quint32 magic = in.u32();
    // The magic took 4 bytes, so skipping 412 lands on 416; two sizes, 4 skipped bytes and three
    // more fields then end at 430.
    in.skip(PxrSizeOffset - 4);
    h.height = in.u16();
    h.width = in.u16();
    in.skip(4);
    h.layout = in.u16();
    h.storage = in.u16();
    h.dataOffset = in.u16();
    in.skip(Info.headerLimit - PxrFieldsEnd);
    return in.ok() && magic == PxrMagic;
}

bool PXRHandler::accepts(const PxrHeader &h)
{
    return imageFormat(h) != QImage::Format_Invalid;
}

QVariant PXRHandler::answer(const PxrHeader &h, ImageOption option)
{
    if (option == Size)
        return QSize(h.width, h.height);
    return QVariant::fromValue(imageFormat(h));
}

bool PXRHandler::read(QImage *image)
{
    QIODevice *dev = device();
    if (!dev)
        return false;
    // Positions, the data offset among them, count from where the file starts.
    DeviceReader in(dev, Info.order);
    const PxrHeader *header = readHeader(in);
    if (!header) {
        qCWarning(lcPxr) << InvalidHeader;
        return false;
    }
    const PxrHeader &h = *header;
    const QSize size(h.width, h.height);
    // A zero height or width is stopped here, since parseHeader() lets it through.
    if (imageFormat(h) == QImage::Format_Invalid || size.isEmpty()) {
        qCWarning(lcPxr) << AllocationFailed;
        return false;
    }

    if (!in.seek(h.dataOffset)) {
        qCWarning(lcPxr) << SeekFailed;
        return false;
    }
    const qint64 rowBytes = pxr::rowBytes(h);
    const qint64 fileSize = in.size();
    // Tested before allocating, so a short file claiming huge dimensions costs no image memory; a
    // negative size skips the test and leaves a shortage to the row loop.
    if (fileSize >= 0 && fileSize - in.pos() < rowBytes * size.height()) {
        qCWarning(lcPxr) << ScanLineFailed;
        return false;
    }

    QImage result = allocateImageOrNull(size, imageFormat(h));
    if (result.isNull()) {
        qCWarning(lcPxr) << AllocationFailed;
        return false;
    }
    // QImage pads rows to 4 bytes: at width 5 in RGB, 15 bytes go into a row of 16 and the skip is
    // 0.
    const qint64 copy = std::min<qint64>(rowBytes, result.bytesPerLine());
    for (int y = 0; y < size.height(); ++y) {
        if (!in.read(result.scanLine(y), copy) || !in.skip(rowBytes - copy)) {
            qCWarning(lcPxr) << ScanLineFailed;
            return false;
        }
    }
    in.giveBack();
    *image = result;
    return true;
}

} // namespace pixo::pxr
