#include "zipdocumenthandler.h"

#include "headerfacts.h"
#include "imageio.h"
#include "ziparchive.h"

#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QXmlStreamReader>

#include <limits>

namespace pixo::ora {

namespace {

// The merged image may be as large as the application lets an image be: the
// bytes of its PNG, inflated, are bounded by the allocation limit like the
// decoded pixels.
qint64 mergedImageLimit()
{
    const qint64 limit = allocationLimitBytes();
    return limit > 0 ? limit : std::numeric_limits<qint64>::max();
}

// The merged image's PNG, streamed from the archive; null when there is none.
std::unique_ptr<ArchiveEntryStream> openMergedImage(ZipArchive &archive)
{
    if (!archive.open(QIODevice::ReadOnly))
        return nullptr;
    const auto entry = archive.directory()->entry(QStringLiteral("mergedimage.png"));
    if (!entry || !entry->isFile())
        return nullptr;
    return entry->open(mergedImageLimit());
}

// The stack's description is a few kilobytes; far more is no document's.
constexpr qint64 StackLimit = 16 * 1024 * 1024;

// The layers of the stack: its <layer> elements, in nested stacks too.
int countLayers(QIODevice *stack)
{
    QXmlStreamReader xml(stack);
    int layers = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("layer"))
            ++layers;
    }
    return xml.hasError() ? -1 : layers;
}

} // namespace

// Only the content decides: the fields before it are read to reach it.
bool parseFirstEntry(DeviceReader &in, QByteArrayView mimeType, FirstEntry *entry)
{
    FirstEntry &e = *entry;
    e.signature = in.u32();
    e.version = in.u16();
    e.flags = in.u16();
    e.method = in.u16();
    e.time = in.u16();
    e.date = in.u16();
    e.crc = in.u32();
    e.compressedSize = in.u32();
    e.size = in.u32();
    e.nameLength = in.u16();
    e.extraLength = in.u16();
    e.name = in.readBytes(EntryNameLength);
    e.content = in.readBytes(mimeType.size());
    return in.ok() && e.content == mimeType;
}

bool readMergedImage(QIODevice *device, QImage *image)
{
    ZipArchive archive(device);
    // Streamed into Qt's PNG reader: only the decoded image is held whole.
    // PNG alone: detection would load every image plug-in there is to ask it
    // about the data (megabytes of libraries, for nothing).
    const std::unique_ptr<ArchiveEntryStream> png = openMergedImage(archive);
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

QVariant mergedImageOption(QIODevice *device, QImageIOHandler::ImageOption option)
{
    if (!device || device->isSequential())
        return {};
    const qint64 start = device->pos();
    QVariant answer;
    {
        ZipArchive archive(device);
        if (const std::unique_ptr<ArchiveEntryStream> png = openMergedImage(archive)) {
            QImageReader reader(png.get(), "PNG");
            reader.setAutoDetectImageFormat(false);
            const QSize size = reader.size();
            if (size.isValid())
                answer = option == QImageIOHandler::Size ? QVariant(size) : QVariant::fromValue(reader.imageFormat());
        }
    }
    device->seek(start);
    return answer;
}


QString describeStack(QIODevice *device)
{
    if (!device || device->isSequential())
        return {};
    const qint64 start = device->pos();
    int layers = -1;
    {
        ZipArchive archive(device);
        if (archive.open(QIODevice::ReadOnly)) {
            const auto entry = archive.directory()->entry(QStringLiteral("stack.xml"));
            if (entry && entry->isFile()) {
                if (const std::unique_ptr<ArchiveEntryStream> stack = entry->open(StackLimit))
                    layers = countLayers(stack.get());
            }
        }
    }
    device->seek(start);
    QString description;
    if (layers >= 0)
        addHeaderFact(&description, LayersKey, QString::number(layers));
    return description;
}

} // namespace pixo::ora
