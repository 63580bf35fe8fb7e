#pragma once

#include <QImageIOHandler>

// Reads EPS by letting Ghostscript render it, and writes EPS by printing the
// image to a PDF that pdftops (or Ghostscript) converts.
class EPSHandler : public QImageIOHandler
{
public:
    // How long one run of a converter may take before it is stopped. Reading
    // gives gs less unless the document is large: its time grows with its size.
    static constexpr int DefaultConverterTimeout = 60000;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool write(const QImage &image) override;
    // Size: the bounding box's page, without running Ghostscript.
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;

    static bool canRead(QIODevice *device);

    // For hosts and tests that want a stalled converter stopped sooner or later.
    void setConverterTimeout(int msecs) { m_timeout = msecs; }

private:
    int m_timeout = DefaultConverterTimeout;
};
