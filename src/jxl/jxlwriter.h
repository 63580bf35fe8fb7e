#pragma once

class QImage;
class QIODevice;

namespace pixo::jxl {

// Writes the image as a still JPEG XL file at a quality of 0..100 (100 is
// lossless); false, with the reason told, when it cannot.
bool writeImage(QIODevice *device, const QImage &image, int quality);

} // namespace pixo::jxl
