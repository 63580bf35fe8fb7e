#pragma once

#include "epsdocument.h"
#include "imagehandler.h"

namespace pixo::eps {

// Reads EPS by letting Ghostscript render it, and writes EPS by printing the
// image to a PDF that pdftops (or Ghostscript) converts. The options answer
// from the bounding box, without starting anything.
class EPSHandler : public HeaderHandler<EPSHandler, Page>
{
public:
    // The options look 1 MB into the program for its bounding box; one
    // deferred to a trailer past that is left to the read.
    static constexpr HandlerInfo Info = {.name = "eps", .className = "EPSHandler", .headerLimit = 1024 * 1024,
                                         .order = DeviceReader::LittleEndian,
                                         .options = optionSet({Size, ImageFormat, Description}), .log = &lcEps};

    // How long one run of a converter may take before it is stopped. Reading
    // gives gs less unless the document is large: its time grows with its size.
    static constexpr int DefaultConverterTimeout = 60000;

    bool read(QImage *image) override;
    bool write(const QImage &image) override;

    static bool probe(QIODevice *device);
    static bool parseHeader(DeviceReader &in, Page *page);
    static QVariant answer(const Page &page, ImageOption option);
    QVariant option(ImageOption option) const override;

    // For hosts and tests that want a stalled converter stopped sooner or later.
    void setConverterTimeout(int msecs) { m_timeout = msecs; }

private:
    int m_timeout = DefaultConverterTimeout;
};

} // namespace pixo::eps
