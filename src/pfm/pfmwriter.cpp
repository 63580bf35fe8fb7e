/*
 * Writes a text header, then converts each row to four floats per pixel and packs the one or three
 * that are stored; a failed write ends the row loop and shows in the result of the final flush.
 */
#include "pfmwriter.h"

#include "devicewriter.h"
#include "rowformatconverter.h"

#include <QtEndian>

#include <vector>

namespace {

bool isGrey(const QImage &image)
{
    return image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16;
}

} // namespace

bool writePfmImage(QIODevice *device, const QImage &image)
{
    if (!device || image.isNull())
        return false;
    const int width = image.width();
    const int height = image.height();
    const bool grey = isGrey(image);
    const int channels = grey ? 1 : 3;

    pixo::DeviceWriter out(device, pixo::DeviceWriter::LittleEndian);
    // A negative scale says little-endian; its size (1) is the values' unit.
    const QByteArray header = QByteArray(grey ? "Pf\n" : "PF\n") + QByteArray::number(width) + ' '
        + QByteArray::number(height) + "\n-1.0\n";
    out.write(header.constData(), header.size());

    pixo::LinearFloatRows rows(image, QImage::Format_RGBX32FPx4);
    // Reused for every row; widening before the multiplication keeps it out of int range limits.
    std::vector<float> line(size_t(width) * channels);
    for (int y = height - 1; y >= 0 && out.ok(); --y) {
        const float *pixels = rows.row(y);
        if (!pixels)
            return false;
        // A grey image converts to equal red, green and blue: red is its value.
        float *o = line.data();
        // Skips the fourth float: a colour row of width 2 takes indexes 0-2 and 4-6, six values.
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c)
                *o++ = pixels[qsizetype(x) * 4 + c];
        }
        // Converts in place; on a little-endian host the values stay as they are.
        qToLittleEndian<float>(line.data(), qsizetype(line.size()), line.data());
        out.write(line.data(), qint64(line.size()) * 4);
    }
    return out.flush();
}
