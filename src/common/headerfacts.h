// What a header tells beyond the options Qt names, as "Key: value" pairs of
// the handler's Description text, which QImageReader::text() parses before
// any read. They say how the file is stored; read() never puts them on the
// image, so decoded images carry only the file's own text.
#pragma once

#include <QColorSpace>
#include <QString>

namespace pixo {

inline constexpr char LayersKey[] = "Layers";           // the document's layer count
inline constexpr char CompressionKey[] = "Compression"; // how the pixels are stored
inline constexpr char ColorSpaceKey[] = "ColorSpace";   // the colour space or profile described
inline constexpr char ResolutionKey[] = "Resolution";   // dots per inch, "X x Y"
inline constexpr char BitDepthKey[] = "BitDepth";       // of the stored samples: "10-bit", "32-bit float"

// Appends one pair; an empty value adds nothing. Qt's parse keeps no line
// breaks or blank-line runs inside a value, so neither is written.
inline void addHeaderFact(QString *description, const char *key, const QString &value)
{
    const QString plain = value.simplified();
    if (!plain.isEmpty())
        *description += QLatin1String(key) + QLatin1String(": ") + plain + QLatin1String("\n\n");
}

// The stored samples' depth in words, as BitDepthKey holds it.
inline QString bitDepthWords(int bits, bool floatingPoint = false)
{
    return QStringLiteral("%1-bit").arg(bits) + (floatingPoint ? QStringLiteral(" float") : QString());
}

// A colour space in words: its own description, else its primaries and curve.
inline QString colorSpaceWords(const QColorSpace &space)
{
    if (!space.isValid())
        return QStringLiteral("none");
    if (!space.description().isEmpty())
        return space.description();
    using P = QColorSpace::Primaries;
    using T = QColorSpace::TransferFunction;
    QString primaries;
    switch (space.primaries()) {
    case P::SRgb: primaries = QStringLiteral("sRGB primaries"); break;
    case P::AdobeRgb: primaries = QStringLiteral("Adobe RGB primaries"); break;
    case P::DciP3D65: primaries = QStringLiteral("Display P3 primaries"); break;
    case P::ProPhotoRgb: primaries = QStringLiteral("ProPhoto RGB primaries"); break;
    case P::Bt2020: primaries = QStringLiteral("BT.2020 primaries"); break;
    default: primaries = space.colorModel() == QColorSpace::ColorModel::Gray ? QStringLiteral("grey") : QStringLiteral("custom primaries"); break;
    }
    QString curve;
    switch (space.transferFunction()) {
    case T::Linear: curve = QStringLiteral("linear"); break;
    case T::Gamma: curve = QStringLiteral("gamma %1").arg(QString::number(space.gamma(), 'g', 3)); break;
    case T::SRgb: curve = QStringLiteral("sRGB curve"); break;
    case T::ProPhotoRgb: curve = QStringLiteral("ProPhoto curve"); break;
    case T::Bt2020: curve = QStringLiteral("BT.2020 curve"); break;
    case T::St2084: curve = QStringLiteral("PQ curve"); break;
    case T::Hlg: curve = QStringLiteral("HLG curve"); break;
    default: curve = QStringLiteral("custom curve"); break;
    }
    return primaries + QStringLiteral(", ") + curve;
}

} // namespace pixo
