#include "rowformatconverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pixo {

RowFormatConverter::RowFormatConverter(QImage::Format targetFormat)
    : m_targetFormat(targetFormat)
{
}

void RowFormatConverter::setOutputColorSpace(const QColorSpace &colorSpace)
{
    m_targetColorSpace = colorSpace;
}

void RowFormatConverter::setAssumedColorSpace(const QColorSpace &colorSpace)
{
    m_assumedColorSpace = colorSpace;
}

namespace {

// Formats of more than eight bits a channel: colours converted into one of
// these keep their precision only when the row is widened first.
bool isDeep(QImage::Format format)
{
    const QPixelFormat pixel = QImage::toPixelFormat(format);
    return pixel.typeInterpretation() == QPixelFormat::FloatingPoint || pixel.bitsPerPixel() >= 64;
}

} // namespace

const uchar *RowFormatConverter::convertRow(const QImage &image, int y)
{
    if (image.isNull() || y < 0 || y >= image.height())
        return nullptr;

    // Comparing the colour spaces themselves also catches two gamma curves of
    // different gammas, which have the same transfer-function kind.
    const QColorSpace source = image.colorSpace().isValid() ? image.colorSpace() : m_assumedColorSpace;
    const bool convertColors = source.isValid() && m_targetColorSpace.isValid() && source != m_targetColorSpace;
    if (!convertColors && image.format() == m_targetFormat)
        return image.constScanLine(y);

    // The work row is left in the target format by the previous call; taking it
    // back to the source format without touching the bytes avoids an
    // allocation per row whenever the depths match.
    if (m_workRow.width() != image.width() || m_workRow.format() != image.format()) {
        if (m_workRow.width() != image.width() || !m_workRow.reinterpretAsFormat(image.format()))
            m_workRow = QImage(image.width(), 1, image.format());
    }
    if (m_workRow.isNull())
        return nullptr;
    // Two indexed images of the same width and format may still differ in palette.
    if (m_workRow.colorTable() != image.colorTable())
        m_workRow.setColorTable(image.colorTable());

    std::memcpy(m_workRow.bits(), image.constScanLine(y), std::min(m_workRow.bytesPerLine(), image.bytesPerLine()));

    if (convertColors && source.colorModel() != m_targetColorSpace.colorModel()) {
        // Qt changes a colour model (grey to RGB, say) only together with the
        // format, from a format of the source's own model.
        m_workRow.setColorSpace(source);
        const bool toGrey = m_targetColorSpace.colorModel() == QColorSpace::ColorModel::Gray;
        const QImage::Format via = toGrey         ? QImage::Format_Grayscale8
            : isDeep(m_targetFormat)              ? m_targetFormat
            : m_workRow.hasAlphaChannel()         ? QImage::Format_ARGB32
                                                  : QImage::Format_RGB32;
        m_workRow = m_workRow.convertedToColorSpace(m_targetColorSpace, via);
    } else if (convertColors) {
        if (isDeep(m_targetFormat))
            m_workRow.convertTo(m_targetFormat);
        else if (m_workRow.depth() < 24)
            m_workRow.convertTo(m_workRow.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        m_workRow.setColorSpace(source);
        // Qt takes two spaces of the same primaries and curve kind (two gammas)
        // for one and would leave the pixels alone: go through linear light.
        if (source.primaries() == m_targetColorSpace.primaries()
            && source.transferFunction() == m_targetColorSpace.transferFunction())
            m_workRow.convertToColorSpace(source.withTransferFunction(QColorSpace::TransferFunction::Linear));
        m_workRow.convertToColorSpace(m_targetColorSpace);
    }
    m_workRow.convertTo(m_targetFormat);
    if (m_workRow.isNull() || m_workRow.format() != m_targetFormat)
        return nullptr;
    return m_workRow.constBits();
}

RowFormatConverter linearFloatRows(const QImage &image, QImage::Format floatFormat)
{
    RowFormatConverter rows(floatFormat);
    const bool floats = QImage::toPixelFormat(image.format()).typeInterpretation() == QPixelFormat::FloatingPoint;
    rows.setAssumedColorSpace(QColorSpace(floats ? QColorSpace::SRgbLinear : QColorSpace::SRgb));
    rows.setOutputColorSpace(QColorSpace(QColorSpace::SRgbLinear));
    return rows;
}

LinearFloatRows::LinearFloatRows(const QImage &image, QImage::Format floatFormat)
    : m_image(image)
    , m_converter(linearFloatRows(image, floatFormat))
{
    const QColorSpace space = image.colorSpace();
    m_byTable = (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32)
        && (!space.isValid() || space == QColorSpace(QColorSpace::SRgb));
    if (!m_byTable)
        return;
    m_alpha = floatFormat == QImage::Format_RGBA32FPx4;
    // The sRGB curve itself: Qt's colour transforms go through tables of
    // their own, which are off by up to a percent in the dark values.
    for (int i = 0; i < 256; ++i) {
        const double c = i / 255.0;
        m_table[i] = float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    m_row.resize(size_t(image.width()) * 4);
}

const float *LinearFloatRows::row(int y)
{
    if (!m_byTable)
        return reinterpret_cast<const float *>(m_converter.convertRow(m_image, y));
    if (y < 0 || y >= m_image.height())
        return nullptr;
    const auto *words = reinterpret_cast<const QRgb *>(m_image.constScanLine(y));
    float *out = m_row.data();
    for (int x = 0; x < m_image.width(); ++x, out += 4) {
        const QRgb c = words[x];
        out[0] = m_table[qRed(c)];
        out[1] = m_table[qGreen(c)];
        out[2] = m_table[qBlue(c)];
        out[3] = m_alpha ? float(qAlpha(c)) / 255.0f : 1.0f;
    }
    return m_row.data();
}

} // namespace pixo
