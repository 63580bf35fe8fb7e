#pragma once

#include <QColorSpace>
#include <QImage>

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

    // The bytes of row y converted, valid until the next call; null on failure.
    const uchar *convertRow(const QImage &image, int y);

private:
    QImage::Format m_targetFormat;
    QColorSpace m_targetColorSpace;
    QImage m_workRow;
};

} // namespace pixo
