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

// The merged image may be as large as the application lets an image be: the
// bytes of its PNG, inflated, are bounded by the allocation limit like the
// decoded pixels.
qint64 mergedImageLimit()
{
    const qint64 limit = pixo::allocationLimitBytes();
    return limit > 0 ? limit : std::numeric_limits<qint64>::max();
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
    // Streamed into Qt's PNG reader: only the decoded image is held whole.
    // PNG alone: detection would load every image plug-in there is to ask it
    // about the data (megabytes of libraries, for nothing).
    const std::unique_ptr<pixo::ArchiveEntryStream> png = entry->open(mergedImageLimit());
    if (!png)
        return false;
    QImageReader reader(png.get(), "PNG");
    reader.setAutoDetectImageFormat(false);
    QImage decoded;
    if (!reader.read(&decoded))
        return false;
    // What follows the PNG's end is read too, so that a corrupt entry (its CRC)
    // still fails the document.
    if (!png->readToEnd())
        return false;
    *image = decoded;
    return true;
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
