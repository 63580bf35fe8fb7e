// The handler of a format whose file holds a sequence of frames (AVIF, JPEG
// XL, ANI): Qt's sequence calls answered once, from pixo::Sequence, with the
// format supplying how its frames are counted and decoded.
#pragma once

#include "imageio.h"
#include "sequence.h"

#include <QImage>
#include <QImageIOHandler>

namespace pixo {

// Jumps move, reads decode, as in Qt's own GIF reader: a frame that cannot be
// decoded fails the read() that reaches it, never the jump before it, and a
// jump costs nothing until the frame is read.
class SequenceHandler : public QImageIOHandler
{
public:
    bool canRead() const override;
    bool read(QImage *image) override;

    bool jumpToNextImage() override;
    bool jumpToImage(int imageNumber) override;
    int imageCount() const override;
    int currentImageNumber() const override;
    int nextImageDelay() const override;
    int loopCount() const override;

protected:
    // formatName is what canRead() sets; probe tells the format from the
    // first bytes of a fresh device; traits say how the format's sequences
    // behave at their edges.
    SequenceHandler(const char *formatName, Probe probe, Sequence::Traits traits = {});

    // Makes the frames known (sequence().setFrames) or fails
    // (sequence().fail()); a sequence already known answers true.
    virtual bool prepareFrames() const = 0;
    // Decodes frame `index` into *image; false fails the read (and the
    // handler, where it cannot go on: sequence().fail()). With
    // readsBeyondCount, index may pass the count: false there ends the reading.
    virtual bool decodeFrame(int index, QImage *image) = 0;

    Sequence &sequence() const { return m_sequence; }
    // The frame last read, held so that a still image reads again for free.
    const QImage &heldFrame() const { return m_frame; }

private:
    mutable Sequence m_sequence;
    QImage m_frame;
    const char *m_formatName;
    Probe m_probe;
};

} // namespace pixo
