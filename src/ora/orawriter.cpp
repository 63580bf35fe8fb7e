#include "orawriter.h"

#include "zipdocumenthandler.h"
#include "ziparchive.h"

#include <QBuffer>
#include <QImageWriter>

namespace pixo::ora {

namespace {

constexpr char MimeType[] = "image/openraster";
constexpr int ThumbnailSide = 256;

QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    return writer.write(image) ? bytes : QByteArray();
}

// The stack: one visible layer at full opacity, the whole picture.
QByteArray stackXml(const QImage &image)
{
    auto dpi = [](int dotsPerMeter) { return QByteArray::number(qRound(dotsPerMeter * 0.0254)); };
    return "<?xml version='1.0' encoding='UTF-8'?>\n<image version=\"0.0.3\" w=\"" + QByteArray::number(image.width())
        + "\" h=\"" + QByteArray::number(image.height()) + "\" xres=\"" + dpi(image.dotsPerMeterX()) + "\" yres=\""
        + dpi(image.dotsPerMeterY())
        + "\">\n <stack>\n  <layer name=\"Layer\" src=\"data/layer0.png\" x=\"0\" y=\"0\" opacity=\"1.000\""
          " visibility=\"visible\" composite-op=\"svg:src-over\"/>\n </stack>\n</image>\n";
}

} // namespace

bool writeOpenRaster(QIODevice *device, const QImage &image)
{
    if (!device || image.isNull())
        return false;
    // One layer over nothing: the merged image is the layer itself.
    QByteArray layer = pngOf(image);
    const QImage small = image.width() > ThumbnailSide || image.height() > ThumbnailSide
        ? image.scaled(ThumbnailSide, ThumbnailSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        : image;
    const QByteArray thumbnail = pngOf(small);
    const QByteArray stack = stackXml(image);
    const QByteArray mimeType(MimeType);
    if (layer.isEmpty() || thumbnail.isEmpty())
        return false;

    // The MIME type first and stored, so that it stands at a fixed place; the
    // PNG files are compressed already. The archive is built in memory (ZIP
    // puts each entry's sizes before its data); the PNG bytes go once it is.
    ZipArchiveWriter zip;
    const bool built = zip.add(QStringLiteral("mimetype"), mimeType, ZipArchiveWriter::Stored)
        && zip.add(QStringLiteral("stack.xml"), stack, ZipArchiveWriter::Deflated)
        && zip.add(QStringLiteral("data/layer0.png"), layer, ZipArchiveWriter::Stored)
        && zip.add(QStringLiteral("mergedimage.png"), layer, ZipArchiveWriter::Stored)
        && zip.add(QStringLiteral("Thumbnails/thumbnail.png"), thumbnail, ZipArchiveWriter::Stored) && zip.close();
    layer.clear();
    return built && zip.writeTo(device);
}

bool OraHandler::write(const QImage &image)
{
    return writeOpenRaster(device(), image);
}

} // namespace pixo::ora
