/*
 * Decodes and encodes JPEG XL images for Qt's image reader and writer. Reading goes through shared
 * state that loads on first use.
 */
#pragma once

#include <QImageIOHandler>

#include <memory>

class QJpegXLHandler : public QImageIOHandler
{
public:
    QJpegXLHandler();
    ~QJpegXLHandler() override;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    bool jumpToNextImage() override;
    bool jumpToImage(int imageNumber) override;
    int imageCount() const override;
    int currentImageNumber() const override;
    int nextImageDelay() const override;
    int loopCount() const override;

    static bool canRead(QIODevice *device);

private:
    struct Private;
    /* Const queries fill this state too; its type is complete only in the .cpp, so the destructor
       is defined there. */
    std::unique_ptr<Private> d;
};
