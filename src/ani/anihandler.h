#pragma once

#include "sequencehandler.h"

#include <QImage>

#include <memory>

namespace pixo::ani {

// Animated cursors: RIFF "ACON" files whose frames are whole icon or cursor
// resources, handed to Qt's own cursor reader.
class ANIHandler : public pixo::SequenceHandler
{
public:
    ANIHandler();
    ~ANIHandler() override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    using SequenceHandler::canRead;
    static bool canRead(QIODevice *device);

protected:
    bool prepareFrames() const override;
    bool decodeFrame(int index, QImage *image) override;

private:
    bool scan() const;
    bool readFrameAt(qint64 offset, QImage *image) const;
    QImage::Format firstFrameFormat() const;

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pixo::ani
