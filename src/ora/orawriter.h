// The OpenRaster writer: one layer holding the picture, its merged image and
// a thumbnail, as PNG files from Qt's PNG writer in a ZIP archive.
#pragma once

#include <QImage>
#include <QIODevice>

namespace pixo::ora {

// False when a PNG could not be made, the archive could not be built, or the
// device did not take every byte.
bool writeOpenRaster(QIODevice *device, const QImage &image);

} // namespace pixo::ora
