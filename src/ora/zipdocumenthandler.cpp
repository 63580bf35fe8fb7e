#include "zipdocumenthandler.h"

#include "imageio.h"
#include "ziparchive.h"

#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <limits>

namespace {

// A ZIP local file header is 30 bytes; an 8-byte name ("mimetype") follows,
// then the stored content.
constexpr qsizetype MimeTypeOffset = 38;

constexpr ZipDocumentFormat OraFormat{"ora", "image/openraster", "OraHandler"};
constexpr ZipDocumentFormat MoxFormat{"mox", "application/x-moxel", "MoxHandler"};

// The merged image may be as large as the application lets an image be: its
// PNG bytes are bounded by the allocation limit like the decoded pixels.
qint64 mergedImageLimit()
{
    const qint64 megabytes = QImageReader::allocationLimit();
    return megabytes > 0 ? megabytes * 1024 * 1024 : std::numeric_limits<qint64>::max();
}

} // namespace

ZipDocumentHandler::ZipDocumentHandler(const ZipDocumentFormat &format)
    : m_format(format)
{
}

bool ZipDocumentHandler::probe(QIODevice *device, const ZipDocumentFormat &format)
{
    if (!device) {
        pixo::warnNoDevice(format.handlerClass);
        return false;
    }
    if (device->isSequential())
        return false;
    const qsizetype size = MimeTypeOffset + format.mimeType.size();
    const QByteArray bytes = device->peek(size);
    return bytes.size() == size && QByteArrayView(bytes).sliced(MimeTypeOffset) == format.mimeType;
}

bool ZipDocumentHandler::canRead() const
{
    if (!probe(device(), m_format))
        return false;
    setFormat(m_format.name);
    return true;
}

bool ZipDocumentHandler::read(QImage *image)
{
    pixo::ZipArchive archive(device());
    if (!archive.open(QIODevice::ReadOnly))
        return false;
    const auto entry = archive.directory()->entry(QStringLiteral("mergedimage.png"));
    if (!entry || !entry->isFile())
        return false;
    const QByteArray png = entry->data(mergedImageLimit());
    if (png.isNull())
        return false;
    return image->loadFromData(png, "PNG");
}

OraHandler::OraHandler()
    : ZipDocumentHandler(OraFormat)
{
}

bool OraHandler::canRead(QIODevice *device)
{
    return probe(device, OraFormat);
}

MoxHandler::MoxHandler()
    : ZipDocumentHandler(MoxFormat)
{
}

bool MoxHandler::canRead(QIODevice *device)
{
    return probe(device, MoxFormat);
}
