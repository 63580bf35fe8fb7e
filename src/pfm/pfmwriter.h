// The PFM writer: linear floats, little-endian, rows from the bottom up.
#pragma once

#include <QImage>
#include <QIODevice>

// "Pf" for grey images, "PF" for the others; false when the device did not
// take every byte or a row could not be converted.
bool writePfmImage(QIODevice *device, const QImage &image);
