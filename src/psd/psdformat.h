// The structure of Photoshop documents (PSD, and PSB for large documents):
// header, colour-mode data, image resources and the layer and mask section.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRgb>
#include <QString>

class QImage;

namespace pixo {
class DeviceReader;
}

namespace pixo::psd {

// A four-character code as the format stores it, big-endian.
constexpr quint32 key(const char (&name)[5])
{
    return quint32(uchar(name[0])) << 24 | quint32(uchar(name[1])) << 16 | quint32(uchar(name[2])) << 8
        | quint32(uchar(name[3]));
}

constexpr quint32 PsdSignature = key("8BPS");
constexpr quint32 Sig8BIM = key("8BIM");
constexpr qsizetype PsdHeaderSize = 26;
// The largest side of a PSD document; PSB documents go to 300000.
constexpr quint32 PsdLargestSide = 30000;
constexpr quint32 PsbLargestSide = 300000;

enum PsdColorMode : quint16 {
    Bitmap = 0,
    Grayscale = 1,
    Indexed = 2,
    RGB = 3,
    CMYK = 4,
    Multichannel = 7,
    Duotone = 8,
    Lab = 9,
};

struct PSDFileHeader
{
    quint32 signature = 0;
    quint16 version = 0;
    uchar reserved[6] = {};
    quint16 channelCount = 0;
    quint32 height = 0;
    quint32 width = 0;
    quint16 depth = 0;
    quint16 colorMode = 0;

    bool isPsb() const { return version == 2; }
};

// The 26 header bytes, field by field; false when they are not all there.
bool readHeaderFields(DeviceReader &in, PSDFileHeader *header);
bool headerIsValid(const PSDFileHeader &header);
bool headerIsSupported(const PSDFileHeader &header);

struct PSDResourceBlock
{
    quint16 id = 0;
    QString name;
    QByteArray data;
};

using PSDResourceMap = QHash<quint16, PSDResourceBlock>;

// Resource ids the reader uses.
constexpr quint16 ResolutionInfo = 1005;
constexpr quint16 IccProfile = 1039;
constexpr quint16 TransparencyIndex = 1047;
constexpr quint16 VersionInfo = 1057;
constexpr quint16 XmpMetadata = 1060;

// Everything before the image data that the pixels and the metadata depend on.
struct PSDDocument
{
    PSDFileHeader header;
    QList<QRgb> palette;      // from 768 bytes of colour-mode data
    QByteArray colorModeData; // any other colour-mode data (Duotone's ink description)
    PSDResourceMap resources;
    bool hasTransparency = false;
    int layerCount = 0;
};

// Reads a document up to its image data: on success the reader stands at the
// compression field. Writes the messages of the faults it finds.
// The sections after the header, which the document holds already.
bool readDocumentStructure(pixo::DeviceReader &reader, PSDDocument *document);

// Sets the palette, with the transparent index of the resources, on an indexed image.
void installPalette(const PSDDocument &document, QImage *image);

// Resolution, colour space and text of the document onto the decoded image.
void applyMetadata(const PSDDocument &document, QImage *image);

} // namespace pixo::psd
