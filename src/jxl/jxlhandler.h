/*
 * Declares a Qt image handler that supplies SequenceHandler with frame preparation and decoding by
 * index, and keeps its own state behind a private pointer.
 */
#pragma once

#include "sequencehandler.h"

#include <memory>

namespace pixo::jxl {

// JPEG XL stills and animations through libjxl; stills are written.
class JxlHandler : public SequenceHandler
{
public:
    JxlHandler();
    // Defined out of line, where Private is complete, because unique_ptr cannot delete an
    // incomplete type.
    ~JxlHandler() override;

    bool write(const QImage &image) override;

    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    int imageCount() const override;

    using SequenceHandler::canRead;
    static bool canRead(QIODevice *device);

protected:
    bool prepareFrames() const override;
    bool decodeFrame(int index, QImage *image) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pixo::jxl
