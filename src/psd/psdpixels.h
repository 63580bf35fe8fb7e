// The image-data section of Photoshop documents: the merged image, decoded into
// a QImage in every colour mode and depth.
#pragma once

#include <QImage>

namespace pixo {
class DeviceReader;
}

namespace pixo::psd {

struct PSDFileHeader;
struct PSDDocument;

// The format that the merged image is decoded into; Format_Invalid when the
// combination of colour mode, depth and channels is not supported.
QImage::Format psdImageFormat(const PSDFileHeader &header, bool hasTransparency);

// Decodes the image data at the reader's position into *image. Writes the
// messages of the faults it finds.
bool readImageData(pixo::DeviceReader &reader, const PSDDocument &document, QImage *image);

// One PackBits-compressed row: the number of bytes written to out (at most
// outSize; a run that does not fit ends the row), or -1 when a literal needs
// more input than there is.
qsizetype decodePackBitsRow(const uchar *in, qsizetype inSize, uchar *out, qsizetype outSize);

} // namespace pixo::psd
