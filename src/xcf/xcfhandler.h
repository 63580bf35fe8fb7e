#pragma once

#include <QImageIOHandler>

class XCFHandler : public QImageIOHandler
{
public:
    XCFHandler();

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    // Size of the image the last read() left, for option(Size) without the device.
    int m_width = -1;
    int m_height = -1;
};
