// The Photoshop writer: RGB or grey documents of 8, 16 or 32 bits a channel,
// with a layer holding the picture when it has transparency.
#pragma once

#include <QImage>
#include <QIODevice>

namespace pixo::psd {

// Writes a PSD document, or a PSB one when large is set or the image needs it
// (a side over 30000 pixels, or sections past 4 GiB); channels PackBits
// encoded where that is smaller, unless packBits is false. False when the
// device did not take every byte or a row could not be converted.
bool writeDocument(QIODevice *device, const QImage &image, bool large, bool packBits = true);

} // namespace pixo::psd
