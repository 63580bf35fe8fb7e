#pragma once

#include <QImageIOHandler>

#include <memory>

namespace pixo::pic {

class SoftimagePICHandler : public QImageIOHandler
{
public:
    SoftimagePICHandler();
    ~SoftimagePICHandler() override;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    // The 4-byte magic number at the device's position; the device stays where it was.
    static bool hasMagic(QIODevice *device);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pixo::pic
