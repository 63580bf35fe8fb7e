#include "sequencehandler.h"

namespace pixo {

SequenceHandler::SequenceHandler(const char *formatName, Probe probe, Sequence::Traits traits)
    : m_sequence(traits)
    , m_formatName(formatName)
    , m_probe(probe)
{
}

bool SequenceHandler::canRead() const
{
    const Sequence::State state = m_sequence.state();
    if (state == Sequence::Failed)
        return false;
    if (state == Sequence::Fresh && !m_probe(device()))
        return false;
    setFormat(m_formatName);
    return state != Sequence::Finished;
}

bool SequenceHandler::read(QImage *image)
{
    if (!prepareFrames())
        return false;
    // Past the last frame of an animation there is nothing more to read, as
    // Qt promises callers that read until a failure; a jump starts over.
    if (m_sequence.atEnd())
        return false;
    const int index = m_sequence.current();
    if (index != m_sequence.held() || m_frame.isNull()) {
        m_frame = QImage();
        if (!decodeFrame(index, &m_frame)) {
            m_frame = QImage();
            // A frame of its own fails its read alone: the next read goes on.
            if (m_sequence.traits().independentFrames && index < m_sequence.imageCount()
                && m_sequence.state() != Sequence::Failed)
                m_sequence.frameRead();
            return false;
        }
    }
    *image = m_frame;
    m_sequence.frameRead();
    return true;
}

bool SequenceHandler::jumpToNextImage()
{
    if (!prepareFrames() || !m_sequence.hasNext())
        return false;
    m_sequence.next();
    return true;
}

bool SequenceHandler::jumpToImage(int imageNumber)
{
    return prepareFrames() && m_sequence.jumpTo(imageNumber);
}

int SequenceHandler::imageCount() const
{
    return prepareFrames() ? m_sequence.imageCount() : 0;
}

int SequenceHandler::currentImageNumber() const
{
    return m_sequence.currentImageNumber();
}

int SequenceHandler::nextImageDelay() const
{
    return prepareFrames() ? m_sequence.nextImageDelay() : 0;
}

int SequenceHandler::loopCount() const
{
    return prepareFrames() ? m_sequence.loopCount() : 0;
}

} // namespace pixo
