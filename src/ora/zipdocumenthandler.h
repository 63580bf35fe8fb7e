#pragma once

#include <QByteArrayView>
#include <QImageIOHandler>

// Layered documents stored as ZIP archives that carry a flattened copy of the
// picture, "mergedimage.png": OpenRaster and mox. The two differ only in
// these constants.
struct ZipDocumentFormat
{
    const char *name;         // the format name canRead() sets
    QByteArrayView mimeType;  // the content of the first entry, stored at byte 38
    const char *handlerClass; // for the no-device warning
};

class ZipDocumentHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;

protected:
    explicit ZipDocumentHandler(const ZipDocumentFormat &format);
    static bool probe(QIODevice *device, const ZipDocumentFormat &format);

private:
    const ZipDocumentFormat &m_format;
};

class OraHandler : public ZipDocumentHandler
{
public:
    OraHandler();
    using ZipDocumentHandler::canRead;
    static bool canRead(QIODevice *device);
};

class MoxHandler : public ZipDocumentHandler
{
public:
    MoxHandler();
    using ZipDocumentHandler::canRead;
    static bool canRead(QIODevice *device);
};
