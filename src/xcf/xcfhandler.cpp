/*
 * Answers Qt's image plugin calls for XCF documents. Decoding is left to xcf::readDocument(); the
 * static probe parses just the header, checks its precision and puts the device back, so that a
 * read can start at the same byte. The size comes from the last read when that left an image,
 * otherwise from a peek at the start of the document.
 */
#include "xcfhandler.h"

#include "devicereader.h"
#include "imageio.h"
#include "xcfformat.h"

#include <QImage>
#include <QSize>
#include <QVariant>
#include <QtEndian>

XCFHandler::XCFHandler() = default;

bool XCFHandler::canRead() const
{
    if (canRead(device())) {
        setFormat("xcf");
        return true;
    }
    return false;
}

bool XCFHandler::read(QImage *image)
{
    const bool ok = xcf::readDocument(device(), image);
    // Taken even when reading failed: a null image gives 0 x 0, which option() treats as unknown.
    m_width = image->width();
    m_height = image->height();
    return ok;
}

bool XCFHandler::write(const QImage &)
{
    return false;
}

bool XCFHandler::supportsOption(ImageOption option) const
{
    return option == Size;
}

QVariant XCFHandler::option(ImageOption option) const
{
    if (option != Size)
        return QVariant();
    if (m_width > 0 && m_height > 0)
        return QSize(m_width, m_height);
    QIODevice *d = device();
    if (!d)
        return QVariant();
    // Tag (9 + 5 bytes), then width and height.
    const QByteArray head = pixo::peekInTransaction(d, 22);
    if (head.size() < 22 || !head.startsWith("gimp xcf "))
        return QVariant();
    const qint32 width = qFromBigEndian<qint32>(head.constData() + 14);
    const qint32 height = qFromBigEndian<qint32>(head.constData() + 18);
    return QSize(width, height);
}

bool XCFHandler::canRead(QIODevice *device)
{
    if (!device) {
        qCDebug(XCFPLUGIN) << "XCFHandler::canRead() called with no device";
        return false;
    }
    // The probe must not consume data, and a sequential device cannot be put back here.
    if (device->isSequential())
        return false;
    const qint64 start = device->pos();
    xcf::Header header;
    bool accepted;
    {
        // The inner scope destroys the reader before the seek, so nothing its destructor does can
        // come after the position is restored.
        pixo::DeviceReader in(device);
        accepted = xcf::parseHeader(in, header);
    }
    device->seek(start);
    if (!accepted)
        return false;
    if (!xcf::isSupportedPrecision(header.precision)) {
        qCDebug(XCFPLUGIN) << "unsupported precision" << header.precision;
        return false;
    }
    return true;
}
