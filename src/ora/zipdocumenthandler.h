#pragma once

#include "imagehandler.h"

#include <QByteArray>
#include <QByteArrayView>


namespace pixo::ora {

// Layered documents stored as ZIP archives that carry a flattened copy of the
// picture, "mergedimage.png": OpenRaster and mox. The archive's first entry is
// "mimetype", stored, so that its content stands at a fixed place; the two
// formats differ only in that content.
struct FirstEntry
{
    // The local file header of the entry, 30 bytes, little-endian.
    quint32 signature = 0;
    quint16 version = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint16 time = 0;
    quint16 date = 0;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 size = 0;
    quint16 nameLength = 0;
    quint16 extraLength = 0;
    QByteArray name; // "mimetype"
    QByteArray content;
};

constexpr qint64 EntryNameLength = 8;
constexpr qint64 MimeTypeOffset = 30 + EntryNameLength;

bool parseFirstEntry(DeviceReader &in, QByteArrayView mimeType, FirstEntry *entry);
// The merged image, decoded by Qt's PNG reader.
bool readMergedImage(QIODevice *device, QImage *image);
// The merged image's size or format, from its PNG header: nothing decoded.
// The device is left where it stood.
QVariant mergedImageOption(QIODevice *device, QImageIOHandler::ImageOption option);
// The layer count of the stack the archive describes, as header facts; the
// device is left where it stood.
QString describeStack(QIODevice *device);

template<typename Format>
class ZipDocumentHandler : public HeaderHandler<Format, FirstEntry>
{
public:
    bool read(QImage *image) override { return readMergedImage(this->device(), image); }
    QVariant option(QImageIOHandler::ImageOption option) const override
    {
        if (option == QImageIOHandler::Description)
            return describeStack(this->device());
        return this->supportsOption(option) ? mergedImageOption(this->device(), option) : QVariant();
    }

    static bool parseHeader(DeviceReader &in, FirstEntry *entry) { return parseFirstEntry(in, Format::MimeType, entry); }
    static QVariant answer(const FirstEntry &, QImageIOHandler::ImageOption) { return {}; }
};

class OraHandler : public ZipDocumentHandler<OraHandler>
{
public:
    static constexpr QByteArrayView MimeType = "image/openraster";
    // The archive's directory is at its end: the probe refuses a device that cannot seek.
    static constexpr HandlerInfo Info = {.name = "ora", .className = "OraHandler", .headerLimit = MimeTypeOffset + MimeType.size(),
                                         .order = DeviceReader::LittleEndian,
                                         .options = optionSet({QImageIOHandler::Size, QImageIOHandler::ImageFormat, QImageIOHandler::Description}),
                                         .probeSeeks = true};

    bool write(const QImage &image) override;
};

class MoxHandler : public ZipDocumentHandler<MoxHandler>
{
public:
    static constexpr QByteArrayView MimeType = "application/x-moxel";
    // The archive's directory is at its end: the probe refuses a device that cannot seek.
    static constexpr HandlerInfo Info = {.name = "mox", .className = "MoxHandler", .headerLimit = MimeTypeOffset + MimeType.size(),
                                         .order = DeviceReader::LittleEndian,
                                         .options = optionSet({QImageIOHandler::Size, QImageIOHandler::ImageFormat, QImageIOHandler::Description}),
                                         .probeSeeks = true};
};

} // namespace pixo::ora
