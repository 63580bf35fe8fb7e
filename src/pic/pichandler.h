#pragma once

#include "imagehandler.h"

#include <memory>

namespace pixo::pic {

class SoftimagePICHandler : public FormatHandler<SoftimagePICHandler>
{
public:
    // No message without a device: the probe needs one.
    static constexpr HandlerInfo Info = {.name = "pic", .className = nullptr,
                                         .options = optionSet({Size, Description, CompressionRatio, ImageFormat})};

    SoftimagePICHandler();
    ~SoftimagePICHandler() override;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    // The 4-byte magic number at the device's position; the device stays where it was.
    static bool probe(QIODevice *device);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace pixo::pic
