#pragma once

#include <QImage>
#include <QImageIOHandler>

#include <memory>

namespace pixo::ani {

// Animated cursors: RIFF "ACON" files whose frames are whole icon or cursor
// resources, handed to Qt's own cursor reader.
class ANIHandler : public QImageIOHandler
{
public:
    ANIHandler();
    ~ANIHandler() override;

    bool canRead() const override;
    bool read(QImage *image) override;

    bool jumpToNextImage() override;
    bool jumpToImage(int imageNumber) override;
    int imageCount() const override;
    int currentImageNumber() const override;
    int loopCount() const override;
    int nextImageDelay() const override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

private:
    bool ensureScanned() const;
    QImage::Format firstFrameFormat() const;
    bool seekTo(qint64 offset) const;
    qint64 position() const;

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pixo::ani
