// The Radiance writer: RGBE scan lines, run-length encoded where the format allows.
#pragma once

#include <QImage>
#include <QIODevice>

// Writes the image's linear-light sRGB values; false when the device did not
// take every byte or a row could not be converted.
bool writeHdrImage(QIODevice *device, const QImage &image);
