#pragma once

#include "sequencehandler.h"

#include <QImageIOPlugin>

#include <memory>

namespace pixo::avif {

// AVIF stills and sequences through libavif; stills are written.
class AvifHandler : public SequenceHandler
{
public:
    AvifHandler();
    ~AvifHandler() override;

    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    using SequenceHandler::canRead;
    static bool canRead(QIODevice *device);
    // The factory's answer: reading and writing are offered only where libavif
    // has a decoder and an encoder.
    static QImageIOPlugin::Capabilities capabilities(QIODevice *device, const QByteArray &format);

protected:
    bool prepareFrames() const override;
    bool decodeFrame(int index, QImage *image) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pixo::avif
