#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <cstdint>

namespace pixobench {

// A deterministic photograph-like test image: smooth gradients with noise.
inline QImage photoLike(int width, int height, bool alpha)
{
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 29) - 4; // -4 .. 3
            const int r = (x * 255 / width + noise) & 0xFF;
            const int g = (y * 255 / height + noise) & 0xFF;
            const int b = ((x + y) * 127 / (width + height) + 64 + noise) & 0xFF;
            const int a = alpha ? (128 + (x * 127 / width)) : 255;
            row[x] = qRgba(r, g, b, a);
        }
    }
    return image;
}

inline QByteArray encode(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}

// Encodes into bytes, reusing its allocation from call to call, as a program
// saving many images into one buffer would; the benchmark then times the
// encoder rather than the growth of a fresh buffer.
inline bool encodeInto(QByteArray &bytes, const QImage &image, const char *format)
{
    bytes.resize(0);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    return writer.write(image);
}

inline QImage decode(const QByteArray &bytes, const char *format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    return reader.read();
}

} // namespace pixobench
