/*
 * Declares the handler through which Qt reads, writes and steps through AVIF images. Its state
 * sits behind a pointer to Private, so code that includes this header does not depend on that
 * struct's layout.
 */
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>

#include <memory>

class QAVIFHandler : public QImageIOHandler
{
public:
    QAVIFHandler();
    // Must be defined where Private is a complete type, because unique_ptr deletes it there.
    ~QAVIFHandler() override;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    int imageCount() const override;
    int currentImageNumber() const override;
    bool jumpToNextImage() override;
    bool jumpToImage(int imageNumber) override;
    int nextImageDelay() const override;
    int loopCount() const override;

    static bool canRead(QIODevice *device);
    // The factory's answer: reading and writing are offered only where libavif
    // has a decoder and an encoder.
    static QImageIOPlugin::Capabilities capabilities(QIODevice *device, const QByteArray &format);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
