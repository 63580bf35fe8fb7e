// Writing images: the samples made fit for the target format, and files
// written so that a failure never harms what was there.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace pixocmd {

// Eight-bit sRGB, as viewers that do no colour management show correctly.
QImage toEightBitSrgb(QImage image);

// Writes image to path: through a temporary file renamed over path only when
// every byte is written, so a failure (or an interruption) leaves what was
// there. Standard output and devices are written directly, and every write
// and the flush are checked. The image is converted in place where the
// format needs other samples, so pass it moved when it is not needed after.
bool writeOutput(QImage image, const QString &path, const QByteArray &format, int quality, QString *error);

bool canWriteFormat(const QByteArray &format);
// The formats that can be written, for messages.
QString writableFormats();

} // namespace pixocmd
