// What a header tells beyond the options Qt names, as "Key: value" pairs of
// the handler's Description text, which QImageReader::text() parses before
// any read. They say how the file is stored; read() never puts them on the
// image, so decoded images carry only the file's own text.
#pragma once

#include <QString>

namespace pixo {

inline constexpr char LayersKey[] = "Layers";           // the document's layer count
inline constexpr char CompressionKey[] = "Compression"; // how the pixels are stored
inline constexpr char ColorSpaceKey[] = "ColorSpace";   // the colour space or profile described

// Appends one pair; an empty value adds nothing. Qt's parse keeps no line
// breaks or blank-line runs inside a value, so neither is written.
inline void addHeaderFact(QString *description, const char *key, const QString &value)
{
    const QString plain = value.simplified();
    if (!plain.isEmpty())
        *description += QLatin1String(key) + QLatin1String(": ") + plain + QLatin1String("\n\n");
}

} // namespace pixo
