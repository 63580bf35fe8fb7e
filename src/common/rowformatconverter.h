#pragma once

#include <QColorSpace>
#include <QImage>

#include <vector>

namespace pixo {

// Converts one row of an image at a time to a fixed format and, optionally,
// colour space, so that a writer streams rows without converting the whole
// image. Rows already in the target form are returned in place; the others go
// through a one-row work image that is reused from row to row.
class RowFormatConverter
{
public:
    explicit RowFormatConverter(QImage::Format targetFormat);

    void setOutputColorSpace(const QColorSpace &colorSpace);
    // The colour space taken for images that carry none (by default such
    // images are never colour-converted).
    void setAssumedColorSpace(const QColorSpace &colorSpace);

    // The bytes of row y converted, valid until the next call; null on failure.
    const uchar *convertRow(const QImage &image, int y);

private:
    QImage::Format m_targetFormat;
    QColorSpace m_targetColorSpace;
    QColorSpace m_assumedColorSpace;
    QImage m_workRow;
};

// Rows as linear-light sRGB floats, the values HDR, PFM and 32-bit PSD files
// hold (floatFormat is Format_RGBX32FPx4 or Format_RGBA32FPx4). Images of other
// spaces are converted; an image without a colour space is taken as sRGB,
// except a floating-point one, whose values are taken as linear already.
RowFormatConverter linearFloatRows(const QImage &image, QImage::Format floatFormat);

// The same rows, with 32-bit sRGB images (the common case) linearised through
// a table of the sRGB curve.
class LinearFloatRows
{
public:
    LinearFloatRows(const QImage &image, QImage::Format floatFormat);

    // Four floats a pixel, valid until the next call; null on failure.
    const float *row(int y);

private:
    const QImage &m_image;
    RowFormatConverter m_converter;
    bool m_byTable = false;
    bool m_alpha = false;
    float m_table[256] = {};
    std::vector<float> m_row;
};

} // namespace pixo
