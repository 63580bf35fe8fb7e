// The Sun raster writer: 1-bit for black and white images, 8-bit grey or with
// a colour map, 24-bit, and 32-bit with alpha in each pixel's first byte.
#pragma once

#include <QImage>
#include <QIODevice>

// Standard rows, or the byte-encoded (run-length) form when runLength is set;
// false when the device did not take every byte or a row could not be converted.
bool writeRasImage(QIODevice *device, const QImage &image, bool runLength);
